#include "tamsel/account/profile.h"

#include "tamsel/binary/attrs.h"
#include "tamsel/connection/errors.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace ostrel::tamsel {

Result<std::optional<DecodedVerifiedName>> ParseVerifiedName(const Node& business) {
  if (business.tag != "business") return std::nullopt;
  const auto [verified_name, found] = business.GetOptionalChildByTag({"verified_name"});
  if (!found) return std::nullopt;
  return ParseVerifiedNameContent(*verified_name);
}

ProfileService::ProfileService(AccountLink link) : link_(std::move(link)) {}

Result<std::optional<ProfilePictureInfo>> ProfileService::GetProfilePictureInfo(
    const Context& ctx, const JID& jid, const GetProfilePictureParams& params) {
  if (!link_.send_iq) return Fail(kErrClientIsNil);
  AttrMap attrs{{"query", std::string("url")},
                {"type", std::string(params.preview ? "preview" : "image")}};
  if (!params.existing_id.empty()) attrs.emplace("id", params.existing_id);
  if (!params.invite_code.empty()) attrs.emplace("invite", params.invite_code);
  InfoQuery query{.type = "get"};
  if (params.is_community) {
    attrs.emplace("parent_group_jid", jid);
    query.xmlns = "w:g2";
    query.to = jid;
    query.content = std::vector<Node>{
        MakeNode("pictures", {}, std::vector<Node>{MakeNode("picture", std::move(attrs))})};
  } else {
    if (!params.common_gid.IsEmpty()) attrs.emplace("common_gid", params.common_gid);
    if (!params.persona_id.empty()) attrs.emplace("persona_id", params.persona_id);
    std::vector<Node> children;
    if (link_.device) {
      // A failed lookup asks without a token, as for a contact that never gave one.
      Result<std::optional<PrivacyToken>> token =
          link_.device->PrivacyTokens()->GetPrivacyToken(ctx, jid);
      if (token && *token) children.push_back(MakeNode("tctoken", {}, (*token)->token));
    }
    NodeContent content;
    if (!children.empty()) content = std::move(children);
    query.xmlns = "w:profile:picture";
    query.to = kServerJID;
    query.target = jid;
    query.content = std::vector<Node>{MakeNode("picture", std::move(attrs), std::move(content))};
  }
  Result<Node> answer = link_.send_iq(ctx, std::move(query));
  if (!answer) {
    if (answer.error().Is(kErrIQNotAuthorized)) {
      return Fail(Error(kErrProfilePictureUnauthorized).CausedBy(answer.error()));
    }
    if (answer.error().Is(kErrIQNotFound)) {
      return Fail(Error(kErrProfilePictureNotSet).CausedBy(answer.error()));
    }
    return Fail(answer.error());
  }
  const Node* holder = &*answer;
  if (params.is_community) {
    const auto [pictures, found] = answer->GetOptionalChildByTag({"pictures"});
    if (!found)
      return Fail(MakeElementMissingError("pictures", "response to profile picture query"));
    holder = pictures;
  }
  const auto [picture, found] = holder->GetOptionalChildByTag({"picture"});
  if (!found) {
    if (!params.existing_id.empty()) return std::nullopt;
    return Fail(MakeElementMissingError("picture", "response to profile picture query"));
  }
  AttrUtility reader = AttrGetter(*picture);
  const std::int64_t status = reader.OptionalInt64("status");
  if (status == 304) return std::nullopt;
  if (status == 204) return Fail(kErrProfilePictureNotSet);
  ProfilePictureInfo info{.url = reader.String("url"),
                          .id = reader.String("id"),
                          .type = reader.String("type"),
                          .direct_path = reader.String("direct_path")};
  // A hash that does not decode is left empty: the picture is still usable without it.
  if (Result<Bytes> hash = FromBase64(reader.OptionalString("hash")); hash) {
    info.hash = *std::move(hash);
  }
  if (!reader.OK()) {
    return Fail(
        Error::WithDetail(reader.Errors().Text(), info).CausedBy(reader.Errors().AsError()));
  }
  return info;
}

struct ProfileService::NameKind {
  Result<NameChange> (ContactStore::*put)(const Context&, const JID&, const std::string&);
  std::string_view what;  // for log lines
};

std::optional<NameChange> ProfileService::SaveName(const Context& ctx, const NameKind& kind,
                                                   const JID& user, JID& alt,
                                                   const std::string& name) {
  const std::shared_ptr<ContactStore> contacts = link_.device->Contacts();
  Result<NameChange> change = ((*contacts).*(kind.put))(ctx, user, name);
  if (!change) {
    link_.log.Errorf("Failed to save {} of {} in device store: {}", kind.what, user,
                     change.error());
    return std::nullopt;
  }
  if (!change->changed) return std::nullopt;
  alt = alt.ToNonAD();
  if (alt.IsEmpty()) {
    Result<JID> found = link_.device->GetAltJID(ctx, user);
    alt = found ? found->ToNonAD() : JID{};
  }
  if (!alt.IsEmpty()) {
    if (Result<NameChange> saved = ((*contacts).*(kind.put))(ctx, alt, name); !saved) {
      link_.log.Errorf("Failed to save {} of {} in device store: {}", kind.what, alt,
                       saved.error());
    }
  }
  return *change;
}

void ProfileService::UpdatePushName(const Context& ctx, const JID& user, const JID& jid_alt,
                                    std::shared_ptr<const MessageInfo> message,
                                    const std::string& name) {
  if (!link_.device) return;
  const JID plain = user.ToNonAD();
  JID alt = jid_alt;
  const std::optional<NameChange> change =
      SaveName(ctx, {&ContactStore::PutPushName, "push name"}, plain, alt, name);
  if (!change) return;
  link_.log.Debugf("Push name of {} changed from {} to {}, dispatching event", plain,
                   change->previous, name);
  link_.dispatch(events::PushName{.jid = plain,
                                  .jid_alt = alt,
                                  .message = std::move(message),
                                  .old_push_name = change->previous,
                                  .new_push_name = name});
}

void ProfileService::UpdateBusinessName(const Context& ctx, const JID& user, const JID& jid_alt,
                                        std::shared_ptr<const MessageInfo> message,
                                        const std::string& name) {
  if (!link_.device) return;
  JID alt = jid_alt;
  const std::optional<NameChange> change =
      SaveName(ctx, {&ContactStore::PutBusinessName, "business name"}, user.ToNonAD(), alt, name);
  if (!change) return;
  link_.log.Debugf("Business name of {} changed from {} to {}, dispatching event", user,
                   change->previous, name);
  link_.dispatch(events::BusinessName{.jid = user,
                                      .message = std::move(message),
                                      .old_business_name = change->previous,
                                      .new_business_name = name});
}

void ProfileService::HandleHistoricalPushNames(const Context& ctx,
                                               const std::vector<HistoryPushName>& names) {
  if (!link_.device) return;
  const std::shared_ptr<ContactStore> contacts = link_.device->Contacts();
  link_.log.Infof("Updating contact store with {} push names from history sync", names.size());
  for (const HistoryPushName& record : names) {
    if (record.push_name == "-") continue;
    Result<JID> jid = ParseJID(record.id);
    if (!jid) {
      link_.log.Warnf("Failed to parse user ID '{}' in push name history sync: {}", record.id,
                      jid.error());
      continue;
    }
    Result<NameChange> change = contacts->PutPushName(ctx, *jid, record.push_name);
    if (!change) {
      link_.log.Warnf("Failed to store push name of {} from history sync: {}", *jid,
                      change.error());
    } else if (change->changed) {
      link_.log.Debugf("Got push name {} for {} in history sync", record.push_name, *jid);
    }
  }
}

}  // namespace ostrel::tamsel
