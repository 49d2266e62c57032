#pragma once

// One field list per record drives its JSON encoding and decoding, and describes the record well
// enough for other layers to validate it and to document it:
//
//   struct SendTextRequest {
//     std::string channel_id;
//     std::string text;
//     std::optional<std::vector<std::string>> mentioned;
//
//     static constexpr auto JsonFields() {
//       return json::Fields("SendTextRequest",
//           json::Field("channelId", &SendTextRequest::channel_id)
//               .Name("ChannelID").Rules("required,uuid").Example("0b6e…"),
//           json::Field("text", &SendTextRequest::text).Name("Text").Rules("required,min=1"),
//           json::Field("mentioned", &SendTextRequest::mentioned).OmitEmpty());
//     }
//   };
//
//   Result<std::string> text = json::Encode(request);
//   Result<SendTextRequest> back = json::Decode<SendTextRequest>(text);
//
// Encoding writes the fields in list order. Decoding takes each key exactly, or else a key that
// differs only in ASCII letter case; later duplicates win, unknown keys are ignored, absent keys
// and nulls leave the field as it was (an optional becomes empty). Types: bool, integers (a JSON
// number without fraction or exponent that fits), float and double, std::string, RawJson, Value,
// Time (RFC 3339 in UTC), Uuid (canonical text), enumerations with EnumNames, std::optional,
// std::vector, std::map with text keys (written in byte order), and records with JsonFields.
// Another type joins by a specialisation of Codec.

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "base/time.h"
#include "base/uuid.h"

namespace ostrel::json {

// A JSON value that fits no field of its record, such as "expected a string, got number".
inline constexpr ErrorKind kErrMismatch{"JSON value does not fit"};

// A JSON text kept as text: decoding stores the value's text compacted, encoding writes it in
// place (compacted and escaped; text that is not JSON fails the encoding). Empty means absent and
// is written as null.
struct RawJson {
  std::string text;

  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// What a value looks like in JSON, for documents and validators.
enum class Type { kAny, kBoolean, kInteger, kNumber, kString, kArray, kMap, kRecord };

struct RecordInfo;

struct TypeInfo {
  Type type = Type::kAny;
  // A refinement for documents: "uuid", "date-time", "int32", "int64", "float", "double".
  std::string_view format;
  // Whether null is a value of its own here (std::optional, RawJson, Value).
  bool nullable = false;
  // The element of an array, or the value of a map.
  const TypeInfo* items = nullptr;
  // The fields of a record.
  const RecordInfo& (*record)() = nullptr;
  // The texts that an enumeration takes.
  std::span<const std::string_view> choices;
};

// One field as its list describes it. The texts mean nothing to this library beyond `key` and
// `omit_empty`; they are kept for the layers that validate and document records.
struct FieldInfo {
  // The JSON key.
  std::string_view key;
  // The field's name in messages to people, such as validation failures; the key unless given.
  std::string_view name;
  // Validation rules as written, such as "required,uuid" or "omitempty,min=1,max=100".
  std::string_view rules;
  // Where a transport takes the value from, such as "header:X-Owner-Id"; empty for the document.
  std::string_view source;
  std::string_view description;
  std::string_view example;
  // A refinement of the type for documents, such as "byte" for base64 text.
  std::string_view format;
  // Encoding leaves the field out when it is empty: false, 0, "", an empty list or map, an empty
  // optional, the zero Time or Uuid.
  bool omit_empty = false;
  // Documents leave the field out.
  bool hidden = false;
  const TypeInfo* type = nullptr;
};

struct RecordInfo {
  std::string_view name;
  std::span<const FieldInfo> fields;
};

// Specialise for an enumeration whose values run from 0 in the order of their texts:
//
//   template <> struct json::EnumNames<Direction> {
//     static constexpr std::array<std::string_view, 2> kNames{"SENT", "RECEIVED"};
//   };
template <typename E>
struct EnumNames;

// How one type is written and read. A specialisation has
//   static constexpr TypeInfo kType;
//   static void Write(Writer&, const T&);
//   static Result<void> Read(const Value&, T&);   // never given null unless kReadsNull
//   static bool IsEmpty(const T&);
// and may set `static constexpr bool kReadsNull = true` to see nulls, and offer
//   static Result<void> Take(Value&&, T&);
// which reads as Read does but may move the value's texts instead of copying them.
template <typename T>
struct Codec;

template <typename T>
concept Encodable = requires { Codec<T>::kType; };

template <typename T>
Result<void> DecodeValue(const Value& value, T& out);
// As above, but the texts of `value` may be moved into `out`, so that a large document is not
// held twice; `value` is left valid, with unspecified content.
template <typename T>
Result<void> DecodeValue(Value&& value, T& out);

template <typename T>
void Write(Writer& writer, const T& value) {
  Codec<T>::Write(writer, value);
}

template <typename T>
bool IsEmpty(const T& value) {
  return Codec<T>::IsEmpty(value);
}

// Compact JSON of `value`.
template <typename T>
Result<std::string> Encode(const T& value) {
  Writer writer;
  Codec<T>::Write(writer, value);
  return std::move(writer).Finish();
}

// Parses `text` and decodes it into a value-initialised T.
template <typename T>
Result<T> Decode(std::string_view text, const ParseOptions& options = {}) {
  TRY_ASSIGN(Value value, Parse(text, options));
  T out{};
  TRY(DecodeValue(std::move(value), out));
  return out;
}

// --- Field lists --------------------------------------------------------------------------------

template <typename Record, typename Member>
class Field {
 public:
  constexpr Field(std::string_view key, Member Record::* member) : member_(member) {
    info_.key = key;
    info_.name = key;
    info_.type = &Codec<Member>::kType;
  }

  constexpr Field Name(std::string_view name) const { return With(&FieldInfo::name, name); }
  constexpr Field Rules(std::string_view rules) const { return With(&FieldInfo::rules, rules); }
  constexpr Field From(std::string_view source) const { return With(&FieldInfo::source, source); }
  constexpr Field Describe(std::string_view text) const {
    return With(&FieldInfo::description, text);
  }
  constexpr Field Example(std::string_view text) const { return With(&FieldInfo::example, text); }
  constexpr Field Format(std::string_view format) const { return With(&FieldInfo::format, format); }
  constexpr Field OmitEmpty() const { return With(&FieldInfo::omit_empty, true); }
  constexpr Field Hidden() const { return With(&FieldInfo::hidden, true); }

  constexpr const FieldInfo& info() const { return info_; }
  constexpr Member Record::* member() const { return member_; }

 private:
  template <typename Slot, typename V>
  constexpr Field With(Slot FieldInfo::* slot, V value) const {
    Field copy = *this;
    copy.info_.*slot = value;
    return copy;
  }

  Member Record::* member_;
  FieldInfo info_;
};

template <typename Record, typename... Members>
struct FieldList {
  std::string_view name;
  std::tuple<Field<Record, Members>...> fields;
};

// The field list of a record called `name` (in messages and documents).
template <typename Record, typename... Members>
constexpr FieldList<Record, Members...> Fields(std::string_view name,
                                               Field<Record, Members>... fields) {
  return {name, {fields...}};
}

template <typename T>
concept HasFields = requires { T::JsonFields(); };

template <HasFields T>
struct RecordMeta {
  static constexpr auto kList = T::JsonFields();
  static constexpr auto kInfos = std::apply(
      [](const auto&... field) { return std::array<FieldInfo, sizeof...(field)>{field.info()...}; },
      kList.fields);
  static constexpr RecordInfo kInfo{kList.name, kInfos};
};

template <HasFields T>
const RecordInfo& Describe() {
  return RecordMeta<T>::kInfo;
}

// Calls visit(const FieldInfo&, member) for every field in list order; the member is const when
// the record is.
template <typename T, typename Visit>
  requires HasFields<std::remove_const_t<T>>
void ForEachField(T& record, Visit&& visit) {
  std::apply([&](const auto&... field) { (visit(field.info(), record.*(field.member())), ...); },
             RecordMeta<std::remove_const_t<T>>::kList.fields);
}

// --- Codecs -------------------------------------------------------------------------------------

namespace internal {

Error Mismatch(std::string_view wanted, const Value& got);
Error Mismatch(std::string_view wanted, std::string_view why);

// A const value as it is, to be copied from; any other as an rvalue, to be moved from.
inline const Value& Given(const Value& value) { return value; }
inline Value&& Given(Value& value) { return std::move(value); }

template <typename T>
constexpr bool ReadsNull() {
  if constexpr (requires { Codec<T>::kReadsNull; }) {
    return Codec<T>::kReadsNull;
  } else {
    return false;
  }
}

}  // namespace internal

template <typename T>
Result<void> DecodeValue(const Value& value, T& out) {
  if constexpr (!internal::ReadsNull<T>()) {
    if (value.IsNull()) return {};
  }
  return Codec<T>::Read(value, out);
}

template <typename T>
Result<void> DecodeValue(Value&& value, T& out) {
  if constexpr (!internal::ReadsNull<T>()) {
    if (value.IsNull()) return {};
  }
  if constexpr (requires { Codec<T>::Take(std::move(value), out); }) {
    return Codec<T>::Take(std::move(value), out);
  } else {
    return Codec<T>::Read(value, out);
  }
}

template <>
struct Codec<bool> {
  static constexpr TypeInfo kType{.type = Type::kBoolean};
  static void Write(Writer& writer, bool value) { writer.Bool(value); }
  static Result<void> Read(const Value& value, bool& out) {
    if (value.kind() != Kind::kBool) return Fail(internal::Mismatch("a boolean", value));
    out = value.boolean();
    return {};
  }
  static bool IsEmpty(bool value) { return !value; }
};

template <typename Int>
  requires(std::integral<Int> && !std::same_as<Int, bool>)
struct Codec<Int> {
  // An unsigned 32-bit value needs the 64-bit format to be whole; OpenAPI knows no wider one.
  static constexpr TypeInfo kType{
      .type = Type::kInteger,
      .format =
          sizeof(Int) > 4 || (std::is_unsigned_v<Int> && sizeof(Int) == 4) ? "int64" : "int32"};
  static void Write(Writer& writer, Int value) {
    if constexpr (std::is_signed_v<Int>) {
      writer.Int(value);
    } else {
      writer.Uint(value);
    }
  }
  static Result<void> Read(const Value& value, Int& out) {
    if (value.kind() != Kind::kNumber) return Fail(internal::Mismatch("an integer", value));
    if constexpr (std::is_signed_v<Int>) {
      const std::optional<std::int64_t> number = value.Int64();
      if (!number || !std::in_range<Int>(*number)) return OutOfRange(value);
      out = static_cast<Int>(*number);
    } else {
      const std::optional<std::uint64_t> number = value.Uint64();
      if (!number || !std::in_range<Int>(*number)) return OutOfRange(value);
      out = static_cast<Int>(*number);
    }
    return {};
  }
  static bool IsEmpty(Int value) { return value == 0; }

 private:
  static std::unexpected<Error> OutOfRange(const Value& value) {
    return Fail(internal::Mismatch("an integer", "the number " + value.text()));
  }
};

template <std::floating_point Floating>
struct Codec<Floating> {
  static constexpr TypeInfo kType{.type = Type::kNumber,
                                  .format = sizeof(Floating) > 4 ? "double" : "float"};
  static void Write(Writer& writer, Floating value) {
    if constexpr (sizeof(Floating) > 4) {
      writer.Double(static_cast<double>(value));
    } else {
      writer.Float(value);
    }
  }
  static Result<void> Read(const Value& value, Floating& out) {
    if (value.kind() != Kind::kNumber) return Fail(internal::Mismatch("a number", value));
    const double number = *value.Double();
    if (!std::isfinite(number) ||
        std::fabs(number) > static_cast<double>(std::numeric_limits<Floating>::max())) {
      return Fail(internal::Mismatch("a number", "the number " + value.text()));
    }
    out = static_cast<Floating>(number);
    return {};
  }
  static bool IsEmpty(Floating value) { return value == 0; }
};

template <>
struct Codec<std::string> {
  static constexpr TypeInfo kType{.type = Type::kString};
  static void Write(Writer& writer, const std::string& value) { writer.String(value); }
  static Result<void> Read(const Value& value, std::string& out) {
    if (value.kind() != Kind::kString) return Fail(internal::Mismatch("a string", value));
    out = value.text();
    return {};
  }
  static Result<void> Take(Value&& value, std::string& out) {
    if (value.kind() != Kind::kString) return Fail(internal::Mismatch("a string", value));
    out = value.TakeText();
    return {};
  }
  static bool IsEmpty(const std::string& value) { return value.empty(); }
};

template <>
struct Codec<RawJson> {
  static constexpr TypeInfo kType{.type = Type::kAny, .nullable = true};
  static constexpr bool kReadsNull = true;
  static void Write(Writer& writer, const RawJson& value) {
    if (value.text.empty()) {
      writer.Null();
    } else {
      writer.Raw(value.text);
    }
  }
  static Result<void> Read(const Value& value, RawJson& out);
  static bool IsEmpty(const RawJson& value) { return value.text.empty(); }
};

template <>
struct Codec<Value> {
  static constexpr TypeInfo kType{.type = Type::kAny, .nullable = true};
  static constexpr bool kReadsNull = true;
  static void Write(Writer& writer, const Value& value) { writer.Write(value); }
  static Result<void> Read(const Value& value, Value& out) {
    out = value;
    return {};
  }
  static Result<void> Take(Value&& value, Value& out) {
    out = std::move(value);
    return {};
  }
  static bool IsEmpty(const Value& value) { return value.IsNull(); }
};

template <>
struct Codec<Time> {
  static constexpr TypeInfo kType{.type = Type::kString, .format = "date-time"};
  static void Write(Writer& writer, const Time& value) { writer.String(value.Rfc3339Nano()); }
  static Result<void> Read(const Value& value, Time& out);
  static bool IsEmpty(const Time& value) { return value.IsZero(); }
};

template <>
struct Codec<Uuid> {
  static constexpr TypeInfo kType{.type = Type::kString, .format = "uuid"};
  static void Write(Writer& writer, const Uuid& value) { writer.String(value.String()); }
  static Result<void> Read(const Value& value, Uuid& out);
  static bool IsEmpty(const Uuid& value) { return value.IsZero(); }
};

template <typename E>
  requires(std::is_enum_v<E> && requires { EnumNames<E>::kNames; })
struct Codec<E> {
  static constexpr TypeInfo kType{.type = Type::kString, .choices = EnumNames<E>::kNames};
  static void Write(Writer& writer, E value) {
    const auto index = static_cast<std::size_t>(value);
    if (index >= EnumNames<E>::kNames.size()) {
      return writer.Fail(Error(kErrUnencodable, "enumeration value out of range"));
    }
    writer.String(EnumNames<E>::kNames[index]);
  }
  static Result<void> Read(const Value& value, E& out) {
    if (value.kind() != Kind::kString) return Fail(internal::Mismatch("a string", value));
    const auto& names = EnumNames<E>::kNames;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == value.text()) {
        out = static_cast<E>(i);
        return {};
      }
    }
    return Fail(internal::Mismatch("one of its names", Quote(value.text())));
  }
  static bool IsEmpty(E) { return false; }
};

template <typename T>
struct Codec<std::optional<T>> {
  static constexpr TypeInfo kType = [] {
    TypeInfo type = Codec<T>::kType;
    type.nullable = true;
    return type;
  }();
  static constexpr bool kReadsNull = true;
  static void Write(Writer& writer, const std::optional<T>& value) {
    if (value) {
      Codec<T>::Write(writer, *value);
    } else {
      writer.Null();
    }
  }
  static Result<void> Read(const Value& value, std::optional<T>& out) { return ReadAs(value, out); }
  static Result<void> Take(Value&& value, std::optional<T>& out) { return ReadAs(value, out); }
  static bool IsEmpty(const std::optional<T>& value) { return !value; }

 private:
  // `value` as given: a const one is copied from, another moved from.
  template <typename V>
  static Result<void> ReadAs(V& value, std::optional<T>& out) {
    if (value.IsNull()) {
      out.reset();
      return {};
    }
    T decoded{};
    TRY(DecodeValue(internal::Given(value), decoded));
    out = std::move(decoded);
    return {};
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static constexpr TypeInfo kType{.type = Type::kArray, .items = &Codec<T>::kType};
  static void Write(Writer& writer, const std::vector<T>& values) {
    writer.BeginArray();
    for (const T& value : values) Codec<T>::Write(writer, value);
    writer.EndArray();
  }
  static Result<void> Read(const Value& value, std::vector<T>& out) { return ReadAs(value, out); }
  static Result<void> Take(Value&& value, std::vector<T>& out) { return ReadAs(value, out); }
  static bool IsEmpty(const std::vector<T>& values) { return values.empty(); }

 private:
  template <typename V>
  static Result<void> ReadAs(V& value, std::vector<T>& out) {
    if (value.kind() != Kind::kArray) return Fail(internal::Mismatch("an array", value));
    std::vector<T> decoded(value.items().size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      TRY_PREFIX(DecodeValue(internal::Given(value.items()[i]), decoded[i]), "[{}]", i);
    }
    out = std::move(decoded);
    return {};
  }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  static constexpr TypeInfo kType{.type = Type::kMap, .items = &Codec<T>::kType};
  static void Write(Writer& writer, const std::map<std::string, T>& values) {
    writer.BeginObject();
    for (const auto& [key, value] : values) {
      writer.Key(key);
      Codec<T>::Write(writer, value);
    }
    writer.EndObject();
  }
  static Result<void> Read(const Value& value, std::map<std::string, T>& out) {
    if (value.kind() != Kind::kObject) return Fail(internal::Mismatch("an object", value));
    std::map<std::string, T> decoded;
    for (const Member& member : value.members()) {
      T item{};
      TRY_PREFIX(DecodeValue(member.value, item), "{}", member.key);
      decoded.insert_or_assign(member.key, std::move(item));
    }
    out = std::move(decoded);
    return {};
  }
  static bool IsEmpty(const std::map<std::string, T>& values) { return values.empty(); }
};

template <HasFields T>
struct Codec<T> {
  static constexpr TypeInfo kType{.type = Type::kRecord, .record = &Describe<T>};

  static void Write(Writer& writer, const T& record) {
    writer.BeginObject();
    std::apply([&](const auto&... field) { (WriteField(writer, record, field), ...); },
               RecordMeta<T>::kList.fields);
    writer.EndObject();
  }

  static Result<void> Read(const Value& value, T& out) { return ReadAs(value, out); }
  static Result<void> Take(Value&& value, T& out) { return ReadAs(value, out); }

  static bool IsEmpty(const T&) { return false; }

 private:
  template <typename Member>
  static void WriteField(Writer& writer, const T& record, const Field<T, Member>& field) {
    const Member& member = record.*(field.member());
    if (field.info().omit_empty && Codec<Member>::IsEmpty(member)) return;
    writer.Key(field.info().key);
    Codec<Member>::Write(writer, member);
  }

  template <typename V>
  static Result<void> ReadAs(V& value, T& out) {
    if (value.kind() != Kind::kObject) return Fail(internal::Mismatch("an object", value));
    Result<void> result;
    std::apply([&](const auto&... field) { (ReadField(value, out, field, result) && ...); },
               RecordMeta<T>::kList.fields);
    return result;
  }

  template <typename V, typename Member>
  static bool ReadField(V& object, T& record, const Field<T, Member>& field, Result<void>& result) {
    auto* found = object.FindFoldingCase(field.info().key);
    if (found == nullptr) return true;
    if (auto read = DecodeValue(internal::Given(*found), record.*(field.member())); !read) {
      result = Fail(read.error().Wrap(field.info().key));
      return false;
    }
    return true;
  }
};

}  // namespace ostrel::json
