/*
 * Builds the mismatch errors that the codecs share and decodes raw JSON, times and UUIDs, setting
 * the output only once the value has proved good.
 */
#include "base/json/fields.h"

#include <fmt/format.h>

namespace ostrel::json {
namespace internal {

Error Mismatch(std::string_view wanted, const Value& got) {
  return Error(kErrMismatch, fmt::format("expected {}, got {}", wanted, KindName(got.kind())));
}

Error Mismatch(std::string_view wanted, std::string_view why) {
  return Error(kErrMismatch, fmt::format("expected {}, got {}", wanted, why));
}

}  // namespace internal

Result<void> Codec<RawJson>::Read(const Value& value, RawJson& out) {
  Writer writer;
  writer.Write(value);
  // The text is written anew from the parsed value, so a JSON null is stored as "null" and not as
  // the empty text that means absent.
  TRY_ASSIGN(out.text, std::move(writer).Finish());
  return {};
}

Result<void> Codec<Time>::Read(const Value& value, Time& out) {
  if (value.kind() != Kind::kString) return Fail(internal::Mismatch("a time", value));
  auto time = Time::ParseRfc3339(value.text());
  // The kind was right, so the error quotes the text itself.
  if (!time) return Fail(internal::Mismatch("an RFC 3339 time", Quote(value.text())));
  out = *time;
  return {};
}

Result<void> Codec<Uuid>::Read(const Value& value, Uuid& out) {
  if (value.kind() != Kind::kString) return Fail(internal::Mismatch("a UUID", value));
  auto uuid = Uuid::Parse(value.text());
  if (!uuid) return Fail(internal::Mismatch("a UUID", Quote(value.text())));
  out = *uuid;
  return {};
}

}  // namespace ostrel::json
