/*
 * Runs a private GLib main loop on its own thread, listens there for logind's PrepareForSleep
 * signal, and calls a stored callback when the signal's flag is false. Start builds the shared
 * State, starts the thread and blocks until the thread reports whether the connection and
 * subscription are ready. Stop asks that loop to quit, joins the thread, and only then frees the
 * loop, the context and the State. The State therefore outlives every callback that receives it.
 */
#include "platform/sleep_watch.h"

#include <gio/gio.h>

#include <future>

namespace platform {

struct SleepWatch::State {
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::function<void()> onResume;
};

namespace {

void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
              GVariant* params, gpointer data) {
  auto* st = static_cast<SleepWatch::State*>(data);
  // Any payload other than one boolean is ignored, so g_variant_get below never meets a mismatched
  // format.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
  gboolean sleeping = FALSE;
  g_variant_get(params, "(b)", &sleeping);
  // True announces the machine going to sleep; only false, the wake-up, reaches the callback,
  // which runs on the loop thread.
  if (!sleeping && st->onResume) st->onResume();
}

}  // namespace

SleepWatch::~SleepWatch() { Stop(); }

std::error_code SleepWatch::Start(const std::string& busAddress, std::function<void()> onResume) {
  if (state_ != nullptr) return std::make_error_code(std::errc::device_or_resource_busy);
  auto* st = new State;
  st->onResume = std::move(onResume);
  st->ctx = g_main_context_new();
  st->loop = g_main_loop_new(st->ctx, FALSE);
  std::promise<std::error_code> ready;
  auto started = ready.get_future();
  thread_ = std::thread([st, busAddress, &ready] {
    // Making the private context the thread default ties the connection and its signal dispatch to
    // this thread's loop rather than the global one.
    g_main_context_push_thread_default(st->ctx);
    GError* err = nullptr;
    st->bus =
        busAddress.empty()
            ? g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err)
            : g_dbus_connection_new_for_address_sync(
                  busAddress.c_str(),
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &err);
    if (err) g_error_free(err);
    if (st->bus == nullptr) {
      g_main_context_pop_thread_default(st->ctx);
      ready.set_value(std::make_error_code(std::errc::not_connected));
      return;
    }
    guint id = g_dbus_connection_signal_subscribe(
        st->bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, st, nullptr);
    // The match rule is in place once the bus has answered a call after it.
    GVariant* ping = g_dbus_connection_call_sync(
        st->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (ping) g_variant_unref(ping);
    ready.set_value({});
    g_main_loop_run(st->loop);
    g_dbus_connection_signal_unsubscribe(st->bus, id);
    g_object_unref(st->bus);
    st->bus = nullptr;
    g_main_context_pop_thread_default(st->ctx);
  });
  // Start blocks until the thread has either failed or subscribed. state_ is set first so that
  // Stop can join a failed thread and free everything.
  auto ec = started.get();
  state_ = st;
  if (ec) Stop();
  return ec;
}

void SleepWatch::Stop() {
  if (state_ == nullptr) return;
  State* st = state_;
  g_main_context_invoke(
      st->ctx,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      st->loop);
  thread_.join();
  g_main_loop_unref(st->loop);
  g_main_context_unref(st->ctx);
  delete st;
  state_ = nullptr;
}

}  // namespace platform
