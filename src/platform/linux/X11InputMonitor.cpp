#include "platform/linux/X11InputMonitor.hpp"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>

#include <algorithm>
#include <cmath>

#include "platform/MediaTime.hpp"
#include "platform/linux/X11ScreenLayout.hpp"

namespace vorlet {

namespace {

int64_t monotonicMs() { return monotonicNanoseconds() / 1'000'000; }

bool isWheelButton(int button) { return button >= 4 && button <= 7; }

// Buttons that the core pointer state reports; wheel buttons are never held.
constexpr std::pair<int, unsigned int> kReportedButtons[] = {{1, Button1Mask}, {2, Button2Mask}, {3, Button3Mask}};

}  // namespace

double X11InputMonitor::widenServerTime(uint32_t serverTimeMs, int64_t nowMs) {
  // The difference in 32 bits is small and signed (the event is a little in
  // the past, or a clock tick ahead), so it survives the wrap of the server's time.
  int32_t behind = int32_t(uint32_t(nowMs) - serverTimeMs);
  return double(nowMs - behind) / 1000.0;
}

X11InputMonitor::X11InputMonitor(std::shared_ptr<Application> application, std::unique_ptr<X11Connection> events,
                                 std::unique_ptr<X11Connection> queries)
    : application_(std::move(application)), pendingEvents_(std::move(events)), queries_(std::move(queries)) {
  Display* display = pendingEvents_->display();
  int event = 0, error = 0, major = 2, minor = 2;
  if (!XQueryExtension(display, "XInputExtension", &xiOpcode_, &event, &error) ||
      XIQueryVersion(display, &major, &minor) != Success || major < 2)
    xiOpcode_ = -1;
}

X11InputMonitor::~X11InputMonitor() {
  std::unique_ptr<X11EventThread> events;
  {
    std::lock_guard<std::mutex> lock(monitorsMutex_);
    events = std::move(events_);
  }
  events.reset();
}

void X11InputMonitor::addGlobalMonitorForEvents(uint64_t mask, std::function<void(const InputEvent&)> handler) {
  std::lock_guard<std::mutex> lock(monitorsMutex_);
  monitors_.push_back(std::make_shared<Monitor>(Monitor{mask, std::move(handler)}));
  if (events_ || !pendingEvents_ || xiOpcode_ < 0) return;

  // Start reading at the first monitor, so an agent that never monitors input
  // never wakes for it.
  Display* display = pendingEvents_->display();
  unsigned char rawBits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(rawBits, XI_RawMotion);
  XISetMask(rawBits, XI_RawButtonPress);
  XISetMask(rawBits, XI_RawButtonRelease);
  XISetMask(rawBits, XI_RawKeyPress);
  XISetMask(rawBits, XI_RawKeyRelease);
  unsigned char changeBits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(changeBits, XI_HierarchyChanged);
  XISetMask(changeBits, XI_DeviceChanged);
  XIEventMask masks[2] = {{XIAllMasterDevices, int(sizeof rawBits), rawBits},
                          {XIAllDevices, int(sizeof changeBits), changeBits}};
  // Buttons held before this point (a drag already under way) and the
  // position that the events' motion starts from.
  unsigned int buttons = 0;
  if (queryPointer(display, pointer_, buttons)) takeButtons(buttons);
  XISelectEvents(display, DefaultRootWindow(display), masks, 2);
  XFlush(display);
  events_ = std::make_unique<X11EventThread>(std::move(pendingEvents_), [this](XEvent& event) { onEvent(event); });
}

uint64_t X11InputMonitor::modifierFlags() {
  std::lock_guard<std::mutex> lock(queries_->lock());
  XkbStateRec state{};
  if (XkbGetState(queries_->display(), XkbUseCoreKbd, &state) != Success) return 0;
  return (state.locked_mods & LockMask) ? kModifierFlagCapsLock : 0;
}

void X11InputMonitor::onEvent(XEvent& event) {
  Display* display = event.xany.display;
  if (event.type == GenericEvent && event.xcookie.extension == xiOpcode_ && XGetEventData(display, &event.xcookie)) {
    switch (event.xcookie.evtype) {
      case XI_HierarchyChanged:
      case XI_DeviceChanged:
        axesByDevice_.clear();
        break;
      case XI_RawMotion:
      case XI_RawButtonPress:
      case XI_RawButtonRelease:
      case XI_RawKeyPress:
      case XI_RawKeyRelease:
        onRawEvent(display, *static_cast<XIRawEvent*>(event.xcookie.data));
        break;
      default:
        break;
    }
    XFreeEventData(display, &event.xcookie);
  }
  // Events read together are placed once the burst is complete, when the
  // server's answer about the pointer describes the state after its last one.
  if (!burst_.empty() && XEventsQueued(display, QueuedAfterReading) == 0) flushBurst(display);
}

const std::map<int, X11InputMonitor::Axis>& X11InputMonitor::axesOf(Display* display, int deviceId) {
  auto found = axesByDevice_.find(deviceId);
  if (found != axesByDevice_.end()) return found->second;
  std::map<int, Axis>& axes = axesByDevice_[deviceId];
  X11ErrorTrap trap(display);  // the device may be gone already
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(display, deviceId, &count);
  if (!info) return axes;
  for (int i = 0; i < info[0].num_classes; ++i) {
    XIAnyClassInfo* any = info[0].classes[i];
    if (any->type == XIValuatorClass) {
      auto* valuator = reinterpret_cast<XIValuatorClassInfo*>(any);
      axes[valuator->number].relative = valuator->mode == XIModeRelative;
      axes[valuator->number].min = valuator->min;
      axes[valuator->number].max = valuator->max;
    } else if (any->type == XIScrollClass) {
      auto* scroll = reinterpret_cast<XIScrollClassInfo*>(any);
      axes[scroll->number].scrollType = scroll->scroll_type;
      axes[scroll->number].scrollIncrement = scroll->increment;
    }
  }
  XIFreeDeviceInfo(info);
  return axes;
}

void X11InputMonitor::onRawEvent(Display* display, const XIRawEvent& raw) {
  RawInput input;
  input.timestamp = widenServerTime(uint32_t(raw.time), monotonicMs());
  // Wheel clicks that the server made up from smooth scrolling arrive again
  // as scroll valuators; count them once.
  const bool emulated = raw.flags & XIPointerEmulated;

  switch (raw.evtype) {
    case XI_RawButtonPress:
      if (emulated) return;
      if (isWheelButton(raw.detail)) {
        input.scroll = true;
        input.scrollY = raw.detail == 4 ? 1 : raw.detail == 5 ? -1 : 0;
        input.scrollX = raw.detail == 6 ? 1 : raw.detail == 7 ? -1 : 0;
        break;
      }
      input.pressed = raw.detail;
      input.type = raw.detail == 1   ? EventType::leftMouseDown
                   : raw.detail == 3 ? EventType::rightMouseDown
                                     : EventType::otherMouseDown;
      break;
    case XI_RawButtonRelease:
      if (emulated || isWheelButton(raw.detail)) return;
      input.released = raw.detail;
      input.type = raw.detail == 1   ? EventType::leftMouseUp
                   : raw.detail == 3 ? EventType::rightMouseUp
                                     : EventType::otherMouseUp;
      break;
    case XI_RawKeyPress:
    case XI_RawKeyRelease: {
      KeySym keysym = XkbKeycodeToKeysym(display, KeyCode(raw.detail), 0, 0);
      if (IsModifierKey(keysym) || keysym == XK_Caps_Lock || keysym == XK_Shift_Lock) return;
      input.type = raw.evtype == XI_RawKeyPress ? EventType::keyDown : EventType::keyUp;
      break;
    }
    case XI_RawMotion: {
      const auto& axes = axesOf(display, raw.sourceid);
      refreshLayout(display);
      const double* value = raw.raw_values;
      const double* applied = raw.valuators.values;
      for (int bit = 0; bit < raw.valuators.mask_len * 8; ++bit) {
        if (!XIMaskIsSet(raw.valuators.mask, bit)) continue;
        double v = *value++;
        double accelerated = *applied++;
        auto axis = axes.find(bit);
        if (axis != axes.end() && axis->second.scrollType != 0) {
          double increment = axis->second.scrollIncrement != 0 ? axis->second.scrollIncrement : 1;
          // Positive increments scroll down/right; the wheel's "up" is positive here.
          if (axis->second.scrollType == XIScrollTypeVertical) input.scrollY -= v / increment;
          else input.scrollX -= v / increment;
          input.scroll = true;
        } else if (bit == 0 || bit == 1) {
          input.moved = true;
          bool relative = axis != axes.end() && axis->second.relative;
          if (relative) {
            input.hasRelativeMotion = true;
            (bit == 0 ? input.dx : input.dy) = v;
            input.step[bit] = accelerated;
          } else if (axis != axes.end() && axis->second.max > axis->second.min) {
            // The server maps the axis range onto the whole root window.
            const double extent = bit == 0 ? rootWidth_ : rootHeight_;
            input.place[bit] = (accelerated - axis->second.min) * extent / (axis->second.max - axis->second.min + 1);
          }
        }
      }
      break;
    }
    default:
      return;
  }
  if (!input.type && !input.scroll && !input.moved) return;
  burst_.push_back(input);
  if (burst_.size() >= kLongestBurst) flushBurst(display);
}

void X11InputMonitor::flushBurst(Display* display) {
  refreshLayout(display);
  const double extent[2] = {double(rootWidth_), double(rootHeight_)};
  auto onRoot = [&](double value, int axis) {
    return extent[axis] > 0 ? std::clamp(value, 0.0, extent[axis] - 1) : value;
  };

  // Forward from the last known position, through each event's own motion,
  // kept on the root as the server keeps the pointer.
  const bool wasKnown = pointer_.has_value();
  std::vector<Point> after(burst_.size());
  Point at = pointer_.value_or(Point{});
  for (size_t k = 0; k < burst_.size(); ++k) {
    const RawInput& input = burst_[k];
    double xy[2] = {at.x, at.y};
    for (int i = 0; i < 2; ++i) {
      if (input.place[i]) xy[i] = onRoot(*input.place[i], i);
      else if (input.step[i]) xy[i] = onRoot(xy[i] + *input.step[i], i);
    }
    at = after[k] = Point{xy[0], xy[1]};
  }

  // The server knows better once nothing more waits: where the followed
  // motion ends elsewhere (a warp moved the pointer without raw motion, or
  // it was never known), the events are placed back from the server's
  // position instead.
  const bool complete = burst_.size() < kLongestBurst || XEventsQueued(display, QueuedAlready) == 0;
  std::optional<Point> server;
  unsigned int buttons = 0;
  if (complete && queryPointer(display, server, buttons) && XEventsQueued(display, QueuedAlready) == 0) {
    if (!wasKnown || std::floor(at.x) != std::floor(server->x) || std::floor(at.y) != std::floor(server->y)) {
      Point back = *server;
      for (size_t k = burst_.size(); k-- > 0;) {
        after[k] = Point{onRoot(back.x, 0), onRoot(back.y, 1)};
        const RawInput& input = burst_[k];
        if (input.step[0] && !input.place[0]) back.x -= *input.step[0];
        if (input.step[1] && !input.place[1]) back.y -= *input.step[1];
      }
    }
    pointer_ = server;
  } else if (wasKnown) {
    pointer_ = at;
  } else if (server) {
    // No position to follow from: the server's, though later events moved it.
    pointer_ = server;
    for (Point& point : after) point = *server;
  } else {
    burst_.clear();
    return;  // the pointer is on another X screen
  }

  const X11ScreenLayout& layout = *layout_;
  for (size_t k = 0; k < burst_.size(); ++k) deliverInput(burst_[k], after[k], layout);
  burst_.clear();
  // The held buttons the server reports after the burst; raw presses and
  // releases kept them meanwhile.
  if (server && XEventsQueued(display, QueuedAlready) == 0) takeButtons(buttons);
}

void X11InputMonitor::deliverInput(const RawInput& input, Point pixel, const X11ScreenLayout& layout) {
  if (input.pressed) heldButtons_.insert(input.pressed);
  if (input.released) heldButtons_.erase(input.released);
  std::optional<EventType> type = input.type;
  if (input.moved) {
    // Wheel buttons are never held, so the lowest held button decides.
    const int lowest = heldButtons_.empty() ? 0 : *heldButtons_.begin();
    type = lowest == 0   ? EventType::mouseMoved
           : lowest == 1 ? EventType::leftMouseDragged
           : lowest == 3 ? EventType::rightMouseDragged
                         : EventType::otherMouseDragged;
  }
  const int rootX = int(std::floor(pixel.x)), rootY = int(std::floor(pixel.y));
  InputEvent event;
  event.timestamp = input.timestamp;
  Point position = layout.toScreenPoint(rootX, rootY);
  event.x = position.x;
  event.y = position.y;
  if (input.moved) {
    double dx = input.dx, dy = input.dy;
    // Absolute devices (tablets, touch screens) carry positions, not
    // movements: take the movement of the pointer instead.
    if (!input.hasRelativeMotion && lastPixel_) {
      dx = rootX - lastPixel_->x;
      dy = rootY - lastPixel_->y;
    }
    event.deltaX = dx / layout.scale();
    event.deltaY = dy / layout.scale();
  }
  lastPixel_ = Point{double(rootX), double(rootY)};

  if (type) {
    event.type = uint32_t(*type);
    deliver(event);
  }
  if (input.scroll) {
    InputEvent wheel = event;
    wheel.type = uint32_t(EventType::scrollWheel);
    wheel.deltaX = input.scrollX;
    wheel.deltaY = input.scrollY;
    wheel.phase = 0;
    deliver(wheel);
  }
}

bool X11InputMonitor::queryPointer(Display* display, std::optional<Point>& position, unsigned int& buttons) {
  // Queries on the root do not fail, so no error trap costs round trips here.
  Window rootReturn = None, child = None;
  int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
  if (!XQueryPointer(display, DefaultRootWindow(display), &rootReturn, &child, &rootX, &rootY, &windowX, &windowY,
                     &buttons))
    return false;  // the pointer is on another X screen
  position = Point{double(rootX), double(rootY)};
  return true;
}

void X11InputMonitor::takeButtons(unsigned int buttons) {
  for (auto [button, mask] : kReportedButtons) {
    if (buttons & mask) heldButtons_.insert(button);
    else heldButtons_.erase(button);
  }
}

void X11InputMonitor::refreshLayout(Display* display) {
  // Fast mice send a thousand events a second; the monitors, scale and root
  // size are read again at most every 100 ms rather than at each of them.
  const int64_t nowMs = monotonicMs();
  if (layout_ && nowMs - layoutReadMs_ < 100) return;
  layout_ = X11ScreenLayout::read(display);
  layoutReadMs_ = nowMs;
  Window root = None;
  int x = 0, y = 0;
  unsigned int width = 0, height = 0, border = 0, depth = 0;
  if (XGetGeometry(display, DefaultRootWindow(display), &root, &x, &y, &width, &height, &border, &depth)) {
    rootWidth_ = int(width);
    rootHeight_ = int(height);
  }
}

void X11InputMonitor::deliver(const InputEvent& event) {
  std::lock_guard<std::mutex> lock(monitorsMutex_);
  uint64_t bit = eventMaskBit(EventType(event.type));
  for (const auto& monitor : monitors_)
    if (monitor->mask & bit) application_->post([monitor, event] { monitor->handler(event); });
}

}  // namespace vorlet
