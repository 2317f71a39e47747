// A microphone whose sample clock runs off the system clock, and a window
// that flashes on that same clock. The sound goes into a named pipe (the
// file of a PulseAudio pipe source), 48 kHz stereo S16, written at a pace
// PPM parts per million off CLOCK_MONOTONIC: sample n is captured at
// start + n / 48000 * (1 + PPM / 1e6) seconds, and each 5 ms piece is written
// when its last sample has been captured, as a sound card hands over a
// period. Between beeps it writes silence, from the start on, so the source
// runs at its own pace all along.
//   vorlet-drift-beacon X Y WIDTH HEIGHT FIFO PPM
// Prints "ready <window>" once the window is on screen (dark) and sound
// flows. Then obeys lines on standard input:
//   "go N"  N beeps of 100 ms of a 1 kHz tone, one a second by the source's
//           clock, the first a second from now; the window is bright exactly
//           while a beep sounds, by the source's clock. Each beep prints
//           "beep <index> <lateness of the repaint in microseconds>
//           <CLOCK_MONOTONIC seconds of its first sample>", then "done
//           <bytes the pipe could not take>".
//   "quit"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "ToolWindows.hpp"

namespace {

constexpr int kRate = 48000;
constexpr int64_t kPiece = kRate / 200;  // 5 ms
constexpr int64_t kBeep = kRate / 10;    // 100 ms

int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::cerr << "usage: vorlet-drift-beacon X Y WIDTH HEIGHT FIFO PPM\n";
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  const unsigned width = static_cast<unsigned>(std::atoi(argv[3]));
  const unsigned height = static_cast<unsigned>(std::atoi(argv[4]));
  const double scale = 1 + std::atof(argv[6]) / 1e6;

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::cerr << "cannot open display\n";
    return 1;
  }
  using vorlet_tools::BeaconWindow;
  BeaconWindow window(display, x, y, width, height, BeaconWindow::kDark);

  // The server holds the pipe open for reading; a full pipe (nobody reads)
  // must not hold up the clock, so what it cannot take is counted and lost.
  const int fd = open(argv[5], O_WRONLY | O_NONBLOCK);
  if (fd < 0) {
    std::perror("open");
    return 1;
  }
  const int64_t startNs = nowNs();
  auto capturedNs = [&](int64_t frame) {
    return startNs + static_cast<int64_t>(std::llround(double(frame) * 1e9 / kRate * scale));
  };
  int64_t written = 0;  // frames
  int64_t lostBytes = 0;
  std::vector<int64_t> beeps;  // first frames of the planned beeps
  size_t nextEdge = 0;         // beep edges done: 2 per beep (on, off)
  bool running = false;
  auto toneAt = [&](int64_t frame) {
    for (int64_t b : beeps) {
      if (frame >= b && frame < b + kBeep) return true;
    }
    return false;
  };
  auto writeDue = [&]() {
    std::vector<int16_t> data(kPiece * 2);
    while (capturedNs(written + kPiece) <= nowNs()) {
      for (int64_t i = 0; i < kPiece; ++i) {
        const int64_t f = written + i;
        int16_t v = 0;
        if (toneAt(f)) v = static_cast<int16_t>(16000 * std::sin(2 * M_PI * 1000.0 * double(f) / kRate));
        data[2 * i] = data[2 * i + 1] = v;
      }
      const ssize_t n = write(fd, data.data(), data.size() * 2);
      if (n < 0 && errno != EAGAIN) {
        std::perror("write");
        std::exit(1);
      }
      lostBytes += static_cast<int64_t>(data.size() * 2) - std::max<ssize_t>(n, 0);
      written += kPiece;
    }
  };
  writeDue();
  std::printf("ready %lu\n", window.window());
  std::fflush(stdout);

  // The strip changes every few milliseconds.
  int64_t nextTick = 0;
  std::string line;
  for (;;) {
    writeDue();
    const int64_t now = nowNs();
    if (now >= nextTick) {
      nextTick = now + 4'000'000;
      window.tickStrip();
    }
    if (running) {
      const size_t beep = nextEdge / 2;
      const bool on = nextEdge % 2 == 0;
      const int64_t dueNs = capturedNs(beeps[beep] + (on ? 0 : kBeep));
      if (nowNs() >= dueNs) {
        window.paint(on ? BeaconWindow::kBright : BeaconWindow::kDark);
        if (on) {
          std::printf("beep %zu %lld %.6f\n", beep, static_cast<long long>((nowNs() - dueNs) / 1000),
                      double(dueNs) / 1e9);
        }
        if (++nextEdge == 2 * beeps.size()) {
          std::printf("done %lld\n", static_cast<long long>(lostBytes));
          running = false;
        }
        std::fflush(stdout);
      }
    }
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, 1) > 0) {
      if (!std::getline(std::cin, line) || line == "quit") break;
      if (line.rfind("go ", 0) == 0) {
        const int count = std::atoi(line.c_str() + 3);
        beeps.clear();
        for (int i = 0; i < count; ++i) beeps.push_back(written + kRate + int64_t{i} * kRate);
        nextEdge = 0;
        lostBytes = 0;
        running = count > 0;
      }
    }
  }
  close(fd);
  XCloseDisplay(display);
  return 0;
}
