// Drives the X11 capture services (and, with --audio, the system audio as
// its capture session delivers it) directly and reports what they deliver as
// JSON lines, for the end-to-end tests of screen capture.
//   vorlet-capture-probe contents
//   vorlet-capture-probe stream (--display ID [--rect X,Y,W,H] [--exclude ID,...] | --window ID)
//                               --size WxH [--audio] [--seconds S] [--sample X,Y]...
//   vorlet-capture-probe recorder (--display ID --area X,Y,W,H [--exclude ID,...] | --window ID)
//                                 --out DIR --name NAME [--hold-stream]
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/CaptureSession.hpp"
#include "base/Tasks.hpp"
#include "platform/linux/LinuxPlatform.hpp"
#include "platform/linux/x11/X11CaptureStream.hpp"
#include "platform/linux/x11/X11ShareableContent.hpp"
#include "recorder/ScreenCaptureKitScreenRecorder.hpp"

using namespace vorlet;
using nlohmann::json;

namespace {

// Frames and audio arrive on separate serial queues, so the lock keeps each JSON line whole
// instead of letting two callbacks interleave their text.
std::mutex outputMutex;  // guards standard output

// Writes one JSON object per line; std::endl flushes, so a test reading the pipe sees each line as
// soon as it is emitted.
void emit(const json& line) {
  std::lock_guard<std::mutex> lock(outputMutex);
  std::cout << line.dump() << std::endl;
}

// Splits on commas and parses each item with std::stod, so "10,20,300,200" gives {10, 20, 300,
// 200}; empty text gives an empty vector, and an empty or non-numeric item throws. Window IDs also
// pass through double here, which holds integers exactly up to 2^53.
std::vector<double> numbers(const std::string& text) {
  std::vector<double> result;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) result.push_back(std::stod(item));
  return result;
}

// Options after the mode: flags are stored as "1", every --sample is kept in order, and a repeated
// value option keeps its last value.
struct Args {
  std::map<std::string, std::string> values;
  std::vector<std::string> samples;
  bool has(const std::string& key) const { return values.count(key) > 0; }
  std::string get(const std::string& key, const std::string& fallback = "") const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
};

// Starts at argv[2] because argv[1] is the mode. A value option given last, with nothing after it,
// is dropped without an error.
Args parse(int argc, char** argv) {
  Args args;
  for (int i = 2; i < argc; ++i) {
    std::string key = argv[i];
    if (key == "--audio" || key == "--hold-stream") {
      args.values[key] = "1";
    } else if (i + 1 < argc) {
      if (key == "--sample") {
        args.samples.push_back(argv[++i]);
      } else {
        args.values[key] = argv[++i];
      }
    }
  }
  return args;
}

// Reads a planar YUV frame whose two chroma planes have half the resolution in both directions,
// and converts with the BT.601 limited-range coefficients. Points outside the frame are clamped to
// its edge. Example: Y=235 with U=V=128 gives 1.164*219 ≈ 255 for all three channels (white), and
// Y=16 gives 0 (black).
json rgbAt(const VideoFrame& frame, int x, int y) {
  x = std::clamp(x, 0, frame.width - 1);
  y = std::clamp(y, 0, frame.height - 1);
  const double Y = frame.planes[0][y * frame.strides[0] + x];
  const double U = frame.planes[1][(y / 2) * frame.strides[1] + x / 2];
  const double V = frame.planes[2][(y / 2) * frame.strides[2] + x / 2];
  auto clamp = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0))); };
  return json::array({clamp(1.164 * (Y - 16) + 1.596 * (V - 128)),
                      clamp(1.164 * (Y - 16) - 0.813 * (V - 128) - 0.391 * (U - 128)),
                      clamp(1.164 * (Y - 16) + 2.018 * (U - 128))});
}

// One object serves as the screen stream's output, the stream's delegate for stop errors, and the
// audio output's sample delegate.
class ProbeOutput : public StreamOutput, public StreamDelegate, public SampleBufferDelegate {
 public:
  // Audio from the capture session takes the same path as stream buffers, tagged as audio.
  void captureOutput(const SampleBuffer& buffer) override { streamDidOutputSampleBuffer(buffer, StreamOutputType::audio); }
  explicit ProbeOutput(std::vector<std::pair<int, int>> samples) : samples_(std::move(samples)) {}
  // Builds a single line per buffer; the "now" field next to "pts" lets a test compare when a
  // buffer was delivered with the time it is stamped for.
  void streamDidOutputSampleBuffer(const SampleBuffer& buffer, StreamOutputType type) override {
    json line;
    line["now"] = monotonicSeconds();
    line["pts"] = buffer.presentationTimeStamp.seconds();
    line["duration"] = buffer.duration.seconds();
    if (type == StreamOutputType::audio) {
      line["type"] = "audio";
      const auto& audio = *buffer.audio;
      line["rate"] = audio.sampleRate;
      line["channels"] = audio.channels;
      line["frames"] = audio.frameCount;
      int peak = 0;
      // The peak treats the bytes as interleaved signed 16-bit samples across all channels;
      // widening to int before std::abs makes -32768 come out as 32768.
      const auto* samples = reinterpret_cast<const int16_t*>(audio.bytes.data());
      for (size_t i = 0; i < audio.bytes.size() / 2; ++i) peak = std::max(peak, std::abs(int{samples[i]}));
      line["peak"] = peak;
    } else {
      line["type"] = "frame";
      line["status"] = static_cast<int64_t>(buffer.frameStatus.value());
      line["width"] = buffer.formatDescription->width;
      line["height"] = buffer.formatDescription->height;
      line["missedTicksBefore"] = buffer.missedTicksBefore;
      line["droppedBefore"] = buffer.droppedBefore;
      // A frame buffer without pixel data, such as one whose status is not a complete frame, still
      // reports its status and counters, but carries no "samples" entry.
      if (buffer.video) {
        line["pixelWidth"] = buffer.video->width;
        line["pixelHeight"] = buffer.video->height;
        json values = json::array();
        for (auto [x, y] : samples_) values.push_back(rgbAt(*buffer.video, x, y));
        line["samples"] = values;
      }
    }
    // The delivering thread's name shows which queue ran the callback.
    line["queue"] = currentQueue();
    emit(line);
  }
  void streamDidStopWithError(const std::string& errorDescription) override {
    emit({{"type", "error"}, {"text", errorDescription}});
  }

 private:
  static std::string currentQueue() {
    char name[32] = {0};
    // Linux keeps at most 15 characters of a thread name, so longer names come back truncated.
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
  }
  std::vector<std::pair<int, int>> samples_;
};

// --window takes precedence over --display. A missing --display reaches std::stoll as an empty
// string and throws, and main reports that as an error.
ContentFilter filterFrom(const Args& args) {
  if (args.has("--window")) {
    ShareableWindow window;
    window.windowID = std::stoll(args.get("--window"));
    return ContentFilter{ContentFilter::Window{window}};
  }
  ContentFilter::Display display;
  display.display.displayID = std::stoll(args.get("--display"));
  if (args.has("--exclude")) {
    for (double id : numbers(args.get("--exclude"))) {
      ShareableWindow w;
      w.windowID = static_cast<int64_t>(id);
      display.excludingWindows.push_back(w);
    }
  }
  return ContentFilter{display};
}

// Lists the current displays and windows as one JSON object; a window with no title is reported
// with "".
int contents() {
  auto content = X11ShareableContent(std::make_shared<X11SharedConnection>()).current();
  json out{{"displays", json::array()}, {"windows", json::array()}};
  for (const auto& d : content.displays) {
    out["displays"].push_back({{"id", d.displayID},
                               {"frame", {d.frame.x, d.frame.y, d.frame.width, d.frame.height}},
                               {"width", d.width},
                               {"height", d.height}});
  }
  for (const auto& w : content.windows) {
    out["windows"].push_back({{"id", w.windowID},
                              {"frame", {w.frame.x, w.frame.y, w.frame.width, w.frame.height}},
                              {"onScreen", w.isOnScreen},
                              {"title", w.title.value_or("")}});
  }
  emit(out);
  return 0;
}

int stream(const Args& args) {
  StreamConfiguration config;
  if (args.has("--rect")) {
    auto r = numbers(args.get("--rect"));
    config.sourceRect = Rect{r.at(0), r.at(1), r.at(2), r.at(3)};
  }
  // Without --size the requested output is 0x0.
  const std::string size = args.get("--size", "0x0");
  config.width = std::stoll(size.substr(0, size.find('x')));
  config.height = std::stoll(size.substr(size.find('x') + 1));
  // Asks for at most one frame every 1/60 s.
  config.minimumFrameInterval = MediaTime::make(1, 60);
  config.queueDepth = 6;
  config.showsCursor = false;
  std::vector<std::pair<int, int>> samples;
  for (const auto& s : args.samples) {
    auto xy = numbers(s);
    samples.emplace_back(static_cast<int>(xy.at(0)), static_cast<int>(xy.at(1)));
  }
  auto probe = std::make_shared<ProbeOutput>(samples);
  // The probe is also the stream's delegate, so a stop with an error becomes an "error" line.
  auto stream = std::make_shared<X11CaptureStream>(std::nullopt, filterFrom(args), config, probe);
  auto screenQueue = std::make_shared<SerialQueue>("desktop-output");
  auto audioQueue = std::make_shared<SerialQueue>("desktop-system-audio-output");
  stream->addStreamOutput(probe, StreamOutputType::screen, screenQueue);
  // The session is always built but only gets an input and an output with --audio; stopping it
  // later without them is harmless to this flow.
  CaptureSession audio;
  if (args.has("--audio")) {
    auto output = std::make_shared<CaptureAudioDataOutput>();
    output->setSampleBufferDelegate(probe, audioQueue);
    audio.addInput(CaptureDeviceInput::create(makeLinuxPlatform()->captureDevices->systemAudioDevice()));
    audio.addOutput(output);
  }
  // Audio starts before the screen stream. A failure in either one gives a "start-error" line and
  // exit status 1.
  try {
    if (args.has("--audio")) audio.startRunning();
    stream->startCapture();
  } catch (const std::exception& error) {
    emit({{"type", "start-error"}, {"text", error.what()}});
    return 1;
  }
  emit({{"type", "started"}, {"now", monotonicSeconds()}});
  // --seconds may be fractional and defaults to 1.
  std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(args.get("--seconds", "1"))));
  stream->stopCapture();
  audio.stopRunning();
  // Running an empty task on each queue waits until the callbacks already queued have finished, so
  // no sample line can follow "end".
  screenQueue->sync([] {});
  audioQueue->sync([] {});
  emit({{"type", "end"}, {"grabs", stream->grabCount()}});
  return 0;
}

// Keeps the recorder's stream configuration and never captures: the
// recorder's screenshots do not use the stream.
class IdleCaptureStreams : public CaptureStreams {
 public:
  class Stream : public CaptureStream {
   public:
    void addStreamOutput(std::shared_ptr<StreamOutput>, StreamOutputType, std::shared_ptr<SerialQueue>) override {}
    void startCapture() override {}
    void stopCapture() override {}
    void captureFrameNow() override {}
  };
  std::shared_ptr<CaptureStream> create(const ContentFilter&, const StreamConfiguration&,
                                        std::shared_ptr<StreamDelegate>) override {
    return std::make_shared<Stream>();
  }
};

// The idle streams are swapped in before the recorder is constructed, so the recorder only ever
// gets the idle stream; the real factory is kept in case --hold-stream needs it.
int recorder(const Args& args) {
  auto platform = makeLinuxPlatform();
  auto realStreams = platform->captureStreams;
  platform->captureStreams = std::make_shared<IdleCaptureStreams>();

  std::vector<int64_t> exclude;
  if (args.has("--exclude")) {
    for (double id : numbers(args.get("--exclude"))) exclude.push_back(static_cast<int64_t>(id));
  }
  std::optional<int64_t> target;
  if (args.has("--window")) target = std::stoll(args.get("--window"));
  Rect area;
  if (args.has("--area")) {
    auto a = numbers(args.get("--area"));
    area = Rect{a.at(0), a.at(1), a.at(2), a.at(3)};
  }
  try {
    // --display defaults to 0 and --area to an empty Rect; the line that follows reports the size
    // and source rectangle the recorder worked out.
    ScreenCaptureKitScreenRecorder recorder(platform, args.get("--out"), std::stoll(args.get("--display", "0")), area,
                                            nullptr, exclude, target, nullptr);
    json line{{"type", "recorder"},
              {"width", recorder.streamConfig().width},
              {"height", recorder.streamConfig().height}};
    if (auto r = recorder.streamConfig().sourceRect) line["sourceRect"] = {r->x, r->y, r->width, r->height};
    emit(line);
    std::shared_ptr<CaptureStream> held;
    if (args.has("--hold-stream")) {
      // A recording in progress keeps the windows' contents (composite redirection).
      held = realStreams->create(recorder.filter(), recorder.streamConfig(), nullptr);
      held->startCapture();
      // The real stream has run for 300 ms by the time the screenshot is taken.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    recorder.screenshot(args.get("--name"));
    if (held) held->stopCapture();
  } catch (const std::exception& error) {
    emit({{"type", "error"}, {"text", error.what()}});
    return 1;
  }
  emit({{"type", "end"}});
  return 0;
}

}  // namespace

// Exit status 2 means a usage error or an unknown mode, and 1 means a failure; exceptions that
// escape a mode are printed to standard error.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: vorlet-capture-probe contents|stream|recorder ...\n";
    return 2;
  }
  const std::string mode = argv[1];
  const Args args = parse(argc, argv);
  try {
    if (mode == "contents") return contents();
    if (mode == "stream") return stream(args);
    if (mode == "recorder") return recorder(args);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  std::cerr << "unknown mode " << mode << "\n";
  return 2;
}
