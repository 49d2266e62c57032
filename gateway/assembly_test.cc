#include "gateway/assembly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <set>

#include "base/json/value.h"
#include "testing/support/assertions.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

namespace ostrel::gateway {
namespace {

// Every "$ref" of the document, wherever it stands.
void CollectRefs(const json::Value& value, std::vector<std::string>& refs) {
  if (value.kind() == json::Kind::kArray) {
    for (const json::Value& item : value.items()) CollectRefs(item, refs);
  }
  if (value.kind() != json::Kind::kObject) return;
  for (const json::Member& member : value.members()) {
    if (member.key == "$ref" && member.value.kind() == json::Kind::kString) {
      refs.push_back(member.value.text());
    } else {
      CollectRefs(member.value, refs);
    }
  }
}

// The component schemas that clients are generated from, by name: no more, no fewer.
constexpr std::string_view kComponentNames[] = {
    "AgentModelId",
    "AgentStopReason",
    "ArtifactKind",
    "AttachFlowStyle",
    "AudioMessageData",
    "BufferSize",
    "ButtonItem",
    "ChannelChatPresenceUpdatedPayload",
    "ChannelConnectedPayload",
    "ChannelCreatedPayload",
    "ChannelDisconnectedPayload",
    "ChannelEvent",
    "ChannelEvent_ChannelChannelCreated",
    "ChannelEvent_ChannelGatewayConnected",
    "ChannelEvent_ChannelGatewayDisconnected",
    "ChannelEvent_ChannelMembershipAdded",
    "ChannelEvent_ChannelMembershipRemoved",
    "ChannelEvent_ChannelMessageDeleted",
    "ChannelEvent_ChannelMessageDelivered",
    "ChannelEvent_ChannelMessageEdited",
    "ChannelEvent_ChannelMessageReceived",
    "ChannelEvent_ChannelMessageSeen",
    "ChannelEvent_ChannelMessageSent",
    "ChannelEvent_ChannelMessagesSynced",
    "ChannelEvent_ChannelRemoteArchived",
    "ChannelEvent_ChannelRemoteChatSeen",
    "ChannelEvent_ChannelRemoteCreated",
    "ChannelEvent_ChannelRemoteDeleted",
    "ChannelEvent_ChannelRemoteMarkedAsUnread",
    "ChannelEvent_ChannelRemoteMuted",
    "ChannelEvent_ChannelRemotePinned",
    "ChannelEvent_ChannelRemoteUnarchived",
    "ChannelEvent_ChannelRemoteUnmuted",
    "ChannelEvent_ChannelRemoteUnpinned",
    "ChannelEvent_ChannelRemoteUpdated",
    "ChannelEvent_ChannelRemotesSynced",
    "ChannelKind",
    "ChannelLoggedOutPayload",
    "ChannelMembershipAddedPayload",
    "ChannelMembershipRemovedPayload",
    "ChannelMessageDeletedPayload",
    "ChannelMessageDeliveredPayload",
    "ChannelMessageEditedPayload",
    "ChannelMessageReceivedPayload",
    "ChannelMessageReceivedPayload_Internal_Text",
    "ChannelMessageReceivedPayload_Whatsapp_Audio",
    "ChannelMessageReceivedPayload_Whatsapp_Contact",
    "ChannelMessageReceivedPayload_Whatsapp_Document",
    "ChannelMessageReceivedPayload_Whatsapp_Image",
    "ChannelMessageReceivedPayload_Whatsapp_Location",
    "ChannelMessageReceivedPayload_Whatsapp_Poll",
    "ChannelMessageReceivedPayload_Whatsapp_Reaction",
    "ChannelMessageReceivedPayload_Whatsapp_Sticker",
    "ChannelMessageReceivedPayload_Whatsapp_Text",
    "ChannelMessageReceivedPayload_Whatsapp_Video",
    "ChannelMessageSeenPayload",
    "ChannelMessageSentPayload",
    "ChannelMessageSentPayload_Internal_Text",
    "ChannelMessageSentPayload_Whatsapp_Audio",
    "ChannelMessageSentPayload_Whatsapp_Contact",
    "ChannelMessageSentPayload_Whatsapp_Document",
    "ChannelMessageSentPayload_Whatsapp_Image",
    "ChannelMessageSentPayload_Whatsapp_Location",
    "ChannelMessageSentPayload_Whatsapp_Poll",
    "ChannelMessageSentPayload_Whatsapp_Reaction",
    "ChannelMessageSentPayload_Whatsapp_Sticker",
    "ChannelMessageSentPayload_Whatsapp_Text",
    "ChannelMessageSentPayload_Whatsapp_Video",
    "ChannelMessagesSyncedPayload",
    "ChannelPresenceUpdatedPayload",
    "ChannelRemoteArchivedPayload",
    "ChannelRemoteChatSeenPayload",
    "ChannelRemoteCreatedPayload",
    "ChannelRemoteDeletedPayload",
    "ChannelRemoteMarkedAsUnreadPayload",
    "ChannelRemoteMutedPayload",
    "ChannelRemotePinnedPayload",
    "ChannelRemoteUnarchivedPayload",
    "ChannelRemoteUnmutedPayload",
    "ChannelRemoteUnpinnedPayload",
    "ChannelRemoteUpdatedPayload",
    "ChannelRemotesSyncedPayload",
    "ChannelSpecialPlatformEventReceivedPayload",
    "ChannelSpecialPlatformEventReceivedPayload_Whatsapp_QrCodeUpdated",
    "ChannelStatus",
    "ChannelSyncCompletedPayload",
    "ChannelSyncProgressPayload",
    "ChannelSyncStartedPayload",
    "ChatPresenceType",
    "CheckIsOnPlatformOutput",
    "ClassificationMethod",
    "ConnectChannelOutput",
    "ConnectionStatus",
    "ContactCheck",
    "ContactData",
    "ContactInfo",
    "ContactKind",
    "ContactMessageData",
    "CreateChannelOutput",
    "CurrencyCode",
    "DayOfWeek",
    "DeleteChannelOutput",
    "DeleteMessageOutput",
    "Direction",
    "DocumentMessageData",
    "EditMessageOutput",
    "Environment",
    "ErrorCode",
    "ErrorResponse",
    "EventPayloads",
    "ExtendedTextData",
    "ForwardMessageOutput",
    "GetChannelOutput",
    "GetOrCreateChannelOutput",
    "GroupRole",
    "HealthComponent",
    "HealthOutput",
    "HistorySyncType",
    "ImageMessageData",
    "IntegrationChannelChatPresenceUpdatedEvent",
    "IntegrationChannelConnectedEvent",
    "IntegrationChannelDisconnectedEvent",
    "IntegrationChannelLoggedOutEvent",
    "IntegrationChannelMembershipAddedEvent",
    "IntegrationChannelMembershipRemovedEvent",
    "IntegrationChannelMessageDeliveredEvent",
    "IntegrationChannelMessageReceivedEvent",
    "IntegrationChannelMessageSeenEvent",
    "IntegrationChannelMessagesSyncedEvent",
    "IntegrationChannelPresenceUpdatedEvent",
    "IntegrationChannelRemoteCreatedEvent",
    "IntegrationChannelRemoteDeletedEvent",
    "IntegrationChannelRemoteUpdatedEvent",
    "IntegrationChannelRemotesSyncedEvent",
    "IntegrationChannelSpecialPlatformEventReceivedEvent",
    "IntegrationChannelSyncCompletedEvent",
    "IntegrationChannelSyncProgressEvent",
    "IntegrationChannelSyncStartedEvent",
    "InternalChannelMessageReceivedPlatformData",
    "InternalChannelMessageSentPlatformData",
    "InternalTextContent",
    "IssueArchiveReason",
    "IssueStatus",
    "Language",
    "ListChannelsItem",
    "ListChannelsOutput",
    "ListRow",
    "ListSection",
    "LocationMessageData",
    "LogLevel",
    "LogoutChannelOutput",
    "LoopScheduleKind",
    "MailboxItemKind",
    "MailboxTargetKind",
    "McpScope",
    "MembershipAction",
    "MessageAuthor",
    "MessageType",
    "OutboxSource",
    "OwnerKind",
    "PollMessageData",
    "PollOption",
    "PresenceType",
    "ProviderKind",
    "ProviderStatus",
    "ProxyProtocol",
    "ReactionKeyData",
    "ReactionMessageData",
    "ReceiptType",
    "RestartChannelOutput",
    "Role",
    "SendAudioOutput",
    "SendButtonOutput",
    "SendChatPresenceOutput",
    "SendContactOutput",
    "SendFileOutput",
    "SendImageOutput",
    "SendLinkOutput",
    "SendListOutput",
    "SendLocationOutput",
    "SendMediaOutput",
    "SendPollOutput",
    "SendReactionOutput",
    "SendStatusOutput",
    "SendStickerOutput",
    "SendTextOutput",
    "SendVideoOutput",
    "ServerEvent",
    "ServerEventName",
    "StickerMessageData",
    "StopKind",
    "StopResolution",
    "ThreadMode",
    "ThreadStatus",
    "Timezone",
    "TranscriptKind",
    "VideoMessageData",
    "WhatsAppAudioContent",
    "WhatsAppChannelMessageReceivedPlatformData",
    "WhatsAppChannelMessageSentPlatformData",
    "WhatsAppContactContent",
    "WhatsAppContextInfo",
    "WhatsAppCredentials",
    "WhatsAppDocumentContent",
    "WhatsAppImageContent",
    "WhatsAppLocationContent",
    "WhatsAppPollContent",
    "WhatsAppQRCodeUpdated",
    "WhatsAppReactionContent",
    "WhatsAppStickerContent",
    "WhatsAppTextContent",
    "WhatsAppVideoContent",
    "WorkspaceBadge",
};

// The document that the assembled gateway serves holds together: every reference resolves, every
// operation has its own identifier and an error answer, and no path keeps the "/api" prefix.
TEST(AssemblyTest, ServesAnApiDocumentThatHoldsTogether) {
  test::LogCapture log;
  const test::TempDir dir;
  ::setenv("OSTREL_DATA_DIR", dir.path().c_str(), 1);
  ASSERT_OK_AND_ASSIGN(const auto gateway, Gateway::Assemble({}, [] {}));
  Request request{.method = "GET", .path = "/api/openapi.json"};
  RecordingResponseWriter writer;
  gateway->router().Serve(request, writer);
  ASSERT_EQ(writer.status(), 200);
  ASSERT_OK_AND_ASSIGN(const json::Value document, json::Parse(writer.body()));

  const json::Value& schemas = *document.Find("components")->Find("schemas");
  std::vector<std::string> refs;
  CollectRefs(document, refs);
  EXPECT_FALSE(refs.empty());
  for (const std::string& ref : refs) {
    ASSERT_TRUE(ref.starts_with("#/components/schemas/")) << ref;
    EXPECT_NE(schemas.Find(ref.substr(21)), nullptr) << ref;
  }

  std::set<std::string> operation_ids;
  for (const json::Member& path : document.Find("paths")->members()) {
    EXPECT_FALSE(path.key.starts_with("/api/")) << path.key;
    for (const json::Member& operation : path.value.members()) {
      EXPECT_TRUE(operation_ids.insert(operation.value.Find("operationId")->text()).second)
          << path.key;
      EXPECT_NE(operation.value.Find("responses")->Find("default"), nullptr) << path.key;
    }
  }
  EXPECT_TRUE(operation_ids.contains("Health"));
  EXPECT_TRUE(operation_ids.contains("ListenEvents"));
  EXPECT_EQ(schemas.Find("ServerEventName")->Find("enum")->items().size(), 19u);
  ::unsetenv("OSTREL_DATA_DIR");
}

// Clients are generated from the components' names: each route's answer has its own, even where
// routes share a record, and so do the events, their payloads by platform and kind, the content
// documents and the shared enumerations.
TEST(AssemblyTest, TheDocumentNamesEveryComponentThatClientsAreMadeFrom) {
  test::LogCapture log;
  const test::TempDir dir;
  ::setenv("OSTREL_DATA_DIR", dir.path().c_str(), 1);
  ASSERT_OK_AND_ASSIGN(const auto gateway, Gateway::Assemble({}, [] {}));
  ::unsetenv("OSTREL_DATA_DIR");
  Request request{.method = "GET", .path = "/api/openapi.json"};
  RecordingResponseWriter writer;
  gateway->router().Serve(request, writer);
  ASSERT_OK_AND_ASSIGN(const json::Value document, json::Parse(writer.body()));
  const json::Value& schemas = *document.Find("components")->Find("schemas");

  std::vector<std::string> names;
  for (const json::Member& schema : schemas.members()) names.push_back(schema.key);
  EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(kComponentNames));

  const auto answer_of = [&](std::string_view path, std::string_view method,
                             std::string_view status) {
    const json::Value* body = document.Find("paths")->Find(path)->Find(method);
    for (const std::string_view key : std::initializer_list<std::string_view>{
             "responses", status, "content", "application/json", "schema", "$ref"}) {
      body = body == nullptr ? nullptr : body->Find(key);
    }
    return body == nullptr ? std::string() : body->text();
  };
  EXPECT_EQ(answer_of("/messaging/messages/text", "post", "201"),
            "#/components/schemas/SendTextOutput");
  EXPECT_EQ(answer_of("/messaging/messages/forward", "post", "201"),
            "#/components/schemas/ForwardMessageOutput");
  EXPECT_EQ(answer_of("/channel/channels/{id}/logout", "delete", "200"),
            "#/components/schemas/LogoutChannelOutput");
  EXPECT_EQ(answer_of("/channel/channels/whatsapp", "post", "201"),
            "#/components/schemas/CreateChannelOutput");

  // The enumerations carry the values the product gives them; the others are plain text.
  const auto values_of = [&](std::string_view name) {
    std::vector<std::string> values;
    if (const json::Value* list = schemas.Find(name)->Find("enum")) {
      for (const json::Value& value : list->items()) values.push_back(value.text());
    }
    return values;
  };
  EXPECT_THAT(values_of("ChatPresenceType"),
              ::testing::ElementsAre("composing", "recording", "paused"));
  EXPECT_THAT(values_of("BufferSize"), ::testing::ElementsAre("25", "50", "100", "200"));
  EXPECT_THAT(values_of("ConnectionStatus"),
              ::testing::ElementsAre("DISCONNECTED", "CONNECTING", "CONNECTED"));
  EXPECT_THAT(values_of("Timezone"), ::testing::IsEmpty());
  EXPECT_EQ(schemas.Find("Timezone")->Find("type")->text(), "string");

  // A payload variant fixes its platform and kind and names its content document.
  const json::Value& variant =
      schemas.Find("ChannelMessageSentPayload_Whatsapp_Image")->Find("allOf")->items().at(1);
  EXPECT_EQ(variant.Find("properties")->Find("content")->Find("$ref")->text(),
            "#/components/schemas/WhatsAppImageContent");
  EXPECT_EQ(variant.Find("properties")->Find("platformData")->Find("$ref")->text(),
            "#/components/schemas/WhatsAppChannelMessageSentPlatformData");
  EXPECT_EQ(schemas.Find("ChannelEvent_ChannelRemotePinned")
                ->Find("properties")
                ->Find("payload")
                ->Find("$ref")
                ->text(),
            "#/components/schemas/ChannelRemotePinnedPayload");
}

}  // namespace
}  // namespace ostrel::gateway
