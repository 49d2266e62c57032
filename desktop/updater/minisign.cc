/*
 * Reads minisign keys and signatures and checks data against them with libsodium. Both inputs pass
 * through Unwrapped, which removes an outer Base64 layer if there is one, and Lines, which drops
 * blank lines. VerifyMinisign checks format and key id first, then the signature over the data,
 * then the one that binds the trusted comment to it; success needs all of them.
 */
#include "desktop/updater/minisign.h"

#include <sodium.h>

#include <vector>

#include "base/text.h"

namespace ostrel::desktop {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space is part of the prefix, as the signed comment text starts after it.
constexpr std::string_view kTrusted = "trusted comment: ";

// The views point into the given text, which must outlive them. Only a carriage return is cut from
// a line, since other trailing blanks may be part of the signed comment.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : Split(text, '\n')) {
    line = TrimSuffix(line, "\r");
    if (!Trim(line).empty()) lines.push_back(line);
  }
  return lines;
}

// The text itself when it reads as minisign's lines, else its Base64 decoding.
Result<std::string> Unwrapped(std::string_view text) {
  text = Trim(text);
  if (text.starts_with(kUntrusted)) return std::string(text);
  // A bare key line is valid Base64 too, but does not decode to a comment line, so it is returned
  // unchanged.
  auto decoded = FromBase64(text);
  if (decoded && AsText(*decoded).starts_with(kUntrusted)) return ToString(*decoded);
  return std::string(text);
}

}  // namespace

Result<MinisignKey> ParseMinisignKey(std::string_view text) {
  TRY_ASSIGN(const std::string unwrapped, Unwrapped(text));
  const std::vector<std::string_view> lines = Lines(unwrapped);
  if (lines.empty()) return Fail("the public key is empty");
  // The key is the last line whether or not a comment line precedes it. Its 42 bytes are 2 of
  // algorithm, 8 of key id and 32 of key.
  auto decoded = FromBase64(Trim(lines.back()));
  if (!decoded || decoded->size() != 42 || (*decoded)[0] != 'E' || (*decoded)[1] != 'd') {
    return Fail("the public key is not a minisign Ed25519 key");
  }
  MinisignKey key;
  std::copy_n(decoded->begin() + 2, 8, key.id.begin());
  std::copy_n(decoded->begin() + 10, 32, key.key.begin());
  return key;
}

Result<void> VerifyMinisign(const MinisignKey& key, std::string_view signature, ByteView data) {
  // A repeated call returns 1, which is no failure.
  if (sodium_init() < 0) return Fail("libsodium cannot start");
  TRY_ASSIGN(const std::string unwrapped, Unwrapped(signature));
  const std::vector<std::string_view> lines = Lines(unwrapped);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return Fail("the signature is not in minisign's format");
  }
  auto signed_part = FromBase64(Trim(lines[1]));
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature, hence the offsets 2 and 10
  // below.
  if (!signed_part || signed_part->size() != 74 || (*signed_part)[0] != 'E') {
    return Fail("the signature is not in minisign's format");
  }
  const char algorithm = static_cast<char>((*signed_part)[1]);
  if (algorithm != 'd' && algorithm != 'D') return Fail("unknown minisign signature algorithm");
  if (!std::equal(key.id.begin(), key.id.end(), signed_part->begin() + 2)) {
    return Fail(kErrBadSignature, "the signature was made with another key");
  }
  const std::uint8_t* signature_bytes = signed_part->data() + 10;

  ByteArray<crypto_generichash_BYTES_MAX> hash;
  const std::uint8_t* message = data.data();
  std::size_t message_size = data.size();
  if (algorithm == 'D') {  // the pre-hashed form: the signature covers BLAKE2b-512 of the data
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    message = hash.data();
    message_size = hash.size();
  }
  if (crypto_sign_verify_detached(signature_bytes, message, message_size, key.key.data()) != 0) {
    return Fail(kErrBadSignature);
  }

  const std::string_view trusted_comment = lines[2].substr(kTrusted.size());
  auto global = FromBase64(Trim(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES) {
    return Fail("the signature's trusted comment is not signed");
  }
  // The second signature covers the first one's 64 bytes followed by the comment, so a comment
  // cannot be moved to another signature.
  Bytes covered(signature_bytes, signature_bytes + crypto_sign_BYTES);
  Append(covered, trusted_comment);
  if (crypto_sign_verify_detached(global->data(), covered.data(), covered.size(), key.key.data()) !=
      0) {
    return Fail(kErrBadSignature, "the signature's trusted comment does not verify");
  }
  return {};
}

}  // namespace ostrel::desktop
