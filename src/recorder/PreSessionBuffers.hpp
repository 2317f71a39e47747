#pragma once
#include <cstddef>
#include <deque>
#include <vector>

#include "platform/SampleBuffer.hpp"

namespace vorlet {

// The latest sound buffers that came in before the writer's timeline
// started. The timeline starts when the first picture reaches the writer,
// some milliseconds after it was taken, and sound is delivered ahead of when
// it is heard: the buffer holding the timeline's first moment has often come
// already and would otherwise be lost as silence at the track's start. The
// writer cuts what lies before the start. Used by one feeding thread.
class PreSessionBuffers {
 public:
  void hold(const SampleBuffer& buffer) {
    held_.push_back(buffer);
    if (held_.size() > kKept) held_.pop_front();
  }
  // Everything held, oldest first; holds nothing afterwards.
  std::vector<SampleBuffer> take() {
    std::vector<SampleBuffer> out(held_.begin(), held_.end());
    held_.clear();
    return out;
  }

  // 100 ms of 20 ms buffers: more than a picture takes to reach the writer.
  static constexpr size_t kKept = 5;

 private:
  std::deque<SampleBuffer> held_;
};

}  // namespace vorlet
