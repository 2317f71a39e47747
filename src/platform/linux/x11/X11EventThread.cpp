#include "platform/linux/x11/X11EventThread.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vorlet {

X11EventThread::X11EventThread(X11Connection& connection, std::function<void(XEvent&)> onEvent)
    : connection_(connection), onEvent_(std::move(onEvent)) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { loop(); });
}

X11EventThread::~X11EventThread() {
  stopping_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void X11EventThread::wake() {
  uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
}

void X11EventThread::loop() {
  pthread_setname_np(pthread_self(), "x11-events");
  Display* display = connection_.display();
  for (;;) {
    {
      MutexLock lock(connection_.lock());
      while (!connection_.lost() && XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
        onEvent_(event);
      }
    }
    // A server that went away shows when XPending reads the closed socket;
    // the thread then ends (its socket would wake every poll at once).
    if (connection_.lost()) return;
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // An interrupted poll just goes round again.
    poll(fds, wakeFd_ >= 0 ? 2 : 1, wakeFd_ >= 0 ? -1 : 200);
    if (stopping_) return;
    uint64_t wakes = 0;
    if (wakeFd_ >= 0) (void)!read(wakeFd_, &wakes, sizeof wakes);
  }
}

}  // namespace vorlet
