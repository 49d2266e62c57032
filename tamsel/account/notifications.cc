#include "tamsel/account/notifications.h"

#include <algorithm>

#include "tamsel/binary/attrs.h"
#include "tamsel/connection/errors.h"
#include "tamsel/groups/group_notifications.h"
#include "tamsel/messaging/receipts.h"
#include "tamsel/types/participant_hash.h"

namespace ostrel::tamsel {

// One kind of notification: its "type", its handler, and whether it runs in the background.
struct NotificationService::Kind {
  std::string_view type;
  void (NotificationService::*handle)(const Context&, const Node&);
  bool background;
};

const NotificationService::Kind NotificationService::kKinds[] = {
    {"encrypt", &NotificationService::HandleEncrypt, true},
    {"server_sync", &NotificationService::HandleAppState, true},
    {"account_sync", &NotificationService::HandleAccountSync, true},
    {"devices", &NotificationService::HandleDevices, false},
    {"fbid:devices", &NotificationService::HandleFBDevices, false},
    {"picture", &NotificationService::HandlePicture, false},
    {"privacy_token", &NotificationService::HandlePrivacyToken, false},
    {"mex", &NotificationService::HandleMex, false},
    {"status", &NotificationService::HandleStatus, false},
};

namespace {

// Kinds handled elsewhere, through a hook of NotificationDeps.
using Hook = std::function<void(const Context&, const Node&)> NotificationDeps::*;
struct HookKind {
  std::string_view type;
  Hook hook;
  bool background;
};
constexpr HookKind kHookKinds[] = {
    {"mediaretry", &NotificationDeps::handle_media_retry, false},
    {"link_code_companion_reg", &NotificationDeps::handle_code_pair, true},
    {"newsletter", &NotificationDeps::handle_newsletter, false},
};

// The node's first child `tag`, or the node itself when it has none.
const Node& ChildOrSelf(const Node& node, std::string_view tag) {
  return node.GetChildByTag({tag});
}

}  // namespace

NotificationService::NotificationService(NotificationDeps deps)
    : deps_(std::move(deps)), log_(deps_.link.log) {
  auto add_lane = [this](std::string_view type) {
    lanes_.emplace(type, std::make_unique<WorkerPool>(
                             Context(), fmt::format("{} notifications", type), 1, kQueuedPerKind));
  };
  for (const Kind& kind : kKinds) {
    if (kind.background) add_lane(kind.type);
  }
  for (const HookKind& kind : kHookKinds) {
    if (kind.background) add_lane(kind.type);
  }
}

NotificationService::~NotificationService() {
  for (auto& [type, lane] : lanes_) lane->Stop();
}

Result<void> NotificationService::WaitIdle(const Context& ctx) {
  for (auto& [type, lane] : lanes_) TRY(lane->WaitIdle(ctx));
  return {};
}

void NotificationService::Register(Client& client) {
  client.SetNodeHandler("notification", [this](const Context& ctx, const Node& node) {
    HandleNotification(ctx, node);
  });
}

void NotificationService::SendAck(const Context& ctx, const Node& node) const {
  if (Result<void> sent = deps_.link.send_node(ctx, BuildAck(node)); !sent) {
    log_.Warnf("Failed to send acknowledgement for {} {}: {}", node.tag,
               AttrGetter(node).OptionalString("id"), sent.error());
  }
}

void NotificationService::HandleNotification(const Context& ctx, const Node& node) {
  AttrUtility attrs = AttrGetter(node);
  const auto [type, has_type] = attrs.GetString("type", true);
  if (!has_type) return;  // not a notification the service expects an answer to
  const bool synchronous = synchronous_ack.load();
  if (!synchronous) SendAck(ctx, node);
  bool withhold = false;
  auto run = [&](bool background, std::function<void(const Context&)> work) {
    if (!background) {
      work(ctx);
      return;
    }
    // Never waits for room: the nodes behind this one go on. A dropped notification is not
    // acknowledged when acknowledgements wait for the handler, so the service sends it again.
    const auto lane = lanes_.find(type);
    if (lane == lanes_.end() || !lane->second->Submit(std::move(work))) {
      log_.Warnf("Dropped {} notification, its queue is full", type);
      withhold = true;
    }
  };
  bool handled = false;
  if (type == "w:gp2") {
    withhold = HandleGroupChange(ctx, node);
    handled = true;
  }
  for (const Kind& kind : kKinds) {
    if (handled || kind.type != type) continue;
    run(kind.background, [this, &kind, node](const Context& c) { (this->*kind.handle)(c, node); });
    handled = true;
  }
  for (const HookKind& kind : kHookKinds) {
    if (handled || kind.type != type) continue;
    const auto& hook = deps_.*kind.hook;
    if (hook) run(kind.background, [&hook, node](const Context& c) { hook(c, node); });
    handled = true;
  }
  if (!handled) log_.Debugf("Unhandled notification with type {}", type);
  if (synchronous) {
    if (withhold || ctx.Done()) {
      log_.Debugf("Not sending ack for node {} (handler failed: {})", node.tag, withhold);
    } else {
      SendAck(ctx, node);
    }
  }
}

bool NotificationService::HandleGroupChange(const Context& ctx, const Node& node) {
  if (deps_.groups == nullptr) return false;
  Result<GroupNotification> parsed =
      ParseGroupNotification(node, *deps_.groups, log_, deps_.invite_link_prefix);
  if (!parsed) {
    log_.Errorf("Failed to parse group notification: {}", parsed.error());
    return false;
  }
  if (deps_.link.device) {
    if (Result<void> stored = deps_.link.device->LIDs()->PutManyLIDMappings(ctx, parsed->lid_pairs);
        !stored) {
      log_.Errorf("Failed to store LID mappings from group notification: {}", stored.error());
    }
    if (Result<void> stored =
            deps_.link.device->Contacts()->PutManyRedactedPhones(ctx, parsed->redacted_phones);
        !stored) {
      log_.Warnf("Failed to store redacted phones from group notification: {}", stored.error());
    }
  }
  return std::visit([&](auto& event) { return deps_.link.dispatch(std::move(event)); },
                    parsed->event);
}

void NotificationService::HandleEncrypt(const Context& ctx, const Node& node) {
  AttrUtility attrs = AttrGetter(node);
  const JID from = attrs.Jid("from");
  if (from == kServerJID) {
    AttrUtility count = AttrGetter(ChildOrSelf(node, "count"));
    const std::int64_t left = count.Int64("value");
    if (!count.OK()) {
      log_.Warnf("Didn't get number of OTKs left in encryption notification {}", node.LogString());
      return;
    }
    log_.Infof("Got prekey count from server: {}", node.LogString());
    if (left < 5 && deps_.upload_prekeys) deps_.upload_prekeys(ctx);
  } else if (node.GetOptionalChildByTag({"identity"}).second) {
    HandleIdentityChange(ctx, node, from);
  } else {
    log_.Debugf("Got unknown encryption notification from server: {}", node.LogString());
  }
}

void NotificationService::HandleIdentityChange(const Context& ctx, const Node& node,
                                               const JID& from) {
  log_.Debugf("Got identity change for {}: {}, deleting all identities/sessions for that number",
              from, node.LogString());
  // Stored keys are named by the Signal address, which differs from the bare user for LIDs and
  // hosted accounts.
  const std::string address_user = from.SignalAddressUser();
  if (const std::shared_ptr<Device>& device = deps_.link.device) {
    if (Result<void> deleted = device->Identities()->DeleteAllIdentities(ctx, address_user);
        !deleted) {
      log_.Warnf("Failed to delete all identities of {} from store after identity change: {}", from,
                 deleted.error());
    }
    if (Result<void> deleted = device->Sessions()->DeleteAllSessions(ctx, address_user); !deleted) {
      log_.Warnf("Failed to delete all sessions of {} from store after identity change: {}", from,
                 deleted.error());
    }
  }
  AttrUtility attrs = AttrGetter(node);
  const Time timestamp = attrs.OptionalUnixTime("t");
  if (deps_.tokens != nullptr && deps_.link.device) {
    const JID storage = deps_.tokens->ResolveStorageJID(ctx, from);
    Time stored_sender_time;
    Result<std::optional<PrivacyToken>> token =
        deps_.link.device->PrivacyTokens()->GetPrivacyToken(ctx, storage);
    if (!token) {
      log_.Debugf("Failed to load tctoken for identity change re-issue {}: {}", storage,
                  token.error());
    } else if (*token) {
      stored_sender_time = (*token)->sender_timestamp;
    }
    if (deps_.tokens->ValidateAndSetSenderTimestamp(storage, stored_sender_time)) {
      if (const Time sender_time = deps_.tokens->GetSenderTimestamp(storage);
          sender_time != Time{}) {
        log_.Debugf("Identity changed for {}, re-issuing tctoken", from);
        deps_.tokens->IssueTokenAndSave(storage, sender_time);
      }
    }
  }
  deps_.link.dispatch(events::IdentityChange{.jid = from, .timestamp = timestamp});
}

void NotificationService::HandleAppState(const Context& ctx, const Node& node) {
  for (const Node& collection : node.GetChildrenByTag("collection")) {
    AttrUtility attrs = AttrGetter(collection);
    const std::string name = attrs.String("name");
    const std::uint64_t version = attrs.Uint64("version");
    log_.Debugf("Got server sync notification that app state {} has updated to version {}", name,
                version);
    if (!deps_.fetch_app_state) continue;
    Result<void> fetched = deps_.fetch_app_state(ctx, name);
    if (fetched) continue;
    if (fetched.error().Is(kErrIQDisconnected) || fetched.error().Is(kErrDisconnected) ||
        fetched.error().Is(kErrNotConnected)) {
      log_.Debugf(
          "Failed to sync app state after notification: {}, not trying to sync other states",
          fetched.error());
      return;
    }
    log_.Errorf("Failed to sync app state after notification: {}", fetched.error());
  }
}

namespace {

// Compares a changed device list with the hash the service announced: a match stores the list
// (keeping the entry's hash), a mismatch drops the entry so that the next send asks again.
void CheckDeviceHash(UserDevices::Cache& cache, const Logger& log, const JID& user,
                     const std::vector<JID>& working, const std::string& old_hash,
                     const std::string& announced, std::string_view tag) {
  const std::string new_hash = ParticipantListHashV2(working);
  if (new_hash == announced) {
    log.Debugf("{}'s device list hash changed from {} to {} ({}). New hash matches", user, old_hash,
               announced, tag);
    cache[user].devices = working;  // a new entry starts without a hash
  } else {
    log.Warnf("{}'s device list hash changed from {} to {} ({}). New hash doesn't match ({})", user,
              old_hash, announced, tag, new_hash);
    cache.erase(user);
  }
}

}  // namespace

void NotificationService::HandleDevices(const Context& ctx, const Node& node) {
  if (deps_.user_devices == nullptr) return;
  deps_.user_devices->Update([&](UserDevices::Cache& cache) { ChangeDevices(ctx, node, cache); });
}

void NotificationService::ChangeDevices(const Context& ctx, const Node& node,
                                        UserDevices::Cache& cache) {
  AttrUtility attrs = AttrGetter(node);
  const JID user = attrs.Jid("from");
  const std::optional<JID> user_lid = attrs.OptionalJID("lid");
  if (user_lid && deps_.link.device) {
    // Stored only for a LID and a phone-number address, in either order.
    const bool pair = (user_lid->server == kLidServer && user.server == kUserServer);
    if (pair) {
      if (Result<void> stored = deps_.link.device->LIDs()->PutLIDMapping(ctx, *user_lid, user);
          !stored) {
        log_.Errorf("Failed to store LID-PN mapping for {} -> {}: {}", *user_lid, user,
                    stored.error());
      }
    }
  }
  const auto cached = cache.find(user);
  if (cached == cache.end()) {
    log_.Debugf("No device list cached for {}, ignoring device list notification", user);
    return;
  }
  std::vector<JID> working = cached->second.devices;
  std::vector<JID> working_lid;
  if (user_lid) {
    if (const auto lid_entry = cache.find(*user_lid); lid_entry != cache.end()) {
      working_lid = lid_entry->second.devices;
    }
  }
  const std::string old_hash = ParticipantListHashV2(working);
  const std::string old_lid_hash = ParticipantListHashV2(working_lid);
  for (const Node& child : node.GetChildren()) {
    AttrUtility child_attrs = AttrGetter(child);
    const std::string announced = child_attrs.OptionalString("device_hash");
    const std::string announced_lid = child_attrs.OptionalString("device_lid_hash");
    AttrUtility device_attrs = AttrGetter(ChildOrSelf(child, "device"));
    const JID changed = device_attrs.Jid("jid");
    const std::optional<JID> changed_lid = device_attrs.OptionalJID("lid");
    if (child.tag == "add") {
      working.push_back(changed);
      if (changed_lid) working_lid.push_back(*changed_lid);
    } else if (child.tag == "remove") {
      std::erase(working, changed);
      if (changed_lid) std::erase(working_lid, *changed_lid);
    } else if (child.tag == "update") {
      log_.Debugf("{}'s device list updated, dropping cached devices", user);
      cache.erase(user);
      continue;
    } else {
      log_.Debugf("Unknown device list change tag {}", child.tag);
      continue;
    }
    CheckDeviceHash(cache, log_, user, working, old_hash, announced, child.tag);
    if (user_lid && changed_lid && !announced_lid.empty()) {
      CheckDeviceHash(cache, log_, *user_lid, working_lid, old_lid_hash, announced_lid, child.tag);
    }
  }
}

void NotificationService::HandleFBDevices(const Context&, const Node& node) {
  if (deps_.user_devices == nullptr) return;
  deps_.user_devices->Update([&](UserDevices::Cache& cache) {
    const JID user = AttrGetter(node).Jid("from");
    cache.insert_or_assign(user, ParseFBDeviceList(user, ChildOrSelf(node, "devices")));
  });
}

void NotificationService::HandleAccountSync(const Context& ctx, const Node& node) {
  for (const Node& child : node.GetChildren()) {
    if (child.tag == "privacy") {
      if (deps_.privacy_settings != nullptr) deps_.privacy_settings->HandleNotification(ctx, child);
    } else if (child.tag == "devices") {
      HandleOwnDevices(ctx, child);
    } else if (child.tag == "picture") {
      AttrUtility attrs = AttrGetter(node);
      deps_.link.dispatch(events::Picture{.jid = deps_.link.OwnID().ToNonAD(),
                                          .timestamp = attrs.OptionalUnixTime("t")});
    } else if (child.tag == "blocklist") {
      HandleBlocklist(ctx, child);
    } else {
      log_.Debugf("Unhandled account sync item {}", child.tag);
    }
  }
}

void NotificationService::HandleOwnDevices(const Context&, const Node& devices_node) {
  if (deps_.user_devices == nullptr) return;
  deps_.user_devices->Update([&](UserDevices::Cache& cache) {
    const JID own = deps_.link.OwnID().ToNonAD();
    if (own.IsEmpty()) {
      log_.Debug("Ignoring own device change notification, session was deleted");
      return;
    }
    const auto cached = cache.find(own);
    if (cached == cache.end()) {
      log_.Debug("Ignoring own device change notification, device list not cached");
      return;
    }
    const std::string old_hash = ParticipantListHashV2(cached->second.devices);
    const std::string expected = AttrGetter(devices_node).OptionalString("dhash");
    std::vector<JID> devices;
    for (const Node& child : devices_node.GetChildrenByTag("device")) {
      AttrUtility attrs = AttrGetter(child);
      const JID jid = attrs.OptionalJIDOrEmpty("jid");
      if (!jid.IsEmpty()) devices.push_back(jid);
    }
    const std::string new_hash = ParticipantListHashV2(devices);
    if (new_hash == expected) {
      log_.Debugf("Received own device list change notification {} -> {}", old_hash, new_hash);
      cached->second = {.devices = std::move(devices), .dhash = expected};
    } else {
      log_.Debugf("Received own device list change notification {} -> {}, but expected hash was {}",
                  old_hash, new_hash, expected);
      cache.erase(cached);
    }
  });
}

void NotificationService::HandleBlocklist(const Context&, const Node& blocklist) {
  AttrUtility attrs = AttrGetter(blocklist);
  events::Blocklist event{.action = attrs.OptionalString("action"),
                          .dhash = attrs.OptionalString("dhash"),
                          .prev_dhash = attrs.OptionalString("prev_dhash")};
  for (const Node& child : blocklist.GetChildren()) {
    AttrUtility child_attrs = AttrGetter(child);
    events::BlocklistChange change{.jid = child_attrs.Jid("jid"),
                                   .action = child_attrs.String("action")};
    if (!child_attrs.OK()) {
      log_.Warnf("Unexpected data in blocklist event child {}: {}", child.LogString(),
                 child_attrs.Errors().Text());
      continue;
    }
    event.changes.push_back(std::move(change));
  }
  deps_.link.dispatch(std::move(event));
}

void NotificationService::HandlePicture(const Context&, const Node& node) {
  const Time timestamp = AttrGetter(node).OptionalUnixTime("t");
  for (const Node& child : node.GetChildren()) {
    AttrUtility attrs = AttrGetter(child);
    events::Picture event{.jid = attrs.Jid("jid"),
                          .author = attrs.OptionalJIDOrEmpty("author"),
                          .timestamp = timestamp};
    if (child.tag == "delete") {
      event.remove = true;
    } else if (child.tag == "add" || child.tag == "set") {
      event.picture_id = attrs.String("id");
    } else {
      continue;
    }
    if (!attrs.OK()) {
      log_.Debugf("Ignoring picture change notification with unexpected attributes: {}",
                  attrs.Errors().Text());
      continue;
    }
    deps_.link.dispatch(std::move(event));
  }
}

void NotificationService::HandlePrivacyToken(const Context& ctx, const Node& node) {
  if (deps_.link.OwnID().IsEmpty() || !deps_.link.device) {
    log_.Debug("Ignoring privacy token notification, session was deleted");
    return;
  }
  const Node& tokens = ChildOrSelf(node, "tokens");
  if (tokens.tag != "tokens") {
    log_.Warn("privacy_token notification didn't contain <tokens> tag");
    return;
  }
  AttrUtility attrs = AttrGetter(node);
  const JID sender = attrs.Jid("from");
  JID sender_lid = attrs.OptionalJIDOrEmpty("sender_lid").ToNonAD();
  if (!attrs.OK()) {
    log_.Warnf("privacy_token notification didn't have a sender ({})", attrs.Errors().Text());
    return;
  }
  if (sender_lid.IsEmpty()) {
    sender_lid = deps_.tokens != nullptr ? deps_.tokens->ResolveStorageJID(ctx, sender.ToNonAD())
                                         : sender.ToNonAD();
  }
  for (const Node& child : tokens.GetChildren()) {
    if (child.tag != "token") {
      log_.Warnf("privacy_token notification contained unexpected <{}> tag", child.tag);
      continue;
    }
    AttrUtility token_attrs = AttrGetter(child);
    if (const std::string type = token_attrs.String("type"); type != "trusted_contact") {
      log_.Warnf("privacy_token notification contained unexpected token type {}", type);
      continue;
    }
    const Bytes* bytes = std::get_if<Bytes>(&child.content);
    if (bytes == nullptr) {
      log_.Warn("privacy_token notification contained non-binary token");
      continue;
    }
    const Time issued = token_attrs.UnixTime("t");
    if (!token_attrs.OK()) {
      log_.Warnf("privacy_token notification is missing some fields: {}",
                 token_attrs.Errors().Text());
    }
    Result<void> stored = deps_.link.device->PrivacyTokens()->PutPrivacyTokens(
        ctx, {{.user = sender_lid, .token = *bytes, .timestamp = issued}});
    if (!stored) {
      log_.Errorf("Failed to save privacy token from {}: {}", sender_lid, stored.error());
    } else {
      log_.Debugf("Received privacy token from {} (ts: {})", sender_lid, issued.Text());
    }
  }
}

void NotificationService::HandleMex(const Context&, const Node& node) {
  for (const Node& child : node.GetChildrenByTag("update")) {
    const std::optional<ByteView> bytes = child.BytesContent();
    if (!bytes) continue;
    Result<json::Value> document = json::Parse(AsText(*bytes));
    if (!document) {
      log_.Errorf("Failed to unmarshal JSON in mex event: {}", document.error());
      continue;
    }
    if (document->kind() != json::Kind::kObject) {
      log_.Errorf("Failed to unmarshal JSON in mex event: the update is not an object");
      continue;
    }
    const json::Value* data = document->Find("data");
    if (data == nullptr || data->IsNull()) continue;
    if (data->kind() != json::Kind::kObject) {
      log_.Errorf("Failed to unmarshal JSON in mex event: data is not an object");
      continue;
    }
    auto present = [&](std::string_view key) -> const json::Value* {
      const json::Value* value = data->Find(key);
      return value != nullptr && !value->IsNull() ? value : nullptr;
    };
    // A value that is there but no object does not decode.
    auto object = [&](std::string_view key, const json::Value& value) {
      if (value.kind() == json::Kind::kObject) return true;
      log_.Errorf("Failed to unmarshal JSON in mex event: {} is not an object", key);
      return false;
    };
    auto text_of = [](const json::Value& value, std::string_view key) {
      const json::Value* field = value.Find(key);
      return field != nullptr && field->kind() == json::Kind::kString ? field->text()
                                                                      : std::string();
    };
    auto lower = [](std::string text) {
      std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
      return text;
    };
    auto jid_of = [&](const json::Value& value) -> std::optional<JID> {
      Result<JID> jid = ParseJID(text_of(value, "id"));
      if (!jid) {
        log_.Errorf("Failed to unmarshal JSON in mex event: {}", jid.error());
        return std::nullopt;
      }
      return *jid;
    };
    // The first of the three that is there; what follows it is not looked at.
    constexpr std::string_view kJoin = "xwa2_notify_newsletter_on_join";
    constexpr std::string_view kLeave = "xwa2_notify_newsletter_on_leave";
    constexpr std::string_view kMute = "xwa2_notify_newsletter_on_mute_change";
    if (const json::Value* join = present(kJoin)) {
      if (object(kJoin, *join) && deps_.newsletter_joined) deps_.newsletter_joined(*join);
    } else if (const json::Value* leave = present(kLeave)) {
      if (!object(kLeave, *leave)) continue;
      if (std::optional<JID> id = jid_of(*leave)) {
        deps_.link.dispatch(
            events::NewsletterLeave{.id = *id, .role = lower(text_of(*leave, "role"))});
      }
    } else if (const json::Value* mute = present(kMute)) {
      if (!object(kMute, *mute)) continue;
      if (std::optional<JID> id = jid_of(*mute)) {
        deps_.link.dispatch(
            events::NewsletterMuteChange{.id = *id, .mute = lower(text_of(*mute, "mute"))});
      }
    }
  }
}

void NotificationService::HandleStatus(const Context&, const Node& node) {
  const auto [set, found] = node.GetOptionalChildByTag({"set"});
  if (!found) {
    log_.Debug("Status notifcation did not contain child with tag 'set'");
    return;
  }
  const std::optional<ByteView> bytes = set->BytesContent();
  if (!bytes) {
    log_.Warnf("Set status notification has unexpected content ({})",
               ContentTypeName(set->content));
    return;
  }
  AttrUtility attrs = AttrGetter(node);
  deps_.link.dispatch(events::UserAbout{.jid = attrs.Jid("from"),
                                        .status = ToString(*bytes),
                                        .timestamp = attrs.OptionalUnixTime("t")});
}

}  // namespace ostrel::tamsel
