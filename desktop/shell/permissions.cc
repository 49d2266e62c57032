/*
 * Decides whether a page may run a command, from the command's name, the label of its window and
 * the origin of its content. RefusePermission refuses whatever does not come from local content,
 * lets the shell's own commands through, and looks facility commands up in a fixed table. The
 * table is constant data under binary search, so its entries must stay in ascending byte order of
 * the command. Nothing here runs a command or keeps state between calls.
 */
#include "desktop/shell/permissions.h"

#include <algorithm>

namespace ostrel::desktop {
namespace {

// A command with this prefix needs an entry in kGrant; one without it is taken as the shell's own.
// The table's keys include the prefix, so it is not stripped before the search.
constexpr std::string_view kFacilityPrefix = "plugin:";

// The same texts as kBootErrorWindow and kMainWindow in config.h, written out again: a label
// renamed there but not here would lose its match, and with it every facility command for that
// window. The order does not matter, as the labels are searched one by one.
constexpr std::string_view kBothWindowLabels[] = {"boot-error", "main"};
// The grants hold this view and not the labels; the array behind it has static storage, so the
// view stays valid for as long as the program runs.
constexpr std::span<const std::string_view> kBothWindows = kBothWindowLabels;

// The facilities' query commands and the few that act (dragging, maximising, the badge, the
// folder dialog, notifications, autostart, opening a link, events). What the facilities offer
// beyond this (closing or resizing windows, message and save dialogs, starting processes, the
// updater) is refused to every page: the shell alone does those.
constexpr CommandGrant kGrant[] = {
    {"plugin:app|bundle_type", kBothWindows},
    {"plugin:app|framework_version", kBothWindows},
    {"plugin:app|identifier", kBothWindows},
    {"plugin:app|name", kBothWindows},
    {"plugin:app|register_listener", kBothWindows},
    {"plugin:app|remove_listener", kBothWindows},
    {"plugin:app|supports_multiple_windows", kBothWindows},
    {"plugin:app|version", kBothWindows},
    {"plugin:autostart|disable", kBothWindows},
    {"plugin:autostart|enable", kBothWindows},
    {"plugin:autostart|is_enabled", kBothWindows},
    {"plugin:deep-link|get_current", kBothWindows},
    {"plugin:dialog|open", kBothWindows},
    {"plugin:event|emit", kBothWindows},
    {"plugin:event|emit_to", kBothWindows},
    {"plugin:event|listen", kBothWindows},
    {"plugin:event|unlisten", kBothWindows},
    {"plugin:image|from_bytes", kBothWindows},
    {"plugin:image|from_path", kBothWindows},
    {"plugin:image|new", kBothWindows},
    {"plugin:image|rgba", kBothWindows},
    {"plugin:image|size", kBothWindows},
    {"plugin:menu|append", kBothWindows},
    {"plugin:menu|create_default", kBothWindows},
    {"plugin:menu|get", kBothWindows},
    {"plugin:menu|insert", kBothWindows},
    {"plugin:menu|is_checked", kBothWindows},
    {"plugin:menu|is_enabled", kBothWindows},
    {"plugin:menu|items", kBothWindows},
    {"plugin:menu|new", kBothWindows},
    {"plugin:menu|popup", kBothWindows},
    {"plugin:menu|prepend", kBothWindows},
    {"plugin:menu|remove", kBothWindows},
    {"plugin:menu|remove_at", kBothWindows},
    {"plugin:menu|set_accelerator", kBothWindows},
    {"plugin:menu|set_as_app_menu", kBothWindows},
    {"plugin:menu|set_as_help_menu_for_nsapp", kBothWindows},
    {"plugin:menu|set_as_window_menu", kBothWindows},
    {"plugin:menu|set_as_windows_menu_for_nsapp", kBothWindows},
    {"plugin:menu|set_checked", kBothWindows},
    {"plugin:menu|set_enabled", kBothWindows},
    {"plugin:menu|set_icon", kBothWindows},
    {"plugin:menu|set_text", kBothWindows},
    {"plugin:menu|text", kBothWindows},
    {"plugin:notification|batch", kBothWindows},
    {"plugin:notification|cancel", kBothWindows},
    {"plugin:notification|check_permissions", kBothWindows},
    {"plugin:notification|create_channel", kBothWindows},
    {"plugin:notification|delete_channel", kBothWindows},
    {"plugin:notification|get_active", kBothWindows},
    {"plugin:notification|get_pending", kBothWindows},
    {"plugin:notification|is_permission_granted", kBothWindows},
    {"plugin:notification|list_channels", kBothWindows},
    {"plugin:notification|notify", kBothWindows},
    {"plugin:notification|permission_state", kBothWindows},
    {"plugin:notification|register_action_types", kBothWindows},
    {"plugin:notification|register_listener", kBothWindows},
    {"plugin:notification|remove_active", kBothWindows},
    {"plugin:notification|request_permission", kBothWindows},
    {"plugin:notification|show", kBothWindows},
    {"plugin:path|basename", kBothWindows},
    {"plugin:path|dirname", kBothWindows},
    {"plugin:path|extname", kBothWindows},
    {"plugin:path|is_absolute", kBothWindows},
    {"plugin:path|join", kBothWindows},
    {"plugin:path|normalize", kBothWindows},
    {"plugin:path|resolve", kBothWindows},
    {"plugin:path|resolve_directory", kBothWindows},
    {"plugin:resources|close", kBothWindows},
    {"plugin:shell|open", kBothWindows},
    {"plugin:tray|get_by_id", kBothWindows},
    {"plugin:tray|new", kBothWindows},
    {"plugin:tray|remove_by_id", kBothWindows},
    {"plugin:tray|set_icon", kBothWindows},
    {"plugin:tray|set_icon_as_template", kBothWindows},
    {"plugin:tray|set_icon_with_as_template", kBothWindows},
    {"plugin:tray|set_menu", kBothWindows},
    {"plugin:tray|set_show_menu_on_left_click", kBothWindows},
    {"plugin:tray|set_temp_dir_path", kBothWindows},
    {"plugin:tray|set_title", kBothWindows},
    {"plugin:tray|set_tooltip", kBothWindows},
    {"plugin:tray|set_visible", kBothWindows},
    {"plugin:webview|get_all_webviews", kBothWindows},
    {"plugin:webview|internal_toggle_devtools", kBothWindows},
    {"plugin:webview|webview_position", kBothWindows},
    {"plugin:webview|webview_size", kBothWindows},
    {"plugin:window|activity_name", kBothWindows},
    {"plugin:window|available_monitors", kBothWindows},
    {"plugin:window|current_monitor", kBothWindows},
    {"plugin:window|cursor_position", kBothWindows},
    {"plugin:window|get_all_windows", kBothWindows},
    {"plugin:window|inner_position", kBothWindows},
    {"plugin:window|inner_size", kBothWindows},
    {"plugin:window|internal_toggle_maximize", kBothWindows},
    {"plugin:window|is_always_on_top", kBothWindows},
    {"plugin:window|is_closable", kBothWindows},
    {"plugin:window|is_decorated", kBothWindows},
    {"plugin:window|is_enabled", kBothWindows},
    {"plugin:window|is_focused", kBothWindows},
    {"plugin:window|is_fullscreen", kBothWindows},
    {"plugin:window|is_maximizable", kBothWindows},
    {"plugin:window|is_maximized", kBothWindows},
    {"plugin:window|is_minimizable", kBothWindows},
    {"plugin:window|is_minimized", kBothWindows},
    {"plugin:window|is_resizable", kBothWindows},
    {"plugin:window|is_visible", kBothWindows},
    {"plugin:window|monitor_from_point", kBothWindows},
    {"plugin:window|outer_position", kBothWindows},
    {"plugin:window|outer_size", kBothWindows},
    {"plugin:window|primary_monitor", kBothWindows},
    {"plugin:window|scale_factor", kBothWindows},
    {"plugin:window|scene_identifier", kBothWindows},
    {"plugin:window|set_badge_count", kBothWindows},
    {"plugin:window|start_dragging", kBothWindows},
    {"plugin:window|theme", kBothWindows},
    {"plugin:window|title", kBothWindows},
};

}  // namespace

// Gives a view of the table itself, without a copy, in the order that the search needs.
std::span<const CommandGrant> FacilityGrant() { return kGrant; }

// A returned text means refusal and an empty optional means permission, so a caller that tests the
// result as a bool reads "refused".
std::optional<std::string> RefusePermission(std::string_view command, std::string_view window,
                                            ContentOrigin origin) {
  const bool allowed = [&] {
    // The origin is tested first, so content from elsewhere is refused the shell's own commands as
    // well as the facilities'.
    if (origin != ContentOrigin::kLocal) return false;
    // The window is not looked at for these, and passing does not mean that the command exists.
    if (!command.starts_with(kFacilityPrefix)) return true;  // the shell's own commands
    // Finds the first entry not less than the command, which works only on sorted entries. "_"
    // sorts before the lower-case letters, so "set_as_window_menu" stands before
    // "set_as_windows_menu_for_nsapp"; a new entry in the wrong place could make itself or others
    // unfindable.
    const auto grant = std::lower_bound(
        std::begin(kGrant), std::end(kGrant), command,
        [](const CommandGrant& entry, std::string_view id) { return entry.command < id; });
    // The search gives a position even without a match: "plugin:window|close" lands on
    // "plugin:window|current_monitor" and is refused by the comparison. A command that sorts after
    // "plugin:window|title" gives the end, which must be tested before the entry is read.
    if (grant == std::end(kGrant) || grant->command != command) return false;
    return std::find(grant->windows.begin(), grant->windows.end(), window) != grant->windows.end();
  }();
  if (allowed) return std::nullopt;
  // The text is the same for a foreign origin, a missing entry and a window without the grant; it
  // names only the command, as in "Command plugin:window|close not allowed by ACL".
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace ostrel::desktop
