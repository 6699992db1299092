/*
 * Decides which plug-in commands a page may call and which URLs pass, using fixed tables compiled
 * into the program. A call name is first split into plug-in and command, then the pair is looked
 * up in the grant list; whatever matches no entry is refused. The data is constant, so the
 * functions share no mutable state and need no call order.
 */
#include "acl.hpp"

namespace tb::shell::acl {

namespace {

// The core sets' plug-in keys are called as "plugin:<name without core:>|<command>".
constexpr Grant kGrants[] = {
    // core:app (8)
    {"core:app", "version"},
    {"core:app", "name"},
    {"core:app", "shell_version"},
    {"core:app", "identifier"},
    {"core:app", "bundle_type"},
    {"core:app", "register_listener"},
    {"core:app", "remove_listener"},
    {"core:app", "supports_multiple_windows"},
    // core:event (4)
    {"core:event", "listen"},
    {"core:event", "unlisten"},
    {"core:event", "emit"},
    {"core:event", "emit_to"},
    // core:image (5)
    {"core:image", "new"},
    {"core:image", "from_bytes"},
    {"core:image", "from_path"},
    {"core:image", "rgba"},
    {"core:image", "size"},
    // core:menu (22)
    {"core:menu", "new"},
    {"core:menu", "append"},
    {"core:menu", "prepend"},
    {"core:menu", "insert"},
    {"core:menu", "remove"},
    {"core:menu", "remove_at"},
    {"core:menu", "items"},
    {"core:menu", "get"},
    {"core:menu", "popup"},
    {"core:menu", "create_default"},
    {"core:menu", "set_as_app_menu"},
    {"core:menu", "set_as_window_menu"},
    {"core:menu", "set_as_help_menu"},
    {"core:menu", "set_as_windows_menu"},
    {"core:menu", "text"},
    {"core:menu", "set_text"},
    {"core:menu", "is_enabled"},
    {"core:menu", "set_enabled"},
    {"core:menu", "set_accelerator"},
    {"core:menu", "is_checked"},
    {"core:menu", "set_checked"},
    {"core:menu", "set_icon"},
    // core:path (8)
    {"core:path", "basename"},
    {"core:path", "dirname"},
    {"core:path", "extname"},
    {"core:path", "is_absolute"},
    {"core:path", "join"},
    {"core:path", "normalize"},
    {"core:path", "resolve"},
    {"core:path", "resolve_directory"},
    // core:resources (1)
    {"core:resources", "close"},
    // core:tray (12)
    {"core:tray", "new"},
    {"core:tray", "get_by_id"},
    {"core:tray", "remove_by_id"},
    {"core:tray", "set_icon"},
    {"core:tray", "set_menu"},
    {"core:tray", "set_tooltip"},
    {"core:tray", "set_title"},
    {"core:tray", "set_visible"},
    {"core:tray", "set_temp_dir_path"},
    {"core:tray", "set_icon_as_template"},
    {"core:tray", "set_show_menu_on_left_click"},
    {"core:tray", "set_icon_position"},
    // core:webview (4)
    {"core:webview", "get_all_webviews"},
    {"core:webview", "webview_position"},
    {"core:webview", "webview_size"},
    {"core:webview", "internal_toggle_devtools"},
    // core:window (27 read-only queries and internal_toggle_maximize)
    {"core:window", "get_all_windows"},
    {"core:window", "scale_factor"},
    {"core:window", "inner_position"},
    {"core:window", "outer_position"},
    {"core:window", "inner_size"},
    {"core:window", "outer_size"},
    {"core:window", "is_fullscreen"},
    {"core:window", "is_minimized"},
    {"core:window", "is_maximized"},
    {"core:window", "is_focused"},
    {"core:window", "is_decorated"},
    {"core:window", "is_resizable"},
    {"core:window", "is_maximizable"},
    {"core:window", "is_minimizable"},
    {"core:window", "is_closable"},
    {"core:window", "is_visible"},
    {"core:window", "is_enabled"},
    {"core:window", "is_always_on_top"},
    {"core:window", "title"},
    {"core:window", "current_monitor"},
    {"core:window", "primary_monitor"},
    {"core:window", "monitor_from_point"},
    {"core:window", "available_monitors"},
    {"core:window", "cursor_position"},
    {"core:window", "theme"},
    {"core:window", "is_on_all_workspaces"},
    {"core:window", "is_content_protected"},
    {"core:window", "internal_toggle_maximize"},
    // dialog (3): the ask and confirm forms are not granted
    {"dialog", "message"},
    {"dialog", "open"},
    {"dialog", "save"},
    // opener (2)
    {"opener", "open_url"},
    {"opener", "reveal_item_in_dir"},
};
// Ties the table to the per-group counts in its comments: 8+4+5+22+8+1+12+4+28 for the core sets,
// plus 3 and 2, is 97. Adding or removing a grant stops the build until this number is changed
// too.
static_assert(std::size(kGrants) == 97);

constexpr std::string_view kMainLabel = "main";

// substr clamps the length to what is there, so a string shorter than the prefix compares unequal
// rather than reading past its end.
bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

}  // namespace

// The span views a constant with static storage, so callers may keep it for the life of the
// program.
std::span<const Grant> grants() noexcept {
  return kGrants;
}

// On success both results are views into the caller's name and live no longer than its storage; on
// failure neither is written.
bool split(std::string_view name, std::string_view& plugin, std::string_view& command) noexcept {
  constexpr std::string_view kPrefix = "plugin:";
  if (!starts_with(name, kPrefix)) return false;
  std::string_view rest = name.substr(kPrefix.size());
  // The first bar separates, so any later one stays in the command: "plugin:a|b|c" gives "a" and
  // "b|c".
  auto bar = rest.find('|');
  // Both halves must be non-empty: "plugin:|x" has the bar at 0, and "plugin:x|" has it as the
  // last character.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return false;
  plugin = rest.substr(0, bar);
  command = rest.substr(bar + 1);
  return true;
}

// A name without the "plugin:" form is refused here too, because split fails on it. For example,
// "plugin:window|title" from "main" splits into "window" and "title" and matches the core:window
// entry.
bool allowed(std::string_view label, std::string_view name) noexcept {
  if (label != kMainLabel) return false;
  std::string_view plugin, command;
  if (!split(name, plugin, command)) return false;
  for (const Grant& g : kGrants) {
    // A command name can occur under several keys, such as set_icon in both menu and tray, so a
    // match here still needs the key check, and a wrong key must let the loop go on.
    if (g.command != command) continue;
    std::string_view key = g.key;
    // Only the local view is shortened, not the table. Since the page's plug-in name is not
    // stripped, "plugin:core:window|title" finds no match, while keys without the prefix, such as
    // dialog, are compared whole.
    if (starts_with(key, "core:")) key.remove_prefix(5);
    if (key == plugin) return true;
  }
  return false;
}

bool url_allowed(std::string_view url) noexcept {
  // Each pattern is a literal prefix followed by "*" (anything after it).
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    // Nothing need follow the prefix, so a bare "mailto:" passes as well.
    if (starts_with(url, prefix)) return true;
  }
  return false;
}

}  // namespace tb::shell::acl
