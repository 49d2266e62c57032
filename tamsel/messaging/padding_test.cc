#include "tamsel/messaging/padding.h"

#include <gtest/gtest.h>

#include "testing/support/assertions.h"

namespace ostrel::tamsel {
namespace {

TEST(PaddingTest, PadsWithOneToFifteenBytesOfTheirCountAndUnpadsBack) {
  const Bytes plaintext = {'h', 'i'};
  bool saw_fifteen = false;
  for (int i = 0; i < 200; ++i) {
    const Bytes padded = PadMessage(plaintext);
    const std::size_t count = padded.size() - plaintext.size();
    ASSERT_GE(count, 1u);
    ASSERT_LE(count, 15u);
    EXPECT_EQ(padded.back(), count);
    saw_fifteen |= count == 15;
    auto unpadded = UnpadMessage(padded, 2);
    ASSERT_OK(unpadded);
    EXPECT_EQ(*unpadded, plaintext);
  }
  EXPECT_TRUE(saw_fifteen);
  const Bytes only_padding = PadMessage({});
  EXPECT_TRUE(IsValidPadding(only_padding));
}

TEST(PaddingTest, UnpadChecksEveryVersionButThree) {
  const struct {
    Bytes plaintext;
    int version;
    std::optional<Bytes> unpadded;  // none: the padding error
  } cases[] = {
      {{'a', 0}, 2, Bytes{'a', 0}},       // a last byte of 0 removes nothing
      {{5, 5, 5, 5, 5}, 2, Bytes{}},      // nothing but padding
      {{1, 7}, 2, std::nullopt},          // count beyond the length
      {{'a', 3, 2, 3}, 2, std::nullopt},  // count right, bytes wrong
      {{'a', 1}, 0, Bytes{'a'}},          // a missing version is checked too
      {{'a', 9}, 7, std::nullopt},
      {{'a', 9}, 3, Bytes{'a', 9}},  // version 3 is never touched
      {{}, 3, Bytes{}},
  };
  for (const auto& c : cases) {
    auto unpadded = UnpadMessage(c.plaintext, c.version);
    if (c.unpadded) {
      ASSERT_OK(unpadded);
      EXPECT_EQ(*unpadded, *c.unpadded);
    } else {
      EXPECT_EQ(test::ErrorText(unpadded), "plaintext doesn't have expected padding");
    }
  }
  EXPECT_EQ(test::ErrorText(UnpadMessage({}, 2)), "plaintext is empty");
}

}  // namespace
}  // namespace ostrel::tamsel
