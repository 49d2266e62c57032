#include "tamsel/connection/errors.h"

#include "tamsel/binary/attrs.h"

namespace ostrel::tamsel {
namespace {

struct KnownIQError {
  int code;
  std::string_view text;
  const ErrorKind& kind;
};

const KnownIQError kKnownIQErrors[] = {
    {400, "bad-request", kErrIQBadRequest},       {401, "not-authorized", kErrIQNotAuthorized},
    {403, "forbidden", kErrIQForbidden},          {404, "item-not-found", kErrIQNotFound},
    {406, "not-acceptable", kErrIQNotAcceptable}, {410, "gone", kErrIQGone},
};

}  // namespace

Error MakeIQError(IQError record) {
  std::string text;
  if (record.code != 0) {
    text = fmt::format("info query returned status {}: {}", record.code, record.text);
  } else if (record.error_node) {
    text = fmt::format("info query returned unknown error: {}", record.error_node->XMLString());
  } else if (record.raw_node) {
    text = fmt::format("info query returned unexpected response: {}", record.raw_node->XMLString());
  } else {
    text = "unknown info query error";
  }
  Error error = Error::WithDetail(text, record).CausedBy(Error(kErrIQ));
  for (const KnownIQError& known : kKnownIQErrors) {
    if (record.code == known.code && record.text == known.text) {
      error = error.CausedBy(Error(known.kind));
    }
  }
  return error;
}

Error ParseIQError(const Node& answer) {
  IQError record{.raw_node = answer};
  if (auto [child, found] = answer.GetOptionalChildByTag({"error"}); found) {
    AttrUtility ag = AttrGetter(*child);
    record.error_node = *child;
    record.code = ag.OptionalInt("code");
    record.text = ag.OptionalString("text");
  }
  return MakeIQError(std::move(record));
}

Error MakeDisconnectedError(std::string action, Node ending_node) {
  const std::string text =
      fmt::format("websocket disconnected before {} returned response", action);
  const bool is_info_query = action == "info query";
  Error error =
      Error::WithDetail(text, DisconnectedError{std::move(action), std::move(ending_node)})
          .CausedBy(Error(kErrDisconnected));
  if (is_info_query) error = error.CausedBy(Error(kErrIQDisconnected));
  return error;
}

Error MakeSilencedError(const Error& cause) {
  return Error(kErrNotConnected,
               fmt::format("{}: the service has stopped answering", kErrNotConnected.text()))
      .CausedBy(cause);
}

Error MakeElementMissingError(std::string tag, std::string in) {
  const std::string text = fmt::format("missing <{}> element in {}", tag, in);
  return Error::WithDetail(text, ElementMissingError{std::move(tag), std::move(in)});
}

}  // namespace ostrel::tamsel
