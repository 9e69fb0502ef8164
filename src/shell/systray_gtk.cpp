// The tray with Ayatana AppIndicator and a GTK menu. The menu model (item
// numbers, registry, clicks) works from any thread; every GTK call runs on
// the window's thread, which serves the tray through the one main loop.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/runtime.h"
#include "platform/gui.h"
#include "shell/main_thread.h"
#include "shell/systray.h"
#include "shell/systray_detail.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/replacing_file.h"

namespace systray {
namespace {

constexpr std::size_t kTooltipMax = 127;
constexpr const char* kDefaultIcon = "application-x-executable";

std::atomic<std::uint32_t> gCounter{0};  // items and separators share it

std::shared_mutex gItemsMu;
std::map<std::uint32_t, std::unique_ptr<MenuItem>> gItems;

std::atomic<bool> gRegistered{false};
std::atomic<bool> gHeadless{true};
std::atomic<bool> gQuitOnce{false};
std::function<void()> gOnExit;  // set before the tray exists, read on its thread

std::mutex gTooltipMu;
std::string gTooltip;

// The tray as GTK sees it; window's thread only.
struct winTray {
  AppIndicator* indicator = nullptr;
  std::map<std::uint32_t, GtkMenu*> menus;                           // 0: the root menu
  std::map<std::uint32_t, GtkWidget*> widgets;                       // item number -> its entry
  std::map<std::uint32_t, std::vector<std::uint32_t>> visibleItems;  // sorted
  std::map<std::string, GdkPixbuf*> loadedImages;                    // icon file -> image
  std::map<std::uint32_t, GdkPixbuf*> menuItemIcons;
};
winTray gTray;

MenuItem* findItem(std::uint32_t id) {
  std::shared_lock lock(gItemsMu);
  auto it = gItems.find(id);
  return it == gItems.end() ? nullptr : it->second.get();
}

void systrayMenuItemSelected(std::uint32_t id) {
  if (MenuItem* item = findItem(id)) {
    // Never waits: with nobody receiving at this instant the click is lost.
    item->ClickedCh.try_send(boost::system::error_code{});
  }
}

void onActivate(GtkMenuItem* entry, gpointer data) {
  if (gtk_menu_item_get_submenu(entry)) return;  // opening a sub-menu is no click
  systrayMenuItemSelected(static_cast<std::uint32_t>(GPOINTER_TO_UINT(data)));
}

// Inserts `widget` into the parent's menu at the place its number takes among
// the parent's entries, so entries stay in creation order.
void insertEntry(std::uint32_t parent, std::uint32_t id, GtkWidget* widget) {
  auto& visible = gTray.visibleItems[parent];
  auto pos = std::lower_bound(visible.begin(), visible.end(), id);
  int index = static_cast<int>(pos - visible.begin());
  visible.insert(pos, id);
  gtk_menu_shell_insert(GTK_MENU_SHELL(gTray.menus[parent]), widget, index);
  gtk_widget_show(widget);
}

GtkMenu* convertToSubMenu(std::uint32_t id) {
  GtkWidget* menu = gtk_menu_new();
  auto it = gTray.widgets.find(id);
  if (it != gTray.widgets.end()) gtk_menu_item_set_submenu(GTK_MENU_ITEM(it->second), menu);
  gTray.menus[id] = GTK_MENU(menu);
  return GTK_MENU(menu);
}

void setEntryImage(GtkWidget* widget, std::uint32_t id) {
  auto icon = gTray.menuItemIcons.find(id);
  if (icon == gTray.menuItemIcons.end()) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(widget),
                                gtk_image_new_from_pixbuf(icon->second));
  gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(widget), TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void addOrUpdateMenuItem(std::uint32_t id, std::string title, std::string tooltip,
                         std::uint32_t parent) {
  if (!gTray.indicator) return;
  auto existing = gTray.widgets.find(id);
  if (existing != gTray.widgets.end()) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(existing->second), title.c_str());
    setEntryImage(existing->second, id);
    return;
  }
  if (!gTray.menus.count(parent)) convertToSubMenu(parent);
  // GtkImageMenuItem is deprecated, but it is the entry whose image the
  // indicator exports to the panel.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* widget = gtk_image_menu_item_new_with_label(title.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!tooltip.empty()) gtk_widget_set_tooltip_text(widget, tooltip.c_str());
  g_signal_connect(widget, "activate", G_CALLBACK(onActivate), GUINT_TO_POINTER(id));
  setEntryImage(widget, id);
  gTray.widgets[id] = widget;
  insertEntry(parent, id, widget);
  // An entry that was given sub-entries before it reached the menu.
  auto sub = gTray.menus.find(id);
  if (sub != gTray.menus.end())
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), GTK_WIDGET(sub->second));
}

// A top-level entry with a check mark; its state changes only by SetChecked
// (a click is handed to the item's task, which decides).
void addCheckEntry(std::uint32_t id, const std::string& title, const std::string& tooltip,
                   bool checked) {
  if (!gTray.indicator) return;
  GtkWidget* widget = gtk_check_menu_item_new_with_label(title.c_str());
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
  if (!tooltip.empty()) gtk_widget_set_tooltip_text(widget, tooltip.c_str());
  g_signal_connect(widget, "activate", G_CALLBACK(onActivate), GUINT_TO_POINTER(id));
  gTray.widgets[id] = widget;
  insertEntry(0, id, widget);
}

void setEntryChecked(std::uint32_t id, bool checked) {
  auto it = gTray.widgets.find(id);
  if (it == gTray.widgets.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) return;
  // Setting the state activates the entry: that is no click.
  g_signal_handlers_block_by_func(it->second, reinterpret_cast<gpointer>(onActivate),
                                  GUINT_TO_POINTER(id));
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), checked);
  g_signal_handlers_unblock_by_func(it->second, reinterpret_cast<gpointer>(onActivate),
                                    GUINT_TO_POINTER(id));
}

MenuItem* newItem(std::string title, std::string tooltip, MenuItem* parent) {
  std::uint32_t id = ++gCounter;
  auto item = std::make_unique<MenuItem>(id, title, tooltip, parent);
  MenuItem* p = item.get();
  {
    std::unique_lock lock(gItemsMu);
    gItems[id] = std::move(item);
  }
  if (!gHeadless.load()) {
    std::uint32_t parentId = parent ? parent->Id() : 0;
    webview::detail::RunOrPost(
        [id, title = std::move(title), tooltip = std::move(tooltip), parentId]() mutable {
          addOrUpdateMenuItem(id, std::move(title), std::move(tooltip), parentId);
        });
  }
  return p;
}

// Writes the icon's file unless it is there already. The directory is the
// user's own runtime directory, so nobody else can place a file under the
// name first. Empty on failure.
std::string writeIconFile(std::span<const std::uint8_t> ico) {
  std::string path = detail::IconFile(ico);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  util::ReplacingFile f(path, 0644);
  if (f.Open() || f.Write({reinterpret_cast<const char*>(ico.data()), ico.size()}) || f.Commit()) {
    return {};
  }
  return path;
}

GdkPixbuf* loadIconFrom(const std::string& path) {
  auto it = gTray.loadedImages.find(path);
  if (it != gTray.loadedImages.end()) return it->second;
  int w = 16, h = 16;
  gtk_icon_size_lookup(GTK_ICON_SIZE_MENU, &w, &h);
  GdkPixbuf* image = gdk_pixbuf_new_from_file_at_size(path.c_str(), w, h, nullptr);
  if (image) gTray.loadedImages[path] = image;  // kept for the life of the process
  return image;
}

void closeTray() {
  if (gTray.indicator) {
    app_indicator_set_status(gTray.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(gTray.indicator);
    gTray.indicator = nullptr;
  }
  if (gOnExit) gOnExit();
  webview::detail::PostQuit();
}

}  // namespace

MenuItem::MenuItem(std::uint32_t id, std::string title, std::string tooltip, MenuItem* parent)
    : ClickedCh(core::Runtime::Get().Executor(), 0),
      id(id),
      title(std::move(title)),
      tooltip(std::move(tooltip)),
      parent(parent) {}

MenuItem* MenuItem::AddSubMenuItem(std::string title, std::string tooltip) {
  return newItem(std::move(title), std::move(tooltip), this);
}

void MenuItem::SetIcon(std::span<const std::uint8_t> ico) {
  if (gHeadless.load()) return;
  std::string path = writeIconFile(ico);
  if (path.empty()) return;
  webview::detail::RunOrPost(
      [path, id = id, title = title, tooltip = tooltip, parentId = parent ? parent->Id() : 0u] {
        GdkPixbuf* image = loadIconFrom(path);
        if (!image) return;
        gTray.menuItemIcons[id] = image;
        addOrUpdateMenuItem(id, title, tooltip, parentId);
      });
}

void Run(std::function<void()> onReady, std::function<void()> onExit) {
  // The window's loop on this thread serves the tray; no loop of its own.
  Register(std::move(onReady), std::move(onExit));
}

void Register(std::function<void()> onReady, std::function<void()> onExit) {
  if (gRegistered.exchange(true)) return;
  webview::detail::AdoptMainThread();
  gOnExit = std::move(onExit);
  if (!gdk_display_get_default()) platform::InitGui();
  if (gdk_display_get_default()) {
    gTray.indicator =
        app_indicator_new("voxtera", kDefaultIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!gTray.indicator) return;  // no tray, and the ready callback never runs
    GtkWidget* root = gtk_menu_new();
    gTray.menus[0] = GTK_MENU(root);
    app_indicator_set_menu(gTray.indicator, GTK_MENU(root));
    app_indicator_set_status(gTray.indicator, APP_INDICATOR_STATUS_ACTIVE);
    gHeadless.store(false);
  }
  if (onReady) boost::asio::post(core::Runtime::Get().Executor(), std::move(onReady));
}

MenuItem* AddMenuItem(std::string title, std::string tooltip) {
  return newItem(std::move(title), std::move(tooltip), nullptr);
}

MenuItem* AddMenuItemCheckbox(std::string title, std::string tooltip, bool checked) {
  std::uint32_t id = ++gCounter;
  auto item = std::make_unique<MenuItem>(id, title, tooltip, nullptr);
  item->isCheckable = true;
  item->checked = checked;
  MenuItem* p = item.get();
  {
    std::unique_lock lock(gItemsMu);
    gItems[id] = std::move(item);
  }
  if (!gHeadless.load()) {
    webview::detail::RunOrPost([id, title = std::move(title), tooltip = std::move(tooltip),
                                checked] { addCheckEntry(id, title, tooltip, checked); });
  }
  return p;
}

void MenuItem::SetChecked(bool on) {
  {
    std::unique_lock lock(gItemsMu);
    checked = on;
  }
  if (gHeadless.load()) return;
  webview::detail::RunOrPost([id = id, on] { setEntryChecked(id, on); });
}

bool MenuItem::Checked() const {
  std::shared_lock lock(gItemsMu);
  return checked;
}

void AddSeparator() {
  std::uint32_t id = ++gCounter;
  if (gHeadless.load()) return;
  webview::detail::RunOrPost([id] {
    if (!gTray.indicator) return;
    insertEntry(0, id, gtk_separator_menu_item_new());
  });
}

void SetIcon(std::span<const std::uint8_t> ico) {
  if (gHeadless.load()) return;
  std::string path = writeIconFile(ico);
  if (path.empty()) return;
  webview::detail::RunOrPost([path] {
    // Bytes that are no icon leave the current one in place.
    if (!gTray.indicator || !loadIconFrom(path)) return;
    app_indicator_set_icon_full(gTray.indicator, path.c_str(), "voxtera");
  });
}

void SetTooltip(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string cut = valid;
  g_free(valid);
  if (g_utf8_strlen(cut.c_str(), -1) > static_cast<glong>(kTooltipMax)) {
    cut.resize(
        static_cast<std::size_t>(g_utf8_offset_to_pointer(cut.c_str(), kTooltipMax) - cut.c_str()));
  }
  {
    std::lock_guard lock(gTooltipMu);
    gTooltip = cut;
  }
  if (gHeadless.load()) return;
  // Panels show the indicator's title as its hover text.
  webview::detail::RunOrPost([cut] {
    if (gTray.indicator) app_indicator_set_title(gTray.indicator, cut.c_str());
  });
}

void Quit() {
  if (gQuitOnce.exchange(true)) return;
  webview::detail::Post(closeTray);
}

namespace detail {

GtkMenu* RootMenu() {
  auto it = gTray.menus.find(0);
  return it == gTray.menus.end() ? nullptr : it->second;
}

GtkWidget* Widget(std::uint32_t id) {
  auto it = gTray.widgets.find(id);
  return it == gTray.widgets.end() ? nullptr : it->second;
}

std::string IconPath() {
  if (!gTray.indicator) return {};
  const gchar* icon = app_indicator_get_icon(gTray.indicator);
  return icon ? icon : "";
}

std::string Tooltip() {
  if (gTray.indicator) {
    const gchar* title = app_indicator_get_title(gTray.indicator);
    return title ? title : "";
  }
  std::lock_guard lock(gTooltipMu);
  return gTooltip;
}

std::string IconFile(std::span<const std::uint8_t> ico) {
  return std::string(g_get_user_runtime_dir()) + "/systray_temp_icon_" +
         util::HexEncode(util::MD5Sum(ico));
}

}  // namespace detail
}  // namespace systray
