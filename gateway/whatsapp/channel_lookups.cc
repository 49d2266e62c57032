// Presence, chat state and lookups of a WhatsApp channel: thin translations between the port's
// words and the client's, and what the contact snapshot reads of the client.

#include <map>

#include "contracts/wire/enums.h"
#include "gateway/whatsapp/channel.h"
#include "gateway/whatsapp/jid_text.h"
#include "gateway/whatsapp/mapper.h"

namespace ostrel::gateway::whatsapp {
namespace {

// What the device's contact store names `jid`; empty when it knows no name or cannot be read.
std::string ContactDisplayName(tamsel::Device& device, const Context& ctx, const tamsel::JID& jid) {
  auto contacts = device.Contacts();
  if (!contacts) return "";
  auto contact = contacts->GetContact(ctx, jid);
  if (!contact || !contact->found) return "";
  return BestContactName(*contact);
}

}  // namespace

Result<void> TamselChannel::SetPresence(const Context& ctx, std::string_view presence) {
  if (presence == wire::kPresenceTypeAvailable) {
    return Current()->client->presence().SendPresence(ctx, "available");
  }
  if (presence == wire::kPresenceTypeUnavailable) {
    return Current()->client->presence().SendPresence(ctx, "unavailable");
  }
  return Fail(kErrPresenceNotTaken, "unknown presence: {}", presence);
}

Result<void> TamselChannel::SendChatPresence(const Context& ctx, std::string_view chat,
                                             std::string_view state) {
  // The address is checked first, whatever the state.
  TRY_ASSIGN(const tamsel::JID jid, ParseRemoteID(chat));
  std::string media;
  if (state == wire::kChatPresenceTypeRecording) {
    media = "audio";
  } else if (state != wire::kChatPresenceTypeComposing && state != wire::kChatPresenceTypePaused) {
    return Fail("unknown chat presence: {}", state);
  }
  const std::string sent = state == wire::kChatPresenceTypePaused ? "paused" : "composing";
  return Current()->client->presence().SendChatPresence(ctx, jid, sent, media);
}

Result<std::vector<ContactValidation>> TamselChannel::CheckIsOnPlatform(
    const Context& ctx, const std::vector<std::string>& identifiers) {
  TRY_ASSIGN(auto responses, Current()->client->lookups().IsOnWhatsApp(ctx, identifiers));
  // One answer per identifier asked, in the order asked, whatever the service left out, repeated
  // or reordered. An answer belongs to the address it echoes, and serves every identifier of that
  // address, so a number asked twice and answered once is on the platform both times; the first
  // answer for an address counts, and an identifier without one is not on the platform.
  const auto address_of = [](std::string_view number) {
    return tamsel::NewJID(std::string(number), tamsel::kLegacyUserServer).String();
  };
  std::map<std::string, const tamsel::IsOnWhatsAppResponse*> by_address;
  for (const tamsel::IsOnWhatsAppResponse& response : responses) {
    by_address.try_emplace(address_of(response.query), &response);
  }
  std::vector<ContactValidation> validations;
  validations.reserve(identifiers.size());
  for (const std::string& identifier : identifiers) {
    ContactValidation& validation = validations.emplace_back(ContactValidation{identifier});
    const auto found = by_address.find(address_of(identifier));
    if (found == by_address.end()) continue;
    validation.is_on_platform = found->second->is_in;
    validation.platform_id = found->second->jid.IsEmpty() ? "" : found->second->jid.String();
  }
  return validations;
}

std::string TamselChannel::ProfilePictureURL(tamsel::WhatsAppClient& client, const Context& ctx,
                                             const tamsel::JID& jid) {
  auto picture = client.profiles().GetProfilePictureInfo(ctx, jid);
  if (!picture || !picture->has_value()) return "";
  return (*picture)->url;
}

Result<std::string> TamselChannel::GetProfilePicture(const Context& ctx, std::string_view remote) {
  TRY_ASSIGN_PREFIX(tamsel::JID jid, ParseOrBuildJID(remote), "invalid JID");
  return ProfilePictureURL(*Current()->client, ctx, jid);
}

Result<GroupInfo> TamselChannel::GetGroupInfo(const Context& ctx, std::string_view group) {
  TRY_ASSIGN_PREFIX(tamsel::JID jid, ParseOrBuildJID(group), "invalid group JID");
  auto session = Current();
  TRY_ASSIGN_PREFIX(tamsel::GroupInfo info, session->client->groups().GetGroupInfo(ctx, jid),
                    "fetching group info");
  GroupInfo result{.id = info.jid.String(),
                   .owner_jid = info.owner_jid.IsEmpty() ? "" : info.owner_jid.String(),
                   .name = info.group_name.name,
                   .description = info.group_topic.topic};
  for (const tamsel::GroupParticipant& participant : info.participants) {
    const tamsel::JID canonical = ResolvePN(session->device.get(), participant.jid);
    std::string name = ContactDisplayName(*session->device, ctx, canonical);
    // A LID member may be named under its LID only.
    if (name.empty() && canonical != participant.jid) {
      name = ContactDisplayName(*session->device, ctx, participant.jid);
    }
    result.participants.push_back({.id = canonical.String(),
                                   .name = std::move(name),
                                   .is_admin = participant.is_admin,
                                   .is_super_admin = participant.is_super_admin});
  }
  return result;
}

Result<std::optional<IndividualContactInfo>> TamselChannel::GetIndividualContactInfo(
    const Context& ctx, std::string_view contact) {
  TRY_ASSIGN_PREFIX(tamsel::JID jid, ParseOrBuildJID(contact), "invalid JID");
  auto contacts = Current()->device->Contacts();
  TRY_ASSIGN_PREFIX(tamsel::ContactInfo info, contacts->GetContact(ctx, jid),
                    "fetching contact info");
  if (!info.found) return std::nullopt;
  return IndividualContactInfo{.jid = std::string(contact),
                               .first_name = info.first_name,
                               .full_name = info.full_name,
                               .push_name = info.push_name,
                               .business_name = info.business_name};
}

ContactSources TamselChannel::ContactSourcesOf(tamsel::WhatsAppClient& client) {
  std::shared_ptr<tamsel::Device> device = client.core().Store();
  return ContactSources{
      .contacts =
          [device](const Context& ctx) -> Result<std::map<tamsel::JID, tamsel::ContactInfo>> {
        auto contacts = device->Contacts();
        if (!contacts) return std::map<tamsel::JID, tamsel::ContactInfo>{};
        return contacts->GetAllContacts(ctx);
      },
      .groups = [&client](const Context& ctx) -> Result<std::vector<JoinedGroup>> {
        TRY_ASSIGN(auto groups, client.groups().GetJoinedGroups(ctx));
        std::vector<JoinedGroup> joined;
        joined.reserve(groups.size());
        for (const tamsel::GroupInfo& group : groups) {
          JoinedGroup& entry =
              joined.emplace_back(JoinedGroup{.jid = group.jid, .name = group.group_name.name});
          for (const tamsel::GroupParticipant& member : group.participants) {
            entry.members.push_back({.jid = member.jid,
                                     .is_admin = member.is_admin,
                                     .is_super_admin = member.is_super_admin});
          }
        }
        return joined;
      },
      .resolve_pn = [device](const Context&,
                             const tamsel::JID& jid) { return ResolvePN(device.get(), jid); },
      .profile_picture = [&client](const Context& ctx,
                                   const std::string& remote_id) -> std::string {
        auto jid = ParseOrBuildJID(remote_id);
        return jid ? ProfilePictureURL(client, ctx, *jid) : "";
      }};
}

}  // namespace ostrel::gateway::whatsapp
