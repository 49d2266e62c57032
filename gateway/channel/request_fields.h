#pragma once

// The fields that many request records share, written once: the channel and chat they name and
// the requesting owner. Each record declares the members itself (channel_id, remote_id,
// owner_id), so that its field list names only its own members.

#include <optional>
#include <span>
#include <vector>

#include "base/json/fields.h"

namespace ostrel::gateway {

// A list field of a request, which remembers whether the body had it: "required" holds for an
// empty array and fails for an absent key or null.
template <typename T>
using RequestList = std::optional<std::vector<T>>;

// The items of a request list; none when it was absent.
template <typename T>
std::span<const T> ItemsOf(const RequestList<T>& list) {
  if (!list) return {};
  return *list;
}

template <typename R>
constexpr auto ChannelIdField() {
  return json::Field("channelId", &R::channel_id)
      .Name("ChannelID")
      .Rules("required,uuid")
      .Example("0b7c4c6e-5d1a-4f3e-9a8b-2c6d7e8f9a01");
}

// A chat or sender as a request names it. No address of the service comes near 128 characters,
// so a longer one is refused before anything is built for it or sent.
inline constexpr std::string_view kRemoteIdRules = "required,max=128";

template <typename R>
constexpr auto RemoteIdField() {
  return json::Field("remoteId", &R::remote_id)
      .Name("RemoteID")
      .Rules(kRemoteIdRules)
      .Describe("The chat: a platform address, or a bare phone number.")
      .Example("4915550001@s.whatsapp.net");
}

// A message as the platform knows it. Its ids are some twenty characters, so a longer one than
// 128 is refused before anything is looked up or sent for it.
inline constexpr std::string_view kMessageIdRules = "required,max=128";
inline constexpr std::string_view kQuotedMessageIdRules = "omitempty,max=128";

template <typename R>
constexpr auto MessageIdField() {
  return json::Field("messageId", &R::message_id)
      .Name("MessageID")
      .Rules(kMessageIdRules)
      .Example("3EB0C767F26B8C5A9F01");
}

// Optional, but a UUID when given: a channel of another owner is then not found. A header that
// is no UUID is refused rather than read as no owner, which would let it act on any channel.
template <typename R>
constexpr auto RequesterField() {
  return json::Field("X-Owner-Id", &R::owner_id)
      .Name("OwnerID")
      .Rules("omitempty,uuid")
      .From("header:X-Owner-Id")
      .Describe("When given, a channel of another owner is answered as not found.");
}

// Required: the owner the request acts for.
template <typename R>
constexpr auto OwnerField() {
  return json::Field("X-Owner-Id", &R::owner_id)
      .Name("OwnerID")
      .Rules("required,uuid")
      .From("header:X-Owner-Id");
}

}  // namespace ostrel::gateway
