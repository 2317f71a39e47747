/*
 * Records one PulseAudio source on a threaded mainloop and hands each chunk, stamped on the
 * monotonic clock, to the sink set by start. The constructor connects and waits for the context
 * and then the record stream to be ready. It throws CaptureDeviceError on failure or after three
 * seconds. close tears everything down and joins the loop thread. Reads run on that thread under
 * the mainloop lock, which also guards the sink and the timing fields that start resets.
 */
#include "platform/linux/PulseMicrophoneSource.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/MediaTime.hpp"

namespace vorlet {

namespace {

constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
// Four bytes per stereo S16 frame, so a 20 ms fragment is 960 frames, or 3840 bytes.
constexpr int kBytesPerFrame = kChannels * 2;
constexpr auto kConnectLimit = std::chrono::seconds(3);
// Stamps follow the sample count; a measured time further off than this
// (lost data, clock drift) starts a new count from the measurement.
constexpr int64_t kResyncNs = 25'000'000;

// Holds the threaded mainloop's lock for a scope.
class MainloopLock {
 public:
  explicit MainloopLock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
  ~MainloopLock() { pa_threaded_mainloop_unlock(m_); }

 private:
  pa_threaded_mainloop* m_;
};

}  // namespace

PulseMicrophoneSource::PulseMicrophoneSource(const std::string& sourceName) {
  // Tears down whatever is open so far, then throws out of the constructor.
  auto fail = [&](const std::string& reason) {
    close();
    throw CaptureDeviceError("Cannot open microphone " + sourceName + ": " + reason);
  };
  mainloop_ = pa_threaded_mainloop_new();
  if (!mainloop_) fail("out of memory");
  context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "vorlet-agent");
  if (!context_) fail("out of memory");
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    fail(pa_strerror(pa_context_errno(context_)));
  }
  if (pa_threaded_mainloop_start(mainloop_) < 0) fail("cannot start the PulseAudio thread");

  // Waits in short slices so a silent server cannot hold us past the limit.
  const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  auto waitUntil = [&](auto ready, const char* what) {
    for (;;) {
      std::string error;
      {
        MainloopLock lock(mainloop_);
        // ready returns 1 when done, 0 to keep waiting and -1 on a failed state.
        int state = ready();
        if (state > 0) return;
        if (state < 0) error = pa_strerror(pa_context_errno(context_));
      }
      // Thrown only after the lock is released: fail runs close, which stops and joins the
      // mainloop thread.
      if (!error.empty()) fail(error);
      if (std::chrono::steady_clock::now() > deadline) fail(std::string("timed out ") + what);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  waitUntil(
      [&] {
        pa_context_state_t s = pa_context_get_state(context_);
        return s == PA_CONTEXT_READY ? 1 : (PA_CONTEXT_IS_GOOD(s) ? 0 : -1);
      },
      "connecting to PulseAudio");

  std::string streamError;
  pa_threaded_mainloop_lock(mainloop_);
  pa_sample_spec spec{PA_SAMPLE_S16LE, kSampleRate, kChannels};
  stream_ = pa_stream_new(context_, "microphone", &spec, nullptr);
  if (stream_) {
    pa_stream_set_read_callback(stream_, &PulseMicrophoneSource::onRead, this);
    // A small fragment: the server's default would hold data back for seconds.
    pa_buffer_attr attr;
    // All bytes 0xff set the other fields to -1, the server's default.
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20'000, &spec));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(stream_, sourceName.c_str(), &attr, flags) < 0) {
      streamError = pa_strerror(pa_context_errno(context_));
    }
  } else {
    streamError = pa_strerror(pa_context_errno(context_));
  }
  pa_threaded_mainloop_unlock(mainloop_);
  if (!streamError.empty()) fail(streamError);
  waitUntil(
      [&] {
        pa_stream_state_t s = pa_stream_get_state(stream_);
        return s == PA_STREAM_READY ? 1 : (PA_STREAM_IS_GOOD(s) ? 0 : -1);
      },
      "opening the record stream");
}

PulseMicrophoneSource::~PulseMicrophoneSource() { close(); }

// Nothing to start once close has run: the stream is gone, so a stopped source stays stopped.
void PulseMicrophoneSource::start(std::function<void(const SampleBuffer&)> sink) {
  if (!stream_) return;
  MainloopLock lock(mainloop_);
  sink_ = std::move(sink);
  // The next chunk sets a fresh anchor.
  anchored_ = false;
}

void PulseMicrophoneSource::stop() { close(); }

void PulseMicrophoneSource::close() {
  if (!mainloop_) return;
  {
    // The stream and then the context are released under the lock, so no read runs against a
    // half-freed stream.
    MainloopLock lock(mainloop_);
    sink_ = nullptr;
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
  }
  // Joins the mainloop thread: no callback runs after this.
  pa_threaded_mainloop_stop(mainloop_);
  pa_threaded_mainloop_free(mainloop_);
  mainloop_ = nullptr;
}

void PulseMicrophoneSource::onRead(pa_stream*, size_t nbytes, void* userdata) {
  static_cast<PulseMicrophoneSource*>(userdata)->read(nbytes);
}

// Runs on the mainloop thread with its lock held.
void PulseMicrophoneSource::read(size_t) {
  while (stream_ && pa_stream_readable_size(stream_) > 0) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) return;
    // Dropping a hole also un-anchors, so the chunk after it is stamped from a new measurement.
    if (!data || !sink_) {  // a hole in the stream, or not started
      pa_stream_drop(stream_);
      anchored_ = false;
      continue;
    }
    const int64_t frames = static_cast<int64_t>(bytes / kBytesPerFrame);
    // The data at the read index was captured `latency` ago.
    const int64_t nowNs = monotonicNow().value;
    pa_usec_t latency = 0;
    int negative = 0;
    // A chunk cannot be read before its last sample was captured.
    const int64_t latestNs = nowNs - frames * 1'000'000'000 / kSampleRate;
    int64_t measuredNs = latestNs;
    if (pa_stream_get_latency(stream_, &latency, &negative) == 0 && !negative) {
      // The earlier of the two wins. With 35 ms latency the stamp is now minus 35 ms; with 5 ms it
      // stays at now minus 20 ms.
      measuredNs = std::min(latestNs, nowNs - static_cast<int64_t>(latency) * 1000);
    }
    // Anchor time plus the frames handed out since, so consecutive buffers abut exactly; after
    // 48000 frames the expectation is the anchor plus one second.
    int64_t expectedNs = anchorNs_ + framesSinceAnchor_ * 1'000'000'000 / kSampleRate;
    // If that chunk is measured 30 ms away, beyond 25 ms, the count restarts from the measurement.
    if (!anchored_ || std::llabs(measuredNs - expectedNs) > kResyncNs) {
      anchorNs_ = measuredNs;
      framesSinceAnchor_ = 0;
      anchored_ = true;
      expectedNs = measuredNs;
    }
    if (frames > 0) {
      auto audio = std::make_shared<AudioData>();
      audio->format = SampleFormat::S16;
      audio->sampleRate = kSampleRate;
      audio->channels = kChannels;
      audio->frameCount = frames;
      const auto* begin = static_cast<const uint8_t*>(data);
      audio->bytes.assign(begin, begin + frames * kBytesPerFrame);
      SampleBuffer buffer;
      buffer.presentationTimeStamp = MediaTime::fromNanoseconds(expectedNs);
      buffer.duration = MediaTime::make(frames, kSampleRate);
      FormatDescription format;
      format.mediaType = FormatDescription::MediaType::audio;
      format.sampleRate = kSampleRate;
      format.channels = kChannels;
      buffer.formatDescription = format;
      buffer.audio = std::move(audio);
      // Advances the count that the next chunk's expected time is built on.
      framesSinceAnchor_ += frames;
      sink_(buffer);
    }
    pa_stream_drop(stream_);
  }
}

}  // namespace vorlet
