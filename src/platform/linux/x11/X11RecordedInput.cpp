#include "platform/linux/x11/X11RecordedInput.hpp"

#include <X11/Xproto.h>
#include <X11/extensions/XInput2.h>
#include <chrono>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vorlet {

namespace {
// How long start() waits for the server to begin recording.
constexpr auto kEnableTimeout = std::chrono::seconds(5);
}  // namespace

std::unique_ptr<X11RecordedInput> X11RecordedInput::start(X11Connection& control, Callback callback) {
  XRecordContext context = 0;
  std::string displayName;
  {
    MutexLock lock(control.lock());
    if (control.lost()) return nullptr;
    Display* display = control.display();
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(display, &major, &minor)) return nullptr;
    XRecordRange* range = XRecordAllocRange();
    if (!range) return nullptr;
    range->device_events.first = KeyPress;
    range->device_events.last = MotionNotify;
    XRecordClientSpec clients = XRecordAllClients;
    X11ErrorTrap trap(display);
    context = XRecordCreateContext(display, 0, &clients, 1, &range, 1);
    XFree(range);
    if (trap.errorCode() != 0 || context == 0) return nullptr;
    displayName = DisplayString(display);
    selectFlushingEvents(display, true);
  }
  // The recorded data needs a connection that makes no other request.
  std::unique_ptr<X11Connection> data = X11Connection::open(displayName.c_str());
  if (!data) {
    MutexLock lock(control.lock());
    if (!control.lost()) {
      selectFlushingEvents(control.display(), false);
      XRecordFreeContext(control.display(), context);
      XFlush(control.display());
    }
    return nullptr;
  }
  std::unique_ptr<X11RecordedInput> input(
      new X11RecordedInput(control, std::move(data), context, std::move(callback)));
  MutexLock lock(input->enabledMutex_);
  if (!input->recording_) return nullptr;  // the caller falls back to other means
  return input;
}

X11RecordedInput::X11RecordedInput(X11Connection& control, std::unique_ptr<X11Connection> data,
                                   XRecordContext context, Callback callback)
    : control_(control), data_(std::move(data)), context_(context), callback_(std::move(callback)) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { loop(); });
  // Input made after start() returns must be seen: wait until the server
  // has begun recording.
  MutexLock lock(enabledMutex_);
  const auto deadline = std::chrono::steady_clock::now() + kEnableTimeout;
  while (!enabled_ && lock.waitUntil(enabledChanged_, deadline) != std::cv_status::timeout) {
  }
}

void X11RecordedInput::markEnabled(bool recording) {
  {
    MutexLock lock(enabledMutex_);
    if (enabled_) return;
    enabled_ = true;
    recording_ = recording;
  }
  enabledChanged_.notify_all();
}

X11RecordedInput::~X11RecordedInput() {
  stopping_ = true;
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (wakeFd_ >= 0) close(wakeFd_);
  {
    MutexLock lock(control_.lock());
    if (!control_.lost()) {
      selectFlushingEvents(control_.display(), false);
      XRecordDisableContext(control_.display(), context_);
      XRecordFreeContext(control_.display(), context_);
      XFlush(control_.display());
    }
  }
  data_.reset();
}

void X11RecordedInput::intercept(XPointer self, XRecordInterceptData* data) {
  auto* input = reinterpret_cast<X11RecordedInput*>(self);
  if (data->category == XRecordStartOfData) input->markEnabled(true);
  if (data->category == XRecordFromServer && data->data_len * 4 >= sizeof(xEvent)) {
    const auto* raw = reinterpret_cast<const xEvent*>(data->data);
    Event event;
    event.type = raw->u.u.type & 0x7F;
    event.detail = raw->u.u.detail;
    event.serverTime = raw->u.keyButtonPointer.time;
    event.root = raw->u.keyButtonPointer.root;
    event.rootX = raw->u.keyButtonPointer.rootX;
    event.rootY = raw->u.keyButtonPointer.rootY;
    event.state = raw->u.keyButtonPointer.state;
    if (event.type >= KeyPress && event.type <= MotionNotify) input->callback_(event);
  }
  XRecordFreeData(data);
}

void X11RecordedInput::selectFlushingEvents(Display* display, bool on) {
  // The server keeps recorded data in the context's buffer until it flushes
  // some client's output, which it does only when output is pending: on a
  // quiet server a move could wait there for ever. Input events sent to the
  // control connection make such output at every input event, and the
  // recorded data leaves with them. Raw events come for every key, button
  // and device motion, relative or absolute; XTest absolute motion (remote
  // desktops, automation) makes none, and core motion on the roots stands
  // in for it: a root gets it when no window under the pointer wants it,
  // and a window that wants it makes its own client's output. A core
  // selection takes nothing from other clients (an XInput 2 one on the root
  // would take the root's core events from them). Not on the data
  // connection: the server ignores that client while it records, and XInput
  // events sent to it there crash Xvfb 21.1 once the recording ends.
  for (int screen = 0; screen < ScreenCount(display); ++screen)
    XSelectInput(display, RootWindow(display, screen), on ? PointerMotionMask : NoEventMask);
  int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return;
  // The version the permission check announces on this connection too: a
  // server may refuse a second, different one.
  if (XIQueryVersion(display, &major, &minor) != Success || major < 2) return;
  unsigned char bits[XIMaskLen(XI_RawMotion)] = {};
  if (on) {
    XISetMask(bits, XI_RawMotion);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
  }
  XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
  for (int screen = 0; screen < ScreenCount(display); ++screen)
    XISelectEvents(display, RootWindow(display, screen), &mask, 1);
}

void X11RecordedInput::drainControl() {
  MutexLock lock(control_.lock());
  if (control_.lost()) return;
  Display* display = control_.display();
  // The events only made the server flush; their content is the recorded data's.
  XEventsQueued(display, QueuedAfterReading);
  XEvent event;
  while (QLength(display) > 0) XNextEvent(display, &event);
}

void X11RecordedInput::loop() {
  pthread_setname_np(pthread_self(), "x11-record");
  Display* display = data_->display();
  if (!XRecordEnableContextAsync(display, context_, &X11RecordedInput::intercept,
                                 reinterpret_cast<XPointer>(this))) {
    markEnabled(false);
    return;
  }
  for (;;) {
    XRecordProcessReplies(display);
    // A server that went away shows when the closed socket is read; the
    // thread then ends (its socket would wake every poll at once).
    if (data_->lost() || stopping_) {
      markEnabled(false);
      return;
    }
    // The control connection's events come in the same flush as the data;
    // they are read with it, so the other users' replies on that connection
    // wake nothing here.
    drainControl();
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    poll(fds, wakeFd_ >= 0 ? 2 : 1, wakeFd_ >= 0 ? -1 : 200);
    if (stopping_) return;
  }
}

}  // namespace vorlet
