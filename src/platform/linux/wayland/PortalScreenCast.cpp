/*
 * Drives one screen-cast session of the desktop portal over a private D-Bus connection whose
 * signals are dispatched only in this object's own main context. The constructor connects, derives
 * the sender name used in request paths and checks the portal version. start() runs CreateSession,
 * SelectSources and Start in that order: each goes through request(), which subscribes to the
 * Response signal on the predicted request path, makes the call and then pumps the context until
 * an answer, cancel(), a Closed signal or the deadline. The Closed signal sets closed_ whenever
 * request() or closed() iterates the context, and openPipeWireRemote() needs a started session.
 */
#include "platform/linux/wayland/PortalScreenCast.hpp"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace vorlet {

namespace {

// Every call and signal subscription goes to this name and object of the portal.
constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
constexpr guint32 kMinimumVersion = 4;  // persistent grants and restore tokens
// Timeout, in milliseconds, of each synchronous method call made through call().
constexpr int kCallLimitMs = 10'000;
// Wait for the Response of CreateSession and SelectSources; Start waits for the caller's
// dialogLimit instead.
constexpr auto kRequestLimit = std::chrono::seconds(10);
constexpr guint32 kSourceMonitor = 1;
// Used both as the bit tested in AvailableCursorModes and as the cursor_mode value sent.
constexpr guint32 kCursorHidden = 1;
constexpr guint32 kPersistUntilRevoked = 2;

// Shared between request(), which polls it, and onResponse, which fills it; results owns the
// reference taken from the signal.
struct ResponseState {
  bool received = false;
  guint32 code = 2;
  GVariantHandle results;
};

// Keeps only the first Response with the expected signature; a repeated or ill-typed one is
// ignored, so the results cannot be swapped mid-wait. data is the heap shared_ptr handed to the
// subscription.
void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                gpointer data) {
  ResponseState* state = static_cast<std::shared_ptr<ResponseState>*>(data)->get();
  if (state->received || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  // The @a{sv} form yields a new reference, which results then owns.
  g_variant_get(parameters, "(u@a{sv})", &state->code, &results);
  state->results.reset(results);
  state->received = true;
}

// Destroy notify of the subscription: GIO calls it when the subscription goes, dropping its share
// of the state.
void releaseResponseState(gpointer data) { delete static_cast<std::shared_ptr<ResponseState>*>(data); }

// data is &closed_; this runs on whichever thread iterates context_.
void onClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
  *static_cast<bool*>(data) = true;
}

// Does nothing but return, so each 100 ms tick makes a blocking g_main_context_iteration return
// and the loop re-checks its conditions.
gboolean wakeUp(gpointer) { return G_SOURCE_CONTINUE; }

std::string unavailable(const std::string& why) { return "The desktop's ScreenCast portal is not available: " + why; }

}  // namespace

// Uses a throwaway private connection, so the process's shared bus connection is untouched.
// ListNames finds a running portal and ListActivatableNames one the bus could start; neither call
// activates it. A failed call just moves on to the next; no bus means false.
bool PortalScreenCast::presentOnSessionBus() {
  GErrorHandle error;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (!address) return false;
  GDBusConnectionHandle connection(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
  g_free(address);
  if (!connection) return false;
  // Otherwise losing the bus would terminate the process.
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  bool present = false;
  for (const char* method : {"ListNames", "ListActivatableNames"}) {
    GVariant* reply = g_dbus_connection_call_sync(connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) continue;
    GVariantHandle owned(reply);
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    const gchar* name = nullptr;
    while (!present && g_variant_iter_loop(names, "&s", &name)) present = g_strcmp0(name, kBusName) == 0;
    g_variant_iter_free(names);
    if (present) break;
  }
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  return present;
}

// context_ exists before anything subscribes, so signals land here rather than in the global
// default context.
PortalScreenCast::PortalScreenCast() : context_(g_main_context_new()) {
  GErrorHandle error;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (!address) throw PortalError(PortalError::Kind::unavailable, unavailable("no session bus (" + error.message() + ")"));
  // A connection of our own: the session lives exactly as long as this object.
  connection_.reset(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out()));
  g_free(address);
  if (!connection_) throw PortalError(PortalError::Kind::unavailable, unavailable("cannot connect to the session bus (" + error.message() + ")"));
  // The portal is a bus-activated service: no exit-on-close for a session bus
  // that goes away under us, the object reports it instead.
  g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
  // The portal writes the unique name without its colon and with dots as underscores: ":1.42"
  // becomes "1_42".
  std::string unique = g_dbus_connection_get_unique_name(connection_.get());
  if (!unique.empty() && unique[0] == ':') unique.erase(0, 1);
  std::replace(unique.begin(), unique.end(), '.', '_');
  sender_ = unique;

  // Any PortalError here, even a timeout, is reported as unavailable, since the portal cannot be
  // used either way.
  GVariantHandle reply;
  try {
    reply = call(kObjectPath, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kScreenCast, "version"),
                 G_VARIANT_TYPE("(v)"));
  } catch (const PortalError& e) {
    throw PortalError(PortalError::Kind::unavailable, e.what());
  }
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  GVariantHandle owned(value);
  // A value that is not a uint32 counts as version 0 and so as too old.
  guint32 version = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 0;
  if (version < kMinimumVersion) {
    throw PortalError(PortalError::Kind::unavailable,
                      "The desktop's ScreenCast portal is too old: version " + std::to_string(version) + ", " +
                          std::to_string(kMinimumVersion) + " or later is needed to keep the grant");
  }
}

// The Closed subscription is dropped first, so onClosed no longer runs against closed_ during
// teardown.
PortalScreenCast::~PortalScreenCast() {
  closedSubscription_.reset();
  // Close is sent only for a started session the desktop has not closed, on a live connection; its
  // reply and any error are ignored.
  if (connection_ && !sessionPath_.empty() && !closed_ && !g_dbus_connection_is_closed(connection_.get())) {
    // Ends the screen cast at once; closing the connection would too, later.
    GVariant* reply = g_dbus_connection_call_sync(connection_.get(), kBusName, sessionPath_.c_str(), kSession, "Close",
                                                  nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }
  if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
}

// Synchronous call to the portal. A timeout becomes timedOut; a missing service, owner, object,
// interface or method, or rejected arguments, become unavailable; anything else becomes failed. A
// floating parameters value is consumed by the call.
GVariantHandle PortalScreenCast::call(const char* path, const char* interface, const char* method, GVariant* parameters,
                                      const GVariantType* replyType, GUnixFDList** outFds) {
  GErrorHandle error;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection_.get(), kBusName, path, interface, method, parameters, replyType, G_DBUS_CALL_FLAGS_NONE,
      kCallLimitMs, nullptr, outFds, nullptr, error.out());
  if (!reply) {
    if (error.matches(G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      throw PortalError(PortalError::Kind::timedOut,
                        std::string("The desktop's ScreenCast portal did not answer ") + method + " in time");
    }
    if (error.matches(G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        error.matches(G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
        error.matches(G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
        error.matches(G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
        error.matches(G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS) ||
        error.matches(G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
      throw PortalError(PortalError::Kind::unavailable, unavailable(error.message()));
    }
    throw PortalError(PortalError::Kind::failed,
                      std::string("The desktop's ScreenCast portal failed at ") + method + ": " + error.message());
  }
  return GVariantHandle(reply);
}

// The pid plus a per-object counter: pid 4321 gives "vorlet4321_1", then "vorlet4321_2".
std::string PortalScreenCast::nextToken() {
  return "vorlet" + std::to_string(getpid()) + "_" + std::to_string(++tokenCounter_);
}

// With sender "1_42" and token "vorlet4321_1":
// "/org/freedesktop/portal/desktop/request/1_42/vorlet4321_1". It matches the portal's path only
// if the same token goes in handle_token.
std::string PortalScreenCast::requestPath(const std::string& token) const {
  return std::string(kObjectPath) + "/request/" + sender_ + "/" + token;
}

GVariantHandle PortalScreenCast::request(const std::string& token, const char* method, GVariant* parameters,
                                         std::chrono::milliseconds limit, const char* what) {
  // Subscribed before the call, so a quick Response cannot be missed. The
  // state is shared with the subscription: a Response already queued when
  // the wait ends may still be dispatched later, and GIO frees its share
  // only after that.
  auto state = std::make_shared<ResponseState>();
  const std::string path = requestPath(token);
  // While scope lives, the subscription below is bound to context_, so onResponse runs only inside
  // this object's iterations.
  ThreadDefaultContext scope(context_.get());
  SignalSubscription subscription(
      connection_.get(),
      g_dbus_connection_signal_subscribe(connection_.get(), kBusName, kRequest, "Response", path.c_str(), nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, onResponse,
                                         new std::shared_ptr<ResponseState>(state), releaseResponseState));
  // The (o) reply, the request path, is not read: the subscription already sits on the predicted
  // path. If call() throws, the subscription is removed as it goes out of scope.
  call(kObjectPath, kScreenCast, method, parameters, G_VARIANT_TYPE("(o)"));

  // A timer wakes the loop so that the limit and cancel() are seen.
  GSource* timer = g_timeout_source_new(100);
  g_source_set_callback(timer, wakeUp, nullptr, nullptr);
  g_source_attach(timer, context_.get());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Each iteration blocks until some source dispatches, at most about 100 ms thanks to the timer,
  // or sooner through cancel()'s wakeup.
  while (!state->received && !cancelled_.load() && !closed_ && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(context_.get(), TRUE);
  }
  g_source_destroy(timer);
  g_source_unref(timer);

  if (!state->received) {
    // The dialog may still be open: closing the request takes it down.
    GVariant* reply = g_dbus_connection_call_sync(connection_.get(), kBusName, path.c_str(), kRequest, "Close", nullptr,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    // Cancellation takes precedence over a closed session, which takes precedence over a timeout.
    if (cancelled_.load()) throw PortalError(PortalError::Kind::cancelled, std::string("Screen sharing was cancelled"));
    if (closed_) throw PortalError(PortalError::Kind::failed, "The desktop closed the screen sharing session");
    throw PortalError(PortalError::Kind::timedOut, std::string("No answer to ") + what + " in time");
  }
  // Code 1 is reported as the user refusing; any other nonzero code as the desktop ending the
  // step.
  if (state->code == 1) {
    throw PortalError(PortalError::Kind::refused, std::string("Screen sharing was refused in ") + what);
  }
  if (state->code != 0) {
    throw PortalError(PortalError::Kind::refused, std::string("Screen sharing was not granted: the desktop ended ") + what);
  }
  // The results are moved out; a late dispatch finds received set and leaves the state alone.
  return std::move(state->results);
}

// Single use: sessionPath_ is set as soon as CreateSession succeeds, so a second call throws even
// if a later step of the first one failed.
PortalStartResult PortalScreenCast::start(const std::optional<std::string>& restoreToken,
                                          std::chrono::seconds dialogLimit) {
  if (!sessionPath_.empty()) throw PortalError(PortalError::Kind::failed, "The screen sharing session was already started");

  // CreateSession.
  {
    const std::string token = nextToken();
    // The request and the session each get their own token.
    const std::string sessionToken = nextToken();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(sessionToken.c_str()));
    GVariantHandle results = request(token, "CreateSession", g_variant_new("(a{sv})", &options), kRequestLimit,
                                     "the session request");
    const gchar* handle = nullptr;
    // The handle may come as a string or as an object path; an "&s" lookup fails on type o, hence
    // the second try.
    if (!g_variant_lookup(results.get(), "session_handle", "&s", &handle) &&
        !g_variant_lookup(results.get(), "session_handle", "&o", &handle)) {
      throw PortalError(PortalError::Kind::failed, "The desktop's ScreenCast portal gave no session");
    }
    sessionPath_ = handle;
    // Closed is subscribed on context_ just as Response is, so closed_ changes only while this
    // object iterates it.
    ThreadDefaultContext scope(context_.get());
    closedSubscription_.emplace(
        connection_.get(), g_dbus_connection_signal_subscribe(connection_.get(), kBusName, kSession, "Closed",
                                                              sessionPath_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                              onClosed, &closed_, nullptr));
  }

  // SelectSources: one monitor, no cursor in the picture, the grant kept.
  {
    // Stays 0 if the property cannot be read, and then no cursor_mode is sent at all.
    guint32 cursorModes = 0;
    try {
      GVariantHandle reply = call(kObjectPath, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", kScreenCast, "AvailableCursorModes"), G_VARIANT_TYPE("(v)"));
      GVariant* value = nullptr;
      g_variant_get(reply.get(), "(v)", &value);
      GVariantHandle owned(value);
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) cursorModes = g_variant_get_uint32(value);
    } catch (const PortalError&) {
      // The portal then picks its default.
    }
    const std::string token = nextToken();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kSourceMonitor));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    if (cursorModes & kCursorHidden) {
      g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorHidden));
    }
    g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
    // An empty token counts as none, and the portal then asks the user.
    if (restoreToken && !restoreToken->empty()) {
      g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(restoreToken->c_str()));
    }
    request(token, "SelectSources", g_variant_new("(oa{sv})", sessionPath_.c_str(), &options), kRequestLimit,
            "the choice of screen");
  }

  // Start: where the desktop asks the user, unless the token stands for a grant.
  PortalStartResult result;
  {
    const std::string token = nextToken();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    // The empty string is the parent window argument.
    GVariantHandle results = request(token, "Start", g_variant_new("(osa{sv})", sessionPath_.c_str(), "", &options),
                                     dialogLimit, "the desktop's dialog");
    // A missing or differently typed "streams" entry leaves result.streams empty, which ends in
    // the throw below.
    GVariant* streams = g_variant_lookup_value(results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
    GVariantHandle ownedStreams(streams);
    if (streams) {
      GVariantIter iter;
      g_variant_iter_init(&iter, streams);
      guint32 node = 0;
      GVariant* properties = nullptr;
      while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &properties)) {
        GVariantHandle ownedProperties(properties);
        PortalStream stream;
        stream.nodeId = node;
        gint32 a = 0, b = 0;
        // Position and size are each optional; a and b are reused for both lookups.
        if (g_variant_lookup(properties, "position", "(ii)", &a, &b)) {
          stream.x = a;
          stream.y = b;
        }
        if (g_variant_lookup(properties, "size", "(ii)", &a, &b)) {
          stream.width = a;
          stream.height = b;
        }
        result.streams.push_back(stream);
      }
    }
    if (result.streams.empty()) throw PortalError(PortalError::Kind::failed, "The desktop shared no screen");
    const gchar* restore = nullptr;
    // Without a restore_token, result.restoreToken stays empty.
    if (g_variant_lookup(results.get(), "restore_token", "&s", &restore) && restore) result.restoreToken = restore;
  }
  return result;
}

// Needs a started session. The (h) reply is an index into the returned fd list, and
// g_unix_fd_list_get returns a duplicate, so the fd stays open after the list handle frees the
// list.
int PortalScreenCast::openPipeWireRemote() {
  if (sessionPath_.empty()) throw PortalError(PortalError::Kind::failed, "No screen sharing session was started");
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  GUnixFDList* list = nullptr;
  GVariantHandle reply = call(kObjectPath, kScreenCast, "OpenPipeWireRemote",
                              g_variant_new("(oa{sv})", sessionPath_.c_str(), &options), G_VARIANT_TYPE("(h)"), &list);
  GUnixFDListHandle fds(list);
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  GErrorHandle error;
  // No fd list in the reply gives -1 and so the error below.
  const int fd = fds ? g_unix_fd_list_get(fds.get(), index, error.out()) : -1;
  if (fd < 0) throw PortalError(PortalError::Kind::failed, "The desktop's ScreenCast portal gave no PipeWire connection");
  return fd;
}

// Non-blocking iterations first dispatch any queued Closed signal, so closed_ is current; a
// connection that has closed also counts as closed.
bool PortalScreenCast::closed() {
  while (g_main_context_iteration(context_.get(), FALSE)) {
  }
  return closed_ || (connection_ && g_dbus_connection_is_closed(connection_.get()));
}

void PortalScreenCast::cancel() {
  // Atomic, so this may come from any thread; it stays set, so later waits end at once too.
  cancelled_ = true;
  // Breaks a blocking iteration in request() so the flag is seen without waiting for the timer.
  g_main_context_wakeup(context_.get());
}

}  // namespace vorlet
