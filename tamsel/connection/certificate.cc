/*
 * Decides whether the server's static key may be accepted by walking a two-step chain: the given
 * root key verifies the intermediate's details, the key inside those verifies the leaf's, and the
 * leaf's own key must equal the static key. Each details blob is decoded only after its signature
 * has verified, so serials, keys and dates are read from signed bytes. The first check that fails
 * ends the walk with its own message.
 */
#include "tamsel/connection/certificate.h"

#include "base/digest.h"
#include "tamsel/crypto/keys.h"
#include "tamsel/proto/codec.h"
#include "waCert/WACert.pb.h"

namespace ostrel::tamsel {
namespace {

using Details = WACert::CertChain::NoiseCertificate::Details;

Result<void> CheckCertValidity(const Details& details, Time now) {
  // Unix seconds from the peer saturate into the time range.
  const auto seconds = [](std::uint64_t value) {
    // Without the clamp, a value above INT64_MAX would turn negative in the cast, and a far-future
    // date would become one before 1970.
    return Time::FromUnix(value > static_cast<std::uint64_t>(INT64_MAX)
                              ? INT64_MAX
                              : static_cast<std::int64_t>(value));
  };
  const Time not_before = seconds(details.notbefore());
  const Time not_after = seconds(details.notafter());
  // Both bounds are inclusive: for a range of 100 to 200 seconds, 100 and 200 pass while 99 and
  // 201 fail.
  if (now < not_before) {
    return Fail("certificate not valid yet (current time {} is before {})", now.Text(),
                not_before.Text());
  }
  if (now > not_after) {
    return Fail("certificate expired (current time {} is after {})", now.Text(), not_after.Text());
  }
  return {};
}

// `valid` behind `prefix` and a blank, as the handshake reports which certificate it was.
Result<void> Which(Result<void> valid, std::string_view prefix) {
  if (valid) return {};
  return Fail(Error(fmt::format("{} {}", prefix, valid.error().text())).CausedBy(valid.error()));
}

}  // namespace

Result<void> VerifyServerCert(ByteView chain_bytes, ByteView server_static,
                              const ByteArray<32>& root, Time now) {
  TRY_ASSIGN_PREFIX(const auto chain, Decode<WACert::CertChain>(chain_bytes),
                    "failed to unmarshal noise certificate");
  const auto& intermediate = chain.intermediate();
  const auto& leaf = chain.leaf();
  // An unset protobuf submessage reads as an empty default, so this also catches a chain that
  // lacks a whole certificate.
  if (!intermediate.has_details() || !intermediate.has_signature() || !leaf.has_details() ||
      !leaf.has_signature()) {
    return Fail("missing parts of noise certificate");
  }
  if (intermediate.signature().size() != 64) {
    return Fail("unexpected length of intermediate cert signature {} (expected 64)",
                intermediate.signature().size());
  }
  if (leaf.signature().size() != 64) {
    return Fail("unexpected length of leaf cert signature {} (expected 64)",
                leaf.signature().size());
  }
  if (!VerifyXEdDSA(root, intermediate.details(), intermediate.signature())) {
    return Fail("failed to verify intermediate cert signature");
  }
  TRY_ASSIGN_PREFIX(const auto intermediate_details, Decode<Details>(intermediate.details()),
                    "failed to unmarshal noise certificate details");
  // The intermediate must name issuer 0; the leaf must later name the intermediate's serial, so
  // serial 7 there requires issuer 7 in the leaf.
  if (intermediate_details.issuerserial() != 0) {
    return Fail("unexpected intermediate issuer serial {} (expected {})",
                intermediate_details.issuerserial(), 0);
  }
  const auto intermediate_key = ToArray<32>(intermediate_details.key());
  if (!intermediate_key) {
    return Fail("unexpected length of intermediate cert key {} (expected 32)",
                intermediate_details.key().size());
  }
  if (!VerifyXEdDSA(*intermediate_key, leaf.details(), leaf.signature())) {
    return Fail("failed to verify leaf cert signature");
  }
  TRY(Which(CheckCertValidity(intermediate_details, now), "intermediate cert"));
  TRY_ASSIGN_PREFIX(const auto leaf_details, Decode<Details>(leaf.details()),
                    "failed to unmarshal noise certificate details");
  if (leaf_details.issuerserial() != intermediate_details.serial()) {
    return Fail("unexpected leaf issuer serial {} (expected {})", leaf_details.issuerserial(),
                intermediate_details.serial());
  }
  // Ties the chain to this handshake: without it, a genuine chain would pass even when presented
  // beside a different static key.
  if (!ConstantTimeEqual(leaf_details.key(), server_static)) {
    return Fail("cert key doesn't match decrypted static");
  }
  TRY(Which(CheckCertValidity(leaf_details, now), "leaf cert cert"));
  return {};
}

}  // namespace ostrel::tamsel
