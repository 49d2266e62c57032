#include "base/json/value.h"

#include <locale.h>
#include <stdlib.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include <boost/json/basic_parser_impl.hpp>

#include <cmath>
#include <limits>

#include "base/json/writer.h"
#include "base/text.h"

namespace ostrel::json {
namespace {

using boost::json::error_code;
using boost::json::string_view;

// What the parser's two handlers share: no limits of their own (the parser bounds the depth), and
// the pieces of a string, key or number gathered until its end.
class HandlerBase {
 public:
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_string_part(string_view s, std::size_t, error_code&) { return Gather(s); }
  bool on_key_part(string_view s, std::size_t, error_code&) { return Gather(s); }
  bool on_number_part(string_view s, error_code&) { return Gather(s); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 protected:
  bool Gather(string_view s) {
    part_.append(s.data(), s.size());
    return true;
  }

  std::string part_;
};

// Builds Values from the parser's events. Containers under construction wait on a stack, so
// nesting costs no recursion here; the parser bounds the depth.
class Builder : public HandlerBase {
 public:
  bool on_array_begin(error_code&) {
    open_.push_back(Open{Value::Array(), std::exchange(pending_key_, {})});
    return true;
  }
  bool on_array_end(std::size_t, error_code&) { return Close(); }
  bool on_object_begin(error_code&) {
    open_.push_back(Open{Value::Object(), std::exchange(pending_key_, {})});
    return true;
  }
  bool on_object_end(std::size_t, error_code&) { return Close(); }

  bool on_string(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    Add(Value::String(RepairedPart()));
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    pending_key_ = RepairedPart();
    return true;
  }

  // The parser's own conversion of doubles is not always exact, so only the text is kept.
  bool on_int64(std::int64_t, string_view s, error_code&) { return OnNumber(s); }
  bool on_uint64(std::uint64_t, string_view s, error_code&) { return OnNumber(s); }
  bool on_double(double, string_view s, error_code&) { return OnNumber(s); }

  bool on_bool(bool b, error_code&) {
    Add(Value::Bool(b));
    return true;
  }
  bool on_null(error_code&) {
    Add(Value());
    return true;
  }
  Value Take() { return std::move(root_); }

 private:
  struct Open {
    Value value;
    std::string key;  // under which it goes into its parent, if that is an object
  };

  bool OnNumber(string_view s) {
    part_.append(s.data(), s.size());
    Add(Value::Number(std::exchange(part_, {})));
    return true;
  }

  std::string RepairedPart() {
    std::string text = std::exchange(part_, {});
    if (!IsValidUtf8(text)) text = RepairUtf8(text);
    return text;
  }

  void Add(Value value) { Add(std::move(value), std::exchange(pending_key_, {})); }

  void Add(Value value, std::string key) {
    if (open_.empty()) {
      root_ = std::move(value);
    } else if (Value& parent = open_.back().value; parent.kind() == Kind::kArray) {
      parent.items().push_back(std::move(value));
    } else {
      parent.members().push_back(Member{std::move(key), std::move(value)});
    }
  }

  bool Close() {
    Open done = std::move(open_.back());
    open_.pop_back();
    Add(std::move(done.value), std::move(done.key));
    return true;
  }

  std::vector<Open> open_;
  std::string pending_key_;
  Value root_;
};

// Hands what the parser reads to a writer as it comes. A string is written from the input where
// it lies, unless it arrives in pieces (around escapes) or needs repair.
class Compactor : public HandlerBase {
 public:
  explicit Compactor(Writer& out) : out_(&out) {}

  bool on_array_begin(error_code&) {
    out_->BeginArray();
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    out_->EndArray();
    return true;
  }
  bool on_object_begin(error_code&) {
    out_->BeginObject();
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    out_->EndObject();
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    out_->String(Whole(s));
    part_.clear();
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    out_->Key(Whole(s));
    part_.clear();
    return true;
  }
  bool on_int64(std::int64_t, string_view s, error_code&) { return OnNumber(s); }
  bool on_uint64(std::uint64_t, string_view s, error_code&) { return OnNumber(s); }
  bool on_double(double, string_view s, error_code&) { return OnNumber(s); }
  bool on_bool(bool b, error_code&) {
    out_->Bool(b);
    return true;
  }
  bool on_null(error_code&) {
    out_->Null();
    return true;
  }
  // How a number is written as it was read, which only ParseInto may do.
  void SetNumberWriter(void (*write)(Writer&, std::string_view)) { write_number_ = write; }

 private:
  // The text that ends with `s`, repaired as Parse repairs it.
  std::string_view Whole(string_view s) {
    if (part_.empty() && IsValidUtf8(std::string_view(s.data(), s.size()))) {
      return {s.data(), s.size()};
    }
    part_.append(s.data(), s.size());
    if (!IsValidUtf8(part_)) part_ = RepairUtf8(part_);
    return part_;
  }

  bool OnNumber(string_view s) {
    part_.append(s.data(), s.size());
    write_number_(*out_, part_);
    part_.clear();
    return true;
  }

  Writer* out_;
  void (*write_number_)(Writer&, std::string_view) = nullptr;
};

locale_t CLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return locale;
}

// The value of the \uXXXX escape at `at` (which points at the backslash), if there is one.
std::optional<unsigned> EscapeAt(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  return ParseInt<unsigned>(text.substr(at + 2, 4), 16);
}

bool IsHighSurrogate(unsigned code) { return code >= 0xD800 && code <= 0xDBFF; }
bool IsLowSurrogate(unsigned code) { return code >= 0xDC00 && code <= 0xDFFF; }

// The text with each escape of an unpaired surrogate (which the parser refuses, and which some
// writers emit for a cut string) turned into the escape of U+FFFD, of the same length; nothing
// when there is none.
std::optional<std::string> WithoutLoneSurrogates(std::string_view text) {
  // Most bodies hold no such escape at all; a search for one is much cheaper than the walk.
  if (!text.contains("\\u")) return std::nullopt;
  std::optional<std::string> repaired;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const std::optional<unsigned> code = EscapeAt(text, i);
    if (!code) {
      ++i;  // the escaped character
      continue;
    }
    bool lone = IsLowSurrogate(*code);
    if (IsHighSurrogate(*code)) {
      const std::optional<unsigned> next = EscapeAt(text, i + 6);
      lone = !next || !IsLowSurrogate(*next);
      if (!lone) i += 6;  // the pair stays
    }
    if (lone) {
      if (!repaired) repaired.emplace(text);
      repaired->replace(i, 6, "\\ufffd");
    }
    i += 5;
  }
  return repaired;
}

bool IsIntegerText(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

Value Value::Bool(bool value) {
  Value made;
  made.kind_ = Kind::kBool;
  made.boolean_ = value;
  return made;
}

Value Value::Number(std::string text) {
  Value made;
  made.kind_ = Kind::kNumber;
  made.text_ = std::move(text);
  return made;
}

Value Value::String(std::string text) {
  Value made;
  made.kind_ = Kind::kString;
  made.text_ = std::move(text);
  return made;
}

Value Value::Array() { return Array(std::vector<Value>()); }

Value Value::Object() { return Object(std::vector<Member>()); }

Value Value::Array(std::vector<Value> items) {
  Value made;
  made.kind_ = Kind::kArray;
  made.items_ = std::move(items);
  return made;
}

Value Value::Object(std::vector<Member> members) {
  Value made;
  made.kind_ = Kind::kObject;
  made.members_ = std::move(members);
  return made;
}

std::optional<std::int64_t> Value::Int64() const {
  if (kind_ != Kind::kNumber || !IsIntegerText(text_)) return std::nullopt;
  return ParseInt<std::int64_t>(text_);
}

std::optional<std::uint64_t> Value::Uint64() const {
  if (kind_ != Kind::kNumber || !IsIntegerText(text_) || text_.starts_with('-')) {
    return std::nullopt;
  }
  return ParseInt<std::uint64_t>(text_);
}

std::optional<double> Value::Double() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  // strtod is exact; the C locale keeps a decimal comma of the user's locale out of it.
  return strtod_l(text_.c_str(), nullptr, CLocale());
}

const Value* Value::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

const Value* Value::FindFoldingCase(std::string_view key) const {
  if (const Value* exact = Find(key)) return exact;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (EqualsIgnoringCase(it->key, key)) return &it->value;
  }
  return nullptr;
}

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  if (Trim(text, " \t\n\r").empty()) return Fail(kErrSyntax, "EOF");

  boost::json::parse_options parse_options;
  parse_options.max_depth = options.max_depth;
  parse_options.allow_invalid_utf8 = true;
  boost::json::basic_parser<Builder> parser(parse_options);

  const std::optional<std::string> repaired = WithoutLoneSurrogates(text);
  if (repaired) text = *repaired;
  error_code error;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), error);
  if (error) {
    return Fail(kErrSyntax, "{} at offset {}", error.message(), used);
  }
  if (!options.allow_trailing &&
      !Trim(text.substr(std::min(used, text.size())), " \t\n\r").empty()) {
    return Fail(kErrSyntax, "unexpected text after the value at offset {}", used);
  }
  return parser.handler().Take();
}

Result<void> ParseInto(std::string_view text, Writer& writer) {
  if (Trim(text, " \t\n\r").empty()) return Fail(kErrSyntax, "EOF");
  boost::json::parse_options parse_options;
  parse_options.max_depth = ParseOptions().max_depth;
  parse_options.allow_invalid_utf8 = true;
  boost::json::basic_parser<Compactor> parser(parse_options, writer);
  parser.handler().SetNumberWriter(
      +[](Writer& out, std::string_view number) { out.WriteNumberText(number); });

  const std::optional<std::string> repaired = WithoutLoneSurrogates(text);
  if (repaired) text = *repaired;
  error_code error;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), error);
  if (error) return Fail(kErrSyntax, "{} at offset {}", error.message(), used);
  if (!Trim(text.substr(std::min(used, text.size())), " \t\n\r").empty()) {
    return Fail(kErrSyntax, "unexpected text after the value at offset {}", used);
  }
  return {};
}

}  // namespace ostrel::json
