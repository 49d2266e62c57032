#pragma once

// A parsed JSON document. Numbers keep the text they were written with, so an integer of any size
// and a raw fragment pass through unchanged, and a double is read exactly when it is asked for.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ostrel::json {

// Every failure of Parse is of this kind; its text says what is wrong and where.
inline constexpr ErrorKind kErrSyntax{"invalid JSON"};

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "boolean", "number", "string", "array" or "object".
std::string_view KindName(Kind kind);

struct Member;

// One JSON value. The default one is null. Objects keep their members in the order written,
// duplicates included; lookups take the last of a name, as decoding does.
class Value {
 public:
  // Defined once Member is complete.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value Bool(bool value);
  // `text` must be a JSON number; Parse guarantees it.
  static Value Number(std::string text);
  static Value String(std::string text);
  static Value Array();
  static Value Array(std::vector<Value> items);
  static Value Object();
  static Value Object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }

  // Only for a boolean.
  bool boolean() const { return boolean_; }
  // A string's content, or a number's text as written.
  const std::string& text() const { return text_; }
  // Moves that text out, leaving it empty: for a reader that has no further use of the value.
  std::string TakeText() { return std::exchange(text_, {}); }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // A number's value, when it has no fraction or exponent and fits.
  std::optional<std::int64_t> Int64() const;
  std::optional<std::uint64_t> Uint64() const;
  // A number's value, correctly rounded; infinite when it is too large for a double.
  std::optional<double> Double() const;

  // The last member called `key`, or null if there is none or this is no object.
  const Value* Find(std::string_view key) const;
  // As Find, but when no key matches exactly, the last whose letters differ only in ASCII case.
  const Value* FindFoldingCase(std::string_view key) const;
  Value* Find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).Find(key)); }
  Value* FindFoldingCase(std::string_view key) {
    return const_cast<Value*>(std::as_const(*this).FindFoldingCase(key));
  }

 private:
  Kind kind_ = Kind::kNull;
  bool boolean_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;
};

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

struct ParseOptions {
  // Arrays and objects nested deeper fail to parse.
  std::size_t max_depth = 64;
  // Whether text may follow the first value; otherwise only blanks may.
  bool allow_trailing = false;
};

// Parses one document. Invalid UTF-8 in strings and keys becomes U+FFFD, and so does the escape of
// a surrogate without its other half. Empty input (or only blanks) fails with the text "EOF".
Result<Value> Parse(std::string_view text, const ParseOptions& options = {});

class Writer;
// Reads one document as Parse does and writes each piece of it to `writer` as it is read, without
// building a Value, so that a large document is not held twice: what Writer::Raw does. On a
// failure the writer holds part of the document.
Result<void> ParseInto(std::string_view text, Writer& writer);

}  // namespace ostrel::json
