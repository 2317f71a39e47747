#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vorlet {

struct PulseAudioSource {
  std::string name;
  std::string description;
  bool isMonitor = false;
};

struct PulseAudioSourceList {
  std::vector<PulseAudioSource> sources;  // in the server's order
  std::optional<std::string> defaultSourceName;
};

// Asks the PulseAudio server (never spawning one) for its sources and its
// default source. Nothing when no server answers within the limit.
std::optional<PulseAudioSourceList> listPulseAudioSources(std::chrono::milliseconds limit);

}  // namespace vorlet
