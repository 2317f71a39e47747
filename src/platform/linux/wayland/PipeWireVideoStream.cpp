/*
 * Receives a screen cast from one PipeWire node on PipeWire's own thread and hands its newest
 * picture to other threads. The constructor starts a thread loop and, with the loop locked,
 * connects over the portal's fd and offers raw 32-bit RGB formats. Callbacks then run on the loop
 * thread: onParamChanged records the format and requests buffers and metadata, and process copies
 * the newest buffer into incoming_ and swaps it into newest_ under mutex_. Readers swap pictures
 * out with takeNewest. lose keeps the first reason the stream ended and wakes waiters, and release
 * tears everything down in reverse order.
 */
#include "platform/linux/wayland/PipeWireVideoStream.hpp"

#include <linux/dma-buf.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/param.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <ctime>
#include <stdexcept>
#include <utility>

namespace vorlet {

namespace {

// Alpha variants share an order with their padded twins because only byte positions matter; the
// alpha byte is carried along like padding.
std::optional<SourcePixelOrder> orderOf(spa_video_format format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA:
      return SourcePixelOrder::BGRX;
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA:
      return SourcePixelOrder::RGBX;
    case SPA_VIDEO_FORMAT_xRGB:
    case SPA_VIDEO_FORMAT_ARGB:
      return SourcePixelOrder::XRGB;
    case SPA_VIDEO_FORMAT_xBGR:
    case SPA_VIDEO_FORMAT_ABGR:
      return SourcePixelOrder::XBGR;
    default:
      return std::nullopt;
  }
}

// A dmabuf mapped for reading for the scope, with the kernel's sync around it.
class MappedDmaBuf {
 public:
  // The mapping starts at file offset 0, so it must span offset plus size; data_ then points
  // offset bytes in.
  MappedDmaBuf(int fd, size_t size, size_t offset) : fd_(fd), size_(size + offset) {
    void* map = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (map == MAP_FAILED) return;
    map_ = map;
    // The start and end sync ioctls bracket the CPU reads so they see data the device has finished
    // writing.
    dma_buf_sync sync{DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ};
    ioctl(fd_, DMA_BUF_IOCTL_SYNC, &sync);
    data_ = static_cast<const uint8_t*>(map_) + offset;
  }
  ~MappedDmaBuf() {
    if (!map_) return;
    dma_buf_sync sync{DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ};
    ioctl(fd_, DMA_BUF_IOCTL_SYNC, &sync);
    munmap(map_, size_);
  }
  MappedDmaBuf(const MappedDmaBuf&) = delete;
  MappedDmaBuf& operator=(const MappedDmaBuf&) = delete;
  const uint8_t* data() const { return data_; }

 private:
  int fd_;
  size_t size_;
  void* map_ = nullptr;
  const uint8_t* data_ = nullptr;
};

// Holds PipeWire's thread loop locked for a scope.
class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

}  // namespace

PipeWireVideoStream::PipeWireVideoStream(int fd, uint32_t nodeId) {
  // A loop or context failure happens before the fd is handed to PipeWire, so the first catch
  // closes it itself.
  pw_init(nullptr, nullptr);
  try {
    loop_ = pw_thread_loop_new("pw-screencast", nullptr);
    if (!loop_) throw std::runtime_error("Cannot start a PipeWire loop");
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_ || pw_thread_loop_start(loop_) < 0) throw std::runtime_error("Cannot start a PipeWire context");
  } catch (...) {
    close(fd);
    // release is called by hand because a throwing constructor never runs the destructor.
    release();
    throw;
  }
  try {
    LoopLock lock(loop_);
    connect(fd, nodeId);
  } catch (...) {
    // After pw_context_connect_fd the fd belongs to PipeWire, so this catch does not close it.
    release();
    throw;
  }
}

void PipeWireVideoStream::connect(int fd, uint32_t nodeId) {
  core_ = pw_context_connect_fd(context_, fd, nullptr, 0);  // owns fd, also on failure
  if (!core_) throw std::runtime_error("Cannot connect to PipeWire through the screen sharing portal");
  coreEvents_.version = PW_VERSION_CORE_EVENTS;
  coreEvents_.error = &PipeWireVideoStream::onCoreError;
  pw_core_add_listener(core_, &coreListener_, &coreEvents_, this);
  // A stream whose node went away just waits, paused; the registry says so.
  nodeId_ = nodeId;
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  if (registry_) {
    registryEvents_.version = PW_VERSION_REGISTRY_EVENTS;
    registryEvents_.global_remove = &PipeWireVideoStream::onGlobalRemove;
    pw_registry_add_listener(registry_, &registryListener_, &registryEvents_, this);
  }

  stream_ = pw_stream_new(core_, "vorlet-screen",
                          pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                            PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!stream_) throw std::runtime_error("Cannot create a PipeWire stream");
  streamEvents_.version = PW_VERSION_STREAM_EVENTS;
  streamEvents_.state_changed = &PipeWireVideoStream::onStateChanged;
  streamEvents_.param_changed = &PipeWireVideoStream::onParamChanged;
  streamEvents_.process = &PipeWireVideoStream::onProcess;
  pw_stream_add_listener(stream_, &streamListener_, &streamEvents_, this);
  uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
  // The size range 1 to 16384 per side matches the cap in BgrxPicture::assignFramed.
  spa_rectangle defaultSize = SPA_RECTANGLE(1920, 1080), minSize = SPA_RECTANGLE(1, 1),
                maxSize = SPA_RECTANGLE(16384, 16384);
  spa_fraction noRate = SPA_FRACTION(0, 1), defaultMax = SPA_FRACTION(60, 1), minRate = SPA_FRACTION(0, 1),
               maxRate = SPA_FRACTION(1000, 1);
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_ARGB,
                             SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&noRate), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&defaultMax, &minRate, &maxRate)));
  const int result = pw_stream_connect(
      stream_, PW_DIRECTION_INPUT, nodeId,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  if (result < 0) {
    throw std::runtime_error(std::string("Cannot connect to the screen's PipeWire stream: ") + spa_strerror(result));
  }
}

PipeWireVideoStream::~PipeWireVideoStream() { release(); }

void PipeWireVideoStream::release() {
  if (loop_) {
    {
      LoopLock lock(loop_);
      if (stream_) {
        // The hooks start zeroed, so a null link.next means the listener was never added, which
        // lets release run on a half-built object.
        if (streamListener_.link.next) spa_hook_remove(&streamListener_);
        pw_stream_disconnect(stream_);
        pw_stream_destroy(stream_);
        stream_ = nullptr;
      }
      if (registry_) {
        if (registryListener_.link.next) spa_hook_remove(&registryListener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        registry_ = nullptr;
      }
      if (core_) {
        if (coreListener_.link.next) spa_hook_remove(&coreListener_);
        pw_core_disconnect(core_);
        core_ = nullptr;
      }
    }
    // The loop is stopped after the lock scope closes, because the loop thread takes that lock
    // while it runs.
    pw_thread_loop_stop(loop_);
  }
  if (context_) pw_context_destroy(context_);
  context_ = nullptr;
  if (loop_) pw_thread_loop_destroy(loop_);
  loop_ = nullptr;
}

// Swapping rather than copying rotates three pictures (into, newest_, incoming_), so a steady
// stream needs no allocations; fresh_ lets each picture be taken only once.
bool PipeWireVideoStream::takeNewest(BgrxPicture& into) {
  MutexLock lock(mutex_);
  if (!fresh_) return false;
  std::swap(into, newest_);
  fresh_ = false;
  return true;
}

// Loops because a wakeup can be spurious; a loss before any picture, or the deadline, ends the
// wait with false, while a loss after the first picture still returns true.
bool PipeWireVideoStream::waitForFirstPicture(std::chrono::milliseconds limit) {
  MutexLock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!any_ && !lost_) {
    if (lock.waitUntil(changed_, deadline) == std::cv_status::timeout) break;
  }
  return any_;
}

std::optional<std::string> PipeWireVideoStream::lostReason() const {
  MutexLock lock(mutex_);
  return lost_;
}

void PipeWireVideoStream::lose(const std::string& reason) {
  {
    MutexLock lock(mutex_);
    // Only the first reason is kept, so a later state change cannot overwrite the cause.
    if (!lost_) lost_ = reason;
  }
  // Waiters are notified after the mutex is released, so they can take it as soon as they wake.
  changed_.notify_all();
}

void PipeWireVideoStream::onCoreError(void* data, uint32_t id, int /*seq*/, int res, const char* message) {
  auto* self = static_cast<PipeWireVideoStream*>(data);
  // Only errors on the core object end the stream; errors reported for other ids are ignored.
  if (id == PW_ID_CORE && res == -EPIPE) {
    self->lose("The connection to PipeWire was lost");
  } else if (id == PW_ID_CORE) {
    self->lose(std::string("PipeWire failed: ") + (message ? message : spa_strerror(res)));
  }
}

void PipeWireVideoStream::onGlobalRemove(void* data, uint32_t id) {
  auto* self = static_cast<PipeWireVideoStream*>(data);
  if (id == self->nodeId_) self->lose("The desktop stopped sharing the screen");
}

void PipeWireVideoStream::onStateChanged(void* data, pw_stream_state /*old*/, pw_stream_state state,
                                         const char* error) {
  auto* self = static_cast<PipeWireVideoStream*>(data);
  // Only ERROR and UNCONNECTED mark the stream lost; a paused stream keeps its last picture
  // standing.
  switch (state) {
    case PW_STREAM_STATE_ERROR:
      self->lose(std::string("The screen's PipeWire stream failed: ") + (error ? error : "unknown error"));
      break;
    case PW_STREAM_STATE_UNCONNECTED:
      self->lose("The screen's PipeWire stream ended (screen sharing was stopped)");
      break;
    default:
      break;
  }
}

void PipeWireVideoStream::onParamChanged(void* data, uint32_t id, const spa_pod* param) {
  auto* self = static_cast<PipeWireVideoStream*>(data);
  // A null param means the format was cleared; that case and every id except Format are ignored.
  if (id != SPA_PARAM_Format || !param) return;
  uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
    return;
  }
  spa_video_info_raw info{};
  // An unsupported raw format clears formatKnown_, so process hands its buffers back without
  // copying.
  if (spa_format_video_raw_parse(param, &info) < 0 || !orderOf(info.format)) {
    self->formatKnown_ = false;
    return;
  }
  self->format_ = info;
  self->formatKnown_ = true;

  // Memory the agent can read: shared memory, or a dmabuf where that is all.
  // Few buffers: each is a whole picture mapped into the agent, and each is
  // copied and given back at once.
  uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
  const spa_pod* params[3];
  // Asks for three buffers (range 2 to 16), plus header metadata for the timestamp and corrupted
  // flag, and crop metadata for the valid region.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(3, 2, 16), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_DmaBuf))));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
  pw_stream_update_params(self->stream_, params, 3);
}

void PipeWireVideoStream::onProcess(void* data) { static_cast<PipeWireVideoStream*>(data)->process(); }

namespace {

// When the compositor showed a picture: its buffer's time where that is a
// CLOCK_MONOTONIC time of the last second (mutter stamps the frame it
// paints; a software compositor may take tens of ms to hand the picture
// over), else now.
int64_t shownAt(const spa_meta_header* header) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t nowNs = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  if (header && header->pts > 0 && header->pts <= nowNs && nowNs - header->pts <= 1'000'000'000) return header->pts;
  return nowNs;
}

}  // namespace

void PipeWireVideoStream::process() {
  // Only the newest buffer matters; older ones go straight back.
  pw_buffer* newest = nullptr;
  // Draining the queue leaves only the newest buffer; each older one is requeued as soon as a
  // newer one arrives.
  while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream_)) {
    if (newest) pw_stream_queue_buffer(stream_, newest);
    newest = buffer;
  }
  if (!newest) return;
  spa_buffer* buffer = newest->buffer;
  bool taken = false;
  const std::optional<SourcePixelOrder> known = formatKnown_ ? orderOf(format_.format) : std::nullopt;
  // The BGRX fallback is never used, since the copy below runs only when known holds a value.
  const SourcePixelOrder order = known.value_or(SourcePixelOrder::BGRX);
  auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
  const bool corrupted = header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED);
  // An empty chunk carries no new picture (a cursor-only update).
  if (known && !corrupted && buffer->n_datas > 0 && buffer->datas[0].chunk && buffer->datas[0].chunk->size > 0) {
    spa_data& plane = buffer->datas[0];
    const int width = static_cast<int>(format_.size.width), height = static_cast<int>(format_.size.height);
    // A zero or negative chunk stride falls back to tightly packed rows.
    int stride = plane.chunk->stride > 0 ? plane.chunk->stride : width * 4;
    std::optional<PixelRect> region;
    if (auto* crop = static_cast<spa_meta_region*>(spa_buffer_find_meta_data(buffer, SPA_META_VideoCrop,
                                                                               sizeof(spa_meta_region)));
        crop && spa_meta_region_is_valid(crop)) {
      region = PixelRect{crop->region.position.x, crop->region.position.y, static_cast<int>(crop->region.size.width),
                         static_cast<int>(crop->region.size.height)};
    }
    // The last row needs only width*4 bytes. Example: 1920x1080 with an 8192-byte stride gives
    // 8192*1079 + 7680 = 8846848.
    const size_t needed = static_cast<size_t>(stride) * (height > 0 ? height - 1 : 0) + static_cast<size_t>(width) * 4;
    if (plane.type == SPA_DATA_DmaBuf && !plane.data && plane.fd >= 0) {
      MappedDmaBuf mapped(static_cast<int>(plane.fd), plane.maxsize, plane.mapoffset);
      if (mapped.data() && needed <= plane.maxsize) {
        taken = incoming_.assign(mapped.data() + plane.chunk->offset, stride, width, height, order, region);
      }
    } else if (plane.data && plane.chunk->offset + needed <= plane.maxsize) {
      taken = incoming_.assign(static_cast<const uint8_t*>(plane.data) + plane.chunk->offset, stride, width, height,
                               order, region);
    }
  }
  // The buffer goes back before the picture is published because incoming_ already holds a copy.
  pw_stream_queue_buffer(stream_, newest);
  if (!taken) return;
  incoming_.shownAtNs = shownAt(header);
  {
    MutexLock lock(mutex_);
    // The old newest_ becomes incoming_ for the next frame; if no reader took it, that picture is
    // simply dropped.
    std::swap(incoming_, newest_);
    fresh_ = true;
    any_ = true;
  }
  // pictures_ is atomic, so pictureCount reads it without the mutex.
  ++pictures_;
  changed_.notify_all();
}

}  // namespace vorlet
