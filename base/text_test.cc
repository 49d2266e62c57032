#include "base/text.h"

#include <cstdint>

#include "base/log.h"
#include "testing/support/assertions.h"

namespace ostrel {
namespace {

TEST(TextTest, RepairsEachInvalidByte) {
  const std::pair<const char*, const char*> cases[] = {
      {"aé€😀\xFF", "aé€😀�"},      {"\xC0\xAF", "��"},  // overlong
      {"\xED\xA0\x80", "���"},                           // surrogate
      {"\xF4\x90\x80\x80", "����"},                      // beyond U+10FFFF
      {"x\xE2\x82", "x��"},                              // cut short
  };
  for (const auto& [text, repaired] : cases) EXPECT_EQ(RepairUtf8(text), repaired);
}

// Runs of ASCII are skipped a word at a time: a character on either side of a word's edge counts.
TEST(TextTest, ValidatesAndCountsACharacterAtAnyPlace) {
  for (std::size_t before = 0; before <= 17; ++before) {
    const std::string ascii(before, 'a');
    EXPECT_TRUE(IsValidUtf8(ascii + "é" + "bbb")) << before;
    EXPECT_EQ(CountCodePoints(ascii + "é" + "bbb"), before + 4) << before;
    EXPECT_FALSE(IsValidUtf8(ascii + "\xFF" + "bbb")) << before;
    EXPECT_EQ(CountCodePoints(ascii + "\xFF" + "bbb"), before + 4) << before;
    EXPECT_EQ(CountCodePoints(ascii + "\xE2\x82"), before + 2) << before;  // cut short
  }
}

TEST(TextTest, ParsesOnlyWholeNumbersThatFit) {
  EXPECT_EQ(ParseInt<int>("+12"), 12);
  for (const char* text : {"", "+", "+-1", "1x", " 1", "128"}) {
    EXPECT_FALSE(ParseInt<std::int8_t>(text)) << text;
  }
}

TEST(LogTest, QuotesValuesThatCouldForgeALine) {
  const LogAttribute attributes[] = {{"a", "plain"}, {"b", "x\n=y"}, {"c", ""}, {"d", 1500ms}};
  const std::string line =
      FormatConsoleLine({SystemClock().Now(), LogLevel::kWarn, "", "hello", attributes});
  EXPECT_TRUE(
      line.ends_with("M\033[0m \033[93mWRN\033[0m hello \033[2ma=\033[0mplain "
                     "\033[2mb=\033[0m\"x\\n=y\" \033[2mc=\033[0m\"\" \033[2md=\033[0m1.5s\n"))
      << line;
}

}  // namespace
}  // namespace ostrel
