#pragma once

// What a connected channel does besides sending: edit and delete a message, show a chat presence,
// set the account's own presence, and check numbers. Edit, delete, chat presence and the check
// need the stored status "CONNECTED" and a live channel (as the sends do); set presence needs the
// live channel itself to be "CONNECTED". Only the deletion stores an event, and only after the
// platform accepted it. What the platform refuses is "MESSAGE_SEND_FAILED" (502), but for a
// recipient that is no address ("INVALID_REMOTE_ID"), a link that is down
// ("INTEGRATION_NOT_CONNECTED") and an edited text too large to send ("MESSAGE_TOO_LONG").

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/fields.h"
#include "gateway/channel/channel_repository.h"
#include "gateway/channel/message_repository.h"
#include "gateway/channel/registry.h"
#include "gateway/channel/request_fields.h"
#include "gateway/channel/send_usecases.h"
#include "gateway/core/domain_event_repository.h"
#include "gateway/core/unit_of_work.h"

namespace ostrel::gateway {

struct EditMessageInput {
  std::string channel_id, remote_id, owner_id;
  std::string message_id;
  std::string text;

  static constexpr auto JsonFields() {
    return json::Fields("EditMessageRequest", ChannelIdField<EditMessageInput>(),
                        RemoteIdField<EditMessageInput>(), MessageIdField<EditMessageInput>(),
                        json::Field("text", &EditMessageInput::text)
                            .Name("Text")
                            .Rules("required,min=1")
                            .Example("Hello again"),
                        RequesterField<EditMessageInput>());
  }
};

struct DeleteMessageInput {
  std::string channel_id, remote_id, owner_id;
  std::string message_id;

  static constexpr auto JsonFields() {
    return json::Fields("DeleteMessageRequest", ChannelIdField<DeleteMessageInput>(),
                        RemoteIdField<DeleteMessageInput>(), MessageIdField<DeleteMessageInput>(),
                        RequesterField<DeleteMessageInput>());
  }
};

struct SendChatPresenceInput {
  std::string channel_id, remote_id, owner_id;
  std::string presence;

  static constexpr auto JsonFields() {
    return json::Fields("SendChatPresenceRequest", ChannelIdField<SendChatPresenceInput>(),
                        RemoteIdField<SendChatPresenceInput>(),
                        json::Field("presence", &SendChatPresenceInput::presence)
                            .Name("Presence")
                            .Rules("required,oneof=composing recording paused"),
                        RequesterField<SendChatPresenceInput>());
  }
};

struct SetPresenceInput {
  std::string id, owner_id;
  std::string presence;

  static constexpr auto JsonFields() {
    return json::Fields(
        "SetPresenceRequest",
        json::Field("id", &SetPresenceInput::id).Name("ID").Rules("required,uuid").From("param:id"),
        json::Field("presence", &SetPresenceInput::presence)
            .Name("Presence")
            .Rules("required,oneof=AVAILABLE UNAVAILABLE COMPOSING RECORDING PAUSED"),
        RequesterField<SetPresenceInput>());
  }
};

// The numbers to check go to the service in one query, which must fit one frame of the
// connection (16 MiB): 10,000 identifiers of at most 128 characters (no phone number or address
// comes near that) take a few megabytes at most, so a list beyond either bound is refused before
// anything is sent.
inline constexpr std::string_view kIdentifiersRules = "required,min=1,max=10000,dive,max=128";

struct CheckIsOnPlatformInput {
  std::string channel_id, owner_id;
  RequestList<std::string> identifiers;

  static constexpr auto JsonFields() {
    return json::Fields("CheckIsOnPlatformRequest", ChannelIdField<CheckIsOnPlatformInput>(),
                        json::Field("identifiers", &CheckIsOnPlatformInput::identifiers)
                            .Name("Identifiers")
                            .Rules(kIdentifiersRules)
                            .Example(R"(["4915550001","4915550002"])"),
                        RequesterField<CheckIsOnPlatformInput>());
  }
};

struct ContactCheck {
  std::string identifier;
  bool is_on_platform = false;
  std::string platform_id;

  static constexpr auto JsonFields() {
    return json::Fields("ContactCheck", json::Field("identifier", &ContactCheck::identifier),
                        json::Field("isOnPlatform", &ContactCheck::is_on_platform),
                        json::Field("platformId", &ContactCheck::platform_id));
  }
};

struct CheckIsOnPlatformOutput {
  std::vector<ContactCheck> results;

  static constexpr auto JsonFields() {
    return json::Fields("CheckIsOnPlatformOutput",
                        json::Field("results", &CheckIsOnPlatformOutput::results));
  }
};

// Edit and delete act only on the account's own messages. Where the gateway's row shows the
// message was received, both are refused ("CANNOT_EDIT_OTHERS_MESSAGE"); where it shows the
// message deleted, an edit is "MESSAGE_DELETED" and a second delete "MESSAGE_ALREADY_DELETED".
// Nothing is sent then and no row changes. An id without a row goes to the platform as asked.
class EditMessageHandler {
 public:
  EditMessageHandler(ChannelRepository& integration_repo, ChannelRegistry& registry,
                     MessageProjectionRepository& messages)
      : integration_repo_(integration_repo), registry_(registry), messages_(messages) {}
  std::string_view Name() const { return "edit_message"; }
  // Stores nothing.
  Result<SuccessOutput> Execute(const Context& ctx, const EditMessageInput& input) const;

 private:
  ChannelRepository& integration_repo_;
  ChannelRegistry& registry_;
  MessageProjectionRepository& messages_;
};

class DeleteMessageHandler {
 public:
  DeleteMessageHandler(ChannelRepository& integration_repo, ChannelRegistry& registry,
                       DomainEventRepository& domain_event_repo, UnitOfWork& uow,
                       MessageProjectionRepository& messages)
      : integration_repo_(integration_repo),
        registry_(registry),
        domain_event_repo_(domain_event_repo),
        uow_(uow),
        messages_(messages) {}
  std::string_view Name() const { return "delete_message"; }
  // Once the platform took the deletion, its event and the row's mark are stored together.
  Result<SuccessOutput> Execute(const Context& ctx, const DeleteMessageInput& input) const;

 private:
  ChannelRepository& integration_repo_;
  ChannelRegistry& registry_;
  DomainEventRepository& domain_event_repo_;
  UnitOfWork& uow_;
  MessageProjectionRepository& messages_;
};

class SendChatPresenceHandler {
 public:
  SendChatPresenceHandler(ChannelRepository& integration_repo, ChannelRegistry& registry)
      : integration_repo_(integration_repo), registry_(registry) {}
  std::string_view Name() const { return "send_chat_presence"; }
  Result<SuccessOutput> Execute(const Context& ctx, const SendChatPresenceInput& input) const;

 private:
  ChannelRepository& integration_repo_;
  ChannelRegistry& registry_;
};

class SetPresenceHandler {
 public:
  SetPresenceHandler(ChannelRepository& repo, ChannelRegistry& registry)
      : repo_(repo), registry_(registry) {}
  std::string_view Name() const { return "set_presence"; }
  Result<void> Execute(const Context& ctx, const SetPresenceInput& input) const;

 private:
  ChannelRepository& repo_;
  ChannelRegistry& registry_;
};

class CheckIsOnPlatformHandler {
 public:
  CheckIsOnPlatformHandler(ChannelRepository& integration_repo, ChannelRegistry& registry)
      : integration_repo_(integration_repo), registry_(registry) {}
  std::string_view Name() const { return "check_is_on_platform"; }
  // An empty list is refused before anything is read.
  Result<CheckIsOnPlatformOutput> Execute(const Context& ctx,
                                          const CheckIsOnPlatformInput& input) const;

 private:
  ChannelRepository& integration_repo_;
  ChannelRegistry& registry_;
};

}  // namespace ostrel::gateway
