#include "tamsel/appstate/keys.h"

#include <gtest/gtest.h>

#include <numeric>

#include "base/digest.h"
#include "tamsel/appstate/hash_state.h"
#include "tamsel/appstate/test_vectors.h"
#include "testing/support/assertions.h"

namespace ostrel::tamsel::appstate {
namespace {

using namespace test;  // NOLINT: the vectors

Bytes Unhex(std::string_view text) { return FromHex(text).value(); }

lthash::LTHash::Hash HashOf(std::string_view hex) { return *ToArray<128>(Unhex(hex)); }

ExpandedAppStateKeys VectorKeys() {
  Bytes key(32);
  std::iota(key.begin(), key.end(), 0);
  return ExpandAppStateKeys(key);
}

WAServerSync::SyncdMutation MutationWithValueMAC(std::int32_t operation, ByteView value_mac) {
  WAServerSync::SyncdMutation mutation;
  mutation.set_operation(operation);
  mutation.mutable_record()->mutable_value()->set_blob(ToString(Concat({Bytes(48, 7), value_mac})));
  mutation.mutable_record()->mutable_index()->set_blob(ToString(value_mac));
  return mutation;
}

TEST(LTHashTest, MatchesIndependentVectors) {
  const Bytes items[] = {Unhex(kItem0), Unhex(kItem1), Unhex(kItem2)};
  lthash::LTHash::Hash hash{};
  const ByteView both[] = {items[0], items[1]};
  lthash::kWAPatchIntegrity.SubtractThenAddInPlace(hash, {}, both);
  EXPECT_EQ(Hex(hash), Hex(HashOf(kLthashAdd)));

  // Every lane of 0xffff wraps when the first item's lanes are added.
  lthash::LTHash::Hash wrapped;
  wrapped.fill(0xff);
  const ByteView third[] = {items[2]};
  const ByteView first[] = {items[0]};
  lthash::kWAPatchIntegrity.SubtractThenAddInPlace(wrapped, third, first);
  EXPECT_EQ(Hex(wrapped), Hex(HashOf(kLthashSub)));

  // Removing what was added restores the hash; adding twice is not adding once.
  lthash::kWAPatchIntegrity.SubtractThenAddInPlace(hash, both, {});
  EXPECT_EQ(hash, lthash::LTHash::Hash{});
  const ByteView twice[] = {items[0], items[0]};
  lthash::LTHash::Hash doubled{}, once{};
  lthash::kWAPatchIntegrity.SubtractThenAddInPlace(doubled, {}, twice);
  lthash::kWAPatchIntegrity.SubtractThenAddInPlace(once, {}, first);
  EXPECT_NE(doubled, once);
}

TEST(KeysTest, ExpansionAndMACsMatchIndependentVectors) {
  const ExpandedAppStateKeys keys = VectorKeys();
  EXPECT_EQ(Hex(Concat({keys.index, keys.value_encryption, keys.value_mac, keys.snapshot_mac,
                        keys.patch_mac})),
            kExpanded);
  EXPECT_EQ(Hex(GenerateIndexMAC(keys, kIndexJson)), kIndexMac);

  Bytes data(48);
  std::iota(data.begin(), data.end(), 0);
  EXPECT_EQ(Hex(GenerateContentMAC(kOperationSet, data, Unhex(kKeyId), keys)), kContentMacSet);
  EXPECT_EQ(Hex(GenerateContentMAC(kOperationRemove, data, Unhex(kKeyId), keys)),
            kContentMacRemove);

  EXPECT_EQ(Hex(GenerateSnapshotMAC(HashOf(kLthashAdd), 256, "regular_low", keys)), kSnapshotMac);
  EXPECT_NE(GenerateSnapshotMAC(HashOf(kLthashAdd), 1, "regular_low", keys),
            GenerateSnapshotMAC(HashOf(kLthashAdd), 256, "regular_low", keys));

  WAServerSync::SyncdPatch patch;
  patch.set_snapshotmac(ToString(Unhex(kSnapshotMac)));
  // The value MAC counts whatever the operation.
  *patch.add_mutations() = MutationWithValueMAC(kOperationSet, Unhex(kValueMac0));
  *patch.add_mutations() = MutationWithValueMAC(kOperationRemove, Unhex(kValueMac1));
  EXPECT_EQ(Hex(GeneratePatchMAC(patch, "regular_high", keys, 8).value()), kPatchMac);

  // Without mutations only the snapshot MAC, version and name are covered.
  patch.clear_mutations();
  EXPECT_EQ(GeneratePatchMAC(patch, "regular_high", keys, 8).value(),
            HmacSha256(keys.patch_mac, {Unhex(kSnapshotMac), BigEndian<8>(8), "regular_high"}));
}

TEST(KeysTest, ShortValueBlobFailsInsteadOfReadingPastIt) {
  WAServerSync::SyncdPatch patch;
  patch.add_mutations()->mutable_record()->mutable_value()->set_blob(std::string(31, 'x'));
  EXPECT_TRUE(ostrel::test::FailsWith(GeneratePatchMAC(patch, "regular", VectorKeys(), 1),
                                      kErrMalformedValueBlob));
  HashState state;
  const HashUpdate update = UpdateHash(state, patch.mutations(), [](ByteView, std::size_t) {
    return Result<std::optional<Bytes>>(std::nullopt);
  });
  ASSERT_TRUE(update.error);
  EXPECT_TRUE(update.error->Is(kErrMalformedValueBlob));
  EXPECT_TRUE(state.IsZero());
}

TEST(HashStateTest, RemovesPreviousValuesAndWarnsOfUnknownRemoves) {
  const Bytes old_value = Unhex(kValueMac0), new_value = Unhex(kValueMac1);
  WAServerSync::SyncdPatch patch;
  *patch.add_mutations() = MutationWithValueMAC(kOperationSet, new_value);         // replaces old
  *patch.add_mutations() = MutationWithValueMAC(kOperationRemove, Unhex(kItem2));  // unknown
  HashState state;
  const ByteView old_view[] = {old_value};
  lthash::kWAPatchIntegrity.SubtractThenAddInPlace(state.hash, {}, old_view);
  const HashUpdate update = UpdateHash(
      state, patch.mutations(), [&](ByteView index, std::size_t) -> Result<std::optional<Bytes>> {
        if (Equal(index, new_value)) return old_value;
        return std::nullopt;
      });
  ASSERT_FALSE(update.error);
  ASSERT_EQ(update.warnings.size(), 1u);
  EXPECT_TRUE(update.warnings[0].Is(kErrMissingPreviousSetValueOperation));
  EXPECT_EQ(FormatWarnings(update.warnings),
            "[missing value MAC of previous SET operation for " + UpperHex(Unhex(kItem2)) + "]");
  lthash::LTHash::Hash expected{};
  const ByteView new_view[] = {new_value};
  lthash::kWAPatchIntegrity.SubtractThenAddInPlace(expected, {}, new_view);
  EXPECT_EQ(state.hash, expected);
  EXPECT_EQ(state.version, 0u);

  // A failing lookup stops the update and leaves the hash alone.
  const HashUpdate failed = UpdateHash(
      state, patch.mutations(),
      [](ByteView, std::size_t) -> Result<std::optional<Bytes>> { return Fail("disk on fire"); });
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->text(),
            "failed to get value MAC of previous SET operation: disk on fire");
  EXPECT_EQ(state.hash, expected);
}

}  // namespace
}  // namespace ostrel::tamsel::appstate
