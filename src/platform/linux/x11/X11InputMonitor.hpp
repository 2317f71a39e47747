#pragma once
#include <map>
#include <optional>
#include <memory>
#include <vector>

#include "platform/Application.hpp"
#include <X11/extensions/XInput2.h>

#include "platform/Geometry.hpp"
#include "platform/InputMonitor.hpp"
#include "base/ThreadSafety.hpp"
#include "platform/linux/x11/X11CoreInputDecoder.hpp"
#include "platform/linux/x11/X11EventConnection.hpp"
#include "platform/linux/x11/X11RawInputDecoder.hpp"
#include "platform/linux/x11/X11RecordedInput.hpp"
#include "platform/linux/x11/X11ScreenLayout.hpp"

namespace vorlet {

// Global input, read from the first monitor on and handed to the handlers on
// the main thread. The core device events that the RECORD extension reports
// carry every pointer event's own position, whatever device moved the
// pointer (absolute motion such as XTest's makes no raw event), and take no
// event away from other clients. Without RECORD, XInput 2 raw events of the
// master devices on the shared event connection stand in; they too reach
// this client whatever other clients select or grab.
class X11InputMonitor : public InputMonitor {
 public:
  // `events` carries the raw events; `queries` answers modifierFlags() from
  // any thread without disturbing the reader.
  X11InputMonitor(std::shared_ptr<Application> application, std::shared_ptr<X11EventConnection> events,
                  std::shared_ptr<X11SharedConnection> queries);
  ~X11InputMonitor() override EXCLUDES(registrationMutex_);

  uint64_t addGlobalMonitorForEvents(uint64_t mask, std::function<void(const InputEvent&)> handler) override
      EXCLUDES(monitorsMutex_, registrationMutex_);
  void removeMonitor(uint64_t token) override EXCLUDES(monitorsMutex_);
  uint64_t modifierFlags() override;

  // X server time (32-bit milliseconds of CLOCK_MONOTONIC) widened against
  // the monotonic time `nowMs`, in seconds.
  static double widenServerTime(uint32_t serverTimeMs, int64_t nowMs);

 private:
  struct Monitor {
    uint64_t token;
    uint64_t mask;
    std::function<void(const InputEvent&)> handler;
  };

  // Starts the recorded events, else selects the raw events and registers
  // for them; false when neither can be had.
  bool startReading() REQUIRES(registrationMutex_);
  bool startRecording() REQUIRES(registrationMutex_);

  // Recording thread only.
  void onRecordedEvent(const X11RecordedInput::Event& recorded);

  // Reader thread only.
  void onEvent(XEvent& event);
  void onRawEvent(Display* display, const XIRawEvent& raw);
  const std::map<int, RawAxis>& axesOf(Display* display, int deviceId);
  // In screen coordinates, to every monitor whose mask takes it.
  void deliver(const DecodedInput& input, const X11ScreenLayout& layout) EXCLUDES(monitorsMutex_);
  void deliver(const InputEvent& event) EXCLUDES(monitorsMutex_);
  void flushBurst(Display* display);
  // The pointer's position (root pixels) and held buttons; nothing when the
  // pointer is on another X screen.
  static std::optional<ServerPointer> queryPointer(Display* display);
  void refreshLayout(Display* display);

  std::shared_ptr<Application> application_;
  std::shared_ptr<X11EventConnection> events_;
  std::shared_ptr<X11SharedConnection> queries_;

  Mutex monitorsMutex_;
  std::vector<std::shared_ptr<Monitor>> monitors_ GUARDED_BY(monitorsMutex_);
  uint64_t lastToken_ GUARDED_BY(monitorsMutex_) = 0;

  Mutex registrationMutex_;
  bool started_ GUARDED_BY(registrationMutex_) = false;  // reading was tried (it stays off without XInput 2)
  std::unique_ptr<X11EventConnection::Registration> registration_ GUARDED_BY(registrationMutex_);
  std::unique_ptr<X11RecordedInput> recorded_ GUARDED_BY(registrationMutex_);

  // Recording thread state: set up before the recording starts.
  X11CoreInputDecoder coreDecoder_;
  bool pointerOnThisScreen_ = true;
  std::optional<X11ScreenLayout> recordLayout_;
  int64_t recordLayoutReadMs_ = 0;

  // Reader state: set up before the registration, then used by the reader
  // (both under the event connection's lock).
  int xiOpcode_ = -1;
  std::map<int, std::map<int, RawAxis>> axesByDevice_;
  X11RawInputDecoder decoder_;
  std::optional<X11ScreenLayout> layout_;
  int rootWidth_ = 0, rootHeight_ = 0;
  int64_t layoutReadMs_ = 0;
};

}  // namespace vorlet
