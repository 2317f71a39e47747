/*
 * Provides synthetic capture devices for tests. They are video sources that draw a moving test
 * pattern, audio sources that play a sine tone, and cameras that run through the V4L2 capture
 * source over SyntheticV4L2Device. Video and audio buffers are produced on a PacedThread, from
 * start() until stop() or destruction. A fixed table of named kinds holds each device's type,
 * name, unique ID, media types and specs, and makeSyntheticCaptureDevice builds a device from one
 * row. SyntheticCaptureDevices keeps a list guarded by a mutex, with one default ID per media
 * type. CompositeCaptureDevices chains several device sets, and addSyntheticDevices uses it to put
 * the synthetic set after the platform's own.
 */
#include "SyntheticCaptureDevices.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <thread>

#include <linux/videodev2.h>

#include "io/StderrLine.hpp"
#include "platform/MediaTime.hpp"
#include "platform/linux/v4l2/V4L2CaptureSource.hpp"
#include "base/Tasks.hpp"

namespace vorlet {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// A thread that calls `tick(n)` at start + n * period on the monotonic clock,
// until stopped. Ticks that fall more than a period behind are skipped, so a
// slow consumer gets fewer buffers rather than a burst.
class PacedThread {
 public:
  // Stops and joins, so the thread, which captures this, never outlives the object.
  ~PacedThread() { stop(); }

  // stopping_ is cleared so a stopped pacer can start again. Only call start() when no thread is
  // running, because assigning to a joinable std::thread ends the program.
  void start(int64_t periodNs, std::function<void(int64_t index, int64_t ptsNs)> tick) {
    {
      MutexLock lock(stopMutex_);
      stopping_ = false;
    }
    thread_ = std::thread([this, periodNs, tick = std::move(tick)] {
      nameCurrentThread("test-device");
      // The start time is taken on the new thread, so tick 0 is due at once.
      const int64_t startNs = monotonicNow().value;
      int64_t index = 0;
      for (;;) {
        const int64_t dueNs = startNs + index * periodNs;
        {
          MutexLock lock(stopMutex_);
          auto due = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(dueNs));
          // A wakeup before the deadline without a stop loops back, so a spurious wakeup never
          // fires a tick early.
          while (!stopping_ && lock.waitUntil(stopWake_, due) != std::cv_status::timeout) {
          }
          // The flag is checked under the lock before each tick, so no new tick begins after
          // stop() has set it.
          if (stopping_) return;
        }
        // The tick runs without the lock, so stop() can set the flag meanwhile; join() then waits
        // for the tick to finish.
        tick(index, dueNs);
        const int64_t lateBy = monotonicNow().value - (startNs + (index + 1) * periodNs);
        // Example with a 100 ms period: tick 0 ends 350 ms after start, so lateBy is 350 - 100 =
        // 250. That is more than one period, so 250 / 100 = 2 ticks are skipped and index becomes
        // 3, due at 300 ms, which fires at once. If the tick ends at 150 ms, lateBy is 50, index
        // becomes 1, and only that one missed tick is caught up.
        index += 1 + (lateBy > periodNs ? lateBy / periodNs : 0);
      }
    });
  }

  void stop() {
    {
      MutexLock lock(stopMutex_);
      stopping_ = true;
    }
    // Notified after the lock is released, so the woken thread can take the lock at once.
    stopWake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Mutex stopMutex_;
  std::condition_variable stopWake_;
  bool stopping_ GUARDED_BY(stopMutex_) = false;
  std::thread thread_;
};

// One byte per sample, so x0 and x1 are byte offsets within a row. An empty x range returns at
// once; an empty y range fills nothing.
void fillRect(uint8_t* plane, int stride, int x0, int y0, int x1, int y1, uint8_t value) {
  if (x1 <= x0) return;
  for (int y = y0; y < y1; ++y) std::memset(plane + static_cast<size_t>(y) * stride + x0, value, x1 - x0);
}

struct Yuv {
  uint8_t y, u, v;
};
constexpr Yuv kGray{128, 128, 128};
constexpr Yuv kRed{81, 90, 240};
constexpr Yuv kBlue{41, 240, 110};
constexpr Yuv kWhite{235, 128, 128};

}  // namespace

// Gray picture with a red bar at the left edge and a blue bar at the right
// edge (each 1/16 of the width, so a centre square crop of 4:3 leaves both
// out), and a white square that moves across the middle.
std::shared_ptr<VideoFrame> drawSyntheticPattern(int width, int height, int64_t index) {
  // I420 has a full-size luma plane and two chroma planes at half size rounded up; a width of 1171
  // gives cw = 586.
  auto frame = VideoFrame::allocate(PixelFormat::I420, width, height);
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  // Clamping cuts any box to the frame, so boxes that reach past an edge are drawn only in part.
  auto box = [&](int x0, int y0, int x1, int y1, Yuv c) {
    x0 = std::clamp(x0, 0, width);
    x1 = std::clamp(x1, 0, width);
    y0 = std::clamp(y0, 0, height);
    y1 = std::clamp(y1, 0, height);
    fillRect(frame->mutablePlane(0), frame->strides[0], x0, y0, x1, y1, c.y);
    // Chroma bounds round outward to cover every chroma sample the luma box touches: x0 = 3, x1 =
    // 8 gives cx0 = 1, cx1 = 4, capped at cw.
    int cx0 = x0 / 2, cy0 = y0 / 2, cx1 = std::min((x1 + 1) / 2, cw), cy1 = std::min((y1 + 1) / 2, ch);
    fillRect(frame->mutablePlane(1), frame->strides[1], cx0, cy0, cx1, cy1, c.u);
    fillRect(frame->mutablePlane(2), frame->strides[2], cx0, cy0, cx1, cy1, c.v);
  };
  // At least 8 pixels wide; a width of 640 gives 40.
  const int bar = std::max(8, width / 16);
  box(0, 0, width, height, kGray);
  box(0, 0, bar, height, kRed);
  box(width - bar, 0, width, height, kBlue);
  const int side = std::max(8, height / 8);
  // Room the square has between the two bars. The minimum of 1 keeps the modulo below from
  // dividing by zero on narrow frames.
  const int travel = std::max(1, width - 2 * bar - side);
  // The square moves 8 pixels per frame and wraps. At 640x480: bar 40, side 60, travel 500; frame
  // 70 gives 560 % 500 = 60, so x = 100.
  const int x = bar + static_cast<int>((index * 8) % travel);
  const int y = (height - side) / 2;
  box(x, y, x + side, y + side, kWhite);
  return frame;
}

namespace {

class SyntheticVideoSource : public CaptureSource {
 public:
  explicit SyntheticVideoSource(SyntheticVideoSpec spec) : spec_(spec) {}
  ~SyntheticVideoSource() override { stop(); }

  void start(std::function<void(const SampleBuffer&)> sink) override {
    // A silent spec never starts the pacer, so the sink never gets a buffer.
    if (spec_.silent) return;
    // Integer nanoseconds: 30 fps gives 33,333,333 ns. framesPerSecond must not be zero.
    const int64_t period = kNanosPerSecond / spec_.framesPerSecond;
    pacer_.start(period, [this, period, sink = std::move(sink)](int64_t index, int64_t ptsNs) {
      SampleBuffer buffer;
      // The timestamp is the tick's due time on the monotonic clock, not the time it actually ran.
      buffer.presentationTimeStamp = MediaTime::fromNanoseconds(ptsNs);
      buffer.duration = MediaTime::fromNanoseconds(period);
      buffer.video = drawSyntheticPattern(spec_.width, spec_.height, index);
      // The first framesWithoutFormat buffers carry no format description; with 10, buffers 0 to 9
      // have none.
      if (sent_ >= spec_.framesWithoutFormat) {
        FormatDescription format;
        format.mediaType = FormatDescription::MediaType::video;
        format.width = spec_.width;
        format.height = spec_.height;
        buffer.formatDescription = format;
      }
      ++sent_;
      sink(buffer);
    });
  }
  void stop() override { pacer_.stop(); }

 private:
  SyntheticVideoSpec spec_;
  // The frame index comes from the pacer, but this counts buffers actually sent, so skipped ticks
  // do not delay when the format starts.
  int64_t sent_ = 0;  // touched by the pacing thread only
  PacedThread pacer_;
};

class SyntheticAudioSource : public CaptureSource {
 public:
  explicit SyntheticAudioSource(SyntheticAudioSpec spec) : spec_(spec) {}
  ~SyntheticAudioSource() override { stop(); }

  void start(std::function<void(const SampleBuffer&)> sink) override {
    const int64_t frames = spec_.framesPerBuffer;
    // Multiplying before dividing keeps precision: 1024 frames at 48000 Hz give 1024 * 10^9 /
    // 48000 = 21,333,333 ns.
    const int64_t period = frames * kNanosPerSecond / spec_.sampleRate;
    pacer_.start(period, [this, frames, period, sink = std::move(sink)](int64_t index, int64_t dueNs) {
      // A buffer is complete once its last sample is captured: stamp its first.
      auto audio = std::make_shared<AudioData>();
      audio->format = SampleFormat::S16;
      audio->sampleRate = spec_.sampleRate;
      audio->channels = spec_.channels;
      audio->frameCount = frames;
      audio->bytes.resize(static_cast<size_t>(frames * spec_.channels) * sizeof(int16_t));
      auto* samples = reinterpret_cast<int16_t*>(audio->bytes.data());
      // The sample position follows the tick index, so the tone keeps its phase against time even
      // when ticks are skipped.
      const int64_t first = index * frames;
      for (int64_t i = 0; i < frames; ++i) {
        double t = static_cast<double>(first + i) / spec_.sampleRate;
        // 8192 is a quarter of the int16 range, which leaves headroom.
        auto v = static_cast<int16_t>(8192.0 * std::sin(2.0 * M_PI * spec_.frequency * t));
        // Channels are interleaved, and every channel gets the same sample.
        for (int c = 0; c < spec_.channels; ++c) samples[i * spec_.channels + c] = v;
      }
      SampleBuffer buffer;
      // The tick is due when the buffer is complete, so the stamp is one period earlier: tick 0,
      // due at the start, is stamped start minus one period.
      buffer.presentationTimeStamp = MediaTime::fromNanoseconds(dueNs - period);
      buffer.duration = MediaTime::fromNanoseconds(period);
      FormatDescription format;
      format.mediaType = FormatDescription::MediaType::audio;
      format.sampleRate = spec_.sampleRate;
      format.channels = spec_.channels;
      // Unlike video, every audio buffer carries its format.
      buffer.formatDescription = format;
      buffer.audio = audio;
      sink(buffer);
    });
  }
  void stop() override { pacer_.stop(); }

 private:
  SyntheticAudioSpec spec_;
  PacedThread pacer_;
};

}  // namespace

// A device built this way opens its sources from the video and audio specs; either may be absent.
SyntheticCaptureDevice::SyntheticCaptureDevice(CaptureDeviceInfo info, std::optional<SyntheticVideoSpec> video,
                                               std::optional<SyntheticAudioSpec> audio)
    : info_(std::move(info)), video_(video), audio_(audio) {}

// A device built this way opens its video through V4L2 and has neither video_ nor audio_, so
// openAudio() throws for it.
SyntheticCaptureDevice::SyntheticCaptureDevice(CaptureDeviceInfo info, SyntheticV4L2Spec v4l2)
    : info_(std::move(info)), v4l2_(std::move(v4l2)) {}

// While a reason is set, every open throws it; nullopt makes opens work again.
void SyntheticCaptureDevice::setOpenError(std::optional<std::string> reason) {
  MutexLock lock(openErrorMutex_);
  openError_ = std::move(reason);
}

std::unique_ptr<CaptureSource> SyntheticCaptureDevice::openVideo(const VideoCaptureRequest& request) {
  {
    MutexLock lock(openErrorMutex_);
    // The open error is checked before the device's own kind, so it applies to V4L2, video and
    // audio opens alike.
    if (openError_) throw CaptureDeviceError(*openError_);
  }
  if (v4l2_) {
    // Each open makes a new synthetic V4L2 node whose path is built from the unique ID; the
    // request is passed on to the capture source.
    auto device = std::make_unique<SyntheticV4L2Device>("/dev/synthetic/" + info_.uniqueID, *v4l2_);
    const std::string name = info_.localizedName + " (" + device->path() + ")";
    return std::make_unique<V4L2CaptureSource>(std::move(device), name, request);
  }
  // Thrown when the device has neither a V4L2 spec nor a video spec.
  if (!video_) throw CaptureDeviceError(info_.localizedName + " has no video");
  return std::make_unique<SyntheticVideoSource>(*video_);
}

std::unique_ptr<CaptureSource> SyntheticCaptureDevice::openAudio() {
  {
    MutexLock lock(openErrorMutex_);
    if (openError_) throw CaptureDeviceError(*openError_);
  }
  if (!audio_) throw CaptureDeviceError(info_.localizedName + " has no audio");
  return std::make_unique<SyntheticAudioSource>(*audio_);
}

namespace {

// One row of the device table. v4l2 defaults to nullopt, so rows without it can leave it out.
struct SyntheticKind {
  const char* kind;
  const char* deviceType;
  const char* name;
  const char* uniqueID;
  std::vector<CaptureMediaType> mediaTypes;
  std::optional<SyntheticVideoSpec> video;
  std::optional<SyntheticAudioSpec> audio;
  std::optional<SyntheticV4L2Spec> v4l2 = std::nullopt;
};

// V4L2 frame intervals are seconds per frame as a fraction: {1, 30} is 1/30 s, which is 30 fps.
constexpr V4L2Interval k30fps{1, 30};
constexpr V4L2Interval k15fps{1, 15};
constexpr V4L2Interval k10fps{1, 10};
constexpr V4L2Interval k5fps{1, 5};

// A USB 2 webcam: YUYV at 30 fps only up to 640x480, MJPEG at 30 fps at
// every size.
SyntheticV4L2Spec webcam() {
  // Sizes are listed largest first, and each size lists its frame rates fastest first.
  return {.formats = {
              {V4L2_PIX_FMT_YUYV, {{1280, 720, {k10fps, k5fps}}, {640, 480, {k30fps, k15fps}}, {320, 240, {k30fps}}}},
              {V4L2_PIX_FMT_MJPEG, {{1280, 720, {k30fps, k15fps}}, {640, 480, {k30fps}}, {320, 240, {k30fps}}}},
          }};
}

// Built once on first use; the language makes that initialisation safe when threads race. camera
// and muxed are only needed while the table is built.
const std::vector<SyntheticKind>& syntheticKinds() {
  const std::vector<CaptureMediaType> camera{CaptureMediaType::video};
  const std::vector<CaptureMediaType> muxed{CaptureMediaType::video, CaptureMediaType::muxed};
  // Row order is the order syntheticDeviceKinds() reports.
  static const std::vector<SyntheticKind> kinds{
      {"camera", kDeviceTypeBuiltInWideAngleCamera, "Vorlet Test Camera", "vorlet-test-camera", camera,
       std::nullopt, std::nullopt, webcam()},
      {"camera-silent", kDeviceTypeBuiltInWideAngleCamera, "Vorlet Silent Camera", "vorlet-test-camera-silent", camera,
       std::nullopt, std::nullopt, [] { auto s = webcam(); s.silent = true; return s; }()},
      {"camera-shortframes", kDeviceTypeBuiltInWideAngleCamera, "Vorlet Camera With Short Frames",
       "vorlet-test-camera-shortframes", camera, std::nullopt, std::nullopt,
       [] { auto s = webcam(); s.shortFrameEvery = 50; return s; }()},
      {"camera-unplug", kDeviceTypeExternal, "Vorlet Unplugged Camera", "vorlet-test-camera-unplug", camera,
       std::nullopt, std::nullopt, [] { auto s = webcam(); s.unplugAfterSeconds = 3; return s; }()},
      {"camera-mjpeg", kDeviceTypeExternal, "Vorlet MJPEG Camera", "vorlet-test-camera-mjpeg", camera, std::nullopt,
       std::nullopt,
       SyntheticV4L2Spec{.formats = {{V4L2_PIX_FMT_YUYV, {{1280, 720, {k10fps}}}},
                                     {V4L2_PIX_FMT_MJPEG, {{640, 480, {k30fps}}}}}}},
      {"capture-card", kDeviceTypeExternal, "Vorlet Test Capture Card", "vorlet-test-capture-card", muxed,
       std::nullopt, std::nullopt,
       SyntheticV4L2Spec{.formats = {{V4L2_PIX_FMT_YUYV, {{1280, 720, {k5fps}}, {640, 480, {k30fps}}}},
                                     {V4L2_PIX_FMT_MJPEG, {{1280, 720, {k30fps}}, {640, 480, {k30fps}}}}}}},
      {"mic", kDeviceTypeMicrophone, "Vorlet Test Microphone", "vorlet-test-mic", {CaptureMediaType::audio},
       std::nullopt, SyntheticAudioSpec{}},
      {"phone", kDeviceTypeExternal, "Vorlet Test Phone", "vorlet-test-phone", muxed,
       SyntheticVideoSpec{.width = 1170, .height = 2532}, std::nullopt},
      {"phone-odd", kDeviceTypeExternal, "Vorlet Odd Phone", "vorlet-test-phone-odd", muxed,
       SyntheticVideoSpec{.width = 1171, .height = 2533}, std::nullopt},
      {"phone-noformat", kDeviceTypeExternal, "Vorlet Phone Without Format", "vorlet-test-phone-noformat", muxed,
       SyntheticVideoSpec{.width = 1170, .height = 2532, .framesWithoutFormat = 10}, std::nullopt},
      {"phone-silent", kDeviceTypeExternal, "Vorlet Silent Phone", "vorlet-test-phone-silent", muxed,
       SyntheticVideoSpec{.width = 1170, .height = 2532, .silent = true}, std::nullopt},
  };
  return kinds;
}

}  // namespace

// Each call builds a new device, so two calls with the same kind give separate objects with the
// same unique ID. An unknown kind gives nullptr.
std::shared_ptr<SyntheticCaptureDevice> makeSyntheticCaptureDevice(const std::string& kind) {
  for (const SyntheticKind& k : syntheticKinds()) {
    if (kind != k.kind) continue;
    CaptureDeviceInfo info{k.deviceType, k.name, k.uniqueID, true, k.mediaTypes};
    if (k.v4l2) return std::make_shared<SyntheticCaptureDevice>(std::move(info), *k.v4l2);
    return std::make_shared<SyntheticCaptureDevice>(std::move(info), k.video, k.audio);
  }
  return nullptr;
}

std::vector<std::string> syntheticDeviceKinds() {
  std::vector<std::string> names;
  for (const SyntheticKind& k : syntheticKinds()) names.emplace_back(k.kind);
  return names;
}

// Unknown kinds are reported on standard error and skipped. The platform's own devices come first
// in the composite, so they win in lookups that take the first match.
void addSyntheticDevices(Platform& platform, const std::vector<std::string>& kinds) {
  auto synthetic = std::make_shared<SyntheticCaptureDevices>();
  for (const std::string& kind : kinds) {
    if (auto device = makeSyntheticCaptureDevice(kind)) {
      synthetic->add(device);
    } else {
      writeStderrLine("Unknown test device kind: " + kind);
    }
  }
  std::vector<std::shared_ptr<CaptureDevices>> parts;
  if (platform.captureDevices) parts.push_back(platform.captureDevices);
  parts.push_back(synthetic);
  // Replaces the platform's device set; calling this again wraps the previous composite inside a
  // new one.
  platform.captureDevices = std::make_shared<CompositeCaptureDevices>(std::move(parts));
}

// IDs are not checked, so the same unique ID can be added twice.
void SyntheticCaptureDevices::add(std::shared_ptr<CaptureDevice> device) {
  MutexLock lock(devicesMutex_);
  devices_.push_back(std::move(device));
}

void SyntheticCaptureDevices::remove(const std::string& uniqueID) {
  MutexLock lock(devicesMutex_);
  // Removes every device with that ID, including duplicates.
  std::erase_if(devices_, [&](const auto& d) { return d->info().uniqueID == uniqueID; });
}

void SyntheticCaptureDevices::clear() {
  MutexLock lock(devicesMutex_);
  devices_.clear();
}

// Only the ID is stored; it need not be in the list yet. nullopt clears the default.
void SyntheticCaptureDevices::setDefault(CaptureMediaType mediaType, std::optional<std::string> uniqueID) {
  MutexLock lock(devicesMutex_);
  (mediaType == CaptureMediaType::audio ? defaultAudio_ : defaultVideo_) = std::move(uniqueID);
}

std::vector<CaptureDeviceInfo> SyntheticCaptureDevices::discover(const std::vector<std::string>& deviceTypes,
                                                                 std::optional<CaptureMediaType> mediaType) {
  MutexLock lock(devicesMutex_);
  std::vector<CaptureDeviceInfo> found;
  for (const auto& device : devices_) {
    // Each device's info is copied, and only the copies that match the filter are kept.
    CaptureDeviceInfo info = device->info();
    if (info.matches(deviceTypes, mediaType)) found.push_back(std::move(info));
  }
  return found;
}

// A default whose ID is not in the list gives nullopt rather than falling back to another device.
std::optional<CaptureDeviceInfo> SyntheticCaptureDevices::defaultDevice(CaptureMediaType mediaType) {
  MutexLock lock(devicesMutex_);
  const auto& id = mediaType == CaptureMediaType::audio ? defaultAudio_ : defaultVideo_;
  if (!id) return std::nullopt;
  for (const auto& device : devices_) {
    if (device->info().uniqueID == *id) return device->info();
  }
  return std::nullopt;
}

// The first device added with that ID wins.
std::shared_ptr<CaptureDevice> SyntheticCaptureDevices::deviceWithUniqueID(const std::string& uniqueID) {
  MutexLock lock(devicesMutex_);
  for (const auto& device : devices_) {
    if (device->info().uniqueID == uniqueID) return device;
  }
  return nullptr;
}

CompositeCaptureDevices::CompositeCaptureDevices(std::vector<std::shared_ptr<CaptureDevices>> parts)
    : parts_(std::move(parts)) {}

// Results are concatenated in part order; devices that appear in more than one part are kept
// twice.
std::vector<CaptureDeviceInfo> CompositeCaptureDevices::discover(const std::vector<std::string>& deviceTypes,
                                                                 std::optional<CaptureMediaType> mediaType) {
  std::vector<CaptureDeviceInfo> found;
  for (const auto& part : parts_) {
    auto more = part->discover(deviceTypes, mediaType);
    found.insert(found.end(), more.begin(), more.end());
  }
  return found;
}

// The first part that has a default wins, even if a later part has another one.
std::optional<CaptureDeviceInfo> CompositeCaptureDevices::defaultDevice(CaptureMediaType mediaType) {
  for (const auto& part : parts_) {
    if (auto device = part->defaultDevice(mediaType)) return device;
  }
  return std::nullopt;
}

std::shared_ptr<CaptureDevice> CompositeCaptureDevices::deviceWithUniqueID(const std::string& uniqueID) {
  for (const auto& part : parts_) {
    if (auto device = part->deviceWithUniqueID(uniqueID)) return device;
  }
  return nullptr;
}

// The first part that returns a device wins.
std::shared_ptr<CaptureDevice> CompositeCaptureDevices::systemAudioDevice() {
  for (const auto& part : parts_) {
    if (auto device = part->systemAudioDevice()) return device;
  }
  return nullptr;
}

// Passed on to every part, not only the first.
void CompositeCaptureDevices::allowScreenCaptureDevices() {
  for (const auto& part : parts_) part->allowScreenCaptureDevices();
}

}  // namespace vorlet
