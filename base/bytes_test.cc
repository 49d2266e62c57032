/*
 * Checks byte encodings, digests, compression and UUIDs against fixed expected values and at the
 * edges of what they accept. Round trips cover the two directions together, and malformed input
 * has to come back as a failed result.
 */
#include "base/bytes.h"

#include "base/compress.h"
#include "base/digest.h"
#include "base/uuid.h"
#include "testing/support/assertions.h"

namespace ostrel {
namespace {

TEST(BytesTest, EncodesAndRefusesBadText) {
  const Bytes bytes = {0xFB, 0xFF};
  EXPECT_EQ(Base64(bytes), "+/8=");
  EXPECT_EQ(Base64(bytes, Base64Form::kRawUrl), "-_8");
  EXPECT_EQ(FromBase64("+/\n8=").value(), bytes);
  EXPECT_EQ(FromHex("fbFF").value(), bytes);
  // Three bytes have no room for the leading 01, so it is dropped.
  EXPECT_EQ(ReadBigEndian(BigEndian<3>(0x01020304)), 0x020304U);
  // In turn: padding missing, characters of the URL alphabet, and a character after the padding.
  for (const char* text : {"+/8", "-_8=", "+/8=x"}) EXPECT_FALSE(FromBase64(text)) << text;
  for (const char* text : {"f", "fbf", "zz"}) EXPECT_FALSE(FromHex(text)) << text;
}

TEST(DigestTest, MatchesPublishedVectors) {
  // Pieces are hashed as if joined, so this is the digest of "abc".
  EXPECT_TRUE(Hex(Sha256({"a", "bc"})).starts_with("ba7816bf8f01cfea"));
  EXPECT_TRUE(
      Hex(HmacSha256("Jefe", "what do ya want for nothing?")).starts_with("5bdcc146bf60754e"));
  EXPECT_TRUE(Hex(HmacSha512("Jefe", {"what do ya ", "want for nothing?"}))
                  .starts_with("164b7a7bfcf819e2"));
  // An empty key must not fall back on the key of the call before.
  EXPECT_TRUE(Hex(HmacSha256(ByteView(), "")).starts_with("b613679a0814d9ec"));
}

TEST(CompressTest, BoundsAndChecksWhatItInflates) {
  const Bytes zeros(200'000);
  for (const Compression format : {Compression::kZlib, Compression::kGzip}) {
    const Bytes packed = Deflate(zeros, format);
    EXPECT_EQ(Inflate(packed, format, zeros.size()).value(), zeros);
    // The limit is inclusive: exactly 200,000 bytes pass above, and one less is refused.
    EXPECT_TRUE(test::FailsWith(Inflate(packed, format, zeros.size() - 1), kErrInflatedTooLarge));
    // Losing one byte damages only the trailer, after all the data, and must still fail.
    EXPECT_FALSE(Inflate(ByteView(packed).first(packed.size() - 1), format, zeros.size()));
  }
}

TEST(UuidTest, ParsesAndDerives) {
  ASSERT_OK_AND_ASSIGN(const Uuid dns, Uuid::Parse("{6BA7B810-9dad-11d1-80b4-00c04fd430c8}"));
  EXPECT_EQ(Uuid::FromName(dns, "www.example.com").String(),
            "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  // Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen, and holds the version.
  EXPECT_EQ(Uuid::Random().String()[14], '4');
  // The right digits with the hyphens misplaced.
  EXPECT_FALSE(Uuid::Parse("6ba7b8109-dad-11d1-80b4-00c04fd430c8"));
  EXPECT_FALSE(Uuid::Parse("6ba7b810"));
}

}  // namespace
}  // namespace ostrel
