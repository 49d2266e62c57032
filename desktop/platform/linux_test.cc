#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/file.h"
#include "desktop/platform/platform.h"
#include "testing/support/temp_dir.h"

namespace ostrel::desktop::platform {
namespace {

// The Exec line of the entry that claims the link scheme, for an executable at `path`.
std::string ExecLineFor(const std::string& path) {
  const test::TempDir home;
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  const Result<void> registered = RegisterUrlScheme("app.ostrel.test", "ostrel", path);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  if (!registered) return registered.error().text();
  const std::string entry = ReadFile(home / "data/applications/app.ostrel.test.desktop").value();
  const std::size_t start = entry.find("Exec=");
  return entry.substr(start, entry.find('\n', start) - start);
}

TEST(LinuxDesktopEntryTest, QuotesTheExecutableOnlyWhereItMustAndEscapesForBothLevels) {
  const std::pair<std::string, std::string> cases[] = {
      // Unquoted, since xdg-open without a desktop environment reads the first word as it stands.
      {"/opt/ostrel/ostrel_desktop", "Exec=/opt/ostrel/ostrel_desktop %u"},
      {"/home/ann/My Apps/ostrel_desktop", R"(Exec="/home/ann/My Apps/ostrel_desktop" %u)"},
      {"/srv/$x/a\"b`c", R"(Exec="/srv/\\$x/a\\"b\\`c" %u)"},
      {"/srv/back\\slash/o", R"(Exec="/srv/back\\\\slash/o" %u)"},
      {"/srv/100%/o", "Exec=/srv/100%%/o %u"},
      {"/srv/a b/100%/o", R"(Exec="/srv/a b/100%%/o" %u)"},
  };
  for (const auto& [path, line] : cases) EXPECT_EQ(ExecLineFor(path), line) << path;
}

}  // namespace
}  // namespace ostrel::desktop::platform
