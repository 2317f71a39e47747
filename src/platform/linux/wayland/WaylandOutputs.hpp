#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorlet {

// One monitor as the compositor announces it (wl_output), in its logical
// space: origin at the top left, y down.
struct WaylandOutput {
  int64_t id = 0;  // stable for a connector name across runs
  std::string name;
  int x = 0, y = 0;
  int width = 0, height = 0;  // logical size: the mode over the scale
  int scale = 1;
};

// The display number of an output: a 31-bit hash of its connector name
// ("Meta-0", "DP-1"), so that a number given to the agent names the same
// monitor in a later run; the registry name where the output has no name.
int64_t waylandOutputId(const std::string& name, uint32_t registryName);

// Whether this process runs in a Wayland session (WAYLAND_DISPLAY, or
// XDG_SESSION_TYPE=wayland) whose compositor can be reached.
bool waylandSessionReachable();

// Reads the outputs of the compositor named by the environment
// (WAYLAND_DISPLAY) on a short-lived connection; empty without one.
std::vector<WaylandOutput> readWaylandOutputs();

}  // namespace vorlet

namespace vorlet {

// The output that a screen-cast stream shows: the one at its position, else
// the only one of its size, else the only output there is.
std::optional<WaylandOutput> outputShownByStream(const std::vector<WaylandOutput>& outputs, std::optional<int> x,
                                                 std::optional<int> y, std::optional<int> width,
                                                 std::optional<int> height);

}  // namespace vorlet
