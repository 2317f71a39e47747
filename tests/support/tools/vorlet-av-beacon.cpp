// A test X client that shows sound and picture switching together: one
// window, bright while a 1 kHz tone plays and dark while it is off, the tone
// played into the default PulseAudio sink. The tone's edges lie on exact
// sample positions; the window is repainted when the sink's playback clock
// reaches each of them, so both change at the moment the sound is heard. That
// clock is read from the server's own reports of how much the sink has taken
// from the stream and how far ahead of playing it is, not from the client
// library's interpolation, which can be off by tens of milliseconds for a
// while.
//   vorlet-av-beacon X Y WIDTH HEIGHT PERIOD_MS
//   vorlet-av-beacon --sound-only PERIOD_MS
// Prints "ready <window>" once the window is on screen and the tone plays
// (bright window). `--sound-only` opens no display and prints "ready 0": the
// edge lines then tell another client (a Wayland one) when to repaint.
// Then obeys lines on standard input:
//   "go N"  N edges (off, on, off, ...), PERIOD_MS apart, the first one
//           PERIOD_MS from now; each done edge prints "edge <index> <on|off>
//           <lateness in microseconds> <CLOCK_MONOTONIC seconds of the edge>"
//           (lateness: how long after the sound's edge the repaint was done),
//           then
//           "done <times the sink ran dry meanwhile>".
//   "quit"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "ToolWindows.hpp"

namespace {

constexpr int kRate = 48000;

struct Player {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  int64_t written = 0;         // frames written so far
  std::vector<int64_t> edges;  // frame positions of the planned edges
  size_t nextEdge = 0;
  int underflows = 0;  // times the sink ran dry: a gap in the tone
  // The frame played at CLOCK_MONOTONIC zero, by the latest reports: the
  // sink plays at the monotonic clock's rate.
  std::deque<int64_t> origins;
  pa_operation* timing = nullptr;
  int64_t timingSentUs = 0;
  int64_t nextTimingUs = 0;

  // Tone on until edge 0, between edge 1 and 2, ...
  bool toneAt(int64_t frame) const {
    bool on = true;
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

int64_t nowUs() { return static_cast<int64_t>(pa_rtclock_now()); }

void timingArrived(pa_stream* stream, int, void* player) {
  Player& p = *static_cast<Player*>(player);
  pa_operation_unref(p.timing);
  p.timing = nullptr;
  const pa_timing_info* info = pa_stream_get_timing_info(stream);
  if (!info || info->read_index_corrupt) return;
  // The server took its account between the question and the answer: what
  // the sink has taken from the stream, less what it holds ahead of playing.
  const int64_t atUs = p.timingSentUs + (nowUs() - p.timingSentUs) / 2;
  const int64_t played = info->read_index / 4 - static_cast<int64_t>(info->sink_usec) * kRate / 1'000'000;
  p.origins.push_back(played - atUs * kRate / 1'000'000);
  if (p.origins.size() > 9) p.origins.pop_front();
}

// Asks for a report every 100 ms.
void requestTiming(Player& p) {
  if (p.timing || nowUs() < p.nextTimingUs) return;
  p.timingSentUs = nowUs();
  p.nextTimingUs = p.timingSentUs + 100'000;
  p.timing = pa_stream_update_timing_info(p.stream, timingArrived, &p);
}

// The frame being heard now: the median of the latest reports, so that one
// answer that was held up does not count.
bool playedFrame(Player& p, int64_t& frame) {
  if (p.origins.empty()) return false;
  std::vector<int64_t> sorted(p.origins.begin(), p.origins.end());
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
  frame = sorted[sorted.size() / 2] + nowUs() * kRate / 1'000'000;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool soundOnly = argc == 3 && std::string(argv[1]) == "--sound-only";
  if (argc < 6 && !soundOnly) {
    std::cerr << "usage: vorlet-av-beacon X Y WIDTH HEIGHT PERIOD_MS | --sound-only PERIOD_MS\n";
    return 2;
  }
  const int64_t period = int64_t{std::atoi(argv[soundOnly ? 2 : 5])} * kRate / 1000;

  using vorlet_tools::BeaconWindow;
  Display* display = nullptr;
  std::optional<BeaconWindow> window;
  if (!soundOnly) {
    display = XOpenDisplay(nullptr);
    if (!display) {
      std::cerr << "cannot open display\n";
      return 1;
    }
    window.emplace(display, std::atoi(argv[1]), std::atoi(argv[2]), static_cast<unsigned>(std::atoi(argv[3])),
                   static_cast<unsigned>(std::atoi(argv[4])), BeaconWindow::kBright);
  }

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
  // Well ahead of the sink, so a busy machine never starves it: the edges
  // keep their times all the same, since they are placed by sample position.
  attr.tlength = static_cast<uint32_t>(kRate / 2 * 4);
  const auto flags = PA_STREAM_ADJUST_LATENCY;
  pa_stream_set_underflow_callback(
      p.stream, [](pa_stream*, void* player) { ++static_cast<Player*>(player)->underflows; }, &p);
  if (pa_stream_connect_playback(p.stream, nullptr, &attr, flags, nullptr, nullptr) < 0) return 1;
  while (pa_stream_get_state(p.stream) != PA_STREAM_READY) {
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(p.stream))) return 1;
    pa_mainloop_iterate(p.loop, 1, nullptr);
  }
  // Playing before anyone is told the beacon is there, and heard as it is
  // played: a null sink that was idle has rendered up to 2 s ahead, and its
  // monitor delivers nothing new until that time has passed. A short look at
  // the monitor waits that out.
  int64_t played = 0;
  pa_stream* listener = pa_stream_new(p.context, "vorlet-av-beacon-listener", &spec, nullptr);
  pa_buffer_attr listen{};
  listen.maxlength = listen.tlength = listen.prebuf = listen.minreq = static_cast<uint32_t>(-1);
  listen.fragsize = kRate / 200 * 4;
  pa_stream_connect_record(listener, "@DEFAULT_MONITOR@", &listen, PA_STREAM_ADJUST_LATENCY);
  const pa_usec_t giveUp = pa_rtclock_now() + 6'000'000;
  while (pa_rtclock_now() < giveUp) {
    fill(p);
    requestTiming(p);
    pa_mainloop_iterate(p.loop, 0, nullptr);
    if (pa_stream_get_state(listener) == PA_STREAM_READY && pa_stream_readable_size(listener) > 0 &&
        playedFrame(p, played) && played > 0) {
      break;
    }
    usleep(1000);
  }
  pa_stream_disconnect(listener);
  pa_stream_unref(listener);
  std::printf("ready %lu\n", window ? window->window() : 0UL);
  std::fflush(stdout);

  std::string line;
  bool running = false;
  // The strip changes every few milliseconds: an edge's frame then follows
  // the frame before it by one tick.
  int64_t nextTick = 0;
  for (;;) {
    fill(p);
    requestTiming(p);
    while (pa_mainloop_iterate(p.loop, 0, nullptr) > 0) {
    }
    if (static_cast<int64_t>(pa_rtclock_now()) >= nextTick) {
      nextTick = static_cast<int64_t>(pa_rtclock_now()) + 4000;
      if (window) window->tickStrip();
    }
    if (running && playedFrame(p, played)) {
      while (p.nextEdge < p.edges.size() && played >= p.edges[p.nextEdge]) {
        const bool on = p.nextEdge % 2 == 1;
        if (window) window->paint(on ? BeaconWindow::kBright : BeaconWindow::kDark);
        int64_t after = played;
        playedFrame(p, after);
        const int64_t lateUs = (after - p.edges[p.nextEdge]) * 1'000'000 / kRate;
        std::printf("edge %zu %s %lld %.6f\n", p.nextEdge, on ? "on" : "off", static_cast<long long>(lateUs),
                    double(pa_rtclock_now() - lateUs) / 1e6);
        ++p.nextEdge;
      }
      if (p.nextEdge == p.edges.size()) {
        std::printf("done %d\n", p.underflows);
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
        p.underflows = 0;
        running = true;
      }
    }
  }
  if (p.timing) {
    pa_operation_cancel(p.timing);
    pa_operation_unref(p.timing);
  }
  pa_stream_disconnect(p.stream);
  pa_stream_unref(p.stream);
  pa_context_disconnect(p.context);
  pa_context_unref(p.context);
  pa_mainloop_free(p.loop);
  window.reset();
  if (display) XCloseDisplay(display);
  return 0;
}
