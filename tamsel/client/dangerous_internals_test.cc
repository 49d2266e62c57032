/*
 * Checks the client's low-level facade in two ways: a table names its operations, so that each
 * must compile, and a few of them are called directly to see what they give. The media test talks
 * to sandbox servers over a connection. The other tests that call the facade share a fixture whose
 * client never connects, so whatever a connection would supply, such as sessions and device lists,
 * has to be put in place beforehand. The encryption tests therefore keep a fixed order: a sandbox
 * peer publishes keys, a first message made with that bundle starts the session, and later sends
 * rely on it and are opened by the peer.
 */
#include "tamsel/client/dangerous_internals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include "base/defer.h"
#include "base/digest.h"
#include "base/random.h"
#include "tamsel/client/linked_account.h"
#include "tamsel/crypto/cipher.h"
#include "tamsel/store/sql/store_test_fixture.h"
#include "testing/sandbox/media_store.h"
#include "testing/sandbox/peer_device.h"
#include "testing/support/assertions.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

namespace ostrel::tamsel {
namespace {

// The name of a method of the facade, which must exist under it: a missing or renamed one fails
// to compile here.
#define OSTREL_FACADE(name) (static_cast<void>(&DangerousInternalClient::name), #name)

// One row of the table. The name is a label for the reader alone; the tests look only at the
// methods.
struct Family {
  std::string_view name;
  // The views point at string literals made by the macro's # operator, which live as long as the
  // program, so nothing here owns or copies text.
  std::vector<std::string_view> methods;
};

// The facade's operations by family.
const Family kFamilies[] = {
    {"app state",
     {OSTREL_FACADE(FetchAppState), OSTREL_FACADE(HandleAppStateRecovery),
      OSTREL_FACADE(ApplyAppStatePatches), OSTREL_FACADE(CollectEventsToDispatch),
      OSTREL_FACADE(FilterContacts), OSTREL_FACADE(DispatchAppState),
      OSTREL_FACADE(DownloadExternalAppStateBlob), OSTREL_FACADE(FetchAppStatePatches),
      OSTREL_FACADE(RequestMissingAppStateKeys), OSTREL_FACADE(RequestAppStateKeys),
      OSTREL_FACADE(SendAppState)}},
    {"message-application receiving", {OSTREL_FACADE(HandleDecryptedArmadillo)}},
    {"broadcast lists",
     {OSTREL_FACADE(GetBroadcastListParticipants), OSTREL_FACADE(GetStatusBroadcastRecipients)}},
    {"calls", {OSTREL_FACADE(HandleCallEvent)}},
    {"client core",
     {OSTREL_FACADE(SetTransport),
      OSTREL_FACADE(GetSocketWaitChan),
      OSTREL_FACADE(CloseSocketWaitChan),
      OSTREL_FACADE(GetOwnID),
      OSTREL_FACADE(GetOwnLID),
      OSTREL_FACADE(Connect),
      OSTREL_FACADE(UnlockedConnect),
      OSTREL_FACADE(OnDisconnect),
      OSTREL_FACADE(ExpectDisconnect),
      OSTREL_FACADE(ResetExpectedDisconnect),
      OSTREL_FACADE(IsExpectedDisconnect),
      OSTREL_FACADE(AutoReconnect),
      OSTREL_FACADE(UnlockedDisconnect),
      OSTREL_FACADE(HandleFrame),
      OSTREL_FACADE(HandlerQueueLoop),
      OSTREL_FACADE(SendNodeAndGetData),
      OSTREL_FACADE(SendNode),
      OSTREL_FACADE(DispatchEvent),
      OSTREL_FACADE(GetUnifiedSessionID),
      OSTREL_FACADE(SendUnifiedSession),
      OSTREL_FACADE(HandleStreamError),
      OSTREL_FACADE(HandleIB),
      OSTREL_FACADE(HandleConnectFailure),
      OSTREL_FACADE(HandleConnectSuccess)}},
    {"media download",
     {OSTREL_FACADE(DownloadAndDecrypt), OSTREL_FACADE(DownloadPossiblyEncryptedMediaWithRetries),
      OSTREL_FACADE(DoMediaDownloadRequest), OSTREL_FACADE(DownloadMedia),
      OSTREL_FACADE(DownloadEncryptedMedia), OSTREL_FACADE(DownloadAndDecryptToFile),
      OSTREL_FACADE(DownloadPossiblyEncryptedMediaWithRetriesToFile),
      OSTREL_FACADE(DownloadMediaToFile), OSTREL_FACADE(DownloadEncryptedMediaToFile)}},
    {"groups",
     {OSTREL_FACADE(SendGroupIQ), OSTREL_FACADE(CacheGroupInfo), OSTREL_FACADE(GetGroupInfo),
      OSTREL_FACADE(GetCachedGroupData), OSTREL_FACADE(ParseGroupNode),
      OSTREL_FACADE(ParseGroupCreate), OSTREL_FACADE(ParseGroupChange),
      OSTREL_FACADE(UpdateGroupParticipantCache), OSTREL_FACADE(ParseGroupNotification)}},
    {"handshake, keep-alive, media connection",
     {OSTREL_FACADE(DoHandshake), OSTREL_FACADE(KeepAliveLoop), OSTREL_FACADE(SendKeepAlive),
      OSTREL_FACADE(RefreshMediaConn), OSTREL_FACADE(QueryMediaConn)}},
    {"media retry", {OSTREL_FACADE(HandleMediaRetryNotification)}},
    {"receiving messages",
     {OSTREL_FACADE(HandleEncryptedMessage),
      OSTREL_FACADE(ParseMessageSource),
      OSTREL_FACADE(ParseMsgBotInfo),
      OSTREL_FACADE(ParseMsgMetaInfo),
      OSTREL_FACADE(ParseMessageInfo),
      OSTREL_FACADE(HandlePlaintextMessage),
      OSTREL_FACADE(MigrateSessionStore),
      OSTREL_FACADE(DecryptMessages),
      OSTREL_FACADE(ClearUntrustedIdentity),
      OSTREL_FACADE(BufferedDecrypt),
      OSTREL_FACADE(DecryptDM),
      OSTREL_FACADE(DecryptGroupMsg),
      OSTREL_FACADE(HandleSenderKeyDistributionMessage),
      OSTREL_FACADE(HandleHistorySyncNotificationLoop),
      OSTREL_FACADE(HandleAppStateSyncKeyShare),
      OSTREL_FACADE(HandlePlaceholderResendResponse),
      OSTREL_FACADE(HandleProtocolMessage),
      OSTREL_FACADE(ProcessProtocolParts),
      OSTREL_FACADE(StoreMessageSecret),
      OSTREL_FACADE(StoreHistoricalMessageSecrets),
      OSTREL_FACADE(StoreLIDSyncMessage),
      OSTREL_FACADE(StoreGlobalSettings),
      OSTREL_FACADE(StoreHistoricalPNLIDMappings),
      OSTREL_FACADE(HandleDecryptedMessage)}},
    {"message secrets",
     {OSTREL_FACADE(DecryptMsgSecret), OSTREL_FACADE(EncryptMsgSecret),
      OSTREL_FACADE(DecryptBotMessage)}},
    {"newsletters", {OSTREL_FACADE(SendMexIQ), OSTREL_FACADE(GetNewsletterInfo)}},
    {"notifications",
     {OSTREL_FACADE(HandleEncryptNotification), OSTREL_FACADE(HandleAppStateNotification),
      OSTREL_FACADE(HandlePictureNotification), OSTREL_FACADE(HandleDeviceNotification),
      OSTREL_FACADE(HandleFBDeviceNotification), OSTREL_FACADE(HandleOwnDevicesNotification),
      OSTREL_FACADE(HandleBlocklist), OSTREL_FACADE(HandleAccountSyncNotification),
      OSTREL_FACADE(HandlePrivacyTokenNotification), OSTREL_FACADE(ParseNewsletterMessages),
      OSTREL_FACADE(HandleNewsletterNotification), OSTREL_FACADE(HandleMexNotification),
      OSTREL_FACADE(HandleStatusNotification), OSTREL_FACADE(HandleNotification)}},
    {"pairing by QR code",
     {OSTREL_FACADE(HandleIQ), OSTREL_FACADE(HandlePairDevice), OSTREL_FACADE(MakeQRData),
      OSTREL_FACADE(HandlePairSuccess), OSTREL_FACADE(HandlePair), OSTREL_FACADE(SendPairError)}},
    {"pairing by phone code",
     {OSTREL_FACADE(TryHandleCodePairNotification), OSTREL_FACADE(HandleCodePairNotification)}},
    {"pre-keys",
     {OSTREL_FACADE(GetServerPreKeyCount), OSTREL_FACADE(UploadPreKeys),
      OSTREL_FACADE(FetchPreKeysNoError), OSTREL_FACADE(FetchPreKeys)}},
    {"presence and privacy",
     {OSTREL_FACADE(HandleChatState), OSTREL_FACADE(HandlePresence),
      OSTREL_FACADE(ParsePrivacySettings), OSTREL_FACADE(HandlePrivacySettingsNotification)}},
    {"receipts and acknowledgements",
     {OSTREL_FACADE(HandleReceipt), OSTREL_FACADE(HandleGroupedReceipt),
      OSTREL_FACADE(ParseReceipt), OSTREL_FACADE(BackgroundIfAsyncAck),
      OSTREL_FACADE(MaybeDeferredAck), OSTREL_FACADE(SendAck), OSTREL_FACADE(SendMessageReceipt)}},
    {"requests",
     {OSTREL_FACADE(GenerateRequestID), OSTREL_FACADE(ClearResponseWaiters),
      OSTREL_FACADE(WaitResponse), OSTREL_FACADE(CancelResponse), OSTREL_FACADE(ReceiveResponse),
      OSTREL_FACADE(SendIQAsyncAndGetData), OSTREL_FACADE(SendIQAsync), OSTREL_FACADE(SendIQ),
      OSTREL_FACADE(RetryFrame)}},
    {"retries",
     {OSTREL_FACADE(AddRecentMessage), OSTREL_FACADE(GetRecentMessage),
      OSTREL_FACADE(GetMessageForRetry), OSTREL_FACADE(ShouldRecreateSession),
      OSTREL_FACADE(TryHandleRetryReceipt), OSTREL_FACADE(HandleRetryReceipt),
      OSTREL_FACADE(CancelDelayedRequestFromPhone), OSTREL_FACADE(DelayedRequestMessageFromPhone),
      OSTREL_FACADE(ImmediateRequestMessageFromPhone), OSTREL_FACADE(ClearDelayedMessageRequests),
      OSTREL_FACADE(SendRetryReceipt)}},
    {"sending message-application messages",
     {OSTREL_FACADE(SendGroupV3), OSTREL_FACADE(SendDMV3), OSTREL_FACADE(PrepareMessageNodeV3),
      OSTREL_FACADE(EncryptMessageForDevicesV3), OSTREL_FACADE(EncryptMessageForDeviceAndWrapV3),
      OSTREL_FACADE(EncryptMessageForDeviceV3)}},
    {"sending",
     {OSTREL_FACADE(SendNewsletter), OSTREL_FACADE(SendGroup), OSTREL_FACADE(SendPeerMessage),
      OSTREL_FACADE(SendDM), OSTREL_FACADE(PreparePeerMessageNode),
      OSTREL_FACADE(GetMessageContent), OSTREL_FACADE(PrepareMessageNode),
      OSTREL_FACADE(MakeDeviceIdentityNode), OSTREL_FACADE(EncryptMessageForDevices),
      OSTREL_FACADE(EncryptMessageForDeviceAndWrap), OSTREL_FACADE(EncryptMessageForDevice)}},
    {"upload", {OSTREL_FACADE(RawUpload)}},
    {"users",
     {OSTREL_FACADE(ParseBusinessProfile), OSTREL_FACADE(HandleHistoricalPushNames),
      OSTREL_FACADE(UpdatePushName), OSTREL_FACADE(UpdateBusinessName),
      OSTREL_FACADE(GetFBIDDevicesInternal), OSTREL_FACADE(GetFBIDDevices), OSTREL_FACADE(Usync),
      OSTREL_FACADE(ParseBlocklist)}},
    {"reporting tokens",
     {OSTREL_FACADE(ShouldIncludeReportingToken), OSTREL_FACADE(GetMessageReportingToken)}},
};

#undef OSTREL_FACADE

// Two counts are needed because each catches a different slip. If an entry is dropped, both come
// to 176 and the first check fails. If an entry is overwritten with a copy of another, the sum is
// still 177 but the set holds 176 names, and the second check fails.
TEST(DangerousInternalsTest, EveryOperationIsNamedOnce) {
  std::set<std::string_view> names;
  std::size_t listed = 0;
  for (const Family& family : kFamilies) {
    // Counted before the set merges duplicates; taking the total from the set would make the
    // comparison below hold by definition.
    listed += family.methods.size();
    names.insert(family.methods.begin(), family.methods.end());
  }
  // The expected total is written out by hand, so adding or removing an entry in the table means
  // changing this number with it.
  EXPECT_EQ(listed, 177u);
  EXPECT_EQ(names.size(), listed);
}

// The raw upload goes to the first media host that the service names, here the sandbox's own;
// the facade's plain download reads the same bytes back from where the answer says they lie.
TEST(DangerousInternalsTest, ARawUploadReachesTheMediaHostAndDownloadsBack) {
  // Declaration order matters: the media store and the client are built on the sandbox and the
  // authority, and locals are destroyed in reverse, so the client goes first and the sandbox last.
  auto sandbox = test::Must(sandbox::Sandbox::Start());
  auto authority = test::Must(test::TestAuthority::New());
  auto media = test::Must(sandbox::MediaStore::Start(*sandbox, *authority));
  client_test::StoredClient stored(*sandbox, *authority,
                                   {.user = "4917012345", .device = 3, .server = "s.whatsapp.net"},
                                   {.user = "81234567", .device = 3, .server = "lid"}, Logger());
  // The upload and the media connection queries below go over the network, so the client has to be
  // connected before the facade is used.
  stored.Connect();
  const DangerousInternalClient internals = stored.client().DangerousInternals();
  const Context patience = Context().WithTimeout(test::kPatience);

  // Plain text serves as well as ciphertext here: the raw upload takes the bytes as they are, and
  // the checks below expect the very same bytes back.
  const std::string blob = "an already encrypted blob";
  std::size_t offset = 0;
  // Hands out the blob piece by piece, as large as the buffer it is given. For the 25 bytes here
  // and a buffer of 10, successive calls return 10, 10, 5 and then 0. The position lives in the
  // captured offset, so the reader can be run through once; a second pass would get 0 at once.
  const MediaReader body = [&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
    // The subtraction cannot wrap below zero: n is at most what remains, so offset never passes
    // the blob's size.
    const std::size_t n = std::min(buffer.size(), blob.size() - offset);
    std::copy_n(blob.data() + offset, n, buffer.data());
    offset += n;
    return n;
  };
  UploadResponse uploaded;
  // The length and the SHA-256 are passed beside the reader and must describe exactly the bytes it
  // yields. The answer comes back through the last argument, so a failure has to end the test
  // before that is read.
  ASSERT_OK(internals.RawUpload(patience, body, blob.size(), Sha256(blob), MediaType::kDocument,
                                false, uploaded));
  EXPECT_TRUE(uploaded.direct_path.starts_with("/blob-")) << uploaded.direct_path;
  // Fatal, unlike the check above, because both downloads below take this address.
  ASSERT_FALSE(uploaded.url.empty());
  // Neither call is given a key or an expected hash, only the address, so the result can be
  // compared with the uploaded bytes directly. Both levels of the download path, the outer one and
  // the single request, have to agree.
  EXPECT_EQ(ToString(test::Must(internals.DownloadMedia(patience, uploaded.url))), blob);
  EXPECT_EQ(ToString(test::Must(internals.DoMediaDownloadRequest(patience, uploaded.url))), blob);

  // What the media connection answers is the connection's own cache: the forced refresh asks
  // again and names the same host.
  const MediaConn cached = test::Must(internals.RefreshMediaConn(patience, false));
  // Has to come after the unforced call, since the checks below compare the two answers and expect
  // this one to be no older.
  const MediaConn fresh = test::Must(internals.RefreshMediaConn(patience, true));
  // Fatal because the next line indexes into this list.
  ASSERT_EQ(fresh.hosts.size(), 1u);
  EXPECT_EQ(fresh.hosts[0].hostname, cached.hosts[0].hostname);
  // Equality is allowed, as two answers fetched in quick succession may carry the same clock
  // reading.
  EXPECT_GE(fresh.fetched_at, cached.fetched_at);
}

// A client of a linked device stored in a database of its own, never connected, for the
// operations that need no connection.
class OfflineInternalsTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, and each builds on those above: the
  // pool opens in the directory, the container wraps the pool, and the client takes a device
  // stored in the container. Destruction runs the other way, so the client is gone before its
  // database and the directory is removed last. Moving a member up past one it uses would read an
  // object that is not yet built.
  const JID own_{.user = "4917012345", .device = 3, .server = std::string(kUserServer)};
  test::TempDir dir_;
  std::unique_ptr<sql::Pool> pool_ = sqlstore::test::OpenPool(dir_);
  std::shared_ptr<sqlstore::Container> container_ = sqlstore::test::UpgradedContainer(*pool_);
  // The device has a phone-number address and a LID address, both with device number 3. The tests
  // below pick other numbers for the account's further devices so that none coincides with the
  // sending one.
  WhatsAppClient client_{client_test::StoredLinkedDevice(
                             *container_, own_, {.user = "81234567", .device = 3, .server = "lid"}),
                         Logger()};
  const DangerousInternalClient internals_ = client_.DangerousInternals();
  // Made once with the fixture and passed to the facade calls and peer decryptions of a test.
  // GoogleTest builds a new fixture for each test, so neither this nor the database carries over.
  const Context patience_ = Context().WithTimeout(test::kPatience);
};

// A bot's answer is opened with the secret the caller found, not one of the store, which holds
// none here.
TEST_F(OfflineInternalsTest, ABotAnswerIsOpenedWithTheSecretGiven) {
  // The raw secret is what the facade gets further down. The test runs it through
  // ApplyBotMessageHKDF for its own key, so DecryptBotMessage has to do that step itself; a caller
  // must not hand it a secret that is already derived.
  const Bytes secret = RandomBytes(32);
  const JID bot{.user = "867051314767696", .server = std::string(kBotServer)};
  const JID target{.user = "4917012345", .server = std::string(kUserServer)};
  MessageInfo info;
  // The sender is the one field of the info set here, and it matters: the bot's address goes into
  // the key, and DecryptBotMessage gets it from no other argument.
  info.source.sender = bot;
  // Plays the bot's side. The key is bound to the use, the bot, the message ID and the target, so
  // decryption works only if the facade arrives at the same four from its own arguments and the
  // info.
  const MsgSecretKey key = GenerateMsgSecretKey(msg_secret_type::kBotMessage, bot, "ASK1", target,
                                                ApplyBotMessageHKDF(secret));
  // GCM needs the same nonce on both sides, so it travels in the message next to the ciphertext.
  // Twelve bytes is the usual GCM nonce length.
  const ByteArray<12> iv = RandomArray<12>();
  WAWebProtobufsE2E::MessageSecretMessage answer;
  answer.set_enciv(ToString(iv));
  // The additional data is authenticated but not sent: the receiving side must rebuild it from the
  // same inputs as the key, or the tag does not match.
  answer.set_encpayload(
      ToString(test::Must(gcmutil::Encrypt(key.key, iv, "the answer", key.additional_data))));

  EXPECT_EQ(ToString(test::Must(
                internals_.DecryptBotMessage(patience_, secret, answer, "ASK1", target, info))),
            "the answer");
  // A wrong secret of the right length passes any length check and gets as far as the GCM tag,
  // which fails. The outcome is an error and not garbled text.
  const auto other =
      internals_.DecryptBotMessage(patience_, RandomBytes(32), answer, "ASK1", target, info);
  EXPECT_THAT(test::ErrorText(other), ::testing::HasSubstr("failed to decrypt secret message"));
}

// A grouped receipt reaches the event handlers as one receipt per listed user; what does not
// parse is left out.
TEST_F(OfflineInternalsTest, AGroupedReceiptIsDispatchedPerUser) {
  std::mutex mutex;
  std::vector<events::Receipt> seen;  // guarded by mutex
  // The handler sees events of whatever kind the client dispatches, so get_if passes over those
  // that are not receipts. It holds references to the mutex and the vector, both local to this
  // test.
  const std::uint32_t handler = client_.core().AddEventHandler([&](const Event& event) {
    const std::lock_guard lock(mutex);
    if (const auto* receipt = std::get_if<events::Receipt>(&event)) seen.push_back(*receipt);
  });
  // Declared after the mutex and the vector, so it runs before they are destroyed and no handler
  // is left with dangling references. It also covers an early return from a failed assertion.
  const Defer forget([&] { client_.core().RemoveEventHandler(handler); });
  // Serves as the template for the dispatched receipts: the type is carried over to each, while
  // sender, time and message IDs are filled in from the participants node.
  events::Receipt receipt;
  receipt.source.chat = JID{.user = "120363000000000001", .server = std::string(kGroupServer)};
  receipt.source.is_group = true;
  receipt.type = "read";
  const JID first{.user = "4915550001", .server = std::string(kUserServer)};
  const JID second{.user = "4915550002", .server = std::string(kUserServer)};
  // Of the four children two should survive. The first and last are complete; the second lacks its
  // time, and the third has the wrong tag although its address is valid. The bad ones sit in the
  // middle, which shows that they are skipped and do not end the loop.
  const Node participants = MakeNode(
      "participants", {{"key", std::string("M1")}},
      std::vector{MakeNode("user", {{"jid", first}, {"t", std::int64_t{1'700'000'001}}}),
                  MakeNode("user", {{"jid", first}}), MakeNode("device", {{"jid", first}}),
                  MakeNode("user", {{"jid", second}, {"t", std::int64_t{1'700'000'002}}})});
  // Pins down that the call reports nothing back, so entries left out cannot be learnt from a
  // result; the handler is the only way to see what was dispatched.
  static_assert(std::is_void_v<decltype(internals_.HandleGroupedReceipt(receipt, participants))>);
  internals_.HandleGroupedReceipt(receipt, participants);

  // No wait comes before the count, so the test relies on the handlers having run by the time the
  // call returns. The lock is declared after the Defer and so released first, which leaves the
  // mutex free while the handler is being removed.
  const std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].source.sender, first);
  EXPECT_EQ(seen[0].timestamp, Time::FromUnix(1'700'000'001));
  EXPECT_EQ(seen[1].source.sender, second);
  for (const events::Receipt& user : seen) {
    // The ID stands once, on the participants node, and must be copied to every user's receipt.
    EXPECT_EQ(user.message_ids, std::vector<std::string>{"M1"});
    EXPECT_EQ(user.type, "read");
  }
}

// The version-3 encryptions take the transport's parts and give each device a transport of its
// own: the payload, the sender key's announcement and, where asked, the copy's destination, with
// padding inside.
TEST_F(OfflineInternalsTest, TheVersion3EncryptionsTakeTheTransportsParts) {
  const JID& own = own_;
  sandbox::PeerDevice peer(JID{.user = "4915550001", .server = std::string(kUserServer)});
  sandbox::PublishedKeys keys = peer.Publish();
  // The bundle is all that the client learns of the peer's keys; with it the first send below can
  // start a session without asking a server.
  const PreKeyBundle bundle =
      test::Must(NodeToPreKeyBundle(peer.jid().device, keys.TakeBundleNode(peer.jid())));
  WAMsgTransport::MessageTransport_Payload payload;
  payload.mutable_applicationpayload()->set_payload("the application");
  payload.mutable_applicationpayload()->set_version(2);
  WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage skdm;
  skdm.set_groupid("120363000000000001@g.us");
  skdm.set_axolotlsenderkeydistributionmessage("the announcement");
  WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage dsm;
  dsm.set_destinationjid("4915550009@s.whatsapp.net");
  // Reads a node as its receiver would: the peer decrypts it with its own keys as coming from the
  // client's address, then parses the transport. The version and padding checks sit here so that
  // both single-device sends go through them.
  const auto opened = [&](const Node& enc) {
    EXPECT_EQ(AttrGetter(enc).OptionalString("v"), "3");
    WAMsgTransport::MessageTransport transport;
    const Bytes plaintext = test::Must(peer.Decrypt(patience_, own, enc));
    EXPECT_TRUE(transport.ParseFromArray(plaintext.data(), static_cast<int>(plaintext.size())));
    EXPECT_FALSE(transport.protocol().integral().padding().empty());
    return transport;
  };

  // No session with the peer exists yet, so the bundle is needed, and the result is a pre-key
  // message, type pkmsg. The extra attributes in the last argument end up on the enc node.
  const Node enc = test::Must(
      internals_.EncryptMessageForDeviceV3(patience_, &payload, &skdm, &dsm, peer.jid(), &bundle,
                                           {{"mediatype", std::string("image")}}));
  EXPECT_EQ(AttrGetter(enc).OptionalString("type"), "pkmsg");
  EXPECT_EQ(AttrGetter(enc).OptionalString("mediatype"), "image");
  const auto first = opened(enc);
  EXPECT_EQ(first.payload().applicationpayload().payload(), "the application");
  EXPECT_EQ(first.protocol().ancillary().skdm().axolotlsenderkeydistributionmessage(),
            "the announcement");
  EXPECT_EQ(first.protocol().integral().dsm().destinationjid(), "4915550009@s.whatsapp.net");

  // Passes no bundle and so depends on the session that the send above left in the store; the two
  // cannot change places. The null announcement and destination must come out as absent fields and
  // not as empty ones, which the has_ checks below tell apart.
  const Node to = test::Must(internals_.EncryptMessageForDeviceAndWrapV3(
      patience_, &payload, nullptr, nullptr, peer.jid(), nullptr, {}));
  EXPECT_EQ(to.tag, "to");
  EXPECT_EQ(AttrGetter(to).OptionalJIDOrEmpty("jid"), peer.jid());
  ASSERT_EQ(to.GetChildren().size(), 1u);
  const auto second = opened(to.GetChildren()[0]);
  EXPECT_EQ(second.payload().applicationpayload().payload(), "the application");
  EXPECT_FALSE(second.protocol().ancillary().has_skdm());
  EXPECT_FALSE(second.protocol().integral().has_dsm());

  // For many devices at once: the sending device itself is left out, the account's other devices
  // get the destination and those of other users none, and each device has a transport of its
  // own, with padding drawn for it: the eight devices of the other user would all draw the same
  // in one send of 15^7.
  std::vector<std::unique_ptr<sandbox::PeerDevice>> others;
  // Numbers 1 to 8 belong to the other user, 9 and 10 to the client's own account. The sending
  // device is number 3 of that account, so it is not among them.
  for (std::uint16_t number = 1; number <= 10; ++number) {
    others.push_back(
        std::make_unique<sandbox::PeerDevice>(JID{.user = number <= 8 ? "4915550002" : own.user,
                                                  .device = number,
                                                  .server = std::string(kUserServer)}));
    sandbox::PeerDevice& other = *others.back();
    const PreKeyBundle started = test::Must(
        NodeToPreKeyBundle(other.jid().device, other.Publish().TakeBundleNode(other.jid())));
    // Sent only to start a session, since the call for many devices below takes no bundles and the
    // client has no connection to fetch them over. The resulting node is dropped and never reaches
    // the peer. In the Signal protocol the next message can still be opened, because the set-up
    // data is repeated until the peer answers.
    ASSERT_OK(internals_.EncryptMessageForDeviceV3(patience_, &payload, nullptr, nullptr,
                                                   other.jid(), &started, {}));
  }
  // The sending device is put in the list on purpose: eleven go in and ten nodes should come out.
  std::vector<JID> devices{own};
  for (const auto& other : others) devices.push_back(other->jid());
  // The destination is passed for all devices alike; it is up to the method to keep it from those
  // of other users.
  const std::vector<Node> nodes = test::Must(internals_.EncryptMessageForDevicesV3(
      patience_, devices, own, "ID1", &payload, &skdm, &dsm, {}));
  ASSERT_EQ(nodes.size(), others.size());
  std::set<std::string> paddings;
  // Nodes and peers are matched by index, so this also requires the result to keep the order of
  // the list after the sending device has been dropped.
  for (std::size_t index = 0; index < nodes.size(); ++index) {
    const sandbox::PeerDevice& other = *others[index];
    SCOPED_TRACE(other.jid().String());
    EXPECT_EQ(AttrGetter(nodes[index]).OptionalJIDOrEmpty("jid"), other.jid());
    WAMsgTransport::MessageTransport transport;
    // The at(0) throws if the wrapper has no child, which GoogleTest reports as a failure, where
    // an unchecked index would be undefined.
    const Bytes plaintext =
        test::Must(others[index]->Decrypt(patience_, own, nodes[index].GetChildren().at(0)));
    ASSERT_TRUE(transport.ParseFromArray(plaintext.data(), static_cast<int>(plaintext.size())));
    EXPECT_EQ(transport.payload().applicationpayload().payload(), "the application");
    EXPECT_EQ(transport.protocol().ancillary().skdm().groupid(), "120363000000000001@g.us");
    EXPECT_EQ(transport.protocol().integral().has_dsm(), other.jid().user == own.user);
    // Only the other user's devices are counted. With the account's own included, one transport
    // shared by the eight and another shared by the two could give two paddings and pass.
    if (other.jid().user != own.user) paddings.insert(transport.protocol().integral().padding());
  }
  // The odds come from fifteen equally likely paddings: the first device may draw any, and the
  // other seven must each match it, a chance of one in 15^7, or 170,859,375.
  EXPECT_GT(paddings.size(), 1u) << "the devices share one transport";
}

// The node that direct and group sends of a message application go out with: every device of the
// participants but the sending one gets a transport of its own, with padding drawn for it; the
// account's other devices are told the chat the message went to, the contact's are not. Eight
// devices of the contact would draw the same padding in one send of 15^7.
TEST_F(OfflineInternalsTest, AMessageApplicationNodeGivesEachDeviceItsOwnTransport) {
  const JID own = own_;
  const JID contact{.user = "4915550002", .server = std::string(kUserServer)};
  std::vector<std::unique_ptr<sandbox::PeerDevice>> others;
  // The sending device heads its account's list, as it would in a real device list, so that the
  // method has something to leave out.
  std::vector<JID> contact_devices, own_devices{own};
  for (std::uint16_t number = 1; number <= 10; ++number) {
    const bool ours = number > 8;
    // The own devices become 9 - 8 = 1 and 10 - 8 = 2, clear of the sending device's 3. The cast
    // is needed because the arithmetic yields an int, which braces would refuse to narrow to 16
    // bits.
    others.push_back(std::make_unique<sandbox::PeerDevice>(
        JID{.user = ours ? own.user : contact.user,
            .device = static_cast<std::uint16_t>(ours ? number - 8 : number),
            .server = std::string(kUserServer)}));
    sandbox::PeerDevice& other = *others.back();
    (ours ? own_devices : contact_devices).push_back(other.jid());
    const PreKeyBundle started = test::Must(
        NodeToPreKeyBundle(other.jid().device, other.Publish().TakeBundleNode(other.jid())));
    // The payload is null as well here: the call matters only for the session it leaves behind,
    // which PrepareMessageNodeV3 then needs for each device.
    ASSERT_OK(internals_.EncryptMessageForDeviceV3(patience_, nullptr, nullptr, nullptr,
                                                   other.jid(), &started, {}));
  }
  // Fills the client's device lists by hand, as it has no connection to query them over. The
  // entries are keyed by addresses without a device number and must match the participants passed
  // below, hence ToNonAD for the own account.
  client_.user_devices().Put(contact, {.devices = contact_devices});
  client_.user_devices().Put(own.ToNonAD(), {.devices = own_devices});
  WAMsgTransport::MessageTransport_Payload payload;
  payload.mutable_applicationpayload()->set_payload("the application");
  payload.mutable_applicationpayload()->set_version(2);
  MessageDebugTimings timings;

  // No destination message is passed, unlike in the test above: the method has to build it from
  // the chat's address. Of the attributes, the type goes on the outer message node and the media
  // type on each enc node.
  const auto prepared = test::Must(
      internals_.PrepareMessageNodeV3(patience_, contact, "ID2", &payload, nullptr,
                                      FBMessageAttrs{.type = "media", .media_type = "image"},
                                      Bytes(32, 'f'), {contact, own.ToNonAD()}, timings));
  const Node& node = prepared.node;
  EXPECT_EQ(node.tag, "message");
  EXPECT_EQ(AttrGetter(node).OptionalString("type"), "media");
  ASSERT_FALSE(node.GetChildren().empty());
  const Node& participants = node.GetChildren().front();
  ASSERT_EQ(participants.tag, "participants");
  // Eight devices of the contact and three of the account are listed, eleven in all, so ten are
  // expected. Fatal, since the loop below indexes by this count.
  ASSERT_EQ(participants.GetChildren().size(), others.size()) << "all but the sending device";
  std::set<std::string> paddings;
  // The order follows the participants and then their device lists: indexes 0 to 7 are the
  // contact's devices 1 to 8, and 8 and 9 are the account's devices 1 and 2, the sending one
  // having dropped out from in front of them.
  for (std::size_t index = 0; index < others.size(); ++index) {
    sandbox::PeerDevice& other = *others[index];
    SCOPED_TRACE(other.jid().String());
    const Node& to = participants.GetChildren()[index];
    EXPECT_EQ(AttrGetter(to).OptionalJIDOrEmpty("jid"), other.jid());
    const Node& enc = to.GetChildren().at(0);
    EXPECT_EQ(AttrGetter(enc).OptionalString("v"), "3");
    EXPECT_EQ(AttrGetter(enc).OptionalString("mediatype"), "image");
    const Bytes plaintext = test::Must(other.Decrypt(patience_, own, enc));
    WAMsgTransport::MessageTransport transport;
    ASSERT_TRUE(transport.ParseFromArray(plaintext.data(), static_cast<int>(plaintext.size())));
    EXPECT_EQ(transport.payload().applicationpayload().payload(), "the application");
    const bool ours = other.jid().user == own.user;
    EXPECT_EQ(transport.protocol().integral().has_dsm(), ours);
    if (ours) {
      // The destination is the chat as a whole, without a device number, so an own device can file
      // the copy under the right conversation.
      EXPECT_EQ(transport.protocol().integral().dsm().destinationjid(), contact.String());
    } else {
      // Collected for the contact's devices alone, so that a difference between the two accounts
      // cannot stand in for one between devices.
      paddings.insert(transport.protocol().integral().padding());
    }
  }
  EXPECT_GT(paddings.size(), 1u) << "the devices share one transport";
}

}  // namespace
}  // namespace ostrel::tamsel
