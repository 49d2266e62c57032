// What the update host sends: the manifest, a public key's text and the package's signature must
// each parse or fail cleanly, and no signature may verify a package that was not signed. Half the
// inputs are spliced into a genuine signature, so that the checks past its format are reached.
#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/bytes.h"
#include "desktop/updater/minisign.h"
#include "desktop/updater/updater.h"

namespace {

using namespace ostrel;

struct Signer {
  Signer() {
    if (sodium_init() < 0) std::abort();
    ByteArray<crypto_sign_SECRETKEYBYTES> secret;
    crypto_sign_keypair(key.key.data(), secret.data());
    randombytes_buf(key.id.data(), key.id.size());

    ByteArray<crypto_sign_BYTES> signature;
    crypto_sign_detached(signature.data(), nullptr, data.data(), data.size(), secret.data());
    const Bytes signed_part = Concat({std::string_view("Ed"), key.id, signature});
    const std::string trusted = "timestamp:1 file:package.tar";
    const Bytes global_input = Concat({signature, trusted});
    ByteArray<crypto_sign_BYTES> global;
    crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(),
                         secret.data());
    genuine = "untrusted comment: signature\n" + Base64(signed_part) +
              "\ntrusted comment: " + trusted + "\n" + Base64(global) + "\n";
    if (!desktop::VerifyMinisign(key, genuine, data)) std::abort();
  }

  desktop::MinisignKey key;
  Bytes data = ToBytes("the package");
  Bytes other_data = ToBytes("another package");
  std::string genuine;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static const Signer signer;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  (void)desktop::ParseManifest(text);
  (void)desktop::ParseMinisignKey(text);

  std::string signature = text;
  if (bytes[0] % 2 == 0) {
    // Replace a stretch of the genuine signature, chosen by the first byte, with the input.
    signature = signer.genuine;
    const std::size_t at = (bytes[0] / 2) % signature.size();
    signature.replace(at, std::min(text.size(), signature.size() - at), text);
  }
  (void)desktop::VerifyMinisign(signer.key, signature, signer.data);
  if (desktop::VerifyMinisign(signer.key, signature, signer.other_data)) std::abort();
  return 0;
}
