/*
 * Owns a PulseAudio main loop and a context connected to it. The constructor connects without
 * autospawn and turns the loop until the context is ready, releasing everything on each failure
 * because a throwing constructor runs no destructor. iterate and waitFor give callers bounded
 * turns of the same loop.
 */
#include "platform/linux/pulse/PulseContext.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>

#include <algorithm>

namespace vorlet {

PulseContext::PulseContext(Clock::time_point deadline) {
  mainloop_ = pa_mainloop_new();
  // The context is created only if the main loop was; either one being null leads to the same
  // error.
  if (mainloop_) context_ = pa_context_new(pa_mainloop_get_api(mainloop_), "vorlet-agent");
  if (!context_) {
    release();
    throw PulseError("out of memory", false);
  }
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    const std::string reason = error();
    release();
    throw PulseError(reason, false);
  }
  if (!waitFor([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; },
               [&] { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }, deadline)) {
    // A state that is still good means the wait ran out of time or the loop failed, not that the
    // server refused.
    const bool timedOut = PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
    const std::string reason = timedOut ? "timed out connecting to PulseAudio" : error();
    release();  // a throwing constructor runs no destructor
    throw PulseError(reason, timedOut);
  }
}

PulseContext::~PulseContext() { release(); }

void PulseContext::release() {
  if (context_) {
    // The context is disconnected and unreferenced before its main loop is freed, since it uses
    // that loop's API.
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  if (mainloop_) {
    pa_mainloop_free(mainloop_);
    mainloop_ = nullptr;
  }
}

int PulseContext::iterate(std::chrono::microseconds limit) {
  // The timeout is in microseconds and capped at one second. For example, with 3 s left a turn
  // waits at most 1 s, and waitFor loops again.
  const int timeout = static_cast<int>(std::clamp<int64_t>(limit.count(), 0, 1'000'000));
  if (pa_mainloop_prepare(mainloop_, timeout) < 0 || pa_mainloop_poll(mainloop_) < 0) return -1;
  return pa_mainloop_dispatch(mainloop_);
}

bool PulseContext::waitFor(const std::function<bool()>& ready, const std::function<bool()>& good,
                           Clock::time_point deadline) {
  while (!ready()) {
    if (!good()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // The deadline is checked before each turn, so an expired one returns without polling.
    if (left.count() <= 0 || iterate(left) < 0) return false;
  }
  return true;
}

// Without a context, this falls back to PulseAudio's internal-error text.
std::string PulseContext::error() const { return pa_strerror(context_ ? pa_context_errno(context_) : PA_ERR_INTERNAL); }

}  // namespace vorlet
