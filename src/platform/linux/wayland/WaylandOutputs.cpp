/*
 * Reads the compositor's monitors on a one-off Wayland connection and turns them into
 * WaylandOutput records in logical points. A registry listener binds each wl_output global into an
 * OutputState, and that state's own listener fills in the position, transform, current mode, scale
 * and name. Two roundtrips let first the globals and then those output events arrive before the
 * states are read. Locals are destroyed in reverse order, so Outputs releases every bound proxy
 * after the registry goes and before the display is disconnected. The file also derives stable
 * display numbers and picks the output that a screen-cast stream shows.
 */
#include "platform/linux/wayland/WaylandOutputs.hpp"

#include <wayland-client.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace vorlet {

namespace {

struct DisplayClose {
  void operator()(wl_display* display) const { wl_display_disconnect(display); }
};
struct RegistryDestroy {
  void operator()(wl_registry* registry) const { wl_registry_destroy(registry); }
};

// Each state is heap-allocated so that its address, given as listener data, stays valid while the
// list grows.
struct OutputState {
  uint32_t registryName = 0;
  wl_output* proxy = nullptr;
  int x = 0, y = 0;
  int transform = WL_OUTPUT_TRANSFORM_NORMAL;
  int modeWidth = 0, modeHeight = 0;
  int scale = 1;
  std::string name;
};

struct Outputs {
  std::vector<std::unique_ptr<OutputState>> list;
  ~Outputs() {
    for (auto& output : list) {
      if (!output->proxy) continue;
      // wl_output.release exists only from version 3 of the interface; an older proxy can only be
      // destroyed on the client side.
      if (wl_output_get_version(output->proxy) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
        wl_output_release(output->proxy);
      } else {
        wl_output_destroy(output->proxy);
      }
    }
  }
};

void onGeometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*, const char*,
                int32_t transform) {
  auto* state = static_cast<OutputState*>(data);
  state->x = x;
  state->y = y;
  state->transform = transform;
}
void onMode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
  // Only the mode flagged current is kept; an output that never sends one stays 0×0 and is skipped
  // when results are built.
  if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
  auto* state = static_cast<OutputState*>(data);
  state->modeWidth = width;
  state->modeHeight = height;
}
void onDone(void*, wl_output*) {}
// A factor below 1 is clamped to 1, which keeps the later division by scale from dividing by zero.
void onScale(void* data, wl_output*, int32_t factor) { static_cast<OutputState*>(data)->scale = std::max(1, factor); }
void onName(void* data, wl_output*, const char* name) { static_cast<OutputState*>(data)->name = name ? name : ""; }
void onDescription(void*, wl_output*, const char*) {}

const wl_output_listener kOutputListener = {onGeometry, onMode, onDone, onScale, onName, onDescription};

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  if (std::string(interface) != wl_output_interface.name) return;
  auto* outputs = static_cast<Outputs*>(data);
  auto state = std::make_unique<OutputState>();
  state->registryName = name;
  // The bind is capped at version 4, the highest whose events kOutputListener covers, since name
  // and description came with version 4.
  state->proxy = static_cast<wl_output*>(
      wl_registry_bind(registry, name, &wl_output_interface, std::min<uint32_t>(version, 4)));
  // A failed bind drops the output; nothing has been stored for it yet.
  if (!state->proxy) return;
  wl_output_add_listener(state->proxy, &kOutputListener, state.get());
  outputs->list.push_back(std::move(state));
}
// Removed globals are ignored; the connection lives for only one read.
void onGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

}  // namespace

int64_t waylandOutputId(const std::string& name, uint32_t registryName) {
  // With no name, the registry name itself is the id: an unnamed output with registry name 42 gets
  // id 42.
  if (name.empty()) return registryName;
  uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 16777619u;
  }
  // Masking to 31 bits keeps the id non-negative, and OR 1 makes it odd, so never 0.
  return static_cast<int64_t>(hash & 0x7fffffffu) | 1;  // never 0
}

bool waylandSessionReachable() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  // Either variable is enough; a real connection, closed at once, then confirms that the
  // compositor answers.
  const bool wayland = (display && *display) || (type && std::string(type) == "wayland");
  if (!wayland) return false;
  std::unique_ptr<wl_display, DisplayClose> connection(wl_display_connect(nullptr));
  return connection != nullptr;
}

std::vector<WaylandOutput> readWaylandOutputs() {
  std::unique_ptr<wl_display, DisplayClose> display(wl_display_connect(nullptr));
  if (!display) return {};
  Outputs outputs;
  std::unique_ptr<wl_registry, RegistryDestroy> registry(wl_display_get_registry(display.get()));
  if (!registry) return {};
  wl_registry_add_listener(registry.get(), &kRegistryListener, &outputs);
  // The globals, then the outputs' own events.
  if (wl_display_roundtrip(display.get()) < 0 || wl_display_roundtrip(display.get()) < 0) return {};

  std::vector<WaylandOutput> result;
  for (const auto& state : outputs.list) {
    // Outputs that have sent no current mode are left out.
    if (state->modeWidth <= 0 || state->modeHeight <= 0) continue;
    // A 90° or 270° transform, flipped or not, swaps width and height in logical space.
    const bool turned = state->transform == WL_OUTPUT_TRANSFORM_90 || state->transform == WL_OUTPUT_TRANSFORM_270 ||
                        state->transform == WL_OUTPUT_TRANSFORM_FLIPPED_90 ||
                        state->transform == WL_OUTPUT_TRANSFORM_FLIPPED_270;
    WaylandOutput output;
    output.id = waylandOutputId(state->name, state->registryName);
    output.name = state->name;
    output.x = state->x;
    output.y = state->y;
    output.scale = state->scale;
    // For example, a 3840×2160 mode at scale 2 turned by 90° gives 1080×1920; the integer division
    // truncates.
    output.width = (turned ? state->modeHeight : state->modeWidth) / state->scale;
    output.height = (turned ? state->modeWidth : state->modeHeight) / state->scale;
    result.push_back(output);
  }
  // The output at the origin is taken as the main one, then left to right.
  std::stable_sort(result.begin(), result.end(), [](const WaylandOutput& a, const WaylandOutput& b) {
    // The output at (0,0) sorts first, the rest by x and then y; the stable sort keeps registry
    // order among exact ties.
    const bool aMain = a.x == 0 && a.y == 0, bMain = b.x == 0 && b.y == 0;
    if (aMain != bMain) return aMain;
    return a.x != b.x ? a.x < b.x : a.y < b.y;
  });
  return result;
}

}  // namespace vorlet

namespace vorlet {

// Example: two 1920×1080 outputs at (0,0) and (1920,0), and a stream with a size but no position.
// Both match by size, so count is 2, the single-output fallback does not apply either, and the
// result is nullopt.
std::optional<WaylandOutput> outputShownByStream(const std::vector<WaylandOutput>& outputs, std::optional<int> x,
                                                 std::optional<int> y, std::optional<int> width,
                                                 std::optional<int> height) {
  if (x && y) {
    for (const auto& output : outputs) {
      // The first output at exactly that position wins, whatever its size.
      if (output.x == *x && output.y == *y) return output;
    }
  }
  if (width && height) {
    std::optional<WaylandOutput> found;
    int count = 0;
    for (const auto& output : outputs) {
      if (output.width == *width && output.height == *height) {
        found = output;
        ++count;
      }
    }
    // A size shared by two or more outputs is ambiguous, so it falls through rather than guessing.
    if (count == 1) return found;
  }
  if (outputs.size() == 1) return outputs.front();
  return std::nullopt;
}

}  // namespace vorlet
