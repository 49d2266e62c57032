#pragma once

// Fills a request record from the request, as its field list says, then validates it.
//
// A field's source is written "param:id", "query:limit", "header:X-Owner-Id" or "cookie:name";
// without one it is read from the JSON body under its key. The body is read only when the record
// has a body field; a body that is not empty must be declared "application/json" (the
// Content-Type's parameters aside), and it must be one JSON object (null counts as an empty one),
// whose top-level keys match exactly; list items match their keys in any letter case. Path, query,
// header and cookie values that do not convert leave the field at zero, for the rules to judge.
//
// Failures: "BAD_REQUEST" when the body or a body field cannot be read (the first such field
// only), else "VALIDATION_FAILED" with every failing field.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/json/fields.h"
#include "base/text.h"
#include "gateway/http/message.h"
#include "gateway/http/validate.h"

namespace ostrel::gateway {

// Bodies nested deeper are refused as bad requests, before any field is read.
inline constexpr std::size_t kMaxBodyDepth = 64;

namespace decoding {

// Reads the body, and gives it as a JSON object, or the "BAD_REQUEST" error for it.
Result<json::Value> ParseBody(Request& request);
Error BadField(std::string_view key, const Error& cause);
// The text of a field whose source is not the body; nothing when the request has none.
std::optional<std::string> SourceText(const Request& request, std::string_view source);
std::optional<bool> ParseBool(std::string_view text);
std::optional<double> ParseDouble(std::string_view text);

// Converts a path, query, header or cookie value; what does not convert stays as it was.
template <typename T>
void AssignText(std::string_view text, T& out) {
  if constexpr (std::same_as<T, std::string>) {
    out = std::string(text);
  } else if constexpr (std::same_as<T, bool>) {
    if (const auto value = ParseBool(text)) out = *value;
  } else if constexpr (std::integral<T>) {
    if (const auto value = ParseInt<T>(text)) out = *value;
  } else if constexpr (std::floating_point<T>) {
    if (const auto value = ParseDouble(text)) out = static_cast<T>(*value);
  }
}

}  // namespace decoding

template <json::HasFields T>
Result<T> DecodeRequest(Request& request) {
  T record{};
  bool has_body_field = false;
  json::ForEachField(record, [&](const json::FieldInfo& info, const auto&) {
    has_body_field = has_body_field || info.source.empty();
  });

  if (has_body_field) {
    // Each field takes its texts from the parsed body, so that a large one is held twice only
    // while it is parsed: in the request's body and in the document.
    TRY_ASSIGN(json::Value body, decoding::ParseBody(request));
    std::optional<Error> failure;
    json::ForEachField(record, [&](const json::FieldInfo& info, auto& member) {
      if (failure || !info.source.empty()) return;
      json::Value* value = body.Find(info.key);
      if (value == nullptr) return;
      if (auto read = json::DecodeValue(std::move(*value), member); !read) {
        failure = decoding::BadField(info.key, read.error());
      }
    });
    if (failure) return Fail(*failure);
  }

  json::ForEachField(record, [&](const json::FieldInfo& info, auto& member) {
    if (info.source.empty()) return;
    const std::optional<std::string> text = decoding::SourceText(request, info.source);
    if (text && !text->empty()) decoding::AssignText(*text, member);
  });

  TRY(Validate(record));
  return record;
}

}  // namespace ostrel::gateway
