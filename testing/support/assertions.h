/*
 * Lets GoogleTest assertions take a Result directly and print the error's text when they fail. The
 * macros wrap the predicate functions, which tests can also call themselves.
 */
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/error.h"

namespace ostrel {

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// Error.
inline void PrintTo(const Error& error, std::ostream* out) { *out << error.text(); }

}  // namespace ostrel

namespace ostrel::test {

template <typename T>
::testing::AssertionResult IsOk(const Result<T>& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.error().text();
}

// The text of the error, to compare with the expected one.
template <typename T>
std::string ErrorText(const Result<T>& result) {
  return result ? "(no error)" : result.error().text();
}

template <typename T>
::testing::AssertionResult FailsWith(const Result<T>& result, const ErrorKind& kind) {
  if (!result && result.error().Is(kind)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "wanted " << kind.text() << ", got " << ErrorText(result);
}

}  // namespace ostrel::test

#define ASSERT_OK(...) ASSERT_TRUE(::ostrel::test::IsOk(__VA_ARGS__))
#define EXPECT_OK(...) EXPECT_TRUE(::ostrel::test::IsOk(__VA_ARGS__))

// Expands to several statements, so it cannot be the body of an unbraced if. The unique name lets
// one scope use it repeatedly.
#define ASSERT_OK_AND_ASSIGN(target, ...) \
  OSTREL_ASSERT_OK_AND_ASSIGN(OSTREL_UNIQUE_NAME(result_), target, (__VA_ARGS__))

#define OSTREL_ASSERT_OK_AND_ASSIGN(name, target, result) \
  auto name = result;                                     \
  ASSERT_OK(name);                                        \
  target = *std::move(name)
