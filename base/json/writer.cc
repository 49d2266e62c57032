/*
 * Builds compact JSON by appending each token to one string, with a single flag deciding whether a
 * comma must come first. Each value, key and opening bracket goes through BeforeValue, so nested
 * containers need no stack. Raw text is fed back in by ParseInto, which calls this same writer,
 * and so comes out in the same form as values written directly. A failure is only recorded; Finish
 * then returns it in place of the text.
 */
#include "base/json/writer.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace ostrel::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(code >> shift) & 0xF];
}

// The shortest digits of `value` in the form described in the header.
template <typename Floating>
std::string FormatFloating(Floating value) {
  char buffer[64];
  const Floating magnitude = std::fabs(value);
  // Zero is tested separately, since it lies below 1e-6 and would otherwise be written with an
  // exponent.
  const bool plain = magnitude == 0 || (magnitude >= Floating(1e-6) && magnitude < Floating(1e21));
  const auto format = plain ? std::chars_format::fixed : std::chars_format::scientific;
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  std::string text(buffer, error == std::errc() ? end : buffer);
  if (!plain) {
    // "1e-07" to "1e-7", as other writers do.
    if (const std::size_t e = text.find('e'); e != std::string::npos && e + 2 < text.size() &&
                                              text[e + 2] == '0' && e + 3 < text.size()) {
      // In "1e-07" the 'e' is at 1, so the zero at 3 goes. In "1e+21" that place holds a 2 and
      // nothing is removed.
      text.erase(e + 2, 1);
    }
  }
  return text;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  // Room for the text as it is and a little of what follows, so that a large one is not copied
  // again each time it outgrows what was there; only escapes may take more.
  out.reserve(out.size() + text.size() + text.size() / 64 + 64);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, byte);
          break;
        default:
          if (byte < 0x20) {
            AppendUnicodeEscape(out, byte);
          } else {
            out += static_cast<char>(byte);
          }
      }
      ++i;
      continue;
    }
    // Bytes from 0x80 up are decoded as a whole sequence, and the index then moves by the decoded
    // length, not by one.
    const CodePoint next = DecodeUtf8(text.substr(i));
    if (!next.valid) {
      AppendUtf8(out, kReplacementCharacter);
    } else if (next.value == 0x2028 || next.value == 0x2029) {
      AppendUnicodeEscape(out, next.value);
    } else {
      out.append(text.substr(i, next.length));
    }
    i += next.length;
  }
  out += '"';
}

std::string Quoted(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

// The flag means that a value stands before this place in the same container. It is set for the
// next value here; opening a container or writing a key clears it again.
void Writer::BeforeValue() {
  if (comma_) out_ += ',';
  comma_ = true;
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  comma_ = false;
}

void Writer::EndObject() {
  out_ += '}';
  // The closed container is itself a value of its parent, so whatever follows it there needs a
  // comma, even when the container was empty.
  comma_ = true;
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  comma_ = false;
}

void Writer::EndArray() {
  out_ += ']';
  comma_ = true;
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_ += ':';
  // Keeps the member's value from getting a comma after the colon: "a" then 1 gives "a":1, and the
  // next key gets the comma.
  comma_ = false;
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void Writer::Int(std::int64_t value) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void Writer::Uint(std::uint64_t value) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void Writer::Double(double value) {
  // Checked before BeforeValue, so a rejected number leaves both the text and the comma flag
  // untouched.
  if (!std::isfinite(value)) return Fail(Error(kErrUnencodable, fmt::format("{}", value)));
  BeforeValue();
  out_ += FormatFloating(value);
}

void Writer::Float(float value) {
  if (!std::isfinite(value)) return Fail(Error(kErrUnencodable, fmt::format("{}", value)));
  BeforeValue();
  // Formatted as a float, not widened first: 0.1f gives 0.1, where the double of the same value
  // would show many more digits.
  out_ += FormatFloating(value);
}

void Writer::String(std::string_view text) {
  BeforeValue();
  AppendQuoted(out_, text);
}

void Writer::WriteNumberText(std::string_view text) {
  BeforeValue();
  out_ += text;
}

void Writer::Raw(std::string_view json) {
  // Compacting never lengthens it, but for escapes.
  out_.reserve(out_.size() + json.size());
  // On failure part of the fragment may already be in the text, which is harmless because Finish
  // no longer returns it.
  if (auto written = ParseInto(json, *this); !written) {
    Fail(Error(kErrUnencodable, fmt::format("raw JSON: {}", written.error())));
  }
}

// Recurses once per level of nesting. Numbers go out as their stored text, so large integers lose
// no digits, and duplicate members are all written in their order.
void Writer::Write(const Value& value) {
  switch (value.kind()) {
    case Kind::kNull:
      return Null();
    case Kind::kBool:
      return Bool(value.boolean());
    case Kind::kNumber:
      return WriteNumberText(value.text());
    case Kind::kString:
      return String(value.text());
    case Kind::kArray:
      BeginArray();
      for (const Value& item : value.items()) Write(item);
      return EndArray();
    case Kind::kObject:
      BeginObject();
      for (const Member& member : value.members()) {
        Key(member.key);
        Write(member.value);
      }
      return EndObject();
  }
}

void Writer::Fail(Error error) {
  if (!failed_) error_ = std::move(error);
  failed_ = true;
}

Result<std::string> Writer::Finish() && {
  // Qualified because the member Fail would otherwise hide the function that makes a failed
  // Result.
  if (failed_) return ostrel::Fail(*error_);
  return std::move(out_);
}

Result<std::string> Compact(std::string_view json) {
  Writer writer;
  writer.Raw(json);
  return std::move(writer).Finish();
}

}  // namespace ostrel::json
