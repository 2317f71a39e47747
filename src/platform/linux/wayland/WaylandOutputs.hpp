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

// Reads the outputs of the compositor named by the environment
// (WAYLAND_DISPLAY) on a short-lived connection; empty without one.
std::vector<WaylandOutput> readWaylandOutputs();

}  // namespace vorlet
