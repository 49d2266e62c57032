#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace ostrel {

// A failure that callers can tell from others with Error::Is. Kinds are compared by address, so
// declare each one once:
//
//   inline constexpr ErrorKind kErrNotConnected{"websocket not connected"};
class ErrorKind {
 public:
  constexpr explicit ErrorKind(std::string_view text) : text_(text) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;

  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// What went wrong: a text for people, and for code a kind, a detail record and causes, all of
// which stay matchable through any wrapping. Immutable, and cheap to copy to any thread.
class Error {
 public:
  explicit Error(std::string text);
  Error(const ErrorKind& kind);  // Implicit: a kind is an error with the kind's own text.
  Error(const ErrorKind& kind, std::string text);

  // An error that carries a record, for As<Detail>() to find.
  template <typename Detail>
  static Error WithDetail(std::string text, Detail detail) {
    return Error(std::move(text), std::any(std::move(detail)));
  }

  // "<what>: <the system's text for errno_value>", with a std::error_code as its detail.
  static Error FromErrno(std::string_view what, int errno_value);

  const std::string& text() const;

  // "<prefix>: <text>".
  [[nodiscard]] Error Wrap(std::string_view prefix) const;

  // The same text, but also matching whatever `cause` matches.
  [[nodiscard]] Error CausedBy(Error cause) const;

  // Whether this error or any of its causes is of `kind`.
  bool Is(const ErrorKind& kind) const;

  // The outermost detail of that type, or null. It lives as long as this error.
  template <typename Detail>
  const Detail* As() const {
    return std::any_cast<Detail>(FindDetail(typeid(Detail)));
  }

 private:
  struct State;

  explicit Error(State state);
  Error(std::string text, std::any detail);
  const std::any* FindDetail(const std::type_info& type) const;

  std::shared_ptr<const State> state_;
};

template <typename T>
using Result = std::expected<T, Error>;

// The failing return value of any function that returns a Result.
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

template <typename... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// A failure of `kind` with a text of its own.
template <typename... Args>
std::unexpected<Error> Fail(const ErrorKind& kind, fmt::format_string<Args...> format,
                            Args&&... args) {
  return Fail(Error(kind, fmt::format(format, std::forward<Args>(args)...)));
}

// Lets fmt print a type as the text that `Text(value)` gives:
//
//   template <>
//   struct fmt::formatter<Uuid> : ostrel::FormatAs<&Uuid::String> {};
template <auto Text>
struct FormatAs {
  constexpr auto parse(fmt::format_parse_context& context) { return context.begin(); }

  // Writes the text directly: format_to on the context's output would call into the compiled fmt
  // library through a symbol that clang and g++ spell differently, which breaks clang builds.
  auto format(const auto& value, fmt::format_context& context) const {
    const auto& text = (value.*Text)();
    return std::copy(text.begin(), text.end(), context.out());
  }
};

}  // namespace ostrel

template <>
struct fmt::formatter<ostrel::Error> : ostrel::FormatAs<&ostrel::Error::text> {};

// Returns the error of `result`, if it has one, from the enclosing function.
#define TRY(...)                                          \
  do {                                                    \
    if (auto&& try_result = (__VA_ARGS__); !try_result) { \
      return ::ostrel::Fail(try_result.error());          \
    }                                                     \
  } while (false)

// As TRY, with a formatted prefix: TRY_PREFIX(Open(path), "open {}", path).
#define TRY_PREFIX(result, ...)                                                   \
  do {                                                                            \
    if (auto&& try_result = (result); !try_result) {                              \
      return ::ostrel::Fail(try_result.error().Wrap(::fmt::format(__VA_ARGS__))); \
    }                                                                             \
  } while (false)

// As TRY, keeping the value: TRY_ASSIGN(auto rows, Claim(ctx)). Expands to several statements.
#define TRY_ASSIGN(target, ...) \
  OSTREL_TRY_ASSIGN(OSTREL_UNIQUE_NAME(try_result_), target, (__VA_ARGS__), error())

#define TRY_ASSIGN_PREFIX(target, result, ...)                       \
  OSTREL_TRY_ASSIGN(OSTREL_UNIQUE_NAME(try_result_), target, result, \
                    error().Wrap(::fmt::format(__VA_ARGS__)))

#define OSTREL_TRY_ASSIGN(name, target, result, failure) \
  auto name = (result);                                  \
  if (!name) return ::ostrel::Fail(name.failure);        \
  target = *std::move(name)

#define OSTREL_UNIQUE_NAME(stem) OSTREL_PASTE(stem, __COUNTER__)
#define OSTREL_PASTE(a, b) OSTREL_PASTE_EXPANDED(a, b)
#define OSTREL_PASTE_EXPANDED(a, b) a##b
