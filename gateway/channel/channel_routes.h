#pragma once

// The channel routes under /api/channel: their request records and one table row each.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/fields.h"
#include "gateway/channel/lifecycle_usecases.h"
#include "gateway/http/router.h"

namespace ostrel::gateway {

// The owner header of the routes that take one; left out of the API document.
#define OSTREL_OWNER_FIELD(Record, rules)   \
  json::Field("ownerId", &Record::owner_id) \
      .Name("OwnerID")                      \
      .From("header:X-Owner-Id")            \
      .Rules(rules)                         \
      .Hidden()

// A route that names a channel in its path; the owner, when the request carries one, must be the
// channel's.
template <const char* kName>
struct ChannelIdRequest {
  std::string id;
  std::string owner_id;

  static constexpr auto JsonFields() {
    return json::Fields(kName,
                        json::Field("id", &ChannelIdRequest::id)
                            .Name("ID")
                            .From("param:id")
                            .Rules("required,uuid")
                            .Example("0b6e1c2a-7a39-4a53-9a55-7c0e5f6d2a11"),
                        OSTREL_OWNER_FIELD(ChannelIdRequest, ""));
  }
};
inline constexpr char kGetChannelRequest[] = "GetChannelRequest";
inline constexpr char kDeleteChannelRequest[] = "DeleteChannelRequest";
inline constexpr char kConnectChannelRequest[] = "ConnectChannelRequest";
inline constexpr char kRestartChannelRequest[] = "RestartChannelRequest";
inline constexpr char kLogoutChannelRequest[] = "LogoutChannelRequest";
using GetChannelRequest = ChannelIdRequest<kGetChannelRequest>;
using DeleteChannelRequest = ChannelIdRequest<kDeleteChannelRequest>;
using ConnectChannelRequest = ChannelIdRequest<kConnectChannelRequest>;
using RestartChannelRequest = ChannelIdRequest<kRestartChannelRequest>;
using LogoutChannelRequest = ChannelIdRequest<kLogoutChannelRequest>;

struct SetPresenceRequest {
  std::string id;
  std::string presence;
  std::string owner_id;

  static constexpr auto JsonFields() {
    return json::Fields(
        "SetPresenceRequest",
        json::Field("id", &SetPresenceRequest::id)
            .Name("ID")
            .From("param:id")
            .Rules("required,uuid"),
        json::Field("presence", &SetPresenceRequest::presence)
            .Name("Presence")
            .Rules("required,oneof=AVAILABLE UNAVAILABLE COMPOSING RECORDING PAUSED")
            .Example("AVAILABLE"),
        OSTREL_OWNER_FIELD(SetPresenceRequest, ""));
  }
};

struct ListChannelsRequest {
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  std::string owner_id;

  static constexpr auto JsonFields() {
    return json::Fields("ListChannelsRequest",
                        json::Field("limit", &ListChannelsRequest::limit)
                            .Name("Limit")
                            .From("query:limit")
                            .Rules("omitempty,min=1,max=100")
                            .Example("20"),
                        json::Field("offset", &ListChannelsRequest::offset)
                            .Name("Offset")
                            .From("query:offset")
                            .Rules("omitempty,min=0")
                            .Example("0"),
                        OSTREL_OWNER_FIELD(ListChannelsRequest, "required,uuid"));
  }
};

struct GetOrCreateChannelRequest {
  std::string platform;
  std::string owner_id;

  static constexpr auto JsonFields() {
    return json::Fields("GetOrCreateChannelRequest",
                        json::Field("platform", &GetOrCreateChannelRequest::platform)
                            .Name("Platform")
                            .From("query:platform")
                            .Rules("required,oneof=WHATSAPP")
                            .Example("WHATSAPP"),
                        OSTREL_OWNER_FIELD(GetOrCreateChannelRequest, "required,uuid"));
  }
};

struct CreateWhatsAppChannelRequest {
  std::string name;
  std::string owner_id;

  static constexpr auto JsonFields() {
    return json::Fields("CreateWhatsAppChannelRequest",
                        json::Field("name", &CreateWhatsAppChannelRequest::name)
                            .Name("Name")
                            .Rules("required,min=1,max=100")
                            .Example("Support line"),
                        OSTREL_OWNER_FIELD(CreateWhatsAppChannelRequest, "required,uuid"));
  }
};

#undef OSTREL_OWNER_FIELD

// The use cases behind the channel routes, built once and shared.
struct ChannelUseCases {
  explicit ChannelUseCases(ChannelServices services)
      : create(services),
        get(services),
        list(services),
        get_or_create(services),
        connect(services),
        restart(services),
        logout(services),
        remove(services),
        set_presence(services) {}

  CreateChannelHandler create;
  GetChannelHandler get;
  ListChannelsHandler list;
  GetOrCreateChannelHandler get_or_create;
  ConnectChannelHandler connect;
  RestartChannelHandler restart;
  LogoutChannelHandler logout;
  DeleteChannelHandler remove;
  SetPresenceHandler set_presence;
};

// The nine channel routes; `use_cases` must outlive them.
std::vector<ControllerPtr> ChannelControllers(const ChannelUseCases& use_cases);

}  // namespace ostrel::gateway
