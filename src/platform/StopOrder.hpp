#pragma once
#include <atomic>

namespace vorlet {

// A latch given at most once, from any thread, that a blocking reader can
// wait on beside its input: its descriptor turns readable when the order is
// given and stays readable.
class StopOrder {
 public:
  // Throws std::system_error when no descriptor can be had.
  StopOrder();
  ~StopOrder();
  StopOrder(const StopOrder&) = delete;
  StopOrder& operator=(const StopOrder&) = delete;

  void give();
  bool isGiven() const { return given_.load(); }
  // For poll(): readable once given.
  int fd() const { return fd_; }

 private:
  const int fd_;
  std::atomic<bool> given_{false};
};

}  // namespace vorlet
