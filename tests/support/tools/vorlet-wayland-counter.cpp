// A test Wayland client: the binary counter of vorlet-counter-window, drawn
// by a native Wayland client (xdg-shell, wl_shm), for measuring what a
// recording of a Wayland desktop shows and when. The window asks to be
// fullscreen, so it covers the monitor from its top left: a ground of
// GROUND (RRGGBB hex) with one row of BITS square cells of CELL pixels at the
// top left, lowest bit at the left, white for 1 and black for 0. The n-th
// value (counting from 1) is due at the first paint + n/60 s; a value whose
// moment passed while the client was busy is never painted. Each value is a
// whole buffer committed at once, so no reader sees half of one. LOG gets
// one line per value painted:
//   VALUE BEGAN FINISHED
// BEGAN is CLOCK_MONOTONIC (ns) just before the commit, FINISHED once it is
// sent to the compositor (a round trip each time would hold the client to
// the pace of the compositor's main loop, which a software-rendering
// compositor keeps busy). `--still` paints the first value
// only and then nothing more: a still screen. `--flash` paints the ground
// bright (E0E0E0) and switches it at once, with the next value, on the
// lines "bright" and "dark" on standard input: the picture side of an A/V
// beacon (vorlet-av-beacon --sound-only). `--motion` paints, below the
// cells, a diagonal pattern that moves with every value: the whole screen
// changes (for benchmarks). Prints the window's size and
// "ready" once the compositor has shown the first frame; "quit" on standard
// input ends it (the log is complete then).
//   vorlet-wayland-counter CELL GROUND LOG [--still | --flash | --motion]
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "xdg-shell-client-protocol.h"

namespace {

constexpr int kBits = 16;
constexpr int64_t kPeriodNs = 1'000'000'000 / 60;
constexpr int kBuffers = 3;  // the compositor may hold two: one shown, one queued

int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Buffer {
  wl_buffer* buffer = nullptr;
  uint32_t* pixels = nullptr;
  size_t bytes = 0;
  bool busy = false;
};

struct Client {
  wl_display* display = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wmBase = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* xdgSurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  int width = 640, height = 480;  // until the compositor says
  int pendingWidth = 0, pendingHeight = 0;
  bool configured = false;
  bool closed = false;
  bool shown = false;  // the first frame's callback came
  Buffer buffers[kBuffers];
  int cell = 16;
  uint32_t ground = 0x336699;
  bool groundChanged = false;  // a flash asked for that is not painted yet
  bool motion = false;
  std::string input;           // standard input up to its last line feed
};

constexpr uint32_t kBright = 0xE0E0E0, kDark = 0x202020;

void onRegistryGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* c = static_cast<Client*>(data);
  if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
    c->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, std::min(version, 4u)));
  } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    c->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
    c->wmBase = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
  }
}
void onRegistryRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry{onRegistryGlobal, onRegistryRemove};

void onPing(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener kWmBase{onPing};

void onSurfaceConfigure(void* data, xdg_surface* surface, uint32_t serial) {
  auto* c = static_cast<Client*>(data);
  xdg_surface_ack_configure(surface, serial);
  if (c->pendingWidth > 0 && c->pendingHeight > 0) {
    c->width = c->pendingWidth;
    c->height = c->pendingHeight;
  }
  c->configured = true;
}
const xdg_surface_listener kXdgSurface{onSurfaceConfigure};

void onToplevelConfigure(void* data, xdg_toplevel*, int32_t width, int32_t height, wl_array*) {
  auto* c = static_cast<Client*>(data);
  c->pendingWidth = width;
  c->pendingHeight = height;
}
void onToplevelClose(void* data, xdg_toplevel*) { static_cast<Client*>(data)->closed = true; }
// Events of later versions than the one bound: never sent.
void onToplevelBounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void onToplevelCapabilities(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener kToplevel{onToplevelConfigure, onToplevelClose, onToplevelBounds, onToplevelCapabilities};

void onBufferRelease(void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }
const wl_buffer_listener kBufferListener{onBufferRelease};

void onFrameDone(void* data, wl_callback* callback, uint32_t) {
  static_cast<Client*>(data)->shown = true;
  wl_callback_destroy(callback);
}
const wl_callback_listener kFrameListener{onFrameDone};

void freeBuffer(Buffer& b) {
  if (b.buffer) wl_buffer_destroy(b.buffer);
  if (b.pixels) munmap(b.pixels, b.bytes);
  b = Buffer{};
}

bool allocate(Client& c, Buffer& b) {
  freeBuffer(b);
  const int stride = c.width * 4;
  b.bytes = static_cast<size_t>(stride) * static_cast<size_t>(c.height);
  const int fd = memfd_create("vorlet-wayland-counter", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(b.bytes)) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  void* map = mmap(nullptr, b.bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    close(fd);
    return false;
  }
  b.pixels = static_cast<uint32_t*>(map);
  wl_shm_pool* pool = wl_shm_create_pool(c.shm, fd, static_cast<int32_t>(b.bytes));
  b.buffer = wl_shm_pool_create_buffer(pool, 0, c.width, c.height, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  wl_buffer_add_listener(b.buffer, &kBufferListener, &b);
  return true;
}

// A free buffer of the window's size, or null while the compositor holds all.
Buffer* freeBufferOfSize(Client& c) {
  for (Buffer& b : c.buffers) {
    if (b.busy) continue;
    if (!b.buffer || b.bytes != static_cast<size_t>(c.width) * static_cast<size_t>(c.height) * 4) {
      if (!allocate(c, b)) return nullptr;
    }
    return &b;
  }
  return nullptr;
}

void paint(const Client& c, Buffer& b, uint32_t value) {
  if (c.motion) {
    for (int y = 0; y < c.height; ++y) {
      uint32_t* row = b.pixels + static_cast<size_t>(y) * static_cast<size_t>(c.width);
      for (int x = 0; x < c.width; ++x) {
        const uint32_t v = static_cast<uint32_t>(x + 2 * y + 8 * static_cast<int>(value)) & 0xffu;
        row[x] = (v << 16) | ((255 - v) << 8) | ((v * 3) & 0xffu);
      }
    }
  } else {
    std::fill(b.pixels, b.pixels + static_cast<size_t>(c.width) * static_cast<size_t>(c.height), c.ground);
  }
  const int cells = std::min(kBits * c.cell, c.width);
  const int rows = std::min(c.cell, c.height);
  for (int y = 0; y < rows; ++y) {
    uint32_t* row = b.pixels + static_cast<size_t>(y) * static_cast<size_t>(c.width);
    for (int x = 0; x < cells; ++x) row[x] = ((value >> (x / c.cell)) & 1u) ? 0xffffffu : 0x000000u;
  }
}

// Paints `value` and commits it; false when no buffer is free (it stays due).
bool show(Client& c, uint32_t value, FILE* log) {
  Buffer* b = freeBufferOfSize(c);
  if (!b) return false;
  paint(c, *b, value);
  wl_surface_attach(c.surface, b->buffer, 0, 0);
  wl_surface_damage(c.surface, 0, 0, c.width, c.height);
  if (!c.shown) wl_callback_add_listener(wl_surface_frame(c.surface), &kFrameListener, &c);
  b->busy = true;
  const int64_t began = monotonicNs();
  wl_surface_commit(c.surface);
  wl_display_flush(c.display);
  const int64_t finished = monotonicNs();
  if (log) std::fprintf(log, "%u %lld %lld\n", value, static_cast<long long>(began), static_cast<long long>(finished));
  return true;
}

// Reads and dispatches what the compositor sent, waiting at most `timeoutMs`
// (or for standard input). False once "quit" came or input closed.
bool pump(Client& c, int timeoutMs) {
  while (wl_display_prepare_read(c.display) != 0) wl_display_dispatch_pending(c.display);
  wl_display_flush(c.display);
  pollfd fds[2] = {{wl_display_get_fd(c.display), POLLIN, 0}, {0, POLLIN, 0}};
  if (poll(fds, 2, timeoutMs) > 0 && (fds[0].revents & POLLIN)) {
    wl_display_read_events(c.display);
  } else {
    wl_display_cancel_read(c.display);
  }
  wl_display_dispatch_pending(c.display);
  if (fds[1].revents & (POLLIN | POLLHUP)) {
    char buffer[256];
    const ssize_t n = read(0, buffer, sizeof buffer);
    if (n <= 0) return false;
    c.input.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = c.input.find('\n')) != std::string::npos; c.input.erase(0, end + 1)) {
      const std::string line = c.input.substr(0, end);
      if (line == "quit") return false;
      if (line == "bright" || line == "dark") {
        c.ground = line == "bright" ? kBright : kDark;
        c.groundChanged = true;
      }
    }
  }
  return !c.closed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: vorlet-wayland-counter CELL GROUND LOG [--still]\n";
    return 2;
  }
  Client c;
  c.cell = std::max(1, std::atoi(argv[1]));
  c.ground = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 16)) & 0xffffffu;
  const bool still = argc > 4 && std::string(argv[4]) == "--still";
  if (argc > 4 && std::string(argv[4]) == "--flash") c.ground = kBright;
  c.motion = argc > 4 && std::string(argv[4]) == "--motion";
  FILE* log = std::fopen(argv[3], "w");
  if (!log) {
    std::cerr << "cannot write " << argv[3] << "\n";
    return 1;
  }
  c.display = wl_display_connect(nullptr);
  if (!c.display) {
    std::cerr << "cannot connect to the Wayland display\n";
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(c.display);
  wl_registry_add_listener(registry, &kRegistry, &c);
  wl_display_roundtrip(c.display);
  if (!c.compositor || !c.shm || !c.wmBase) {
    std::cerr << "the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n";
    return 1;
  }
  xdg_wm_base_add_listener(c.wmBase, &kWmBase, &c);
  c.surface = wl_compositor_create_surface(c.compositor);
  c.xdgSurface = xdg_wm_base_get_xdg_surface(c.wmBase, c.surface);
  xdg_surface_add_listener(c.xdgSurface, &kXdgSurface, &c);
  c.toplevel = xdg_surface_get_toplevel(c.xdgSurface);
  xdg_toplevel_add_listener(c.toplevel, &kToplevel, &c);
  xdg_toplevel_set_title(c.toplevel, "vorlet-wayland-counter");
  xdg_toplevel_set_app_id(c.toplevel, "vorlet-wayland-counter");
  xdg_toplevel_set_fullscreen(c.toplevel, nullptr);
  wl_surface_commit(c.surface);
  // A fullscreen window is configured twice: first as asked, then at the
  // monitor's size. Waits (bounded) for a size that is the monitor's.
  const int64_t configureDeadline = monotonicNs() + 10'000'000'000;
  while (!c.configured && monotonicNs() < configureDeadline) {
    if (wl_display_dispatch(c.display) < 0) return 1;
  }
  if (!c.configured) {
    std::cerr << "the compositor did not configure the window\n";
    return 1;
  }

  uint32_t value = 0;
  show(c, value, nullptr);
  const int64_t shownDeadline = monotonicNs() + 10'000'000'000;
  while (!c.shown && monotonicNs() < shownDeadline) {
    if (!pump(c, 100)) return 0;
  }
  // The fullscreen size may have come with the first frame: drawn again at it.
  show(c, value, nullptr);
  wl_display_roundtrip(c.display);
  std::printf("%d %d\nready\n", c.width, c.height);
  std::fflush(stdout);

  const int64_t origin = monotonicNs();
  int64_t index = 0;  // of the value shown
  for (;;) {
    const int64_t due = still ? origin + 3'600'000'000'000 : origin + (index + 1) * kPeriodNs;
    if (c.groundChanged) {
      // A flash is painted at once, as the next value.
      const int64_t next = index + 1;
      if (show(c, static_cast<uint32_t>(next) & ((1u << kBits) - 1), log)) {
        index = next;
        c.groundChanged = false;
      } else if (!pump(c, 1)) {
        break;
      }
      continue;
    }
    const int64_t wait = due - monotonicNs();
    if (wait > 2'000'000) {
      // Events and standard input most of the way, then a sleep to the
      // moment: poll() counts in whole milliseconds.
      if (!pump(c, static_cast<int>(std::min<int64_t>(wait / 1'000'000 - 1, 100)))) break;
      continue;
    }
    const timespec until{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
    // Values whose moment passed while the client was busy are skipped.
    const int64_t next = std::max(index + 1, (monotonicNs() - origin) / kPeriodNs);
    const uint32_t nextValue = static_cast<uint32_t>(next) & ((1u << kBits) - 1);
    if (show(c, nextValue, log)) index = next;
    else if (!pump(c, 1)) break;  // both buffers held: what releases one comes in
  }
  std::fclose(log);
  for (Buffer& b : c.buffers) freeBuffer(b);
  xdg_toplevel_destroy(c.toplevel);
  xdg_surface_destroy(c.xdgSurface);
  wl_surface_destroy(c.surface);
  wl_display_disconnect(c.display);
  return 0;
}
