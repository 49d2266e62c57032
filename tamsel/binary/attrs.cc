#include "tamsel/binary/attrs.h"

#include <charconv>
#include <limits>

namespace ostrel::tamsel {
namespace {

std::string_view TypeName(const AttrValue& value) {
  static constexpr std::string_view kNames[] = {"string", "JID", "int64", "bool"};
  return kNames[value.index()];
}

template <typename Number>
Result<Number> ParseDecimal(std::string_view text) {
  Number value{};
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (status == std::errc::result_out_of_range) {
    return Fail("number {:?} out of range", text);
  }
  if (text.empty() || status != std::errc() || end != text.data() + text.size()) {
    return Fail("invalid number {:?}", text);
  }
  return value;
}

}  // namespace

std::string ErrorList::Text() const {
  std::string text = "[";
  for (std::size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0) text += ' ';
    text += errors_[i].text();
  }
  return text + "]";
}

Error ErrorList::AsError() const {
  ostrel::Error joined(Text());
  for (const ostrel::Error& error : errors_) joined = joined.CausedBy(error);
  return joined;
}

int AttrUtility::Clamp(std::int64_t value) {
  if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

const AttrValue* AttrUtility::Find(std::string_view key, bool required) {
  const auto found = attrs_.find(key);
  if (found == attrs_.end()) {
    if (required)
      errors_.Add(ostrel::Error(fmt::format("didn't find required attribute '{}'", key)));
    return nullptr;
  }
  return &found->second;
}

std::pair<std::string, bool> AttrUtility::GetString(std::string_view key, bool required) {
  const AttrValue* value = Find(key, required);
  if (value == nullptr) return {"", false};
  if (const auto* text = std::get_if<std::string>(value)) return {*text, true};
  errors_.Add(ostrel::Error(
      fmt::format("expected attribute '{}' to be string, but was {}", key, TypeName(*value))));
  return {"", false};
}

std::optional<std::string> AttrUtility::NumberText(std::string_view key, bool required,
                                                   std::string_view kind) {
  const AttrValue* value = Find(key, required);
  if (value == nullptr) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(value)) return *text;
  if (const auto* number = std::get_if<std::int64_t>(value)) return std::to_string(*number);
  if (const auto* flag = std::get_if<bool>(value)) return std::string(*flag ? "true" : "false");
  errors_.Add(ostrel::Error(
      fmt::format("expected attribute '{}' to be {}, but was {}", key, kind, TypeName(*value))));
  return std::nullopt;
}

std::pair<std::int64_t, bool> AttrUtility::GetInt64(std::string_view key, bool required) {
  const std::optional<std::string> text = NumberText(key, required, "int");
  if (!text) return {0, false};
  const Result<std::int64_t> parsed = ParseDecimal<std::int64_t>(*text);
  if (!parsed) {
    errors_.Add(parsed.error().Wrap(fmt::format("failed to parse int in attribute '{}'", key)));
    return {0, false};
  }
  return {*parsed, true};
}

std::pair<std::uint64_t, bool> AttrUtility::GetUint64(std::string_view key, bool required) {
  const std::optional<std::string> text = NumberText(key, required, "uint");
  if (!text) return {0, false};
  const Result<std::uint64_t> parsed = ParseDecimal<std::uint64_t>(*text);
  if (!parsed) {
    errors_.Add(parsed.error().Wrap(fmt::format("failed to parse uint in attribute '{}'", key)));
    return {0, false};
  }
  return {*parsed, true};
}

std::pair<bool, bool> AttrUtility::GetBool(std::string_view key, bool required) {
  const std::optional<std::string> text = NumberText(key, required, "bool");
  if (!text) return {false, false};
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (*text == yes) return {true, true};
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (*text == no) return {false, true};
  }
  errors_.Add(ostrel::Error(
      fmt::format("failed to parse bool in attribute '{}': invalid flag {:?}", key, *text)));
  return {false, false};
}

std::pair<JID, bool> AttrUtility::GetJID(std::string_view key, bool required) {
  const auto found = attrs_.find(key);
  if (found == attrs_.end()) {
    if (required) {
      errors_.Add(ostrel::Error(fmt::format("didn't find required JID attribute '{}'", key)));
    }
    return {JID{}, false};
  }
  if (const auto* jid = std::get_if<JID>(&found->second)) return {*jid, true};
  errors_.Add(ostrel::Error(
      fmt::format("expected attribute '{}' to be JID, but was {}", key, TypeName(found->second))));
  return {JID{}, false};
}

std::optional<JID> AttrUtility::OptionalJID(std::string_view key) {
  auto [jid, found] = GetJID(key, false);
  if (!found) return std::nullopt;
  return jid;
}

std::pair<Time, bool> AttrUtility::GetUnixTime(std::string_view key, bool required) {
  const auto [seconds, found] = GetInt64(key, required);
  if (!found || seconds == 0) return {Time(), found};
  return {Time::FromUnix(seconds), true};
}

std::pair<Time, bool> AttrUtility::GetUnixMilli(std::string_view key, bool required) {
  const auto [millis, found] = GetInt64(key, required);
  if (!found || millis == 0) return {Time(), found};
  return {Time::FromUnixMillis(millis), true};
}

Result<void> AttrUtility::Error() const {
  if (errors_.empty()) return {};
  return Fail(errors_.AsError());
}

}  // namespace ostrel::tamsel
