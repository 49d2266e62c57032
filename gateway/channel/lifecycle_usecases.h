#pragma once

// The use cases that manage a channel as a whole: create, read, list, get-or-create, connect,
// restart, log out and delete. Each is built once and shared by every request; none keeps state.
// A record below is both the route's request (its field list says where each value comes from)
// and the use case's input.
//
// Owner scoping: create records the owner; list and get-or-create are limited to it. The other
// operations act on the channel with the given id, but when the request names an owner (a UUID in
// "X-Owner-Id", or the one the session fills in) that is not the channel's, they answer
// "INTEGRATION_NOT_FOUND" as for an unknown channel; a header that is no UUID is refused.

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/fields.h"
#include "gateway/channel/channel_repository.h"
#include "gateway/channel/registry.h"
#include "gateway/channel/request_fields.h"
#include "gateway/core/unit_of_work.h"

namespace ostrel::gateway {

// The live channel's settings for a stored channel: its account, owner and recorded device.
ChannelConfig LiveConfigOf(const entities::Channel& channel);

// Stores "CONNECTING" for the channel `id` whose live channel `live` begins to connect, unless
// the row is gone or `live` has connected by now, whose stored "CONNECTED" must stay. Without
// `live` (a write kept past the live channel that asked for it, which a later change of the
// status would have replaced) only the row is looked at.
Result<void> StoreConnecting(const Context& ctx, ChannelRepository& repo, UnitOfWork& uow,
                             const std::string& id, const Channel* live);
// StoreConnecting as best effort: a failure is logged.
void PersistConnecting(const Context& ctx, ChannelRepository& repo, UnitOfWork& uow,
                       const std::string& id, const Channel& live);

// --- Inputs ------------------------------------------------------------------------------------

struct CreateChannelInput {
  std::string name;
  std::string platform;  // set by the route, never read from the request
  std::string owner_id;

  static constexpr auto JsonFields() {
    return json::Fields("CreateWhatsAppChannelRequest",
                        json::Field("name", &CreateChannelInput::name)
                            .Name("Name")
                            .Rules("required,min=1,max=100")
                            .Example("phone"),
                        json::Field("X-Owner-Id", &CreateChannelInput::owner_id)
                            .Name("OwnerID")
                            .Rules("required,uuid")
                            .From("header:X-Owner-Id"));
  }
};
using CreateWhatsAppChannelRequest = CreateChannelInput;

// The channel named by the path, and the requester when it says who it is.
template <typename Tag>
struct ChannelIdInput {
  std::string id;
  std::string owner_id;

  static constexpr auto JsonFields() {
    return json::Fields(
        Tag::kName,
        json::Field("id", &ChannelIdInput::id).Name("ID").Rules("required,uuid").From("param:id"),
        RequesterField<ChannelIdInput>());
  }
};
// clang-format off
struct GetChannelTag { static constexpr std::string_view kName = "GetChannelRequest"; };
struct ConnectChannelTag { static constexpr std::string_view kName = "ConnectChannelRequest"; };
struct RestartChannelTag { static constexpr std::string_view kName = "RestartChannelRequest"; };
struct LogoutChannelTag { static constexpr std::string_view kName = "LogoutChannelRequest"; };
struct DeleteChannelTag { static constexpr std::string_view kName = "DeleteChannelRequest"; };
// clang-format on
using GetChannelInput = ChannelIdInput<GetChannelTag>;
using ConnectChannelInput = ChannelIdInput<ConnectChannelTag>;
using RestartChannelInput = ChannelIdInput<RestartChannelTag>;
using LogoutChannelInput = ChannelIdInput<LogoutChannelTag>;
using DeleteChannelInput = ChannelIdInput<DeleteChannelTag>;

struct ListChannelsInput {
  std::string owner_id;
  std::int64_t limit = 0;
  std::int64_t offset = 0;

  static constexpr auto JsonFields() {
    return json::Fields("ListChannelsRequest",
                        json::Field("limit", &ListChannelsInput::limit)
                            .Name("Limit")
                            .Rules("omitempty,min=1,max=100")
                            .From("query:limit"),
                        json::Field("offset", &ListChannelsInput::offset)
                            .Name("Offset")
                            .Rules("omitempty,min=0")
                            .From("query:offset"),
                        json::Field("X-Owner-Id", &ListChannelsInput::owner_id)
                            .Name("OwnerID")
                            .Rules("required,uuid")
                            .From("header:X-Owner-Id"));
  }
};

struct GetOrCreateChannelInput {
  std::string platform;
  std::string owner_id;

  static constexpr auto JsonFields() {
    return json::Fields("GetOrCreateChannelRequest",
                        json::Field("platform", &GetOrCreateChannelInput::platform)
                            .Name("Platform")
                            .Rules("required,oneof=WHATSAPP")
                            .From("query:platform"),
                        json::Field("X-Owner-Id", &GetOrCreateChannelInput::owner_id)
                            .Name("OwnerID")
                            .Rules("required,uuid")
                            .From("header:X-Owner-Id"));
  }
};

// --- Outputs -----------------------------------------------------------------------------------

struct CreateChannelOutput {
  std::string id;
  std::string name;
  std::string platform;
  std::string status;
  std::string created_at;

  static constexpr auto JsonFields() {
    return json::Fields("CreateChannelOutput", json::Field("id", &CreateChannelOutput::id),
                        json::Field("name", &CreateChannelOutput::name),
                        json::Field("platform", &CreateChannelOutput::platform),
                        json::Field("status", &CreateChannelOutput::status),
                        json::Field("createdAt", &CreateChannelOutput::created_at));
  }
};

struct GetChannelOutput {
  std::string id;
  std::string name;
  std::string platform;
  std::string owner_remote_id;
  json::RawJson credentials;
  std::string status;
  std::string created_at;

  static constexpr auto JsonFields() {
    return json::Fields("GetChannelOutput", json::Field("id", &GetChannelOutput::id),
                        json::Field("name", &GetChannelOutput::name),
                        json::Field("platform", &GetChannelOutput::platform),
                        json::Field("ownerRemoteId", &GetChannelOutput::owner_remote_id),
                        json::Field("credentials", &GetChannelOutput::credentials),
                        json::Field("status", &GetChannelOutput::status),
                        json::Field("createdAt", &GetChannelOutput::created_at));
  }
};

struct ListChannelsItem {
  std::string id;
  std::string name;
  std::string platform;
  json::RawJson credentials;
  std::string status;
  std::string created_at;

  static constexpr auto JsonFields() {
    return json::Fields("ListChannelsItem", json::Field("id", &ListChannelsItem::id),
                        json::Field("name", &ListChannelsItem::name),
                        json::Field("platform", &ListChannelsItem::platform),
                        json::Field("credentials", &ListChannelsItem::credentials),
                        json::Field("status", &ListChannelsItem::status),
                        json::Field("createdAt", &ListChannelsItem::created_at));
  }
};

struct ListChannelsOutput {
  std::vector<ListChannelsItem> items;
  std::int64_t total = 0;

  static constexpr auto JsonFields() {
    return json::Fields("ListChannelsOutput", json::Field("items", &ListChannelsOutput::items),
                        json::Field("total", &ListChannelsOutput::total));
  }
};

struct GetOrCreateChannelOutput {
  std::string id;
  std::string name;
  std::string platform;
  std::string owner_remote_id;
  std::string status;
  std::string created_at;
  bool created = false;

  static constexpr auto JsonFields() {
    return json::Fields("GetOrCreateChannelOutput",
                        json::Field("id", &GetOrCreateChannelOutput::id),
                        json::Field("name", &GetOrCreateChannelOutput::name),
                        json::Field("platform", &GetOrCreateChannelOutput::platform),
                        json::Field("ownerRemoteId", &GetOrCreateChannelOutput::owner_remote_id),
                        json::Field("status", &GetOrCreateChannelOutput::status),
                        json::Field("createdAt", &GetOrCreateChannelOutput::created_at),
                        json::Field("created", &GetOrCreateChannelOutput::created));
  }
};

struct ConnectChannelOutput {
  std::string id;
  std::string state;
  std::string qr_code;

  static constexpr auto JsonFields() {
    return json::Fields("ConnectChannelOutput", json::Field("id", &ConnectChannelOutput::id),
                        json::Field("state", &ConnectChannelOutput::state),
                        json::Field("qrCode", &ConnectChannelOutput::qr_code).OmitEmpty());
  }
};

// The answer of restart and logout; the API document names it after each route.
struct ChannelStateOutput {
  std::string id;
  std::string state;

  static constexpr auto JsonFields() {
    return json::Fields("ChannelStateOutput", json::Field("id", &ChannelStateOutput::id),
                        json::Field("state", &ChannelStateOutput::state));
  }
};
using RestartChannelOutput = ChannelStateOutput;
using LogoutChannelOutput = ChannelStateOutput;

struct DeleteChannelOutput {
  std::string id;

  static constexpr auto JsonFields() {
    return json::Fields("DeleteChannelOutput", json::Field("id", &DeleteChannelOutput::id));
  }
};

// --- Shared steps ------------------------------------------------------------------------------

// Whether a request that names `requester` may act on a channel of `owner`: always when it names
// no one, else only when both are the same UUID.
bool OwnerMayAct(std::string_view requester, std::string_view owner);

// The stored channel of `id`, or "INTEGRATION_NOT_FOUND" when there is none or the requester is
// another owner.
Result<entities::Channel> FindOwnedChannel(const Context& ctx, ChannelRepository& repo,
                                           const std::string& id, std::string_view requester);

// --- Use cases ---------------------------------------------------------------------------------

class CreateChannelHandler {
 public:
  CreateChannelHandler(ChannelRepository& repo, UnitOfWork& uow) : repo_(repo), uow_(uow) {}
  std::string_view Name() const { return "create_channel"; }
  // Fails with "INTEGRATION_NAME_ALREADY_EXISTS" when any owner's live channel has the name.
  Result<CreateChannelOutput> Execute(const Context& ctx, const CreateChannelInput& input) const;

 private:
  ChannelRepository& repo_;
  UnitOfWork& uow_;
};

// The status it reports is "CONNECTED" while the live channel is connected (ReportedStatus).
class GetChannelHandler {
 public:
  GetChannelHandler(ChannelRepository& repo, const ChannelRegistry& registry)
      : repo_(repo), registry_(registry) {}
  std::string_view Name() const { return "get_channel"; }
  Result<GetChannelOutput> Execute(const Context& ctx, const GetChannelInput& input) const;

 private:
  ChannelRepository& repo_;
  const ChannelRegistry& registry_;
};

// Reports statuses as GetChannelHandler does.
class ListChannelsHandler {
 public:
  ListChannelsHandler(ChannelRepository& repo, const ChannelRegistry& registry)
      : repo_(repo), registry_(registry) {}
  std::string_view Name() const { return "list_channels"; }
  // A limit of 0 means 20.
  Result<ListChannelsOutput> Execute(const Context& ctx, const ListChannelsInput& input) const;

 private:
  ChannelRepository& repo_;
  const ChannelRegistry& registry_;
};

class GetOrCreateChannelHandler {
 public:
  GetOrCreateChannelHandler(ChannelRepository& repo, UnitOfWork& uow) : repo_(repo), uow_(uow) {}
  std::string_view Name() const { return "get_or_create_channel"; }
  // Looks up and creates in one write transaction, so that calls at once make one channel.
  Result<GetOrCreateChannelOutput> Execute(const Context& ctx,
                                           const GetOrCreateChannelInput& input) const;

 private:
  ChannelRepository& repo_;
  UnitOfWork& uow_;
};

// `stopping` is the gateway's stop: it ends a connection attempt and the wait for a first code.
class ConnectChannelHandler {
 public:
  ConnectChannelHandler(ChannelRepository& repo, ChannelRegistry& registry, UnitOfWork& uow,
                        std::stop_token stopping = {})
      : repo_(repo), registry_(registry), uow_(uow), stopping_(std::move(stopping)) {}
  std::string_view Name() const { return "connect_channel"; }
  // Answers "CONNECTED" when connected. Otherwise pairs, or joins the pairing under way, and
  // waits for its code (as long as the request lasts, and until the gateway stops); an account
  // that is already linked is connected, or answered "CONNECTING" while it connects already.
  Result<ConnectChannelOutput> Execute(const Context& ctx, const ConnectChannelInput& input) const;

 private:
  ChannelRepository& repo_;
  ChannelRegistry& registry_;
  UnitOfWork& uow_;
  const std::stop_token stopping_;
};

class RestartChannelHandler {
 public:
  RestartChannelHandler(ChannelRepository& repo, ChannelRegistry& registry, UnitOfWork& uow,
                        std::stop_token stopping = {})
      : repo_(repo), registry_(registry), uow_(uow), stopping_(std::move(stopping)) {}
  std::string_view Name() const { return "restart_channel"; }
  Result<RestartChannelOutput> Execute(const Context& ctx, const RestartChannelInput& input) const;

 private:
  ChannelRepository& repo_;
  ChannelRegistry& registry_;
  UnitOfWork& uow_;
  const std::stop_token stopping_;
};

class LogoutChannelHandler {
 public:
  LogoutChannelHandler(ChannelRepository& repo, ChannelRegistry& registry, UnitOfWork& uow)
      : repo_(repo), registry_(registry), uow_(uow) {}
  std::string_view Name() const { return "logout_channel"; }
  // Unlinks the account, forgets the live channel and stores the channel as "DISCONNECTED".
  Result<LogoutChannelOutput> Execute(const Context& ctx, const LogoutChannelInput& input) const;

 private:
  ChannelRepository& repo_;
  ChannelRegistry& registry_;
  UnitOfWork& uow_;
};

class DeleteChannelHandler {
 public:
  DeleteChannelHandler(ChannelRepository& repo, ChannelRegistry& registry, UnitOfWork& uow)
      : repo_(repo), registry_(registry), uow_(uow) {}
  std::string_view Name() const { return "delete_channel"; }
  // Disconnects first; then stores "channel.channel_deleted" and removes the row in one
  // transaction. The channel's chats and messages stay.
  Result<DeleteChannelOutput> Execute(const Context& ctx, const DeleteChannelInput& input) const;

 private:
  ChannelRepository& repo_;
  ChannelRegistry& registry_;
  UnitOfWork& uow_;
};

}  // namespace ostrel::gateway
