// The tray icon and its menu. Menu clicks arrive as signals on each item's
// ClickedCh. Without a display there is no icon, but the interface works the
// same: items are made, the callbacks run and Quit ends the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/channel.h"

namespace systray {

class MenuItem {
 public:
  // One signal per click, handed over only to a receiver already waiting:
  // a click that finds nobody waiting is dropped.
  core::Signal ClickedCh;

  // Appends an entry to this item's sub-menu; the first call turns the item
  // into a sub-menu opener.
  MenuItem* AddSubMenuItem(std::string title, std::string tooltip);
  // Shows the image of an .ico file beside the entry.
  void SetIcon(std::span<const std::uint8_t> ico);

  // For an entry made by AddMenuItemCheckbox: its check mark. Any thread.
  void SetChecked(bool on);
  bool Checked() const;

  std::uint32_t Id() const { return id; }
  const std::string& Title() const { return title; }
  MenuItem* Parent() const { return parent; }

  MenuItem(std::uint32_t id, std::string title, std::string tooltip, MenuItem* parent);

 private:
  std::uint32_t id;
  std::string title;
  std::string tooltip;
  bool disabled = false;
  bool checked = false;
  bool isCheckable = false;
  MenuItem* parent;

  friend MenuItem* AddMenuItemCheckbox(std::string title, std::string tooltip, bool checked);
};

// Register, for the process's main thread; the main thread's loop (the
// window's Loop) serves the tray.
void Run(std::function<void()> onReady, std::function<void()> onExit);

// Creates the tray on the calling thread, which must run the loop, then runs
// onReady on a task of its own. onExit runs on the loop's thread when the tray
// closes. Either may be empty.
void Register(std::function<void()> onReady, std::function<void()> onExit);

// Appends a top-level entry. Any thread; entries keep their creation order.
MenuItem* AddMenuItem(std::string title, std::string tooltip);
// A top-level entry with a check mark, set to `checked`. A click does not
// change the mark: the item's task sets it with SetChecked.
MenuItem* AddMenuItemCheckbox(std::string title, std::string tooltip, bool checked);
void AddSeparator();

// Sets the tray icon from the bytes of an .ico file.
void SetIcon(std::span<const std::uint8_t> ico);
// Sets the hover text, cut to 127 characters.
void SetTooltip(std::string_view text);

// Closes the tray and ends the loop; only the first call does anything.
void Quit();

}  // namespace systray
