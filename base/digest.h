#pragma once

#include <initializer_list>
#include <memory>

#include "base/bytes.h"

struct evp_md_ctx_st;
struct evp_mac_ctx_st;

namespace ostrel {

// The forms with a list digest its pieces one after another.
ByteArray<32> Sha256(ByteView data);
ByteArray<32> Sha256(std::initializer_list<ByteView> pieces);
ByteArray<32> HmacSha256(ByteView key, ByteView data);
ByteArray<32> HmacSha256(ByteView key, std::initializer_list<ByteView> pieces);
ByteArray<64> HmacSha512(ByteView key, std::initializer_list<ByteView> pieces);

// HKDF-SHA256 of RFC 5869: `size` bytes, at most 8160. An empty salt is the standard's zero salt.
Bytes HkdfSha256(ByteView key_material, ByteView salt, ByteView info, std::size_t size);

// PBKDF2 with HMAC-SHA256 of RFC 8018: `size` bytes after `iterations` rounds (at least 1).
Bytes Pbkdf2Sha256(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t size);

// Takes a time that depends only on the lengths. For MACs, keys and passwords.
bool ConstantTimeEqual(ByteView a, ByteView b);

// SHA-256 of data that comes in pieces. Finish is the last call.
class Sha256Stream {
 public:
  Sha256Stream();
  void Update(ByteView data);
  ByteArray<32> Finish();

 private:
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> state_;
};

// HMAC-SHA256 of data that comes in pieces. Finish is the last call.
class HmacSha256Stream {
 public:
  explicit HmacSha256Stream(ByteView key);
  void Update(ByteView data);
  ByteArray<32> Finish();

 private:
  std::unique_ptr<evp_mac_ctx_st, void (*)(evp_mac_ctx_st*)> state_;
};

}  // namespace ostrel
