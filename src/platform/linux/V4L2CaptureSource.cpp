/*
 * Opens one V4L2 device through FFmpeg's v4l2 input and decodes its packets on a thread started by
 * start() and joined by stop(). Each decoded frame is converted to YUV420P into a frame from a
 * pool and handed to the sink as a SampleBuffer. The constructor owns input_ and closes it itself
 * on every failure after open. The destructor stops the thread before it frees the decoder and the
 * input.
 */
#include "platform/linux/V4L2CaptureSource.hpp"

#include <dlfcn.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "platform/MediaTime.hpp"
#include "platform/Tasks.hpp"
#include "platform/linux/VideoFramePool.hpp"

namespace vorlet {

namespace {

// libavdevice drags in about a hundred shared libraries (SDL, JACK, OpenAL,
// ...) that would slow every start of the agent; it is loaded only when a
// camera is actually opened.
void registerCaptureDevices() {
  // The registration is attempted once per process. If the library or its symbol is missing,
  // nothing is registered and av_find_input_format below finds no "v4l2".
  static std::once_flag registered;
  std::call_once(registered, [] {
    void* lib = dlopen("libavdevice.so.59", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    using RegisterAll = void (*)();
    if (auto registerAll = reinterpret_cast<RegisterAll>(dlsym(lib, "avdevice_register_all"))) registerAll();
  });
}

}  // namespace

V4L2CaptureSource::V4L2CaptureSource(const std::string& path, const VideoCaptureRequest& request) {
  registerCaptureDevices();
  const AVInputFormat* format = av_find_input_format("v4l2");
  if (!format) throw CaptureDeviceError("Cannot open " + path + ": no V4L2 support");

  AVDictionary* options = nullptr;
  // A size is asked for only when both width and height are given; otherwise the device keeps its
  // own default.
  if (request.width && request.height) {
    av_dict_set(&options, "video_size",
                (std::to_string(*request.width) + "x" + std::to_string(*request.height)).c_str(), 0);
  }
  input_ = avformat_alloc_context();
  // Reads return EAGAIN instead of blocking, so stop() is never kept waiting.
  input_->flags |= AVFMT_FLAG_NONBLOCK;
  // On failure avformat_open_input frees the context it was given, so the throw below leaves
  // nothing to close.
  int rc = avformat_open_input(&input_, path.c_str(), format, &options);
  // Frees whatever options the input did not consume.
  av_dict_free(&options);
  if (rc < 0) throw CaptureDeviceError("Cannot open " + path + ": " + ffmpegErrorText(rc));

  // The decoder frees itself with the member; the input is closed here
  // because the destructor does not run when the constructor throws.
  auto fail = [&](const std::string& reason) {
    avformat_close_input(&input_);
    throw CaptureDeviceError("Cannot open " + path + ": " + reason);
  };
  // Only the first stream is used.
  if (input_->nb_streams < 1) fail("no video stream");
  AVStream* stream = input_->streams[0];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) fail("unsupported pixel format");
  decoder_.reset(avcodec_alloc_context3(codec));
  if (!decoder_ || avcodec_parameters_to_context(decoder_.get(), stream->codecpar) < 0) {
    fail("cannot set up decoding");
  }
  if ((rc = avcodec_open2(decoder_.get(), codec, nullptr)) < 0) fail(ffmpegErrorText(rc));
  AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
  // Worked example: a rate of 30/1 gives av_rescale(1e9, 1, 30) = 33,333,333 ns. An unknown rate
  // gives 0, and then buffers carry no duration.
  frameDurationNs_ = rate.num > 0 ? av_rescale(1'000'000'000, rate.den, rate.num) : 0;
}

V4L2CaptureSource::~V4L2CaptureSource() {
  stop();
  decoder_.reset();
  avformat_close_input(&input_);
}

void V4L2CaptureSource::start(std::function<void(const SampleBuffer&)> sink) {
  // A second start() while the thread runs is ignored, and its sink is dropped.
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this, sink = std::move(sink)] { run(sink); });
}

void V4L2CaptureSource::stop() {
  stopping_ = true;
  // Joining waits at most one read turn, because reads never block and each EAGAIN sleeps only 2
  // ms.
  if (thread_.joinable()) thread_.join();
}

void V4L2CaptureSource::run(std::function<void(const SampleBuffer&)> sink) {
  nameCurrentThread("v4l2-capture");
  PacketPtr packet(av_packet_alloc());
  FramePtr decoded(av_frame_alloc());
  SwsPtr scaler;
  VideoFramePool pool;
  const AVRational timeBase = input_->streams[0]->time_base;

  while (!stopping_) {
    int rc = av_read_frame(input_, packet.get());
    if (rc == AVERROR(EAGAIN)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    // Any other read error ends the thread without telling the sink.
    if (rc < 0) return;  // the device went away
    // The driver's buffer time is on the monotonic clock; a driver that
    // stamps otherwise gets the arrival time.
    const int64_t nowNs = monotonicNanoseconds();
    int64_t ptsNs = nowNs;
    if (packet->pts != AV_NOPTS_VALUE) {
      int64_t driverNs = av_rescale_q(packet->pts, timeBase, AVRational{1, 1'000'000'000});
      // The driver's time is taken only when it lies within 10 s of now; otherwise the arrival
      // time stands.
      if (std::llabs(driverNs - nowNs) < 10'000'000'000LL) ptsNs = driverNs;
    }
    rc = avcodec_send_packet(decoder_.get(), packet.get());
    av_packet_unref(packet.get());
    // A packet the decoder rejects is skipped. The packet was already unreferenced, so it is not
    // leaked.
    if (rc < 0) continue;
    while (avcodec_receive_frame(decoder_.get(), decoded.get()) == 0) {
      const int width = decoded->width;
      const int height = decoded->height;
      // The cached context is reused while the size and format stay the same, and is rebuilt when
      // they change.
      scaler.reset(sws_getCachedContext(scaler.release(), width, height,
                                        static_cast<AVPixelFormat>(decoded->format), width, height,
                                        AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
      if (!scaler) {
        av_frame_unref(decoded.get());
        continue;
      }
      // The frame is converted at the same size, so only the pixel format changes.
      auto frame = pool.take(width, height);
      uint8_t* planes[4] = {frame->mutablePlane(0), frame->mutablePlane(1), frame->mutablePlane(2), nullptr};
      int strides[4] = {frame->strides[0], frame->strides[1], frame->strides[2], 0};
      sws_scale(scaler.get(), decoded->data, decoded->linesize, 0, height, planes, strides);
      av_frame_unref(decoded.get());

      SampleBuffer buffer;
      buffer.presentationTimeStamp = MediaTime::fromNanoseconds(ptsNs);
      if (frameDurationNs_ > 0) buffer.duration = MediaTime::fromNanoseconds(frameDurationNs_);
      FormatDescription description;
      description.mediaType = FormatDescription::MediaType::video;
      description.width = width;
      description.height = height;
      buffer.formatDescription = description;
      buffer.video = std::move(frame);
      // The sink runs synchronously on the capture thread, so a slow sink delays the next read.
      sink(buffer);
    }
  }
}

}  // namespace vorlet
