#include <gio/gio.h>
#include <gtk/gtk.h>

#include "shell/color_scheme.h"
#include "util/log.h"

namespace webview {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
constexpr const char* kPreferDark = "gtk-application-prefer-dark-theme";

// What GTK's own settings (settings.ini, XSETTINGS) said at start: the
// portal's "no preference" goes back to it.
bool gGtkDefault = false;

void apply(GVariant* value) {
  // ReadOne answers the value; Read (portals before version 2) a variant
  // holding it; the signal carries it as ReadOne does.
  GVariant* inner = value;
  while (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    if (inner != value) g_variant_unref(inner);
    inner = next;
  }
  if (!inner) return;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    auto dark = PreferDarkFor(g_variant_get_uint32(inner), gGtkDefault);
    GtkSettings* settings = gtk_settings_get_default();
    if (dark && settings) g_object_set(settings, kPreferDark, *dark ? TRUE : FALSE, nullptr);
  }
  if (inner != value) g_variant_unref(inner);
}

void onChanged(GDBusConnection*, const char*, const char*, const char*, const char*,
               GVariant* params, gpointer) {
  const char* ns = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(ns, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) apply(value);
  g_variant_unref(value);
}

void onRead(GObject* source, GAsyncResult* res, gpointer data) {
  const bool readOne = GPOINTER_TO_INT(data) != 0;
  auto* bus = G_DBUS_CONNECTION(source);
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(bus, res, &err);
  if (!reply) {
    // Portals before version 2 know only Read.
    if (readOne && g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
      g_dbus_connection_call(bus, kPortal, kPortalPath, kSettings, "Read",
                             g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onRead, GINT_TO_POINTER(0));
    }
    // No portal, or no such setting: the GTK settings decide.
    g_error_free(err);
    return;
  }
  GVariant* value = g_variant_get_child_value(reply, 0);
  apply(value);
  g_variant_unref(value);
  g_variant_unref(reply);
}

void onBus(GObject*, GAsyncResult* res, gpointer) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_finish(res, &err);
  if (!bus) {
    util::WriteStrLog("colour scheme: no session bus: ", err->message);
    g_error_free(err);
    return;
  }
  // Subscribed before the first read, so a change in between is not lost;
  // the connection is kept for the life of the process.
  g_dbus_connection_signal_subscribe(bus, kPortal, kSettings, "SettingChanged", kPortalPath,
                                     kNamespace, G_DBUS_SIGNAL_FLAGS_NONE, onChanged, nullptr,
                                     nullptr);
  g_dbus_connection_call(bus, kPortal, kPortalPath, kSettings, "ReadOne",
                         g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, onRead, GINT_TO_POINTER(1));
}

}  // namespace

std::optional<bool> PreferDarkFor(std::uint32_t scheme, bool gtkDefault) {
  switch (static_cast<ColorScheme>(scheme)) {
    case ColorScheme::NoPreference: return gtkDefault;
    case ColorScheme::PreferDark: return true;
    case ColorScheme::PreferLight: return false;
  }
  return std::nullopt;
}

void FollowDesktopColorScheme() {
  static bool started = false;
  if (started) return;
  started = true;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  gboolean dark = FALSE;
  g_object_get(settings, kPreferDark, &dark, nullptr);
  gGtkDefault = dark != FALSE;
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, onBus, nullptr);
}

}  // namespace webview
