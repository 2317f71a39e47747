#pragma once
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/Application.hpp"
#include <X11/extensions/XInput2.h>

#include "platform/Geometry.hpp"
#include "platform/InputMonitor.hpp"
#include "platform/linux/X11EventThread.hpp"
#include "platform/linux/X11ScreenLayout.hpp"

namespace vorlet {

// Global input from XInput 2 raw events of the master devices, read on a
// connection and thread of its own and handed to the handlers on the main
// thread. Raw events reach this client whatever other clients select or grab.
class X11InputMonitor : public InputMonitor {
 public:
  // `events` carries the raw events; `queries` answers modifierFlags() from
  // any thread without disturbing the reader.
  X11InputMonitor(std::shared_ptr<Application> application, std::unique_ptr<X11Connection> events,
                  std::unique_ptr<X11Connection> queries);
  ~X11InputMonitor() override;

  void addGlobalMonitorForEvents(uint64_t mask, std::function<void(const InputEvent&)> handler) override;
  uint64_t modifierFlags() override;

  // X server time (32-bit milliseconds of CLOCK_MONOTONIC) widened against
  // the monotonic time `nowMs`, in seconds.
  static double widenServerTime(uint32_t serverTimeMs, int64_t nowMs);

 private:
  struct Axis {
    bool relative = false;
    double min = 0, max = 0;    // the range of an absolute axis, when the device gives one
    int scrollType = 0;         // 0, or XIScrollTypeVertical / XIScrollTypeHorizontal
    double scrollIncrement = 0;
  };
  // One raw event, decoded, waiting for its burst to be complete.
  struct RawInput {
    double timestamp = 0;
    std::optional<EventType> type;  // for motion, decided from the held buttons when delivered
    int pressed = 0, released = 0;  // a held button that begins or ends here
    bool moved = false, hasRelativeMotion = false, scroll = false;
    double dx = 0, dy = 0;          // raw movement of a relative device
    double scrollX = 0, scrollY = 0;
    // The motion as the server applies it, per root axis: the accelerated
    // movement of a relative axis, or the position an absolute axis gives.
    std::optional<double> step[2], place[2];
  };
  struct Monitor {
    uint64_t mask;
    std::function<void(const InputEvent&)> handler;
  };

  // Reader thread only.
  void onEvent(XEvent& event);
  void onRawEvent(Display* display, const XIRawEvent& raw);
  const std::map<int, Axis>& axesOf(Display* display, int deviceId);
  void deliver(const InputEvent& event);
  void flushBurst(Display* display);
  void deliverInput(const RawInput& input, Point pixel, const X11ScreenLayout& layout);
  // The pointer's position (root pixels) and button mask; false when the
  // pointer is on another X screen.
  static bool queryPointer(Display* display, std::optional<Point>& position, unsigned int& buttons);
  // Buttons 1-3 as the pointer's state reports them.
  void takeButtons(unsigned int buttons);
  void refreshLayout(Display* display);

  std::shared_ptr<Application> application_;
  std::unique_ptr<X11Connection> pendingEvents_;  // until the reader starts
  std::unique_ptr<X11Connection> queries_;
  int xiOpcode_ = -1;

  std::mutex monitorsMutex_;  // guards monitors_ and events_ (its start)
  std::vector<std::shared_ptr<Monitor>> monitors_;
  std::unique_ptr<X11EventThread> events_;

  // Reader thread state.
  std::map<int, std::map<int, Axis>> axesByDevice_;
  // A burst longer than this is placed by the followed motion alone.
  static constexpr size_t kLongestBurst = 512;
  std::vector<RawInput> burst_;
  std::set<int> heldButtons_;
  // Where the pointer is after the last event, in root pixels: followed
  // through each event's own motion, so events read in a burst are placed
  // where each happened rather than where the burst ended.
  std::optional<Point> pointer_;
  std::optional<Point> lastPixel_;  // the pixel reported with the last event
  std::optional<X11ScreenLayout> layout_;
  int rootWidth_ = 0, rootHeight_ = 0;
  int64_t layoutReadMs_ = 0;
};

}  // namespace vorlet
