/*
 * Builds errors as immutable trees: an Error holds a shared pointer to a const State, and Wrap and
 * CausedBy make a new State whose causes are the earlier errors.
 */
#include "base/error.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace ostrel {

struct Error::State {
  std::string text;
  const ErrorKind* kind = nullptr;
  std::any detail;
  std::vector<Error> causes;
};

Error::Error(State state) : state_(std::make_shared<const State>(std::move(state))) {}

Error::Error(std::string text) : Error(State{.text = std::move(text)}) {}

Error::Error(const ErrorKind& kind) : Error(kind, std::string(kind.text())) {}

Error::Error(const ErrorKind& kind, std::string text)
    : Error(State{.text = std::move(text), .kind = &kind}) {}

Error::Error(std::string text, std::any detail)
    : Error(State{.text = std::move(text), .detail = std::move(detail)}) {}

Error Error::FromErrno(std::string_view what, int errno_value) {
  const std::error_code code(errno_value, std::generic_category());
  return WithDetail(code.message(), code).Wrap(what);
}

const std::string& Error::text() const { return state_->text; }

// Only the text is copied up; kind and detail stay in the cause, where Is and FindDetail reach
// them. Wrap("ask") on "refused" gives "ask: refused".
Error Error::Wrap(std::string_view prefix) const {
  return Error(State{.text = fmt::format("{}: {}", prefix, text()), .causes = {*this}});
}

Error Error::CausedBy(Error cause) const {
  return Error(State{.text = text(), .causes = {*this, std::move(cause)}});
}

bool Error::Is(const ErrorKind& kind) const {
  return state_->kind == &kind ||
         std::ranges::any_of(state_->causes, [&](const Error& cause) { return cause.Is(kind); });
}

const std::any* Error::FindDetail(const std::type_info& type) const {
  // An empty std::any reports typeid(void), so an error without a detail matches no record type.
  // The causes follow in order, depth first.
  if (state_->detail.type() == type) return &state_->detail;
  for (const Error& cause : state_->causes) {
    if (const std::any* detail = cause.FindDetail(type)) return detail;
  }
  return nullptr;
}

}  // namespace ostrel
