/*
 * Converts between raw bytes and their text forms, hexadecimal and base64, and joins or reads byte
 * sequences. Encoders size a string for the exact result and let libsodium fill it. Decoders take
 * room for the longest possible result and turn a refusal by libsodium into a failed Result, while
 * empty text decodes to no bytes.
 */
#include "base/bytes.h"

#include <sodium.h>

#include "base/text.h"

namespace ostrel {
namespace {

int SodiumVariant(Base64Form form) {
  switch (form) {
    case Base64Form::kStandard:
      return sodium_base64_VARIANT_ORIGINAL;
    case Base64Form::kRawStandard:
      return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64Form::kUrl:
      return sodium_base64_VARIANT_URLSAFE;
    case Base64Form::kRawUrl:
      return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  // The switch names each enumerator, so a new form needs its own case: reaching this point is
  // undefined behaviour.
  std::unreachable();
}

}  // namespace

void Append(Bytes& bytes, ByteView more) { bytes.insert(bytes.end(), more.begin(), more.end()); }

Bytes Concat(std::initializer_list<ByteView> pieces) {
  std::size_t size = 0;
  for (const ByteView piece : pieces) size += piece.size();
  Bytes bytes;
  bytes.reserve(size);
  for (const ByteView piece : pieces) Append(bytes, piece);
  return bytes;
}

std::uint64_t ReadBigEndian(ByteView bytes) {
  std::uint64_t value = 0;
  // An empty view gives 0. The bytes 02 03 04 go 0x02, 0x0203, 0x020304; a ninth byte would push
  // the first one out.
  for (const std::uint8_t byte : bytes) value = value << 8 | byte;
  return value;
}

std::string Hex(ByteView bytes) {
  std::string text(bytes.size() * 2, '\0');
  // libsodium also writes a terminating zero, hence the size plus one; it lands on the string's
  // own terminator.
  sodium_bin2hex(text.data(), text.size() + 1, bytes.data(), bytes.size());
  return text;
}

std::string UpperHex(ByteView bytes) { return ToUpper(Hex(bytes)); }

Result<Bytes> FromHex(std::string_view text) {
  if (text.empty()) return Bytes();
  // Only an even number of digits succeeds, so the size is already exact then: "fbFF" gives (4 +
  // 1) / 2 = 2 bytes.
  Bytes bytes((text.size() + 1) / 2);
  if (sodium_hex2bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, nullptr,
                     nullptr) != 0) {
    return Fail("illegal hexadecimal data");
  }
  return bytes;
}

std::string Base64(ByteView bytes, Base64Form form) {
  const int variant = SodiumVariant(form);
  // The length libsodium reports counts a terminating zero: two bytes in the padded form give 5 -
  // 1 = 4 characters.
  std::string text(sodium_base64_encoded_len(bytes.size(), variant) - 1, '\0');
  sodium_bin2base64(text.data(), text.size() + 1, bytes.data(), bytes.size(), variant);
  return text;
}

Result<Bytes> FromBase64(std::string_view text, Base64Form form) {
  if (text.empty()) return Bytes();
  // An upper bound, cut to the real size below: the three characters "-_8" get room for 3 bytes
  // and decode to 2.
  Bytes bytes(text.size() / 4 * 3 + 3);
  std::size_t size = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), "\r\n", &size,
                        nullptr, SodiumVariant(form)) != 0) {
    return Fail("illegal base64 data");
  }
  bytes.resize(size);
  return bytes;
}

}  // namespace ostrel
