#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "platform/linux/x11/X11Connection.hpp"

namespace vorlet {

// A thread that reads the events of one X connection and hands each to a
// callback, until the object is destroyed (which the connection outlives).
// The callback runs on that thread, holding the connection's lock().
class X11EventThread {
 public:
  X11EventThread(X11Connection& connection, std::function<void(XEvent&)> onEvent);
  ~X11EventThread();
  X11EventThread(const X11EventThread&) = delete;
  X11EventThread& operator=(const X11EventThread&) = delete;

  // Makes the reader look at the connection's queue again: a request made
  // by another thread may have read events off the socket into it.
  void wake();

 private:
  void loop();

  X11Connection& connection_;
  std::function<void(XEvent&)> onEvent_;
  int wakeFd_ = -1;  // an eventfd that wakes the loop at once
  // Ends the loop also without an eventfd (then polled every 200 ms).
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vorlet
