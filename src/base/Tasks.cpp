/*
 * Names threads and runs work on them. threadNameFor cuts labels to the kernel's limit, and
 * nameCurrentThread, ScopedThreadName and runOnDetachedThread apply that name through pthread. A
 * SerialQueue's thread names itself and runs loop, which takes items from pending_ under mutex_
 * and runs them one at a time. async appends and wakes it, sync waits on a OneShot for its item,
 * and the destructor sets stopping_, clears pending_ and joins.
 */
#include "base/Tasks.hpp"

#include <pthread.h>

namespace vorlet {

namespace {

constexpr size_t kThreadNameBytes = 15;

}  // namespace

std::string threadNameFor(std::string_view label) {
  if (label.size() <= kThreadNameBytes) return std::string(label);
  const size_t last = label.rfind('-');
  // Without a dash, or with one as the final character, there is no last word to keep, so the
  // label is simply cut.
  if (last == std::string_view::npos || last + 1 == label.size()) return std::string(label.substr(0, kThreadNameBytes));
  std::string name;
  bool wordStart = true;
  for (size_t i = 0; i < last; i++) {
    if (label[i] == '-') {
      wordStart = true;
    } else if (wordStart) {
      name += label[i];
      wordStart = false;
    }
  }
  name += label.substr(last);
  return name.substr(0, kThreadNameBytes);
}

void nameCurrentThread(std::string_view label) {
  pthread_setname_np(pthread_self(), threadNameFor(label).c_str());
}

ScopedThreadName::ScopedThreadName(std::string_view label) {
  // On failure nothing is saved, and the destructor then leaves the scoped name in place.
  if (pthread_getname_np(pthread_self(), previous_, sizeof previous_) != 0) previous_[0] = '\0';
  nameCurrentThread(label);
}

ScopedThreadName::~ScopedThreadName() {
  if (previous_[0] != '\0') pthread_setname_np(pthread_self(), previous_);
}

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] {
    nameCurrentThread(label_);
    loop();
  });
}

SerialQueue::~SerialQueue() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    pending_.clear();
  }
  wake_.notify_all();
  joinUnlessCurrent(thread_);
}

void SerialQueue::async(std::function<void()> work) {
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    pending_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void SerialQueue::sync(std::function<void()> work) {
  // On the queue's own thread the work runs inline, since waiting for an item queued behind itself
  // would never end.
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
      MutexLock lock(mutex_);
      while (!stopping_ && pending_.empty()) lock.wait(wake_);
      if (stopping_) return;
      work = std::move(pending_.front());
      pending_.pop_front();
    }
    // Work runs with mutex_ released, so it can post more work to this queue.
    work();
  }
}

void runOnDetachedThread(std::function<void()> work, std::string_view label) {
  std::thread([work = std::move(work), name = threadNameFor(label)] {
    pthread_setname_np(pthread_self(), name.c_str());
    work();
  }).detach();
}

void joinUnlessCurrent(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace vorlet
