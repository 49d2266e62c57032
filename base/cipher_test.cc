/*
 * Checks the ciphers and the key derivations against known vectors, then CBC for its padding, its
 * failures and its chaining. The one-call encryption serves as the reference for the block-wise
 * class, whose pieces must add up to the same ciphertext.
 */
#include "base/cipher.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "testing/support/assertions.h"

namespace ostrel {
namespace {

// Dereferences without a check, so it is only for well-formed constants in this file.
Bytes Unhex(std::string_view text) { return *FromHex(text); }

// Vectors of NIST SP 800-38A (F.5.5), RFC 5869 (case 1) and RFC 7914 (PBKDF2-HMAC-SHA256).
TEST(CipherTest, KnownVectors) {
  const Bytes key = Unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes counter = Unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const Bytes plaintext = Unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  const Bytes ciphertext =
      Unhex("601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5");
  // One function has to map each text to the other, as CTR has no separate decryption.
  EXPECT_EQ(*Aes256Ctr(key, counter, plaintext), ciphertext);
  EXPECT_EQ(*Aes256Ctr(key, counter, ciphertext), plaintext);

  // 42 bytes are one whole 32-byte hash block and 10 bytes of a second, so the cut is tested too.
  EXPECT_EQ(Hex(HkdfSha256(Bytes(22, 0x0b), Unhex("000102030405060708090a0b0c"),
                           Unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(Hex(Pbkdf2Sha256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
}

TEST(CipherTest, CbcRoundTripsAndRefusesWhatDoesNotDecrypt) {
  const Bytes key(32, 7), iv(16, 9);
  // Sizes on both sides of a block boundary, where the padding changes length.
  for (const std::size_t size : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    const Bytes plaintext(size, 'p');
    ASSERT_OK_AND_ASSIGN(const Bytes ciphertext, Aes256CbcEncrypt(key, iv, plaintext));
    // There is always padding: 15 bytes give (0 + 1) * 16 = 16, and 16 give (1 + 1) * 16 = 32.
    EXPECT_EQ(ciphertext.size(), (size / 16 + 1) * 16);
    EXPECT_EQ(*Aes256CbcDecrypt(key, iv, ciphertext), plaintext);
  }
  const Bytes ciphertext = *Aes256CbcEncrypt(key, iv, "text");
  // A wrong key can by chance leave valid padding. Key, IV and text are fixed, so the outcome is
  // the same on each run.
  EXPECT_TRUE(test::FailsWith(Aes256CbcDecrypt(Bytes(32, 8), iv, ciphertext), kErrBadCiphertext));
  EXPECT_TRUE(test::FailsWith(Aes256CbcDecrypt(key, iv, Bytes(15, 0)), kErrBadCiphertext));
  EXPECT_FALSE(Aes256CbcEncrypt(Bytes(16, 0), iv, "short key"));
  EXPECT_FALSE(Aes256Ctr(key, Bytes(12, 0), "short counter"));
}

TEST(CipherTest, CbcBlocksChainFromPieceToPiece) {
  const Bytes key(32, 7), iv(16, 9);
  Bytes data(64 + 16, 'p');  // the last block is what padding of whole blocks adds
  // PKCS#7 fills with the number of bytes added, here sixteen times 16.
  std::fill(data.end() - 16, data.end(), 16);
  const Bytes whole = *Aes256CbcEncrypt(key, iv, Bytes(64, 'p'));
  ASSERT_OK_AND_ASSIGN(Aes256CbcBlocks encrypt,
                       Aes256CbcBlocks::New(key, iv, Aes256CbcBlocks::Direction::kEncrypt));
  // The pieces are uneven on purpose, 16 and then 64 bytes; decryption below splits at 48 instead,
  // since the cuts must not matter.
  ASSERT_OK(encrypt.Process(std::span(data).first(16)));
  ASSERT_OK(encrypt.Process(std::span(data).subspan(16)));
  EXPECT_EQ(data, whole);
  ASSERT_OK_AND_ASSIGN(Aes256CbcBlocks decrypt,
                       Aes256CbcBlocks::New(key, iv, Aes256CbcBlocks::Direction::kDecrypt));
  ASSERT_OK(decrypt.Process(std::span(data).first(48)));
  ASSERT_OK(decrypt.Process(std::span(data).subspan(48)));
  // The class leaves padding in place, so only the first 64 bytes are the text.
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 64), Bytes(64, 'p'));
  EXPECT_TRUE(test::FailsWith(decrypt.Process(std::span(data).first(15)), kErrBadCiphertext));
  EXPECT_FALSE(Aes256CbcBlocks::New(key, Bytes(12, 0), Aes256CbcBlocks::Direction::kEncrypt));
}

}  // namespace
}  // namespace ostrel
