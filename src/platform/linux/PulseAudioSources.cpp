/*
 * Lists the PulseAudio sources and the default source name over one short-lived connection. It
 * drives a private mainloop by hand until both answers arrive or one shared deadline passes.
 * Callbacks fill a Query on the stack, and any failure or timeout yields nullopt rather than a
 * partial list.
 */
#include "platform/linux/PulseAudioSources.hpp"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <memory>

namespace vorlet {

namespace {

struct MainloopDeleter {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextDeleter {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};

struct Query {
  PulseAudioSourceList list;
  bool haveServerInfo = false;
  bool haveSources = false;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* query = static_cast<Query*>(userdata);
  // An empty or missing default name leaves defaultSourceName unset.
  if (info && info->default_source_name && *info->default_source_name) {
    query->list.defaultSourceName = info->default_source_name;
  }
  query->haveServerInfo = true;
}

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* query = static_cast<Query*>(userdata);
  // Any nonzero eol ends the listing, whether at its end or on an error, so the wait below stops
  // either way.
  if (eol != 0) {
    query->haveSources = true;
    return;
  }
  if (!info || !info->name) return;
  PulseAudioSource source;
  source.name = info->name;
  source.description = info->description ? info->description : info->name;
  const char* deviceClass = info->proplist ? pa_proplist_gets(info->proplist, PA_PROP_DEVICE_CLASS) : nullptr;
  // A source counts as a monitor when it mirrors a sink or when its device class property says so.
  source.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX ||
                     (deviceClass && std::strcmp(deviceClass, "monitor") == 0);
  query->list.sources.push_back(std::move(source));
}

}  // namespace

std::optional<PulseAudioSourceList> listPulseAudioSources(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;

  std::unique_ptr<pa_mainloop, MainloopDeleter> mainloop(pa_mainloop_new());
  if (!mainloop) return std::nullopt;
  // Declared after the mainloop so the context is disconnected and released before its mainloop is
  // freed.
  std::unique_ptr<pa_context, ContextDeleter> context(
      pa_context_new(pa_mainloop_get_api(mainloop.get()), "vorlet-agent"));
  if (!context) return std::nullopt;
  // NOAUTOSPAWN: with no server running this fails rather than starting one.
  if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return std::nullopt;

  // One bounded turn of the loop; false once the time is up.
  auto turn = [&] {
    // Microseconds left on the one deadline shared by connecting and querying; they bound the
    // poll.
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (pa_mainloop_prepare(mainloop.get(), static_cast<int>(left)) < 0) return false;
    if (pa_mainloop_poll(mainloop.get()) < 0) return false;
    return pa_mainloop_dispatch(mainloop.get()) >= 0;
  };

  for (;;) {
    pa_context_state_t state = pa_context_get_state(context.get());
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return std::nullopt;
    if (!turn()) return std::nullopt;
  }

  Query query;
  if (pa_operation* op = pa_context_get_server_info(context.get(), onServerInfo, &query)) {
    // Releasing the operation handle does not cancel it; its callback still runs during a later
    // turn.
    pa_operation_unref(op);
  } else {
    return std::nullopt;
  }
  if (pa_operation* op = pa_context_get_source_info_list(context.get(), onSourceInfo, &query)) {
    pa_operation_unref(op);
  } else {
    return std::nullopt;
  }
  while (!(query.haveServerInfo && query.haveSources)) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context.get()))) return std::nullopt;
    if (!turn()) return std::nullopt;
  }
  return query.list;
}

}  // namespace vorlet
