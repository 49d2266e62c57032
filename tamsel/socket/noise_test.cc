/*
 * Checks the handshake's symmetric state, first alone and then against an external script. The
 * first tests pin the nonce layout and what a failed decrypt changes. The last one plays both
 * sides of a handshake with fresh keys, collects the sealed values by name in hex, and compares
 * them with what the script prints for the same private keys and payloads.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>

#include "tamsel/crypto/cipher.h"
#include "tamsel/crypto/keys.h"
#include "tamsel/socket/frame_socket.h"
#include "tamsel/socket/noise_handshake.h"
#include "testing/support/assertions.h"
#include "testing/support/must.h"

namespace ostrel::tamsel {
namespace {

TEST(NoiseTest, IVCarriesTheCounterBigEndian) {
  EXPECT_EQ(Hex(GenerateIV(1)), "000000000000000000000001");
  EXPECT_EQ(Hex(GenerateIV(256)), "000000000000000000000100");
}

TEST(NoiseTest, FailedDecryptAdvancesTheCounterAndKeepsTheHash) {
  NoiseHandshake a, b;
  a.Start(kNoiseProtocolName, kWAConnHeader);
  b.Start(kNoiseProtocolName, kWAConnHeader);
  ASSERT_OK(a.MixIntoKey(ToBytes("material")));
  ASSERT_OK(b.MixIntoKey(ToBytes("material")));
  const ByteArray<32> hash = b.hash();
  const Bytes first = test::Must(a.Encrypt(ToBytes("one")));  // counter 0
  // Zeros of the genuine length (3 + 16 = 19 bytes), so it is the tag that fails and not the size.
  EXPECT_FALSE(b.Decrypt(Bytes(first.size(), 0)));            // uses counter 0 in vain
  EXPECT_EQ(b.hash(), hash);
  // Same hash, but b is at counter 1 now.
  EXPECT_FALSE(b.Decrypt(first));
  // A new key starts both at counter 0 again.
  b.Authenticate(first);  // what a successful decrypt would have added
  ASSERT_OK(a.MixIntoKey(ToBytes("again")));
  ASSERT_OK(b.MixIntoKey(ToBytes("again")));
  const Bytes again = test::Must(a.Encrypt(ToBytes("two")));
  EXPECT_EQ(test::Must(b.Decrypt(again)), ToBytes("two"));
}

// The handshake's symmetric steps agree with a general Noise library's, run by a small script.
TEST(NoiseTest, AgreesWithAGeneralNoiseLibrary) {
  const KeyPair ce = NewKeyPair(), cs = NewKeyPair(), se = NewKeyPair(), ss = NewKeyPair();
  const Bytes certificate = ToBytes("certificate chain"), payload = ToBytes("client payload");
  // Keys and payloads travel as hex, which needs no quoting in the shell.
  const std::string command =
      fmt::format("/usr/bin/python3 {} {} {} {} {} {} {}", NOISE_CHECK_SCRIPT, Hex(ce.priv),
                  Hex(cs.priv), Hex(se.priv), Hex(ss.priv), Hex(certificate), Hex(payload));
  // The pipe is closed by its owner if an assertion leaves the test early.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
  // Released first, so that pclose runs once and its exit status can be read.
  const int status = pclose(pipe.release());
  // Exit status 77 is the script's sign that it cannot run; it is tested before the check that
  // takes non-zero as failure.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the Noise library is not installed";
  ASSERT_EQ(status, 0) << output;
  std::map<std::string, std::string> theirs;
  std::istringstream lines(output);
  for (std::string name, value; lines >> name >> value;) theirs[name] = value;

  std::map<std::string, std::string> ours;
  NoiseHandshake server, client;
  for (NoiseHandshake* side : {&server, &client}) {
    side->Start(kNoiseProtocolName, kWAConnHeader);
    side->Authenticate(ce.pub);
    side->Authenticate(se.pub);
  }
  // Each side mixes its own private key with the other's public key. The client makes the mirrored
  // call below and gets the same X25519 secret, so the order of these steps must match on both
  // sides.
  ASSERT_OK(server.MixSharedSecretIntoKey(se.priv, ce.pub));
  const Bytes static_sealed = test::Must(server.Encrypt(ss.pub));
  ASSERT_OK(server.MixSharedSecretIntoKey(ss.priv, ce.pub));
  ours["server_static"] = Hex(static_sealed);
  ours["certificate"] = Hex(test::Must(server.Encrypt(certificate)));

  ASSERT_OK(client.MixSharedSecretIntoKey(ce.priv, se.pub));
  EXPECT_EQ(test::Must(client.Decrypt(static_sealed)), ToBytes(ss.pub));
  ASSERT_OK(client.MixSharedSecretIntoKey(ce.priv, ss.pub));
  EXPECT_EQ(test::Must(client.Decrypt(*FromHex(ours["certificate"]))), certificate);
  ours["client_static"] = Hex(test::Must(client.Encrypt(cs.pub)));
  ASSERT_OK(client.MixSharedSecretIntoKey(cs.priv, se.pub));
  ours["payload"] = Hex(test::Must(client.Encrypt(payload)));
  const auto [write, read] = client.Split();
  // Sealing the same text with nonce 0 under both final keys compares the keys themselves and
  // which direction they serve.
  ours["first_write"] =
      Hex(test::Must(gcmutil::Encrypt(write, GenerateIV(0), ToBytes("frame"), {})));
  ours["first_read"] = Hex(test::Must(gcmutil::Encrypt(read, GenerateIV(0), ToBytes("frame"), {})));
  // A 32-byte public key and the 16-byte tag make 48 bytes, or 96 hex digits.
  EXPECT_EQ(ours["client_static"].size(), 2u * 48);
  // Comparing whole maps also catches a name that one side lacks.
  EXPECT_EQ(ours, theirs);
}

}  // namespace
}  // namespace ostrel::tamsel
