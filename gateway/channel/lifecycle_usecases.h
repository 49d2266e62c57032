#pragma once

// The use cases that manage channels as a whole: create, read, list, get-or-create, connect,
// restart, log out, delete and set presence. Each is built once and shared by every request; none
// keeps state. Their outputs are the JSON bodies of their routes.
//
// Owners: create records the caller's owner, list and get-or-create are limited to it. The others
// take a channel identifier; when the request names an owner (`caller_owner_id`, a UUID from the
// header or the session) that is not the channel's, the channel is "not found" for it.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/fields.h"
#include "gateway/channel/channel_repository.h"
#include "gateway/channel/registry.h"
#include "gateway/core/unit_of_work.h"

namespace ostrel::gateway {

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

// The answer of restart and logout: one shape under two names.
template <const char* kName>
struct ChannelStateOutput {
  std::string id;
  std::string state;

  static constexpr auto JsonFields() {
    return json::Fields(kName, json::Field("id", &ChannelStateOutput::id),
                        json::Field("state", &ChannelStateOutput::state));
  }
};
inline constexpr char kRestartChannelOutput[] = "RestartChannelOutput";
inline constexpr char kLogoutChannelOutput[] = "LogoutChannelOutput";
using RestartChannelOutput = ChannelStateOutput<kRestartChannelOutput>;
using LogoutChannelOutput = ChannelStateOutput<kLogoutChannelOutput>;

struct DeleteChannelOutput {
  std::string id;

  static constexpr auto JsonFields() {
    return json::Fields("DeleteChannelOutput", json::Field("id", &DeleteChannelOutput::id));
  }
};

// The channel named by `id`, for a caller who may name an owner.
struct ChannelTarget {
  std::string id;
  std::string caller_owner_id;
};

// What the use cases share: the stored channels, their units of work and the live channels.
struct ChannelServices {
  ChannelRepository& repository;
  UnitOfWork& unit_of_work;
  ChannelRegistry& registry;
};

class CreateChannelHandler {
 public:
  explicit CreateChannelHandler(ChannelServices services) : services_(services) {}
  static constexpr std::string_view Name() { return "create_channel"; }
  Result<CreateChannelOutput> Execute(const Context& ctx, std::string name, std::string platform,
                                      std::string owner_id) const;

 private:
  ChannelServices services_;
};

class GetChannelHandler {
 public:
  explicit GetChannelHandler(ChannelServices services) : services_(services) {}
  static constexpr std::string_view Name() { return "get_channel"; }
  Result<GetChannelOutput> Execute(const Context& ctx, const ChannelTarget& target) const;

 private:
  ChannelServices services_;
};

class ListChannelsHandler {
 public:
  explicit ListChannelsHandler(ChannelServices services) : services_(services) {}
  static constexpr std::string_view Name() { return "list_channels"; }
  // A limit of 0 means 20.
  Result<ListChannelsOutput> Execute(const Context& ctx, const std::string& owner_id,
                                     std::int64_t limit, std::int64_t offset) const;

 private:
  ChannelServices services_;
};

class GetOrCreateChannelHandler {
 public:
  explicit GetOrCreateChannelHandler(ChannelServices services) : services_(services) {}
  static constexpr std::string_view Name() { return "get_or_create_channel"; }
  // The lookup and the creation share one transaction, so that parallel calls make one channel.
  Result<GetOrCreateChannelOutput> Execute(const Context& ctx, const std::string& platform,
                                           const std::string& owner_id) const;

 private:
  ChannelServices services_;
};

class ConnectChannelHandler {
 public:
  explicit ConnectChannelHandler(ChannelServices services) : services_(services) {}
  static constexpr std::string_view Name() { return "connect_channel"; }
  // Waits for the first pairing code, which ends with the request (the client leaving, or the
  // gateway stopping).
  Result<ConnectChannelOutput> Execute(const Context& ctx, const ChannelTarget& target) const;

 private:
  ChannelServices services_;
};

class RestartChannelHandler {
 public:
  explicit RestartChannelHandler(ChannelServices services) : services_(services) {}
  static constexpr std::string_view Name() { return "restart_channel"; }
  Result<RestartChannelOutput> Execute(const Context& ctx, const ChannelTarget& target) const;

 private:
  ChannelServices services_;
};

class LogoutChannelHandler {
 public:
  explicit LogoutChannelHandler(ChannelServices services) : services_(services) {}
  static constexpr std::string_view Name() { return "logout_channel"; }
  // Stores "DISCONNECTED" once the platform has logged the account out.
  Result<LogoutChannelOutput> Execute(const Context& ctx, const ChannelTarget& target) const;

 private:
  ChannelServices services_;
};

class DeleteChannelHandler {
 public:
  explicit DeleteChannelHandler(ChannelServices services) : services_(services) {}
  static constexpr std::string_view Name() { return "delete_channel"; }
  Result<DeleteChannelOutput> Execute(const Context& ctx, const ChannelTarget& target) const;

 private:
  ChannelServices services_;
};

class SetPresenceHandler {
 public:
  explicit SetPresenceHandler(ChannelServices services) : services_(services) {}
  static constexpr std::string_view Name() { return "set_presence"; }
  Result<void> Execute(const Context& ctx, const ChannelTarget& target,
                       const std::string& presence) const;

 private:
  ChannelServices services_;
};

// RFC 3339 with the offset of the local zone, as the channel list writes its times.
std::string Rfc3339Local(const Time& time);

}  // namespace ostrel::gateway
