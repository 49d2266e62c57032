#pragma once

// What the messaging service fixes and the client cannot choose: its hosts and address spaces.
// Everything that names the service lives here, so that nothing else spells it out.

#include <string_view>

namespace ostrel::tamsel {

inline constexpr std::string_view kServiceWebHost = "web.whatsapp.com";
// The default socket endpoint and the origin that the upgrade request presents.
inline constexpr std::string_view kDefaultSocketUrl = "wss://web.whatsapp.com/ws/chat";
inline constexpr std::string_view kServiceOrigin = "https://web.whatsapp.com";
// Old media messages carry full URLs on this host; those are fetched through the media hosts.
inline constexpr std::string_view kLegacyMediaUrlPrefix = "https://mmg.whatsapp.net";

// The hosts of the service's public links: channel invitations on the main host, business
// message and contact QR links on the short-link host and on the API host.
inline constexpr std::string_view kServiceMainHost = "whatsapp.com";
inline constexpr std::string_view kServiceShortLinkHost = "wa.me";
inline constexpr std::string_view kServiceApiHost = "api.whatsapp.com";

// Group invite codes become links by following this.
inline constexpr std::string_view kGroupInviteLinkPrefix = "https://chat.whatsapp.com/";

// Address spaces (the server part of an address).
inline constexpr std::string_view kUserServer = "s.whatsapp.net";
inline constexpr std::string_view kLegacyUserServer = "c.us";
inline constexpr std::string_view kGroupServer = "g.us";
inline constexpr std::string_view kBroadcastServer = "broadcast";
inline constexpr std::string_view kLidServer = "lid";
inline constexpr std::string_view kHostedServer = "hosted";
inline constexpr std::string_view kHostedLidServer = "hosted.lid";
inline constexpr std::string_view kNewsletterServer = "newsletter";
inline constexpr std::string_view kBotServer = "bot";
inline constexpr std::string_view kMessengerServer = "msgr";
inline constexpr std::string_view kInteropServer = "interop";

}  // namespace ostrel::tamsel
