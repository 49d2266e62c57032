/*
 * Checks the path search against a real folder with a link in it, the parser against fixed text,
 * and the listing against the test's own process. No test here ends a process: ReapWithin is
 * called with an empty list alone.
 */
#include "desktop/sidecars/sweep.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel::sidecars {
namespace {

TEST(SweepTest, LooksBesideTheShellOrAboveDeps) {
  const test::TempDir root;
  // The temporary folder may itself lie behind a link, and the expected paths are compared as text
  // with canonical ones.
  const std::filesystem::path folder = std::filesystem::canonical(root.path());
  test::Must(WriteFile(folder / "ostrel-gateway", ""));
  std::filesystem::create_symlink(folder / "ostrel-gateway", folder / "ostrel-daemon");
  std::filesystem::create_directory(folder / "deps");

  const std::vector<std::string> names = {"ostrel-daemon", "ostrel-gateway"};
  const std::vector<std::string> expected = {folder / "ostrel-gateway", folder / "ostrel-daemon"};
  // The daemon's link resolves to the gateway's file, which is then listed once.
  EXPECT_EQ(SidecarBinaryPaths(folder / "ostrel_desktop", names), expected);
  EXPECT_EQ(SidecarBinaryPaths(folder / "deps" / "ostrel_desktop", names), expected);
  // Nothing exists there to resolve, so the plain path stands alone.
  EXPECT_EQ(SidecarBinaryPaths(folder / "missing" / "ostrel_desktop", {"ostrel-gateway"}),
            std::vector<std::string>{folder / "missing" / "ostrel-gateway"});
  // A bare file name has no parent folder to look in.
  EXPECT_TRUE(SidecarBinaryPaths("ostrel_desktop", names).empty());
  EXPECT_TRUE(SidecarBinaryPaths("", names).empty());
}

// Two lines survive: 4242, whose path holds a space, and "+5", whose sign goes while its trailing
// blanks stay. The others lack a valid pid or a command; 4294967296 is one more than 32 bits hold.
TEST(SweepTest, ParsesTheProcessList) {
  EXPECT_EQ(
      ParseProcessList("  4242 /Applications/O S/ostrel-gateway\r\n"
                       "x12 /bin/a\n"
                       "77\n"
                       "   \n"
                       "+5\t/bin/b  \n"
                       "-5 /bin/c\n"
                       "4294967296 /bin/d\n"
                       "8 \n"),
      (std::vector<ListedProcess>{{4242, "/Applications/O S/ostrel-gateway"}, {5, "/bin/b  "}}));
}

TEST(SweepTest, ListsThisProcessWithItsPath) {
  const auto processes = ListProcesses();
  ASSERT_TRUE(processes);
  const auto self =
      std::ranges::find(*processes, static_cast<std::uint32_t>(::getpid()), &ListedProcess::pid);
  ASSERT_NE(self, processes->end());
  EXPECT_EQ(self->command, std::filesystem::canonical("/proc/self/exe").native());
}

TEST(SweepTest, ReportsNothingWhenNothingIsLeft) {
  std::vector<std::string> lines;
  EXPECT_TRUE(
      ReapWithin({}, 0s, 1ms, [&](std::string_view line) { lines.emplace_back(line); }).empty());
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace ostrel::sidecars
