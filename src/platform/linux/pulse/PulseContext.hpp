#pragma once
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

struct pa_mainloop;
struct pa_context;

namespace vorlet {

// A PulseAudio connection or stream that could not be set up. Timeouts say
// which step ran out of time.
class PulseError : public std::runtime_error {
 public:
  PulseError(const std::string& reason, bool timedOut) : std::runtime_error(reason), timedOut_(timedOut) {}
  bool timedOut() const { return timedOut_; }

 private:
  bool timedOut_;
};

// A connection to the PulseAudio server (never spawning one) with its own
// main loop, turned by the owner's thread so that every wait is bounded.
class PulseContext {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects by `deadline`; throws PulseError.
  explicit PulseContext(Clock::time_point deadline);
  ~PulseContext();
  PulseContext(const PulseContext&) = delete;
  PulseContext& operator=(const PulseContext&) = delete;

  pa_context* get() const { return context_; }
  // One turn of the loop, waiting at most `limit`: the number of events
  // dispatched, or -1 when the loop failed.
  int iterate(std::chrono::microseconds limit);
  // Turns the loop until ready(); false once good() fails, the loop fails or
  // the deadline passes.
  bool waitFor(const std::function<bool()>& ready, const std::function<bool()>& good, Clock::time_point deadline);
  // PulseAudio's text for the last failure.
  std::string error() const;

 private:
  void release();

  pa_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace vorlet
