#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "tamsel/binary/node.h"

namespace ostrel::tamsel {

// Several errors as one: the texts joined by spaces inside brackets.
class ErrorList {
 public:
  void Add(Error error) { errors_.push_back(std::move(error)); }
  bool empty() const { return errors_.empty(); }
  const std::vector<Error>& errors() const { return errors_; }
  std::string Text() const;
  // One error whose text is Text() and which matches each of the errors.
  Error AsError() const;

 private:
  std::vector<Error> errors_;
};

// A typed reader of a node's attributes that collects errors instead of failing, so a handler
// reads everything and then checks OK() once. A missing or mistyped attribute reads as the zero
// value. Holds a reference to the node's attributes: do not outlive the node.
class AttrUtility {
 public:
  explicit AttrUtility(const AttrMap& attrs) : attrs_(attrs) {}

  // The raw forms: (value, found), adding an error when required and absent or when mistyped.
  std::pair<std::string, bool> GetString(std::string_view key, bool required);
  std::pair<std::int64_t, bool> GetInt64(std::string_view key, bool required);
  std::pair<std::uint64_t, bool> GetUint64(std::string_view key, bool required);
  std::pair<bool, bool> GetBool(std::string_view key, bool required);
  std::pair<JID, bool> GetJID(std::string_view key, bool required);
  // Unix seconds or milliseconds; 0 or absent is the zero time. Out-of-range values saturate.
  std::pair<Time, bool> GetUnixTime(std::string_view key, bool required);
  std::pair<Time, bool> GetUnixMilli(std::string_view key, bool required);

  std::string String(std::string_view key) { return GetString(key, true).first; }
  std::int64_t Int64(std::string_view key) { return GetInt64(key, true).first; }
  int Int(std::string_view key) { return Clamp(Int64(key)); }
  std::uint64_t Uint64(std::string_view key) { return GetUint64(key, true).first; }
  bool Bool(std::string_view key) { return GetBool(key, true).first; }
  JID Jid(std::string_view key) { return GetJID(key, true).first; }
  Time UnixTime(std::string_view key) { return GetUnixTime(key, true).first; }
  Time UnixMilli(std::string_view key) { return GetUnixMilli(key, true).first; }

  std::string OptionalString(std::string_view key) { return GetString(key, false).first; }
  int OptionalInt(std::string_view key) { return Clamp(GetInt64(key, false).first); }
  std::int64_t OptionalInt64(std::string_view key) { return GetInt64(key, false).first; }
  bool OptionalBool(std::string_view key) { return GetBool(key, false).first; }
  Time OptionalUnixTime(std::string_view key) { return GetUnixTime(key, false).first; }
  Time OptionalUnixMilli(std::string_view key) { return GetUnixMilli(key, false).first; }
  // Nothing when absent (or mistyped); OptionalJIDOrEmpty gives the empty JID instead.
  std::optional<JID> OptionalJID(std::string_view key);
  JID OptionalJIDOrEmpty(std::string_view key) { return GetJID(key, false).first; }

  bool OK() const { return errors_.empty(); }
  const ErrorList& Errors() const { return errors_; }
  // The collected errors as one, or success.
  Result<void> Error() const;

 private:
  static int Clamp(std::int64_t value);
  const AttrValue* Find(std::string_view key, bool required);
  // The text form of a value that may be a number or a flag too.
  std::optional<std::string> NumberText(std::string_view key, bool required, std::string_view kind);

  const AttrMap& attrs_;
  ErrorList errors_;
};

inline AttrUtility AttrGetter(const Node& node) { return AttrUtility(node.attrs); }

}  // namespace ostrel::tamsel
