#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "platform/Geometry.hpp"
#include "platform/MediaTime.hpp"
#include "platform/SampleBuffer.hpp"

namespace vorlet {

class SerialQueue;

struct ShareableDisplay {
  int64_t displayID = 0;
  Rect frame;  // screen coordinates, points
  int width = 0;
  int height = 0;
};

struct ShareableWindow {
  int64_t windowID = 0;
  Rect frame;  // window-server coordinates, points
  std::optional<std::string> title;
  int64_t ownerPid = 0;
  bool isOnScreen = true;
};

struct ShareableContentSnapshot {
  std::vector<ShareableDisplay> displays;
  std::vector<ShareableWindow> windows;
  // Set where a program may not see or record the windows of others (those
  // listed, if any, are the exceptions): the session's kind and why, as
  // "Wayland: ...". A window target not listed, or any window left out of a
  // display, then fails with it.
  std::optional<std::string> windowsUnavailable;
};

class ShareableContent {
 public:
  virtual ~ShareableContent() = default;
  // Throws std::runtime_error when the content cannot be fetched.
  virtual ShareableContentSnapshot current() = 0;
};

// What a stream captures: one display without some windows, or one window.
struct ContentFilter {
  struct Display {
    ShareableDisplay display;
    std::vector<ShareableWindow> excludingWindows;
  };
  struct Window {
    ShareableWindow window;
  };
  std::variant<Display, Window> content;
};

struct StreamConfiguration {
  std::optional<Rect> sourceRect;  // in the display's own top-left coordinates, points
  int64_t width = 0;               // output size in pixels
  int64_t height = 0;
  MediaTime minimumFrameInterval = MediaTime::invalid();
  int queueDepth = 8;
  bool showsCursor = false;  // not read: frames never show the cursor
  bool capturesAudio = false;
};

enum class StreamOutputType { screen, audio };

// Receives the stream's buffers on the queue it was added with. Screen
// frames carry a frameStatus.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void streamDidOutputSampleBuffer(const SampleBuffer& buffer, StreamOutputType type) = 0;
};

class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  // The stream stopped by itself; errorDescription is the error's text.
  virtual void streamDidStopWithError(const std::string& errorDescription) = 0;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Throws std::runtime_error when the output cannot be attached.
  virtual void addStreamOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type,
                               std::shared_ptr<SerialQueue> queue) = 0;
  // Blocking; throw std::runtime_error with the platform's reason.
  virtual void startCapture() = 0;
  virtual void stopCapture() = 0;
  // Reads the content at once, changed or not, and delivers it; the regular
  // ticks go on from that moment. A picture equal to the last one delivered
  // comes as an idle frame. Does nothing while the stream is not capturing.
  virtual void captureFrameNow() = 0;
};

class CaptureStreams {
 public:
  virtual ~CaptureStreams() = default;
  virtual std::shared_ptr<CaptureStream> create(const ContentFilter& filter, const StreamConfiguration& config,
                                                std::shared_ptr<StreamDelegate> delegate) = 0;
};

}  // namespace vorlet
