/*
 * Checks that kinds and details survive wrapping, and that TRY_ASSIGN_PREFIX passes values through
 * and prefixes errors.
 */
#include "base/error.h"

#include "testing/support/assertions.h"

namespace ostrel {
namespace {

constexpr ErrorKind kErrGone{"gone"};
// Same text as kErrGone but another address, so Is must tell the two apart.
constexpr ErrorKind kErrSameText{"gone"};

struct Refusal {
  int code;
};

Result<int> Double(Result<int> input) {
  TRY_ASSIGN_PREFIX(const int value, std::move(input), "step {}", 2);
  return 2 * value;
}

TEST(ErrorTest, KindsAndDetailsMatchThroughWrapping) {
  // Puts the detail and the kind in separate causes of one error, below two prefixes.
  const Error inner = Error::WithDetail("refused", Refusal{403}).CausedBy(kErrGone);
  const Result<int> result = Double(Fail(inner.Wrap("ask")));

  EXPECT_EQ(test::ErrorText(result), "step 2: ask: refused");
  EXPECT_TRUE(result.error().Is(kErrGone));
  EXPECT_FALSE(result.error().Is(kErrSameText));
  ASSERT_NE(result.error().As<Refusal>(), nullptr);
  EXPECT_EQ(result.error().As<Refusal>()->code, 403);
  EXPECT_EQ(result.error().As<int>(), nullptr);
  EXPECT_EQ(Double(4).value(), 8);
}

}  // namespace
}  // namespace ostrel
