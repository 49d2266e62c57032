#pragma once

#include <source_location>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace ostrel::test {

// The value of a step that only sets the scene. A failure is thrown, which fails the test or ends
// the benchmark; unlike an assertion, that also works in a function that returns something.
template <typename T>
T Must(Result<T> result, std::source_location where = std::source_location::current()) {
  if (!result) {
    throw std::runtime_error(
        fmt::format("{}:{}: {}", where.file_name(), where.line(), result.error()));
  }
  if constexpr (!std::is_void_v<T>) return *std::move(result);
}

}  // namespace ostrel::test
