/*
 * Takes a small node tree through encoding and decoding, and checks what survives and which inputs
 * are refused. Marshal puts one flag byte before the encoded node, Unpack consumes that byte and
 * inflates the rest if needed, and Unmarshal decodes the bare body. Tests that call Unmarshal
 * without Unpack therefore drop the first byte themselves.
 */
#include "tamsel/binary/codec.h"

#include <gtest/gtest.h>

#include "base/compress.h"
#include "testing/support/assertions.h"

namespace ostrel::tamsel {
namespace {

// Uses each kind of attribute value (text, JID, number, flag) and each kind of content (nodes,
// bytes, text, none) once, so a round trip covers them all.
Node Sample() {
  JID from{.user = "123", .raw_agent = 1, .device = 9, .integrator = 2, .server = "lid"};
  return MakeNode(
      "message",
      {{"id", std::string("abc")}, {"from", from}, {"t", std::int64_t{-5}}, {"offline", true}},
      std::vector<Node>{MakeNode("enc", {{"v", std::string("2")}}, Bytes{0, 1, 255}),
                        MakeNode("body", {}, std::string("hi")), MakeNode("empty")});
}

TEST(CodecTest, RoundTripKeepsJIDsTypedAndNumbersAsText) {
  const Bytes frame = Marshal(Sample());
  ASSERT_EQ(frame[0], 0);
  const Result<Bytes> unpacked = Unpack(frame);
  ASSERT_OK(unpacked);
  const Result<Node> node = Unmarshal(*unpacked);
  ASSERT_OK(node);
  EXPECT_EQ(std::get<JID>(node->attrs.at("from")), std::get<JID>(Sample().attrs.at("from")));
  EXPECT_EQ(std::get<std::string>(node->attrs.at("t")), "-5");
  EXPECT_EQ(std::get<std::string>(node->attrs.at("offline")), "true");
  ASSERT_EQ(node->GetChildren().size(), 3u);
  EXPECT_EQ(std::get<Bytes>(node->GetChildren()[1].content), ToBytes("hi"));
  // The texts match although the types differ: the number -5 and the decoded text "-5" print
  // alike, as do the text "hi" and its two printable bytes.
  EXPECT_EQ(node->XMLString(), Sample().XMLString());
}

TEST(CodecTest, CompressedFramesInflate) {
  const Bytes plain = Marshal(Sample());
  // Flag 2 marks a zlib body. Only the body is deflated, so the flag 0 of the plain frame is cut
  // off first.
  Bytes frame{2};
  Append(frame, Deflate(ByteView(plain).subspan(1), Compression::kZlib));
  const Result<Bytes> unpacked = Unpack(frame);
  ASSERT_OK(unpacked);
  ASSERT_OK(Unmarshal(*unpacked));
  EXPECT_FALSE(Unpack(Bytes{2, 1, 2, 3}));
  EXPECT_FALSE(Unpack(Bytes{}));
}

TEST(CodecTest, BombIsRefused) {
  // One byte over the limit once inflated, while the deflated frame stays small, so the refusal
  // has to come from the inflated size.
  const Bytes zeros(kMaxUnpackedSize + 1, 0);
  Bytes frame{2};
  Append(frame, Deflate(zeros, Compression::kZlib));
  EXPECT_TRUE(test::FailsWith(Unpack(frame), kErrInflatedTooLarge));
}

TEST(CodecTest, MalformedDataIsAnError) {
  const Bytes whole = Marshal(Sample());
  const ByteView body = ByteView(whole).subspan(1);
  // Every truncation fails; none reads past the end (checked under ASan).
  for (std::size_t size = 0; size < body.size(); ++size) {
    EXPECT_TRUE(test::FailsWith(Unmarshal(body.first(size)), kErrMalformedNode)) << size;
  }
  Bytes longer = ToBytes(body);
  longer.push_back(7);
  EXPECT_EQ(test::ErrorText(Unmarshal(longer)), "1 leftover bytes after decoding");

  // Each case breaks one field of an otherwise tiny node. Counts are varints of seven bits a byte,
  // low bits first: ff ff 03 claims 127 + 127*128 + 3*16384 = 65535 attributes, far more than the
  // bytes left could hold.
  const struct {
    std::string_view name;
    Bytes data;
  } cases[] = {
      {"huge child count", {1, 'a', 0, 1, 0xff, 0xff, 0xff, 0xff, 0x0f}},
      {"huge attribute count", {1, 'a', 0xff, 0xff, 0x03, 0}},
      {"overlong varint", {0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
      {"unknown content", {1, 'a', 0, 9}},
      {"unknown attribute kind", {1, 'a', 1, 1, 'k', 5}},
      {"device out of range", {1, 'a', 1, 1, 'k', 1, 0, 0, 0xff, 0xff, 0x7f, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(test::FailsWith(Unmarshal(c.data), kErrMalformedNode)) << c.name;
  }
}

TEST(CodecTest, DeepNestingIsRefused) {
  // Wraps a leaf in `depth` parents, so the tree has depth + 1 levels. The limit thus counts the
  // levels below the root: kMaxNodeDepth wrappers still decode and one more does not.
  auto nested = [](int depth) {
    Node node = MakeNode("leaf");
    for (int i = 0; i < depth; ++i) node = MakeNode("n", {}, std::vector<Node>{std::move(node)});
    return Marshal(node);
  };
  const Bytes fits = nested(kMaxNodeDepth);
  EXPECT_OK(Unmarshal(ByteView(fits).subspan(1)));
  const Bytes deep = nested(kMaxNodeDepth + 1);
  EXPECT_TRUE(test::FailsWith(Unmarshal(ByteView(deep).subspan(1)), kErrMalformedNode));
}

}  // namespace
}  // namespace ostrel::tamsel
