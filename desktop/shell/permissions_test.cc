/*
 * Pins the permission rules from two sides. A table of invocations fixes what RefusePermission
 * decides for a command, a window and an origin, together with the error text of a refusal. A walk
 * over FacilityGrant then fixes the shape of the grant list itself, so adding or removing a grant
 * has to be matched here.
 */
#include "desktop/shell/permissions.h"

#include <gtest/gtest.h>

#include <set>

namespace ostrel::desktop {
namespace {

constexpr auto kLocal = ContentOrigin::kLocal;
constexpr auto kRemote = ContentOrigin::kRemote;

// Identifiers and labels must match whole and exactly: internal_toggle_maximize is granted while
// toggle_maximize is not, and a window called "Main", a space after "title" or a bare "plugin:"
// each lead to a refusal. Origin outranks the grant, so title from main runs when local and is
// refused when remote.
TEST(RefusePermission, DecidesAsTheGrantSays) {
  struct Case {
    std::string_view command;
    std::string_view window;
    ContentOrigin origin;
    bool allowed;
  } cases[] = {
      {"plugin:window|title", "main", kLocal, true},
      {"plugin:notification|notify", "boot-error", kLocal, true},
      {"plugin:autostart|enable", "main", kLocal, true},
      {"plugin:shell|open", "boot-error", kLocal, true},
      {"plugin:window|start_dragging", "main", kLocal, true},
      {"plugin:window|internal_toggle_maximize", "main", kLocal, true},
      {"plugin:window|set_badge_count", "main", kLocal, true},
      {"plugin:dialog|open", "main", kLocal, true},
      {"plugin:deep-link|get_current", "main", kLocal, true},
      {"plugin:window|set_title", "main", kLocal, false},
      {"plugin:window|close", "boot-error", kLocal, false},
      {"plugin:window|set_size", "main", kLocal, false},
      {"plugin:webview|set_webview_zoom", "main", kLocal, false},
      {"plugin:window|start_resize_dragging", "main", kLocal, false},
      {"plugin:window|toggle_maximize", "main", kLocal, false},
      {"plugin:window|set_badge_label", "main", kLocal, false},
      {"plugin:dialog|message", "main", kLocal, false},
      {"plugin:dialog|save", "main", kLocal, false},
      {"plugin:shell|spawn", "main", kLocal, false},
      {"plugin:shell|execute", "main", kLocal, false},
      {"plugin:shell|kill", "main", kLocal, false},
      {"plugin:shell|stdin_write", "main", kLocal, false},
      {"plugin:updater|check", "main", kLocal, false},
      {"plugin:updater|download_and_install", "boot-error", kLocal, false},
      {"plugin:deep-link|register", "main", kLocal, false},
      {"plugin:window|title", "other", kLocal, false},
      {"plugin:window|title", "Main", kLocal, false},
      {"plugin:window|title", "main", kRemote, false},
      {"plugin:window|title ", "main", kLocal, false},
      {"plugin:", "main", kLocal, false},
      // The shell's own commands: open to every window on the shell's content, to none beyond.
      {"secret_get", "boot-error", kLocal, true},
      {"secret_get", "main", kLocal, true},
      {"boot_failures", "boot-error", kLocal, true},
      {"retry_boot", "boot-error", kLocal, true},
      {"secret_get", "main", kRemote, false},
      {"retry_boot", "boot-error", kRemote, false},
  };
  for (const Case& c : cases) {
    const auto refusal = RefusePermission(c.command, c.window, c.origin);
    EXPECT_EQ(!refusal.has_value(), c.allowed) << c.command << " from " << c.window;
    // A refusal repeats the command unaltered: the row with the trailing space expects two spaces
    // before "not".
    if (refusal) {
      EXPECT_EQ(*refusal, "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
}

TEST(FacilityGrant, Holds116CommandsEachForBothWindows) {
  std::set<std::string_view> seen;
  for (const CommandGrant& grant : FacilityGrant()) {
    // The shell's own commands have no entry in this list; their rows above turn on origin alone.
    EXPECT_TRUE(grant.command.starts_with("plugin:")) << grant.command;
    // insert yields false for a repeated command, which the order check below would let through,
    // since equal neighbours count as sorted.
    EXPECT_TRUE(seen.insert(grant.command).second) << grant.command;
    // Compared as sets, so the order of the labels is free but a missing or extra window fails.
    EXPECT_EQ(std::set<std::string_view>(grant.windows.begin(), grant.windows.end()),
              (std::set<std::string_view>{"main", "boot-error"}));
  }
  EXPECT_EQ(seen.size(), 116u);
  EXPECT_TRUE(std::is_sorted(FacilityGrant().begin(), FacilityGrant().end(),
                             [](const auto& a, const auto& b) { return a.command < b.command; }));
}

}  // namespace
}  // namespace ostrel::desktop
