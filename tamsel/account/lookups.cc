#include "tamsel/account/lookups.h"

#include "tamsel/account/user_devices.h"
#include "tamsel/binary/attrs.h"
#include "tamsel/connection/errors.h"

namespace ostrel::tamsel {
namespace {

// The raw bytes of an element as text; other content reads as empty.
std::string TextOf(const Node& node) {
  const Bytes* bytes = std::get_if<Bytes>(&node.content);
  if (bytes != nullptr) return ToString(*bytes);
  const std::string* text = std::get_if<std::string>(&node.content);
  return text != nullptr ? *text : std::string();
}

// The user elements of a "list" answer that carry a JID, with it.
template <typename Visit>
void ForEachUser(const Node& list, Visit visit) {
  for (const Node& child : list.GetChildren()) {
    if (child.tag != "user") continue;
    AttrUtility attrs = AttrGetter(child);
    const std::optional<JID> jid = attrs.OptionalJID("jid");
    if (!jid) continue;
    visit(child, *jid);
  }
}

}  // namespace

AccountLookups::AccountLookups(AccountLink link, QuerySender sender, ProfileService& profiles)
    : link_(std::move(link)), sender_(std::move(sender)), profiles_(profiles) {}

std::optional<DecodedVerifiedName> AccountLookups::VerifiedNameOf(const Node& user,
                                                                  const JID& jid) const {
  Result<std::optional<DecodedVerifiedName>> parsed =
      ParseVerifiedName(user.GetChildByTag({"business"}));
  if (!parsed) {
    link_.log.Warnf("Failed to parse {}'s verified name details: {}", jid, parsed.error());
    return std::nullopt;
  }
  return *std::move(parsed);
}

Result<std::vector<IsOnWhatsAppResponse>> AccountLookups::IsOnWhatsApp(
    const Context& ctx, const std::vector<std::string>& phones) {
  std::vector<JID> jids;
  jids.reserve(phones.size());
  for (const std::string& phone : phones) jids.push_back(NewJID(phone, kLegacyUserServer));
  std::vector<Node> query{MakeNode("business", {}, std::vector<Node>{MakeNode("verified_name")}),
                          MakeNode("contact")};
  TRY_ASSIGN(const Node list, Usync(ctx, sender_, jids, "query", "interactive", std::move(query)));
  const std::string suffix = fmt::format("@{}", kLegacyUserServer);
  std::vector<IsOnWhatsAppResponse> result;
  ForEachUser(list, [&](const Node& user, const JID& jid) {
    IsOnWhatsAppResponse entry{.jid = jid, .verified_name = VerifiedNameOf(user, jid)};
    const Node& contact = user.GetChildByTag({"contact"});
    AttrUtility attrs = AttrGetter(contact);
    entry.is_in = attrs.OptionalString("type") == "in";
    entry.query = TextOf(contact);
    if (entry.query.ends_with(suffix)) entry.query.resize(entry.query.size() - suffix.size());
    result.push_back(std::move(entry));
  });
  return result;
}

Result<std::map<JID, UserInfo>> AccountLookups::GetUserInfo(const Context& ctx,
                                                            const std::vector<JID>& jids) {
  std::vector<Node> query{MakeNode("business", {}, std::vector<Node>{MakeNode("verified_name")}),
                          MakeNode("status"), MakeNode("picture"),
                          MakeNode("devices", {{"version", std::string("2")}}), MakeNode("lid")};
  TRY_ASSIGN(const Node list, Usync(ctx, sender_, jids, "full", "background", std::move(query)));
  std::map<JID, UserInfo> result;
  std::vector<LIDMapping> mappings;
  ForEachUser(list, [&](const Node& user, const JID& jid) {
    UserInfo info{.verified_name = VerifiedNameOf(user, jid),
                  .status = TextOf(user.GetChildByTag({"status"}))};
    AttrUtility picture = AttrGetter(user.GetChildByTag({"picture"}));
    info.picture_id = picture.OptionalString("id");
    info.devices = ParseDeviceList(jid, user.GetChildByTag({"devices"}));
    AttrUtility lid = AttrGetter(user.GetChildByTag({"lid"}));
    info.lid = lid.OptionalJIDOrEmpty("val");
    if (!info.lid.IsEmpty()) mappings.push_back({.lid = info.lid, .pn = jid});
    if (info.verified_name) {
      profiles_.UpdateBusinessName(ctx, jid, info.lid, nullptr, info.verified_name->Name());
    }
    result.insert_or_assign(jid, std::move(info));
  });
  if (link_.device) {
    if (Result<void> stored = link_.device->LIDs()->PutManyLIDMappings(ctx, mappings); !stored) {
      link_.log.Errorf("Failed to place LID mappings from USync call: {}", stored.error());
    }
  }
  return result;
}

Result<BusinessProfile> AccountLookups::GetBusinessProfile(const Context& ctx, const JID& jid) {
  TRY_ASSIGN(const Node answer,
             link_.send_iq(ctx, {.xmlns = "w:biz",
                                 .type = "get",
                                 .to = kServerJID,
                                 .content = std::vector<Node>{MakeNode(
                                     "business_profile", {{"v", std::string("244")}},
                                     std::vector<Node>{MakeNode("profile", {{"jid", jid}})})}}));
  const auto [profile, found] = answer.GetOptionalChildByTag({"business_profile"});
  if (!found) {
    return Fail(MakeElementMissingError("business_profile", "response to business profile query"));
  }
  return ParseBusinessProfile(*profile);
}

Result<BusinessProfile> ParseBusinessProfile(const Node& node) {
  const Node& profile = node.GetChildByTag({"profile"});
  AttrUtility attrs = AttrGetter(profile);
  const std::optional<JID> jid = attrs.OptionalJID("jid");
  if (!jid) return Fail("missing jid in business profile");
  BusinessProfile result{.jid = *jid,
                         .address = TextOf(profile.GetChildByTag({"address"})),
                         .email = TextOf(profile.GetChildByTag({"email"}))};
  const Node& hours = profile.GetChildByTag({"business_hours"});
  result.business_hours_time_zone = AttrGetter(hours).OptionalString("timezone");
  for (const Node& day : hours.GetChildrenByTag("business_hours_config")) {
    AttrUtility day_attrs = AttrGetter(day);
    result.business_hours.push_back({.day_of_week = day_attrs.OptionalString("day_of_week"),
                                     .mode = day_attrs.OptionalString("mode"),
                                     .open_time = day_attrs.OptionalString("open_time"),
                                     .close_time = day_attrs.OptionalString("close_time")});
  }
  for (const Node& category : profile.GetChildByTag({"categories"}).GetChildrenByTag("category")) {
    result.categories.push_back(
        {.id = AttrGetter(category).OptionalString("id"), .name = TextOf(category)});
  }
  for (const Node& option : profile.GetChildByTag({"profile_options"}).GetChildren()) {
    result.profile_options.insert_or_assign(option.tag, TextOf(option));
  }
  return result;
}

}  // namespace ostrel::tamsel
