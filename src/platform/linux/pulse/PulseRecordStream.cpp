#include "platform/linux/pulse/PulseRecordStream.hpp"

#include <algorithm>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/operation.h>
#include <pulse/stream.h>

#include "platform/MediaTime.hpp"

namespace vorlet {

namespace {

constexpr int kBytesPerFrame = PulseRecordStream::kChannels * 2;
constexpr size_t kBufferBytes = size_t{PulseRecordStream::kFramesPerBuffer} * kBytesPerFrame;
// Half a buffer per fragment: the server then hands data over soon after it
// was captured, which keeps the arrival times close to the capture times.
constexpr size_t kFragmentBytes = kBufferBytes / 2;
// How long going over to a new default sink may take.
constexpr auto kFollowLimit = std::chrono::seconds(1);
// How often the server is asked how far the stream has got.
constexpr int64_t kTimingEveryNs = 200'000'000;
// Silence for a sink that plays nothing stays this far behind the clock, so
// that the server's own data, when it sends any, come first.
constexpr int64_t kSilenceLagNs = 100'000'000;
constexpr int64_t kBufferNs = 20'000'000;
// More pending than this is a backlog, handed out in buffers of up to a second.
constexpr size_t kBacklogBuffers = 5;
constexpr size_t kLargestBuffers = 50;
constexpr int64_t kLargestBufferNs = 1'000'000'000;
// More than this in one drain (four fragments) is a backlog coming in.
constexpr int64_t kBurstFrames = PulseRecordStream::kFramesPerBuffer * 2;

}  // namespace

PulseRecordStream::PulseRecordStream(const std::string& sourceName, const std::string& streamName,
                                     std::chrono::milliseconds connectLimit)
    : PulseRecordStream(sourceName, streamName, PulseContext::Clock::now() + connectLimit) {}

PulseRecordStream::PulseRecordStream(const std::string& sourceName, const std::string& streamName,
                                     PulseContext::Clock::time_point deadline)
    : requestedSource_(sourceName), streamName_(streamName), context_(deadline) {
  open(deadline);
}

PulseRecordStream::PulseRecordStream(MonitorTarget, const std::string& streamName,
                                     PulseContext::Clock::time_point deadline)
    : streamName_(streamName), context_(deadline) {
  aimAt(queryDefaultSink(deadline));
  watchSink();
  try {
    open(deadline);
  } catch (const PulseError& e) {
    pa_context_set_subscribe_callback(context_.get(), nullptr, nullptr);
    throw PulseError("sink " + monitoredSink_ + " (monitor " + requestedSource_ + "): " + e.what(), e.timedOut());
  }
}

std::unique_ptr<PulseRecordStream> PulseRecordStream::openDefaultSinkMonitor(const std::string& streamName,
                                                                             std::chrono::milliseconds connectLimit) {
  return std::unique_ptr<PulseRecordStream>(
      new PulseRecordStream(MonitorTarget{}, streamName, PulseContext::Clock::now() + connectLimit));
}

namespace {

struct SinkQuery {
  bool serverDone = false;
  std::string defaultSink;
  bool sinkDone = false;
  bool sinkFound = false;
  std::string monitor;
  uint32_t index = PA_INVALID_INDEX;
  pa_sink_state_t state = PA_SINK_INVALID_STATE;
};

}  // namespace

PulseRecordStream::SinkTarget PulseRecordStream::queryDefaultSink(PulseContext::Clock::time_point deadline) {
  pa_context* context = context_.get();
  auto good = [&] { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); };
  auto failed = [&](const std::string& step) {
    const bool timedOut = good();
    return PulseError(timedOut ? "timed out " + step : step + ": " + context_.error(), timedOut);
  };
  SinkQuery query;
  pa_operation* op = pa_context_get_server_info(
      context,
      [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* q = static_cast<SinkQuery*>(userdata);
        if (info && info->default_sink_name) q->defaultSink = info->default_sink_name;
        q->serverDone = true;
      },
      &query);
  if (!op) throw failed("asking for the default sink");
  pa_operation_unref(op);
  if (!context_.waitFor([&] { return query.serverDone; }, good, deadline)) throw failed("asking for the default sink");
  // Servers name a placeholder when no sink exists at all.
  if (query.defaultSink.empty() || query.defaultSink == "@DEFAULT_SINK@") {
    throw PulseError("there is no default sink", false);
  }
  const std::string& sink = query.defaultSink;
  op = pa_context_get_sink_info_by_name(
      context, query.defaultSink.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        auto* q = static_cast<SinkQuery*>(userdata);
        if (eol != 0) {
          q->sinkDone = true;
          return;
        }
        if (!info) return;
        q->sinkFound = true;
        if (info->monitor_source_name) q->monitor = info->monitor_source_name;
        q->index = info->index;
        q->state = info->state;
      },
      &query);
  if (!op) throw failed("asking for sink " + sink);
  pa_operation_unref(op);
  if (!context_.waitFor([&] { return query.sinkDone; }, good, deadline)) throw failed("asking for sink " + sink);
  if (!query.sinkFound) throw PulseError("the default sink " + sink + " does not exist", false);
  if (query.monitor.empty()) throw PulseError("sink " + sink + " has no monitor", false);
  return {sink, query.monitor, query.index, query.state == PA_SINK_RUNNING};
}

void PulseRecordStream::aimAt(const SinkTarget& target) {
  monitoredSink_ = target.sink;
  requestedSource_ = target.monitor;
  monitoredSinkIndex_ = target.index;
  sinkPlaying_ = target.playing;
}

void PulseRecordStream::watchSink() {
  pa_context* context = context_.get();
  pa_context_set_subscribe_callback(
      context,
      [](pa_context* c, pa_subscription_event_type_t event, uint32_t index, void* userdata) {
        auto* self = static_cast<PulseRecordStream*>(userdata);
        // The default sink is part of the server's information.
        if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
          self->defaultMayHaveChanged_ = true;
          return;
        }
        if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK ||
            (event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE ||
            index != self->monitoredSinkIndex_) {
          return;
        }
        pa_operation* op = pa_context_get_sink_info_by_index(
            c, index,
            [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
              if (eol == 0 && info) static_cast<PulseRecordStream*>(userdata)->sinkStateArrived(info->state);
            },
            self);
        if (op) pa_operation_unref(op);
      },
      this);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
  if (pa_operation* op = pa_context_subscribe(context, mask, nullptr, nullptr)) {
    pa_operation_unref(op);
  }
}

void PulseRecordStream::sinkStateArrived(int state) { sinkPlaying_ = state == PA_SINK_RUNNING; }

void PulseRecordStream::open(PulseContext::Clock::time_point deadline) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = kSampleRate;
  spec.channels = kChannels;
  stream_ = pa_stream_new(context_.get(), streamName_.c_str(), &spec, nullptr);
  pa_buffer_attr attr{};
  attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  // A small fragment, with the latency adjusted to it: the server then hands
  // data over as it captures them (with the default, in seconds-long
  // pieces), and a monitored sink renders no further ahead than that while
  // it is recorded.
  attr.fragsize = static_cast<uint32_t>(kFragmentBytes);
  // Pinned to its source: when that source goes, the stream ends instead of
  // recording whatever the server would move it to (a monitor follows the
  // default sink by a stream of its own, followDefaultSink()).
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (stream_) {
    pa_stream_set_overflow_callback(
        stream_, [](pa_stream*, void* self) { static_cast<PulseRecordStream*>(self)->overflowed_ = true; }, this);
  }
  if (!stream_ || pa_stream_connect_record(stream_, requestedSource_.c_str(), &attr, flags) < 0) {
    const std::string reason = context_.error();
    releaseStream();  // a throwing constructor runs no destructor
    throw PulseError(reason, false);
  }
  if (!context_.waitFor([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; },
                        [&] { return PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); }, deadline)) {
    const bool timedOut = PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
    const std::string reason = timedOut ? "timed out opening the record stream" : context_.error();
    releaseStream();
    throw PulseError(reason, timedOut);
  }
  // No wait for the first data: they come some tens of milliseconds later
  // (a sink that rendered far ahead before the stream existed sends its
  // monitor nothing new until that is played), and the track's start fills
  // with silence whatever the stream has not delivered (AudioTrackStart).
  openedNs_ = monotonicNanoseconds();
}

bool PulseRecordStream::followDefaultSink() {
  defaultMayHaveChanged_ = false;
  const auto deadline = PulseContext::Clock::now() + kFollowLimit;
  SinkTarget target;
  try {
    target = queryDefaultSink(deadline);
  } catch (const PulseError&) {
    // No default sink for now (the server is changing it): the stream stays
    // where it is; a stream that ended says so.
    return true;
  }
  if (target.sink == monitoredSink_ && stream_ && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return true;
  // What the old sink's monitor still holds is left: the new sink's sound
  // takes over from the moment it is heard, the stamps say where.
  releaseStream();
  aimAt(target);
  pending_.clear();
  framesReceived_ = 0;
  framesHandedOut_ = 0;
  overflowed_ = false;
  clock_.restart();
  nextTimingNs_ = 0;
  burstUntilNs_ = 0;
  try {
    open(deadline);
  } catch (const PulseError& e) {
    lastError_ = "could not follow the default sink to " + target.sink + " (monitor " + target.monitor + "): " +
                 e.what();
    return false;
  }
  sinkChange_ = target.sink;
  return true;
}

std::optional<std::string> PulseRecordStream::takeSinkChange() {
  std::optional<std::string> change;
  change.swap(sinkChange_);
  return change;
}

PulseRecordStream::~PulseRecordStream() { release(); }

void PulseRecordStream::release() {
  if (!monitoredSink_.empty()) pa_context_set_subscribe_callback(context_.get(), nullptr, nullptr);
  releaseStream();
}

void PulseRecordStream::releaseStream() {
  if (timingRequest_) {
    pa_operation_cancel(timingRequest_);
    pa_operation_unref(timingRequest_);
    timingRequest_ = nullptr;
  }
  if (!stream_) return;
  pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

std::string PulseRecordStream::sourceName() const {
  const char* name = stream_ ? pa_stream_get_device_name(stream_) : nullptr;
  return name ? name : requestedSource_;
}

std::optional<std::string> PulseRecordStream::endReason() const {
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) {
    return "lost the connection to PulseAudio (" + context_.error() + ")";
  }
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
    return monitoredSink_.empty() ? "the source went away" : "the sink went away";
  }
  // A suspended sink plays silence; a suspended microphone records nothing more.
  if (monitoredSink_.empty() && pa_stream_is_suspended(stream_) == 1) return "the source was suspended";
  return std::nullopt;
}

bool PulseRecordStream::drainReadable() {
  // Everything readable now came in with the last turn of the loop.
  const int64_t nowNs = monotonicNanoseconds();
  const int64_t before = framesReceived_;
  while (true) {
    const size_t readable = pa_stream_readable_size(stream_);
    if (readable == static_cast<size_t>(-1)) return false;
    if (readable == 0) break;
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) return false;
    if (bytes == 0) break;
    if (data) {
      const auto* begin = static_cast<const uint8_t*>(data);
      pending_.insert(pending_.end(), begin, begin + bytes);
    } else {
      pending_.insert(pending_.end(), bytes, 0);  // a hole the server reports: silence in its place
    }
    framesReceived_ += static_cast<int64_t>(bytes / kBytesPerFrame);
    pa_stream_drop(stream_);
  }
  if (overflowed_) {
    // The server dropped data we did not read in time: the count no longer
    // matches the clock, so the arrivals set it afresh.
    overflowed_ = false;
    clock_.restart();
  }
  if (framesReceived_ > before) clock_.arrived(nowNs, framesReceived_);
  // A drain of many fragments is a backlog coming in: the server's reports
  // meanwhile count data still on its way to us as neither captured nor
  // received, so they are not taken until the flow is steady again.
  if (framesReceived_ - before > kBurstFrames) burstUntilNs_ = nowNs + kTimingEveryNs;
  if (clock_.known()) requestTiming(nowNs);
  return true;
}

void PulseRecordStream::requestTiming(int64_t nowNs) {
  if (timingRequest_ || nowNs < nextTimingNs_) return;
  timingSentNs_ = nowNs;
  nextTimingNs_ = nowNs + kTimingEveryNs;
  timingRequest_ = pa_stream_update_timing_info(
      stream_, [](pa_stream*, int, void* self) { static_cast<PulseRecordStream*>(self)->timingArrived(); }, this);
}

void PulseRecordStream::timingArrived() {
  pa_operation_unref(timingRequest_);
  timingRequest_ = nullptr;
  const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
  if (!timing || timing->write_index_corrupt || timing->read_index_corrupt) return;
  if (timingSentNs_ < burstUntilNs_ || pending_.size() > kBacklogBuffers * kBufferBytes) return;
  // The server took its account between our question and its answer. Of
  // what it captured for us, the last frame is heard when the monitored
  // sink plays it (sink_usec on; zero for other sources), and reached the
  // source its latency ago.
  const int64_t atNs = timingSentNs_ + (monotonicNanoseconds() - timingSentNs_) / 2;
  const int64_t heardInNs = (static_cast<int64_t>(timing->sink_usec) - static_cast<int64_t>(timing->source_usec)) * 1000;
  // Its indexes count what it sent; ours what came, holes included: the two
  // meet at what we have taken in so far.
  const int64_t captured = framesReceived_ + (timing->write_index - timing->read_index) / kBytesPerFrame;
  clock_.reported(atNs, captured, heardInNs);
}

void PulseRecordStream::discardQueued() {
  // Takes in what the server has already sent, without waiting for more.
  for (int turn = 0; turn < 100 && context_.iterate(std::chrono::microseconds(0)) > 0; ++turn) {
  }
  drainReadable();
  pending_.clear();
  framesHandedOut_ = framesReceived_;
}

PulseRecordStream::ReadResult PulseRecordStream::read(std::chrono::milliseconds limit, SampleBuffer& out) {
  const auto deadline = PulseContext::Clock::now() + limit;
  while (pending_.size() < kBufferBytes) {
    if (defaultMayHaveChanged_ && !followDefaultSink()) return ReadResult::failed;
    if (auto reason = endReason()) {
      // A sink that goes away leaves the server another default: the sound
      // goes on from there.
      if (!monitoredSink_.empty() && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) {
        if (!followDefaultSink()) return ReadResult::failed;
        if (!endReason()) continue;
      }
      lastError_ = *reason;
      return ReadResult::failed;
    }
    if (!drainReadable()) {
      lastError_ = endReason().value_or(context_.error());
      return ReadResult::failed;
    }
    if (pending_.size() >= kBufferBytes) break;
    if (fillSilence(out)) return ReadResult::buffer;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - PulseContext::Clock::now());
    if (left.count() <= 0) return ReadResult::waiting;
    // Turns short enough that silence for a quiet sink comes about on time.
    const auto turn = sinkPlaying_ ? left : std::min<std::chrono::microseconds>(left, std::chrono::milliseconds(20));
    if (context_.iterate(turn) < 0) {
      lastError_ = endReason().value_or("lost the connection to PulseAudio (" + context_.error() + ")");
      return ReadResult::failed;
    }
  }

  // What came in one go after a stall (of ours or of the server) is handed
  // out in a few large buffers instead of hundreds that would crowd the
  // queues behind us and be dropped there: first everything the server has
  // sent by now is taken in.
  for (int turn = 0; turn < 100 && context_.iterate(std::chrono::microseconds(0)) > 0; ++turn) {
    if (!drainReadable()) break;
  }
  size_t buffers = pending_.size() / kBufferBytes;
  buffers = buffers > kBacklogBuffers ? std::min(buffers, kLargestBuffers) : 1;
  const size_t bytes = buffers * kBufferBytes;
  std::vector<uint8_t> data(pending_.begin(), pending_.begin() + static_cast<long>(bytes));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(bytes));
  const int64_t frames = static_cast<int64_t>(bytes / kBytesPerFrame);
  handOut(std::move(data), frames, clock_.timeOf(framesHandedOut_), out);
  framesHandedOut_ += frames;
  return ReadResult::buffer;
}

bool PulseRecordStream::fillSilence(SampleBuffer& out) {
  if (sinkPlaying_ || !pending_.empty()) return false;
  const int64_t nowNs = monotonicNanoseconds();
  const int64_t fromNs = anyHandedOut_ ? handedOutEndNs_ : openedNs_;
  const int64_t dueNs = nowNs - kSilenceLagNs - fromNs;
  if (dueNs < kBufferNs) return false;
  const int64_t frames = std::min<int64_t>(dueNs, kLargestBufferNs) * kSampleRate / 1'000'000'000;
  handOut(std::vector<uint8_t>(static_cast<size_t>(frames) * kBytesPerFrame, 0), frames, fromNs, out);
  return true;
}

void PulseRecordStream::handOut(std::vector<uint8_t> bytes, int64_t frames, int64_t ptsNs, SampleBuffer& out) {
  auto audio = std::make_shared<AudioData>();
  audio->format = SampleFormat::S16;
  audio->sampleRate = kSampleRate;
  audio->channels = kChannels;
  audio->frameCount = frames;
  audio->bytes = std::move(bytes);

  out = SampleBuffer{};
  out.presentationTimeStamp = MediaTime::fromNanoseconds(ptsNs);
  out.duration = MediaTime::make(frames, kSampleRate);
  FormatDescription format;
  format.mediaType = FormatDescription::MediaType::audio;
  format.sampleRate = kSampleRate;
  format.channels = kChannels;
  out.formatDescription = format;
  out.audio = std::move(audio);
  const int64_t endNs = ptsNs + frames * 1'000'000'000 / kSampleRate;
  if (!anyHandedOut_ || endNs > handedOutEndNs_) handedOutEndNs_ = endNs;
  anyHandedOut_ = true;
}

}  // namespace vorlet
