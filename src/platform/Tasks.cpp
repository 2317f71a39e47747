/*
 * Runs queued work one item at a time on a thread each SerialQueue owns, in the order it was
 * queued.
 */
#include "platform/Tasks.hpp"

#include <pthread.h>

namespace vorlet {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] {
    // Linux thread names hold at most 15 characters.
    std::string name = label_.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    loop();
  });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Work not yet started is dropped, and the loop returns once it sees stopping_.
    pending_.clear();
  }
  wake_.notify_all();
  joinUnlessCurrent(thread_);
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    pending_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void SerialQueue::sync(std::function<void()> work) {
  // Run inline on the queue's own thread, since waiting there for itself would never end.
  if (isCurrent()) {
    work();
    return;
  }
  OneShot<Unit> done;
  async([&] {
    work();
    done.resume(Unit{});
  });
  done.wait();
}

bool SerialQueue::isCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

void SerialQueue::loop() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      work = std::move(pending_.front());
      pending_.pop_front();
    }
    work();
  }
}

void runOnDetachedThread(std::function<void()> work) { std::thread(std::move(work)).detach(); }

void joinUnlessCurrent(std::thread& thread) {
  if (!thread.joinable()) return;
  // A thread cannot join itself, so it is detached and finishes on its own.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace vorlet
