/*
 * Runs the processor, the patch builders and the parsers of collections and recoveries on messages
 * made by test helpers. The processor tests seal or damage a message, decode it, and compare the
 * returned mutations and state with the stored version, hash and number of MAC rows. Where patches
 * are chained, a HashState handed through Seal holds the sender's side, and the decoder has to
 * arrive at the same state. Tests of the fixture start from a new account with one sync key; the
 * builder and recovery parser tests use no account.
 */
#include "tamsel/appstate/processor.h"

#include <gtest/gtest.h>

#include "base/compress.h"
#include "tamsel/appstate/recovery.h"
#include "tamsel/appstate/test_account.h"
#include "testing/support/assertions.h"

namespace ostrel::tamsel::appstate {
namespace {

using namespace test;  // NOLINT: the account and its records
using ostrel::test::ErrorText;
using ostrel::test::FailsWith;

constexpr std::string_view kName = "regular_low";

// Makes a page without a snapshot, so decoding goes on from the state that the test passes in.
PatchList ListOf(std::vector<WAServerSync::SyncdPatch> patches) {
  return {.name = std::string(kName), .patches = std::move(patches)};
}

// Reads the state back from the store, to tell what was written from what DecodePatches returned.
// A collection with nothing stored comes out as the zero state.
HashState Stored(TestAccount& account) {
  const AppStateVersion stored = Must(account.store().GetAppStateVersion({}, std::string(kName)));
  return {.version = stored.version, .hash = stored.hash};
}

class ProcessorTest : public ::testing::Test {
 protected:
  // kKeyB is left out on purpose of the setup: it stays a key the device lacks until a test adds
  // it.
  ProcessorTest() { account_.AddKey(kKeyA); }

  // The snapshot of `count` pins at `version`, decoded and stored.
  HashState StoreSnapshot(std::uint64_t version, int count) {
    PatchList list{.name = std::string(kName),
                   .snapshot = MakeSnapshot(kKeyA, kName, version, count)};
    // The zero state is passed because a snapshot starts a collection afresh.
    DecodedPatches decoded = account_.processor().DecodePatches({}, list, {}, true);
    // The streamed text is evaluated just when the expectation fails, so the empty optional is not
    // dereferenced on success.
    EXPECT_FALSE(decoded.error) << decoded.error->text();
    EXPECT_EQ(decoded.mutations.size(), static_cast<std::size_t>(count));
    return decoded.state;
  }

  TestAccount account_;
};

// A patch from EncodePatch is decoded with validation on, against the same state it was encoded
// for, so both directions have to agree on hash, MACs and encryption.
TEST_F(ProcessorTest, OwnPatchesVerifyAsAnotherDeviceChecksThem) {
  const HashState snapshot = StoreSnapshot(7, 3);
  EXPECT_EQ(Stored(account_), snapshot);

  // Chat 1 is pinned in the snapshot, so the patch subtracts its stored value; archiving unpins.
  const PatchInfo archive =
      BuildArchive(Chat(1), true, Time::FromUnix(1'700'000'000), std::nullopt);
  auto patch = Decode<WAServerSync::SyncdPatch>(
                   Must(account_.processor().EncodePatch({}, kKeyA, snapshot, archive)))
                   .value();
  // The encoded patch carries no version, so the test assigns the one that follows the snapshot: 7
  // + 1 = 8.
  EXPECT_FALSE(patch.has_version());
  patch.mutable_version()->set_version(8);
  // Encoding stored nothing, so the collection is still at version 7 and the patch applies to it.
  const DecodedPatches decoded =
      account_.processor().DecodePatches({}, ListOf({patch}), snapshot, true);
  ASSERT_FALSE(decoded.error) << decoded.error->text();
  // An ASSERT, since the lines below index into the vector.
  ASSERT_EQ(decoded.mutations.size(), 2u);
  // The mutations come back in the order of the patch: the archive first, then the unpin that goes
  // with it.
  EXPECT_EQ(decoded.mutations[0].index, (std::vector<std::string>{"archive", Chat(1).String()}));
  EXPECT_TRUE(decoded.mutations[0].action->archivechataction().archived());
  EXPECT_EQ(decoded.mutations[0].action->archivechataction().messagerange().lastmessagetimestamp(),
            1'700'000'000);
  EXPECT_EQ(decoded.mutations[1].index, (std::vector<std::string>{"pin_v1", Chat(1).String()}));
  EXPECT_FALSE(decoded.mutations[1].action->pinaction().pinned());
  EXPECT_EQ(decoded.mutations[1].patch_version, 8u);
  EXPECT_EQ(decoded.state.version, 8u);
  EXPECT_EQ(Stored(account_), decoded.state);

  // The same change again: the same index MACs, fresh IVs.
  const auto again = Decode<WAServerSync::SyncdPatch>(
                         Must(account_.processor().EncodePatch({}, kKeyA, snapshot, archive)))
                         .value();
  // The index MAC is the key under which a stored row is found, so it must repeat for a later
  // record to replace an earlier one. The state is an argument of EncodePatch, which is why
  // version 7 can be encoded on again although 8 is stored by now.
  EXPECT_EQ(again.mutations(0).record().index().blob(), patch.mutations(0).record().index().blob());
  EXPECT_NE(again.mutations(0).record().value().blob(), patch.mutations(0).record().value().blob());
}

TEST(BuildersTest, MuteEndsAndArchiveUnpins) {
  const auto mute_end = [](const PatchInfo& patch) -> std::optional<std::int64_t> {
    const auto& action = patch.mutations.at(0).value.muteaction();
    // An unset protobuf field reads as 0, so presence is asked first to keep "no end" apart from
    // an end of 0.
    if (!action.has_muteendtimestamp()) return std::nullopt;
    return action.muteendtimestamp();
  };
  // A mute without a given end is written as -1, an unmute leaves the field unset, and a given end
  // passes through unchanged.
  EXPECT_EQ(mute_end(BuildMuteAbs(Chat(1), true, std::nullopt)), -1);
  EXPECT_EQ(mute_end(BuildMuteAbs(Chat(1), false, std::nullopt)), std::nullopt);
  EXPECT_EQ(mute_end(BuildMuteAbs(Chat(1), true, 1'800'000'000'000)), 1'800'000'000'000);
  EXPECT_EQ(BuildMuteAbs(Chat(1), true, std::nullopt).type, "regular_high");
  // Archiving adds a second mutation for the pin; unarchiving does not pin the chat again and
  // stays at one.
  EXPECT_EQ(BuildArchive(Chat(1), true, {}, std::nullopt).mutations.size(), 2u);
  EXPECT_EQ(BuildArchive(Chat(1), false, {}, std::nullopt).mutations.size(), 1u);
  const PatchInfo read = BuildMarkChatAsRead(Chat(1), true, {}, std::nullopt);
  EXPECT_EQ(read.mutations.at(0).version, 3);
  // No time is given here, yet the message range must still get a positive timestamp.
  EXPECT_GT(read.mutations.at(0).value.markchatasreadaction().messagerange().lastmessagetimestamp(),
            0);
}

// Each case damages one byte of a valid patch, and the error kind tells which check caught it.
// Whatever the check, the step must leave no mutations, version or MAC rows behind.
TEST_F(ProcessorTest, FlippedByteGivesNamedErrorAndStoresNothing) {
  HashState state;
  WAServerSync::SyncdPatch good;
  *good.add_mutations() = PinMutation(kKeyA, 1);
  // Sealing comes after the last mutation is added, as the hash and MACs cover the mutations. It
  // also sets the snapshot and patch MACs that two of the flips below index into.
  Seal(good, kName, kKeyA, state);

  using Flip = void (*)(WAServerSync::SyncdPatch&);
  // The hash is summed from value MACs. A changed ciphertext or index MAC therefore leaves it
  // intact and shows up when the record itself is checked, while a changed value MAC already
  // breaks the hash.
  const struct {
    std::string_view what;
    Flip flip;
    const ErrorKind& kind;
  } cases[] = {
      {"ciphertext",
       [](auto& p) {
         (*p.mutable_mutations(0)->mutable_record()->mutable_value()->mutable_blob())[20] ^= 1;
       },
       kErrMismatchingContentMAC},
      {"value MAC",
       [](auto& p) {
         // The value MAC ends the blob. The flip would fail the content check too, so getting the
         // LTHash error shows that the hash is verified before the record is decoded.
         p.mutable_mutations(0)->mutable_record()->mutable_value()->mutable_blob()->back() ^= 1;
       },
       kErrMismatchingLTHash},
      {"index MAC",
       [](auto& p) {
         (*p.mutable_mutations(0)->mutable_record()->mutable_index()->mutable_blob())[0] ^= 1;
       },
       kErrMismatchingIndexMAC},
      {"snapshot MAC", [](auto& p) { (*p.mutable_snapshotmac())[0] ^= 1; }, kErrMismatchingLTHash},
      {"patch MAC", [](auto& p) { (*p.mutable_patchmac())[0] ^= 1; }, kErrMismatchingPatchMAC},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    // A copy per case keeps the flips from adding up and leaves `good` intact for the decode after
    // the loop.
    WAServerSync::SyncdPatch patch = good;
    test_case.flip(patch);
    const DecodedPatches decoded =
        account_.processor().DecodePatches({}, ListOf({patch}), {}, true);
    ASSERT_TRUE(decoded.error);
    EXPECT_TRUE(decoded.error->Is(test_case.kind)) << decoded.error->text();
    EXPECT_TRUE(decoded.mutations.empty());
    // This must hold after each case, since the next one decodes from the zero state on the same
    // account.
    EXPECT_TRUE(Stored(account_).IsZero());
    EXPECT_EQ(account_.MACRows(kName), 0);
  }
  // The undamaged patch passes on the same account, so the errors came from the flips and the
  // failed attempts do not stand in the way of a retry.
  const DecodedPatches decoded = account_.processor().DecodePatches({}, ListOf({good}), {}, true);
  EXPECT_FALSE(decoded.error);
  EXPECT_EQ(account_.MACRows(kName), 1);
}

// A snapshot whose records are intact but whose own MAC is damaged must be refused and not stored.
TEST_F(ProcessorTest, SnapshotMACIsChecked) {
  auto snapshot = MakeSnapshot(kKeyA, kName, 3, 2);
  (*snapshot.mutable_mac())[5] ^= 1;
  const PatchList list{.name = std::string(kName), .snapshot = snapshot};
  const DecodedPatches decoded = account_.processor().DecodePatches({}, list, {}, true);
  ASSERT_TRUE(decoded.error);
  // Compared whole because the prefixes matter: the outer one names the step, the inner one the
  // version, 3 as given to MakeSnapshot. The inner text says "patch" for a snapshot as well.
  EXPECT_EQ(decoded.error->text(),
            "failed to verify snapshot: failed to verify patch v3: mismatching LTHash");
  EXPECT_TRUE(Stored(account_).IsZero());
}

// Covers indexes that occur more than once in one patch, where the value to subtract comes from an
// earlier mutation of that patch and not from the store.
TEST_F(ProcessorTest, LaterMutationsOfOneIndexWinInHashAndRows) {
  // Two SETs of chat 1 (the second replaces the first), a SET and a REMOVE of chat 2.
  HashState state;
  WAServerSync::SyncdPatch patch;
  *patch.add_mutations() = PinMutation(kKeyA, 1, true);
  *patch.add_mutations() = PinMutation(kKeyA, 1, false);
  *patch.add_mutations() = PinMutation(kKeyA, 2, true);
  *patch.add_mutations() = PinMutation(kKeyA, 2, true, kOperationRemove);
  // These two values are superseded within the patch: the first by the second SET of chat 1, the
  // third by the REMOVE of chat 2.
  const Bytes first = ToBytes(ValueMACOf(patch.mutations(0)).value());
  const Bytes third = ToBytes(ValueMACOf(patch.mutations(2)).value());
  // Worked through, the hash is first + second + third - first - third, which leaves the second
  // value alone.
  Seal(patch, kName, kKeyA, state, {first, third});
  DecodedPatches decoded = account_.processor().DecodePatches({}, ListOf({patch}), {}, true);
  ASSERT_FALSE(decoded.error) << decoded.error->text();
  EXPECT_EQ(decoded.state, state);
  // The caller gets all four mutations, although the store keeps just the one row of chat 1.
  EXPECT_EQ(decoded.mutations.size(), 4u);
  EXPECT_EQ(account_.MACRows(kName), 1);
  const Bytes second = ToBytes(ValueMACOf(patch.mutations(1)).value());
  // The row must hold the later value, since a later REMOVE of chat 1 subtracts whatever is stored
  // here.
  EXPECT_EQ(Must(account_.store().GetAppStateMutationMAC(
                {}, std::string(kName), patch.mutations(1).record().index().blob())),
            second);

  // A REMOVE of the stored chat 1 subtracts its value from the store and deletes its row; one of an
  // unknown chat only warns.
  WAServerSync::SyncdPatch removal;
  *removal.add_mutations() = PinMutation(kKeyA, 1, false, kOperationRemove);
  *removal.add_mutations() = PinMutation(kKeyA, 9, false, kOperationRemove);
  // Chat 9 has no stored value, so the second one is all there is to subtract.
  Seal(removal, kName, kKeyA, state, {second});
  decoded = account_.processor().DecodePatches({}, ListOf({removal}), decoded.state, true);
  ASSERT_FALSE(decoded.error) << decoded.error->text();
  // Taking out the last value brings the lanes back to zero, because the hash depends on what is
  // present and not on how it got there. The version still moves on, to 2.
  EXPECT_EQ(decoded.state.hash, lthash::LTHash::Hash{});
  EXPECT_EQ(Stored(account_).version, 2u);
  EXPECT_EQ(account_.MACRows(kName), 0);
}

// A page that fails midway keeps its finished steps, and decoding can resume from the state it
// returned.
TEST_F(ProcessorTest, MissingKeyKeepsTheStepsBeforeIt) {
  // Patches 1 to 5 of another device, the third under a key this device lacks.
  HashState state;
  std::vector<WAServerSync::SyncdPatch> patches;
  for (int chat = 1; chat <= 5; ++chat) {
    const Bytes& key = chat == 3 ? kKeyB : kKeyA;
    WAServerSync::SyncdPatch patch;
    *patch.add_mutations() = PinMutation(key, chat);
    // `state` runs through all five patches, so each is sealed over the hash of those before it.
    // Patches 4 and 5 thus cannot be applied without patch 3, although their key is known.
    Seal(patch, kName, key, state);
    patches.push_back(patch);
  }
  const PatchList list = ListOf(patches);
  DecodedPatches decoded = account_.processor().DecodePatches({}, list, {}, true);
  ASSERT_TRUE(decoded.error);
  EXPECT_TRUE(decoded.error->Is(kErrKeyNotFound)) << decoded.error->text();
  // One mutation from each of patches 1 and 2; the returned state stops at version 2 to match.
  EXPECT_EQ(decoded.mutations.size(), 2u);
  EXPECT_EQ(decoded.state.version, 2u);
  EXPECT_EQ(Stored(account_), decoded.state);
  // The id is reported once, and kKeyA is not reported, as the device has it.
  EXPECT_EQ(account_.processor().GetMissingKeyIDs({}, list), std::vector<Bytes>{kKeyB});

  // Nothing was cached for the missing key: once it arrives, the rest decodes.
  account_.AddKey(kKeyB);
  // begin() + 2 is patch 3, the one that follows the stored version 2. Sending the whole list
  // again would replay patches already contained in the state.
  const PatchList rest = ListOf({patches.begin() + 2, patches.end()});
  decoded = account_.processor().DecodePatches({}, rest, decoded.state, true);
  ASSERT_FALSE(decoded.error) << decoded.error->text();
  EXPECT_EQ(decoded.mutations.size(), 3u);
  // Resuming after the gap must end where the sender ended, as if the page had decoded in one go.
  EXPECT_EQ(decoded.state, state);
  // The same list is asked about again: the answer follows the store, so the new key no longer
  // counts as missing.
  EXPECT_TRUE(account_.processor().GetMissingKeyIDs({}, list).empty());
}

// An empty snapshot at version 0 decodes without an error, yet the collection must afterwards read
// like one that has nothing stored.
TEST_F(ProcessorTest, VersionZeroIsNeverStored) {
  const PatchList list{.name = std::string(kName), .snapshot = MakeSnapshot(kKeyA, kName, 0, 0)};
  const DecodedPatches decoded = account_.processor().DecodePatches({}, list, {}, true);
  ASSERT_FALSE(decoded.error) << decoded.error->text();
  EXPECT_OK(account_.store().GetAppStateVersion({}, std::string(kName)));
  EXPECT_TRUE(Stored(account_).IsZero());
}

TEST_F(ProcessorTest, ShortValueBlobIsMalformed) {
  WAServerSync::SyncdPatch patch;
  *patch.add_mutations() = PinMutation(kKeyA, 1);
  // Replaces the blob with one too short to be split into its parts.
  patch.mutable_mutations(0)->mutable_record()->mutable_value()->set_blob(std::string(40, 'x'));
  // The patch is not sealed, so its version is set by hand.
  patch.mutable_version()->set_version(1);
  // With validation off the error cannot come from comparing a MAC: the length has to be checked
  // in this mode too, before the blob is taken apart.
  const DecodedPatches decoded = account_.processor().DecodePatches({}, ListOf({patch}), {}, false);
  ASSERT_TRUE(decoded.error);
  EXPECT_TRUE(decoded.error->Is(kErrMalformedValueBlob)) << decoded.error->text();
  EXPECT_TRUE(Stored(account_).IsZero());
}

// Follows a collection node through ParsePatchList: first a full one, then damaged, unfetchable,
// nameless and nearly empty ones.
TEST_F(ProcessorTest, ParsesCollectionNodes) {
  const auto bytes = [](const google::protobuf::Message& message) {
    return ToBytes(Must(Encode(message)));
  };
  const auto snapshot = MakeSnapshot(kKeyA, kName, 3, 2);
  int downloads = 0;
  // Serves the snapshot under its own path and an empty mutation list under other paths, which is
  // the answer a patch with external mutations must refuse.
  const DownloadExternalFunc download =
      [&](const Context&, const WAServerSync::ExternalBlobReference& reference) -> Result<Bytes> {
    ++downloads;
    if (reference.directpath() == "/snapshot") return bytes(snapshot);
    return bytes(WAServerSync::SyncdMutations());
  };
  WAServerSync::ExternalBlobReference reference;
  reference.set_directpath("/snapshot");
  WAServerSync::SyncdPatch patch;
  patch.mutable_version()->set_version(4);

  Node collection = MakeNode(
      "collection", {{"name", std::string(kName)}, {"has_more_patches", "true"}},
      std::vector<Node>{
          MakeNode("snapshot", {}, bytes(reference)),
          MakeNode("patches", {},
                   std::vector<Node>{MakeNode("other", {}, bytes(patch)), MakeNode("patch"),
                                     MakeNode("patch", {}, bytes(patch))})});
  PatchList list = Must(ParsePatchList({}, collection, download));
  EXPECT_EQ(list.name, kName);
  EXPECT_TRUE(list.has_more_patches);
  ASSERT_TRUE(list.snapshot);
  EXPECT_EQ(list.snapshot->records_size(), 2);
  // Of the three children the first has another tag and the second has no bytes, so both are
  // passed over without an error.
  ASSERT_EQ(list.patches.size(), 1u);
  EXPECT_EQ(list.patches[0].version().version(), 4u);

  // Errors name the element: the third child of "patches", and not its place among patches.
  std::get<std::vector<Node>>(std::get<std::vector<Node>>(collection.content)[1].content)[2]
      .content = Bytes{0xff};
  // A lone 0xff is the start of a varint that never ends, so it cannot decode as a message.
  EXPECT_TRUE(ErrorText(ParsePatchList({}, collection, download))
                  .starts_with("failed to unmarshal patch #3: "));
  // The snapshot is read before the patches, so the missing download function is reported and the
  // damaged patch is not reached.
  EXPECT_TRUE(ErrorText(ParsePatchList({}, collection, nullptr)).contains("download"));

  WAServerSync::SyncdPatch external;
  external.mutable_externalmutations()->set_directpath("/empty");
  const Node empty_download =
      MakeNode("collection", {{"name", "regular"}},
               std::vector<Node>{MakeNode(
                   "patches", {}, std::vector<Node>{MakeNode("patch", {}, bytes(external))})});
  // This error has no prefix: the download and the decode both succeeded, and it is the empty
  // result that is refused.
  EXPECT_EQ(ErrorText(ParsePatchList({}, empty_download, download)),
            "didn't get any mutations from download");
  // Without a download function a patch keeps its own mutations.
  EXPECT_OK(ParsePatchList({}, empty_download, nullptr));

  const Node bare = MakeNode("collection");
  // Without children there is nothing to decode, so the failure comes from the missing "name"
  // attribute.
  EXPECT_FALSE(ParsePatchList({}, bare, download));
  // A name alone is enough: "has_more_patches", the snapshot and the patches may all be absent.
  list = Must(ParsePatchList({}, MakeNode("collection", {{"name", "regular"}}), download));
  EXPECT_FALSE(list.snapshot);
  EXPECT_TRUE(list.patches.empty());
  // The decoder accepts a list with neither snapshot nor patches and returns no mutations.
  EXPECT_TRUE(account_.processor().DecodePatches({}, list, {}, true).mutations.empty());
}

// Recoveries are taken over as they stand, so the test checks what replaces what and that a
// failing recovery changes nothing.
TEST_F(ProcessorTest, RecoveryReplacesTheCollection) {
  // Leaves version 3 and four rows behind. Two rows at version 9 later on show that the old ones
  // were cleared and not merged.
  StoreSnapshot(3, 4);
  WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery recovery;
  recovery.mutable_version()->set_version(9);
  recovery.set_collectionname(std::string(kName));
  // An arbitrary value will do, since the hash is stored without being compared with the records.
  recovery.set_collectionlthash(std::string(128, '\x05'));
  for (int chat : {1, 1, 2}) {
    auto* record = recovery.add_mutationrecords();
    record->mutable_value()->set_index(fmt::format(R"(["pin_v1","{}"])", Chat(chat).String()));
    record->mutable_value()->mutable_value()->mutable_pinaction()->set_pinned(true);
    record->set_keyid(ToString(kKeyA));
    // The size is read after the record was added, so the MACs are 32 bytes of 1, of 2 and of 3,
    // which shows later whose MAC was kept.
    record->set_mac(std::string(32, static_cast<char>(recovery.mutationrecords_size())));
  }
  const std::string encoded = Must(Encode(recovery));
  // The second round runs on the result of the first, so it also shows that repeating a recovery
  // gives the same rows.
  for (const bool compressed : {false, true}) {
    const Bytes sent = compressed ? Deflate(encoded, Compression::kGzip) : ToBytes(encoded);
    const auto parsed = Must(ParseRecovery(sent, compressed));
    const std::vector<Mutation> mutations = Must(account_.processor().ProcessRecovery({}, parsed));
    ASSERT_EQ(mutations.size(), 3u);
    EXPECT_EQ(mutations[2].index, (std::vector<std::string>{"pin_v1", Chat(2).String()}));
    EXPECT_EQ(mutations[2].patch_version, 9u);
    EXPECT_EQ(Stored(account_).version, 9u);
    EXPECT_EQ(Stored(account_).hash, *ToArray<128>(Bytes(128, 5)));
    // The second record of chat 1 replaces the first.
    EXPECT_EQ(account_.MACRows(kName), 2);
    // Both records of chat 1 share an index MAC, and the bytes of 2 belong to the second of them.
    EXPECT_EQ(Must(account_.store().GetAppStateMutationMAC({}, std::string(kName),
                                                           mutations[1].index_mac)),
              Bytes(32, 2));
  }

  // Empty input parses as a message with no fields set, so its hash has length 0 and is refused.
  EXPECT_EQ(ErrorText(account_.processor().ProcessRecovery({}, Must(ParseRecovery({}, false)))),
            "invalid lthash length: 0");
  // The old state goes only together with the new one's arrival: a MAC the store refuses leaves it.
  recovery.mutable_version()->set_version(10);
  // Record 2 is the one of chat 2, so the refusal comes after valid records in the same recovery.
  recovery.mutable_mutationrecords(2)->set_mac(std::string(31, 'x'));
  EXPECT_TRUE(ErrorText(account_.processor().ProcessRecovery({}, recovery))
                  .starts_with("failed to insert added mutation MACs to the database: "));
  // Still 9 and not 10, with both rows in place: the clearing of the old rows was undone along
  // with the failed insert.
  EXPECT_EQ(Stored(account_).version, 9u);
  EXPECT_EQ(account_.MACRows(kName), 2);
  recovery.mutable_mutationrecords(1)->set_keyid("unknown");
  // Record 2 still has its short MAC, yet the unknown key is reported, so keys are looked up
  // before MACs are inserted.
  EXPECT_TRUE(FailsWith(account_.processor().ProcessRecovery({}, recovery), kErrKeyNotFound));
  EXPECT_EQ(Stored(account_).version, 9u);
}

// A compressed recovery says whether the gzip stream could not start or broke while reading; the
// optional header fields are passed over.
TEST(RecoveryTest, CompressedRecoveriesTellAHeaderFromABrokenStream) {
  WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery recovery;
  recovery.mutable_version()->set_version(4);
  recovery.set_collectionname(std::string(kName));
  const std::string encoded = Must(Encode(recovery));
  const Bytes plain = Deflate(encoded, Compression::kGzip);
  // The member's header with the flags set and the fields inserted after the fixed ten bytes.
  const auto with_fields = [&](std::uint8_t flags, ByteView fields) {
    Bytes stream = Concat({ByteView(plain).first(10), fields, ByteView(plain).subspan(10)});
    // Byte 3 of a gzip header holds the flags: 0x02 for a header checksum, 0x04 for an extra
    // field, 0x08 for a name and 0x10 for a comment. The 0x1c used below is the last three
    // together.
    stream[3] = flags;
    return stream;
  };
  // In the order gzip requires: the extra field's length, 3 in little-endian, and its three bytes,
  // then the name and the comment, each ended by a zero.
  const Bytes fields = {3, 0, 'x', 'y', 'z', 'n', 'a', 'm', 'e', 0, 'c', 0};
  Bytes corrupt = plain;
  // Past the ten header bytes and so within the compressed data: the stream starts well and breaks
  // while it is read.
  corrupt[12] ^= 0xff;
  Bytes unterminated = with_fields(0x08, ToBytes(std::string_view("name")));
  // Ten header bytes and the four letters make 14, so the search for the closing zero runs out of
  // input.
  unterminated.resize(14);  // the stream ends inside the name
  struct Case {
    std::string_view name;
    Bytes stream;
    std::string_view outcome;  // the error's start, or "version 4"
  };
  // The bytes 0xff 0xff claim an extra field of 65535 bytes. The last case cuts six of the eight
  // trailer bytes, so the compressed data is complete but its end is not.
  const Case cases[] = {
      {"plain", plain, "version 4"},
      {"extra field, name and comment", with_fields(0x1c, fields), "version 4"},
      {"no gzip stream", ToBytes(encoded), "failed to start decompressing: gzip: invalid header"},
      {"empty", {}, "failed to start decompressing: gzip: stream too short for a header"},
      {"name without its end", unterminated,
       "failed to start decompressing: gzip: stream too short for a header"},
      {"extra field longer than the stream", with_fields(0x04, Bytes{0xff, 0xff}),
       "failed to start decompressing: "},
      {"wrong header checksum", with_fields(0x02, Bytes{0, 0}),
       "failed to start decompressing: gzip: invalid header checksum"},
      {"reserved flag", with_fields(0x20, {}),
       "failed to start decompressing: gzip: invalid header"},
      {"damaged body", corrupt, "failed to decompress: zlib: "},
      {"cut short", Bytes(plain.begin(), plain.end() - 6), "failed to decompress: zlib: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = ParseRecovery(c.stream, true);
    // Success and failure are folded into one string, so a single prefix comparison serves both. A
    // prefix is enough where the rest is zlib's own wording.
    const std::string outcome =
        parsed ? fmt::format("version {}", parsed->version().version()) : ErrorText(parsed);
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
  }
}

}  // namespace
}  // namespace ostrel::tamsel::appstate
