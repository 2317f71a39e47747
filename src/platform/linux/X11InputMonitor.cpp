#include "platform/linux/X11InputMonitor.hpp"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>

#include "platform/MediaTime.hpp"
#include "platform/linux/X11ScreenLayout.hpp"

namespace vorlet {

namespace {

int64_t monotonicMs() { return monotonicNanoseconds() / 1'000'000; }

bool isWheelButton(int button) { return button >= 4 && button <= 7; }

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
  if (event.type != GenericEvent || event.xcookie.extension != xiOpcode_) return;
  Display* display = event.xcookie.display;
  if (!XGetEventData(display, &event.xcookie)) return;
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
  InputEvent event;
  event.timestamp = widenServerTime(uint32_t(raw.time), monotonicMs());

  // Wheel clicks that the server made up from smooth scrolling arrive again
  // as scroll valuators; count them once.
  const bool emulated = raw.flags & XIPointerEmulated;
  std::optional<EventType> type;
  bool scroll = false;
  double dx = 0, dy = 0, scrollX = 0, scrollY = 0;
  bool moved = false, hasRelativeMotion = false;

  switch (raw.evtype) {
    case XI_RawButtonPress:
      if (emulated) return;
      if (isWheelButton(raw.detail)) {
        scroll = true;
        scrollY = raw.detail == 4 ? 1 : raw.detail == 5 ? -1 : 0;
        scrollX = raw.detail == 6 ? 1 : raw.detail == 7 ? -1 : 0;
        break;
      }
      heldButtons_.insert(raw.detail);
      type = raw.detail == 1 ? EventType::leftMouseDown
             : raw.detail == 3 ? EventType::rightMouseDown
                               : EventType::otherMouseDown;
      break;
    case XI_RawButtonRelease:
      if (emulated || isWheelButton(raw.detail)) return;
      heldButtons_.erase(raw.detail);
      type = raw.detail == 1 ? EventType::leftMouseUp
             : raw.detail == 3 ? EventType::rightMouseUp
                               : EventType::otherMouseUp;
      break;
    case XI_RawKeyPress:
    case XI_RawKeyRelease: {
      KeySym keysym = XkbKeycodeToKeysym(display, KeyCode(raw.detail), 0, 0);
      if (IsModifierKey(keysym) || keysym == XK_Caps_Lock || keysym == XK_Shift_Lock) return;
      type = raw.evtype == XI_RawKeyPress ? EventType::keyDown : EventType::keyUp;
      break;
    }
    case XI_RawMotion: {
      const auto& axes = axesOf(display, raw.sourceid);
      const double* value = raw.raw_values;
      for (int bit = 0; bit < raw.valuators.mask_len * 8; ++bit) {
        if (!XIMaskIsSet(raw.valuators.mask, bit)) continue;
        double v = *value++;
        auto axis = axes.find(bit);
        if (axis != axes.end() && axis->second.scrollType != 0) {
          double increment = axis->second.scrollIncrement != 0 ? axis->second.scrollIncrement : 1;
          // Positive increments scroll down/right; the wheel's "up" is positive here.
          if (axis->second.scrollType == XIScrollTypeVertical) scrollY -= v / increment;
          else scrollX -= v / increment;
          scroll = true;
        } else if (bit == 0 || bit == 1) {
          moved = true;
          bool relative = axis != axes.end() && axis->second.relative;
          if (relative) {
            hasRelativeMotion = true;
            (bit == 0 ? dx : dy) = v;
          }
        }
      }
      if (moved) {
        // Wheel buttons are never held, so the lowest held button decides.
        const int lowest = heldButtons_.empty() ? 0 : *heldButtons_.begin();
        type = lowest == 0   ? EventType::mouseMoved
               : lowest == 1 ? EventType::leftMouseDragged
               : lowest == 3 ? EventType::rightMouseDragged
                             : EventType::otherMouseDragged;
      }
      break;
    }
    default:
      return;
  }
  if (!type && !scroll) return;

  // The position is the pointer's now, a moment after the event. Queries on
  // the root do not fail, so no error trap costs round trips here.
  Window rootReturn = None, child = None;
  int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
  unsigned int buttons = 0;
  if (!XQueryPointer(display, DefaultRootWindow(display), &rootReturn, &child, &rootX, &rootY, &windowX, &windowY,
                     &buttons))
    return;  // the pointer is on another X screen
  // Fast mice send a thousand events a second; the monitors and scale are
  // read again at most every 100 ms rather than at each of them.
  const int64_t nowMs = monotonicMs();
  if (!layout_ || nowMs - layoutReadMs_ >= 100) {
    layout_ = X11ScreenLayout::read(display);
    layoutReadMs_ = nowMs;
  }
  const X11ScreenLayout& layout = *layout_;
  Point position = layout.toScreenPoint(rootX, rootY);
  event.x = position.x;
  event.y = position.y;

  if (moved) {
    // Absolute devices (tablets, the XTest pointer) carry positions, not
    // movements: take the movement of the pointer instead.
    if (!hasRelativeMotion && lastPixel_) {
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
  if (scroll) {
    InputEvent wheel = event;
    wheel.type = uint32_t(EventType::scrollWheel);
    wheel.deltaX = scrollX;
    wheel.deltaY = scrollY;
    wheel.phase = 0;
    deliver(wheel);
  }
}

void X11InputMonitor::deliver(const InputEvent& event) {
  std::lock_guard<std::mutex> lock(monitorsMutex_);
  uint64_t bit = eventMaskBit(EventType(event.type));
  for (const auto& monitor : monitors_)
    if (monitor->mask & bit) application_->post([monitor, event] { monitor->handler(event); });
}

}  // namespace vorlet
