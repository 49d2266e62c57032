#include "tamsel/client/dangerous_internals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "tamsel/client/linked_account.h"
#include "testing/sandbox/media_store.h"
#include "testing/support/assertions.h"

namespace ostrel::tamsel {
namespace {

// The name of a method of the facade, which must exist under it: a missing or renamed one fails
// to compile here.
#define OSTREL_FACADE(name) (static_cast<void>(&DangerousInternalClient::name), #name)

struct Family {
  std::string_view name;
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

TEST(DangerousInternalsTest, EveryOperationIsNamedOnce) {
  std::set<std::string_view> names;
  std::size_t listed = 0;
  for (const Family& family : kFamilies) {
    listed += family.methods.size();
    names.insert(family.methods.begin(), family.methods.end());
  }
  EXPECT_EQ(listed, 177u);
  EXPECT_EQ(names.size(), listed);
}

// The raw upload goes to the first media host that the service names, here the sandbox's own;
// the facade's plain download reads the same bytes back from where the answer says they lie.
TEST(DangerousInternalsTest, ARawUploadReachesTheMediaHostAndDownloadsBack) {
  auto sandbox = test::Must(sandbox::Sandbox::Start());
  auto authority = test::Must(test::TestAuthority::New());
  auto media = test::Must(sandbox::MediaStore::Start(*sandbox, *authority));
  client_test::StoredClient stored(*sandbox, *authority,
                                   {.user = "4917012345", .device = 3, .server = "s.whatsapp.net"},
                                   {.user = "81234567", .device = 3, .server = "lid"}, Logger());
  stored.Connect();
  const DangerousInternalClient internals = stored.client().DangerousInternals();
  const Context patience = Context().WithTimeout(test::kPatience);

  const std::string blob = "an already encrypted blob";
  std::size_t offset = 0;
  const MediaReader body = [&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
    const std::size_t n = std::min(buffer.size(), blob.size() - offset);
    std::copy_n(blob.data() + offset, n, buffer.data());
    offset += n;
    return n;
  };
  UploadResponse uploaded;
  ASSERT_OK(internals.RawUpload(patience, body, blob.size(), Sha256(blob), MediaType::kDocument,
                                false, uploaded));
  EXPECT_TRUE(uploaded.direct_path.starts_with("/blob-")) << uploaded.direct_path;
  ASSERT_FALSE(uploaded.url.empty());
  EXPECT_EQ(ToString(test::Must(internals.DownloadMedia(patience, uploaded.url))), blob);
  EXPECT_EQ(ToString(test::Must(internals.DoMediaDownloadRequest(patience, uploaded.url))), blob);

  // What the media connection answers is the connection's own cache: the forced refresh asks
  // again and names the same host.
  const MediaConn cached = test::Must(internals.RefreshMediaConn(patience, false));
  const MediaConn fresh = test::Must(internals.RefreshMediaConn(patience, true));
  ASSERT_EQ(fresh.hosts.size(), 1u);
  EXPECT_EQ(fresh.hosts[0].hostname, cached.hosts[0].hostname);
  EXPECT_GE(fresh.fetched_at, cached.fetched_at);
}

}  // namespace
}  // namespace ostrel::tamsel
