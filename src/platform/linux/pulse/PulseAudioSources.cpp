/*
 * Lists PulseAudio sources by sending two asynchronous queries on a short-lived PulseContext, then
 * turning its loop until both have answered or the deadline passes. The callbacks fill a Query on
 * this stack through userdata, and its two flags are what the wait checks. Connecting and waiting
 * share one deadline.
 */
#include "platform/linux/pulse/PulseAudioSources.hpp"

#include <pulse/pulseaudio.h>

#include <cstring>

#include "platform/linux/pulse/PulseContext.hpp"

namespace vorlet {

namespace {

struct Query {
  PulseAudioSourceList list;
  bool haveServerInfo = false;
  bool haveSources = false;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* query = static_cast<Query*>(userdata);
  // An empty or missing default name leaves defaultSourceName absent.
  if (info && info->default_source_name && *info->default_source_name) {
    query->list.defaultSourceName = info->default_source_name;
  }
  query->haveServerInfo = true;
}

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* query = static_cast<Query*>(userdata);
  // The callback runs once per source, then once more with a nonzero eol. Any nonzero value,
  // including an error, ends the list.
  if (eol != 0) {
    query->haveSources = true;
    return;
  }
  if (!info || !info->name) return;
  PulseAudioSource source;
  source.name = info->name;
  source.description = info->description ? info->description : info->name;
  const char* deviceClass = info->proplist ? pa_proplist_gets(info->proplist, PA_PROP_DEVICE_CLASS) : nullptr;
  // A source counts as a monitor if it monitors a sink or its device class property says so.
  source.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX ||
                     (deviceClass && std::strcmp(deviceClass, "monitor") == 0);
  query->list.sources.push_back(std::move(source));
}

}  // namespace

std::optional<PulseAudioSourceList> listPulseAudioSources(std::chrono::milliseconds limit) {
  const auto deadline = PulseContext::Clock::now() + limit;
  try {
    PulseContext context(deadline);
    Query query;
    if (pa_operation* op = pa_context_get_server_info(context.get(), onServerInfo, &query)) {
      // Dropping the reference does not cancel the query; its callback still runs while the loop
      // turns.
      pa_operation_unref(op);
    } else {
      return std::nullopt;
    }
    if (pa_operation* op = pa_context_get_source_info_list(context.get(), onSourceInfo, &query)) {
      pa_operation_unref(op);
    } else {
      return std::nullopt;
    }
    // The second check stops the wait early once the connection fails or terminates.
    if (!context.waitFor([&] { return query.haveServerInfo && query.haveSources; },
                         [&] { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context.get())); }, deadline)) {
      return std::nullopt;
    }
    return query.list;
  } catch (const PulseError&) {
    return std::nullopt;  // no server answered in time
  }
}

}  // namespace vorlet
