#pragma once

// Compact JSON, written token by token. Keys come out in the order they are written. Inside
// strings "<", ">" and "&" become \u003c, \u003e and \u0026, U+2028 and U+2029 become \u2028 and
// \u2029, other control characters are escaped and invalid UTF-8 becomes U+FFFD, so the text is
// safe to embed in HTML and identical for identical values (event identifiers hash it).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"

namespace ostrel::json {

// Fails encoding: a number without a JSON form, or a raw fragment that is not JSON.
inline constexpr ErrorKind kErrUnencodable{"cannot encode as JSON"};

class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Inside an object, before each value.
  void Key(std::string_view key);

  void Null();
  void Bool(bool value);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  // The shortest text that reads back as the same double: plain digits from 1e-6 up to 1e21,
  // an exponent beyond ("1e+21", "1e-7"). NaN and the infinities fail the writer.
  void Double(double value);
  void Float(float value);
  void String(std::string_view text);
  // A JSON text, written in place with its blanks removed and strings escaped as above. Text
  // that is not one JSON value fails the writer.
  void Raw(std::string_view json);
  void Write(const Value& value);

  // Records the first failure; what is written afterwards no longer matters.
  void Fail(Error error);
  bool failed() const { return failed_; }

  // The text, or the first failure.
  Result<std::string> Finish() &&;

 private:
  friend Result<void> ParseInto(std::string_view text, Writer& writer);

  void BeforeValue();
  void WriteNumberText(std::string_view text);

  std::string out_;
  bool comma_ = false;
  bool failed_ = false;
  std::optional<Error> error_;
};

// `text` as a JSON string, quotes included, escaped as above.
std::string Quoted(std::string_view text);
void AppendQuoted(std::string& out, std::string_view text);

// Any JSON text in the writer's form; fails if it is not one JSON value.
Result<std::string> Compact(std::string_view json);

}  // namespace ostrel::json
