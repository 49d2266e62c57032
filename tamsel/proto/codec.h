#pragma once

// Encoding and decoding of the WhatsApp schemas as results, never as exceptions or log lines.
//
// The generated headers declare enumeration values such as DELETE and STATUS, which macros of
// <arpa/nameser.h> (through <resolv.h>) and X11's Status clash with: include a schema header
// before such a system header, or keep the two in different source files. The end-to-end header is
// costly to compile: where declarations are enough, include "tamsel/proto/forward.h".

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/bytes.h"
#include "base/error.h"

namespace ostrel::tamsel {

// Decoding refuses records nested deeper than this; the end-to-end Message nests itself freely.
inline constexpr int kMaxSchemaDepth = 100;

inline constexpr ErrorKind kErrSchemaEncode{"failed to encode schema message"};
inline constexpr ErrorKind kErrSchemaDecode{"failed to decode schema message"};
inline constexpr ErrorKind kErrSchemaEnum{"invalid enumeration value"};

// The binary form of `message`. Fails, with the missing fields named, when a required field is
// unset in it or in any record nested in it.
Result<std::string> Encode(const google::protobuf::Message& message);

// Replaces the content of `message` by the record in `bytes`. Fails on malformed or truncated
// bytes, on nesting beyond kMaxSchemaDepth and on a missing required field; `message` is then left
// cleared. Fields the schema does not know are kept and written back by Encode.
Result<void> DecodeInto(ByteView bytes, google::protobuf::Message& message);

template <typename Record>
  requires std::is_base_of_v<google::protobuf::Message, Record>
Result<Record> Decode(ByteView bytes) {
  Record record;
  TRY(DecodeInto(bytes, record));
  return record;
}

// The name of `number` in `enumeration`, or its decimal digits where no value has it.
std::string EnumName(const google::protobuf::EnumDescriptor& enumeration, int number);

template <typename Enum>
  requires google::protobuf::is_proto_enum<Enum>::value
std::string EnumName(Enum value) {
  return EnumName(*google::protobuf::GetEnumDescriptor<Enum>(), static_cast<int>(value));
}

// An enumeration value from its JSON form: a string that is one of the value names, or a number
// that fits 32 signed bits, named or not. `json` is the JSON text of the value, quotes included.
Result<std::int32_t> EnumFromJson(const google::protobuf::EnumDescriptor& enumeration,
                                  std::string_view json);

}  // namespace ostrel::tamsel
