#pragma once
// Linux-only: owning handles for the GLib and GIO objects of the portal client.
#include <gio/gio.h>

#include <memory>
#include <string>

namespace vorlet {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
struct GVariantUnref {
  void operator()(GVariant* variant) const {
    if (variant) g_variant_unref(variant);
  }
};
struct GErrorFree {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};
struct GMainContextUnref {
  void operator()(GMainContext* context) const {
    if (context) g_main_context_unref(context);
  }
};

using GDBusConnectionHandle = std::unique_ptr<GDBusConnection, GObjectUnref>;
using GUnixFDListHandle = std::unique_ptr<GUnixFDList, GObjectUnref>;
using GVariantHandle = std::unique_ptr<GVariant, GVariantUnref>;
using GMainContextHandle = std::unique_ptr<GMainContext, GMainContextUnref>;

// A GError filled by a call, freed with the handle.
class GErrorHandle {
 public:
  GErrorHandle() = default;
  ~GErrorHandle() { GErrorFree()(error_); }
  GErrorHandle(const GErrorHandle&) = delete;
  GErrorHandle& operator=(const GErrorHandle&) = delete;

  GError** out() { return &error_; }
  explicit operator bool() const { return error_ != nullptr; }
  std::string message() const { return error_ && error_->message ? error_->message : "unknown error"; }
  bool matches(GQuark domain, int code) const { return error_ && g_error_matches(error_, domain, code); }

 private:
  GError* error_ = nullptr;
};

// Makes `context` the calling thread's default for its scope, so that signal
// subscriptions made meanwhile are dispatched there.
class ThreadDefaultContext {
 public:
  explicit ThreadDefaultContext(GMainContext* context) : context_(context) { g_main_context_push_thread_default(context_); }
  ~ThreadDefaultContext() { g_main_context_pop_thread_default(context_); }
  ThreadDefaultContext(const ThreadDefaultContext&) = delete;
  ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;

 private:
  GMainContext* context_;
};

// One signal subscription on a connection, ended with the handle.
class SignalSubscription {
 public:
  SignalSubscription(GDBusConnection* connection, guint id) : connection_(connection), id_(id) {}
  ~SignalSubscription() {
    if (id_ != 0) g_dbus_connection_signal_unsubscribe(connection_, id_);
  }
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

 private:
  GDBusConnection* connection_;
  guint id_;
};

}  // namespace vorlet
