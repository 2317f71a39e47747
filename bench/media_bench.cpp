// Movie writer throughput: how fast the H.264 track encodes, and what share
// of frames a real-time 60 fps source loses to a full queue.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/Tasks.hpp"
#include "platform/linux/ffmpeg/FFmpegMovieWriter.hpp"

using namespace vorlet;
using Clock = std::chrono::steady_clock;

namespace {

// Screen-like content: blocks of "text" that scroll a few rows per frame.
std::vector<std::shared_ptr<VideoFrame>> makeFrames(PixelFormat format, int width, int height, int count) {
  std::mt19937 random(7);
  // The cell grid is 8x8 pixels with count extra rows, so scrolling 4 pixels a frame keeps reading
  // fresh rows; for 720 lines and 30 frames the deepest row read is (719 + 29 * 4) / 8 = 104 of
  // 120.
  int cellsX = width / 8, cellsY = height / 8 + count;
  std::vector<uint8_t> cells(static_cast<size_t>(cellsX) * cellsY);
  // About one cell in three is dark and the rest light, like text on a page.
  for (auto& c : cells) c = random() % 3 == 0 ? 30 : 220;
  std::vector<std::shared_ptr<VideoFrame>> frames;
  for (int f = 0; f < count; f++) {
    auto frame = VideoFrame::allocate(format, width, height);
    for (int y = 0; y < height; y++) {
      int row = (y + f * 4) / 8;
      for (int x = 0; x < width; x++) {
        // The min clamps the last partial cell when width is not a multiple of 8: width 1283 gives
        // 160 cells, and x = 1282 maps to cell 159.
        uint8_t v = cells[static_cast<size_t>(row % cellsY) * cellsX + std::min(x / 8, cellsX - 1)];
        // I420 gets one luma byte per pixel here and its chroma planes are filled below; BGRX gets
        // four bytes, with the gray in the first three and 255 in the fourth.
        if (format == PixelFormat::I420) {
          frame->mutablePlane(0)[y * frame->strides[0] + x] = v;
        } else {
          uint8_t* p = frame->mutablePlane(0) + y * frame->strides[0] + x * 4;
          p[0] = p[1] = p[2] = v;
          p[3] = 255;
        }
      }
    }
    if (format == PixelFormat::I420) {
      for (int i = 1; i < 3; i++) {
        // Chroma planes are half size rounded up in each direction, and 128 keeps them neutral, so
        // the frames stay gray.
        for (int y = 0; y < (height + 1) / 2; y++) {
          std::fill_n(frame->mutablePlane(i) + y * frame->strides[i], (width + 1) / 2, uint8_t{128});
        }
      }
    }
    frames.push_back(frame);
  }
  return frames;
}

SampleBuffer sampleAt(std::shared_ptr<VideoFrame> frame, double seconds, double duration) {
  SampleBuffer b;
  b.presentationTimeStamp = MediaTime::fromSeconds(seconds);
  b.duration = MediaTime::fromSeconds(duration);
  b.video = std::move(frame);
  return b;
}

struct Result {
  int offered = 0;
  int taken = 0;
  double seconds = 0;
  double cpuSeconds = 0;  // user + system time of the whole process
};

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// paced: offer frames at 60 fps on the wall clock; otherwise as fast as the
// track takes them.
Result run(PixelFormat format, int width, int height, int frameCount, bool paced) {
  // The process id keeps benchmarks that run at once from sharing a file, and the unlink clears a
  // leftover one.
  std::string path = "/tmp/vorlet-media-bench-" + std::to_string(getpid()) + ".mov";
  unlink(path.c_str());
  // Only 30 frames are built and reused in turn, which keeps frame generation out of the timed
  // loop.
  auto frames = makeFrames(format, width, height, 30);
  Result r;
  {
    // The inner scope ends the writer before the file is removed below.
    auto writer = FFmpegMovieWriters().create(path);
    auto input = writer->addVideoInput({static_cast<double>(width), static_cast<double>(height), false});
    if (!writer->startWriting()) {
      std::fprintf(stderr, "cannot start: %s\n", writer->errorDescription().c_str());
      std::exit(1);
    }
    const double t0 = 1000.0, interval = 1.0 / 60;
    writer->startSession(MediaTime::fromSeconds(t0));
    auto start = Clock::now();
    double cpuStart = cpuSeconds();
    for (int i = 0; i < frameCount; i++) {
      if (paced) {
        // Sleeping to an absolute offset from start keeps late wakeups from piling up; a frame
        // already due is offered at once.
        std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>(i * interval * 1e6)));
      } else {
        while (!input->isReadyForMoreMediaData()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      r.offered++;
      // When paced, a track that is not ready loses the frame, which counts as offered but not
      // taken; unpaced, the wait above has already made it ready.
      if (input->isReadyForMoreMediaData() &&
          input->append(sampleAt(frames[i % frames.size()], t0 + i * interval, interval))) {
        r.taken++;
      }
    }
    input->markAsFinished();
    writer->endSession(MediaTime::fromSeconds(t0 + frameCount * interval));
    OneShot<Unit> done;
    writer->finishWriting([&] { done.resume(Unit{}); });
    done.wait(std::chrono::minutes(5));
    // The elapsed time includes finishing, so the encode rate also pays for draining the frames
    // still queued.
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.cpuSeconds = cpuSeconds() - cpuStart;
    if (writer->status() != MovieWriterStatus::completed) {
      std::fprintf(stderr, "writer failed: %s\n", writer->errorDescription().c_str());
    }
  }
  unlink(path.c_str());
  return r;
}

}  // namespace

int main() {
  std::printf("cpus online: %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  struct Size {
    const char* name;
    PixelFormat format;
    int width, height;
  };
  for (Size s : {Size{"1280x720 I420", PixelFormat::I420, 1280, 720}, Size{"1920x1080 I420", PixelFormat::I420, 1920, 1080},
                 Size{"1920x1080 BGRX", PixelFormat::BGRX, 1920, 1080}}) {
    Result flat = run(s.format, s.width, s.height, 600, false);
    Result paced = run(s.format, s.width, s.height, 600, true);
    // For example, 600 offered and 570 taken prints "30 of 600 dropped (5.0%)".
    std::printf("%-16s encode %6.1f frames/s, %5.1f CPU ms/frame | fed at 60 fps: %d of %d dropped (%.1f%%)\n",
                s.name, flat.taken / flat.seconds, 1000 * flat.cpuSeconds / flat.taken, paced.offered - paced.taken,
                paced.offered,
                100.0 * (paced.offered - paced.taken) / paced.offered);
    std::fflush(stdout);
  }
  return 0;
}
