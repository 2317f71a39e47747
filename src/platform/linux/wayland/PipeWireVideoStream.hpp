#pragma once
// Linux-only: the video of one PipeWire node (a screen cast), read on
// PipeWire's own thread and kept as the newest picture.
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string>

#include "base/ThreadSafety.hpp"
#include "platform/linux/wayland/BgrxPicture.hpp"

namespace vorlet {

// Connects to `nodeId` over `fd` (a PipeWire remote from the portal; owned
// from here on) and negotiates raw 32-bit RGB in shared memory, or in
// dmabufs, mapped, where a compositor offers nothing else. A compositor that
// sends frames only when the screen changes leaves the newest picture
// standing: readers tick on their own. Size changes are taken as they come.
class PipeWireVideoStream {
 public:
  // Throws std::runtime_error when PipeWire cannot be reached.
  PipeWireVideoStream(int fd, uint32_t nodeId);
  ~PipeWireVideoStream();
  PipeWireVideoStream(const PipeWireVideoStream&) = delete;
  PipeWireVideoStream& operator=(const PipeWireVideoStream&) = delete;

  // Swaps the newest picture into `into` when one came since the last take;
  // `into`'s old storage is reused for a later frame.
  bool takeNewest(BgrxPicture& into) EXCLUDES(mutex_);
  // Waits until a first picture came, the stream was lost, or the limit.
  bool waitForFirstPicture(std::chrono::milliseconds limit) EXCLUDES(mutex_);
  // Why no more pictures will come (the node went away, PipeWire quit).
  std::optional<std::string> lostReason() const EXCLUDES(mutex_);
  // Pictures received so far.
  uint64_t pictureCount() const { return pictures_.load(); }

 private:
  static void onProcess(void* data);
  static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
  static void onParamChanged(void* data, uint32_t id, const spa_pod* param);
  static void onCoreError(void* data, uint32_t id, int seq, int res, const char* message);
  static void onGlobalRemove(void* data, uint32_t id);

  // With the loop locked.
  void connect(int fd, uint32_t nodeId);
  // Ends the stream and PipeWire's thread; safe on a half-built object.
  void release();
  void process();
  void lose(const std::string& reason) EXCLUDES(mutex_);

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  pw_registry* registry_ = nullptr;  // tells when the shared node goes away
  uint32_t nodeId_ = 0;
  spa_hook coreListener_{};
  spa_hook registryListener_{};
  pw_registry_events registryEvents_{};
  spa_hook streamListener_{};
  pw_stream_events streamEvents_{};
  pw_core_events coreEvents_{};

  // Touched only on PipeWire's thread.
  spa_video_info_raw format_{};
  bool formatKnown_ = false;
  BgrxPicture incoming_;

  mutable Mutex mutex_;
  std::condition_variable changed_;
  BgrxPicture newest_ GUARDED_BY(mutex_);
  bool fresh_ GUARDED_BY(mutex_) = false;
  bool any_ GUARDED_BY(mutex_) = false;
  std::optional<std::string> lost_ GUARDED_BY(mutex_);
  std::atomic<uint64_t> pictures_{0};
};

}  // namespace vorlet
