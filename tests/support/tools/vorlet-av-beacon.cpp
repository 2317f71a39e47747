// A test X client that shows sound and picture switching together: one
// window, dark while a 1 kHz tone is off and bright while it is on, the tone
// played into the default PulseAudio sink. The tone's edges lie on exact
// sample positions; the window is repainted when the sink's playback clock
// reaches each of them, so both change at the moment the sound is heard.
//   vorlet-av-beacon X Y WIDTH HEIGHT PERIOD_MS
// Prints "ready <window>" once the window is on screen and the stream plays
// (silence, dark window). Then obeys lines on standard input:
//   "go N"  N edges, PERIOD_MS apart, the first one PERIOD_MS from now; each
//           done edge prints "edge <index> <on|off> <lateness in microseconds>"
//           (how long after the sound's edge the repaint was done), then
//           "done".
//   "quit"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr unsigned long kDark = 0x202020;
constexpr unsigned long kBright = 0xE0E0E0;

struct Player {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  int64_t written = 0;         // frames written so far
  std::vector<int64_t> edges;  // frame positions of the planned edges
  size_t nextEdge = 0;

  // Tone on between edge 0 and 1, 2 and 3, ...
  bool toneAt(int64_t frame) const {
    bool on = false;
    for (int64_t edge : edges) {
      if (frame < edge) break;
      on = !on;
    }
    return on;
  }
};

void fill(Player& p) {
  size_t bytes = pa_stream_writable_size(p.stream);
  if (bytes == static_cast<size_t>(-1) || bytes < 4) return;
  const size_t frames = bytes / 4;
  std::vector<int16_t> data(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    const int64_t f = p.written + static_cast<int64_t>(i);
    int16_t v = 0;
    if (p.toneAt(f)) v = static_cast<int16_t>(16000 * std::sin(2 * M_PI * 1000.0 * double(f) / kRate));
    data[2 * i] = data[2 * i + 1] = v;
  }
  pa_stream_write(p.stream, data.data(), frames * 4, nullptr, 0, PA_SEEK_RELATIVE);
  p.written += static_cast<int64_t>(frames);
}

// The frame being heard now, by the stream's own clock.
bool playedFrame(Player& p, int64_t& frame) {
  pa_usec_t usec = 0;
  if (pa_stream_get_time(p.stream, &usec) < 0) return false;
  frame = static_cast<int64_t>(usec) * kRate / 1'000'000;
  return true;
}

void paint(Display* display, Window window, GC gc, unsigned long color, unsigned width, unsigned height) {
  XSetForeground(display, gc, color);
  XFillRectangle(display, window, gc, 0, 0, width, height);
  XSync(display, False);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: vorlet-av-beacon X Y WIDTH HEIGHT PERIOD_MS\n";
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  const unsigned width = static_cast<unsigned>(std::atoi(argv[3]));
  const unsigned height = static_cast<unsigned>(std::atoi(argv[4]));
  const int64_t period = int64_t{std::atoi(argv[5])} * kRate / 1000;

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::cerr << "cannot open display\n";
    return 1;
  }
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, width, height, 0, 0, kDark);
  XSizeHints hints{};
  hints.flags = USPosition | PPosition;
  hints.x = x;
  hints.y = y;
  XSetWMNormalHints(display, window, &hints);
  XSelectInput(display, window, StructureNotifyMask);
  GC gc = XCreateGC(display, window, 0, nullptr);
  XMapWindow(display, window);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify) break;
  }
  paint(display, window, gc, kDark, width, height);

  Player p;
  p.loop = pa_mainloop_new();
  p.context = pa_context_new(pa_mainloop_get_api(p.loop), "vorlet-av-beacon");
  if (pa_context_connect(p.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 1;
  while (pa_context_get_state(p.context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(p.context))) return 1;
    pa_mainloop_iterate(p.loop, 1, nullptr);
  }
  pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 2};
  p.stream = pa_stream_new(p.context, "vorlet-av-beacon", &spec, nullptr);
  pa_buffer_attr attr{};
  attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(kRate / 50 * 4);  // 20 ms ahead of the sink
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                     PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_NOT_MONOTONIC);
  if (pa_stream_connect_playback(p.stream, nullptr, &attr, flags, nullptr, nullptr) < 0) return 1;
  while (pa_stream_get_state(p.stream) != PA_STREAM_READY) {
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(p.stream))) return 1;
    pa_mainloop_iterate(p.loop, 1, nullptr);
  }
  // Playing (silence) before anyone is told the beacon is there.
  int64_t played = 0;
  while (!playedFrame(p, played) || played <= 0) {
    fill(p);
    pa_mainloop_iterate(p.loop, 0, nullptr);
    usleep(1000);
  }
  std::printf("ready %lu\n", window);
  std::fflush(stdout);

  std::string line;
  bool running = false;
  for (;;) {
    fill(p);
    while (pa_mainloop_iterate(p.loop, 0, nullptr) > 0) {
    }
    if (running && playedFrame(p, played)) {
      while (p.nextEdge < p.edges.size() && played >= p.edges[p.nextEdge]) {
        const bool on = p.nextEdge % 2 == 0;
        paint(display, window, gc, on ? kBright : kDark, width, height);
        int64_t after = played;
        playedFrame(p, after);
        std::printf("edge %zu %s %lld\n", p.nextEdge, on ? "on" : "off",
                    static_cast<long long>((after - p.edges[p.nextEdge]) * 1'000'000 / kRate));
        ++p.nextEdge;
      }
      if (p.nextEdge == p.edges.size()) {
        std::printf("done\n");
        running = false;
      }
      std::fflush(stdout);
    }
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, 1) > 0) {
      if (!std::getline(std::cin, line) || line == "quit") break;
      if (line.rfind("go ", 0) == 0) {
        const int count = std::atoi(line.c_str() + 3);
        // Edges lie beyond what was already written, so each sounds in full.
        const int64_t first = std::max(p.written, played) + period;
        p.edges.clear();
        for (int i = 0; i < count; ++i) p.edges.push_back(first + i * period);
        p.nextEdge = 0;
        running = true;
      }
    }
  }
  pa_stream_disconnect(p.stream);
  pa_stream_unref(p.stream);
  pa_context_disconnect(p.context);
  pa_context_unref(p.context);
  pa_mainloop_free(p.loop);
  XCloseDisplay(display);
  return 0;
}
