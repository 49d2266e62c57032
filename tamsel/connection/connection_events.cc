// Login results, stream errors and side notices from the service.

#include "tamsel/binary/attrs.h"
#include "tamsel/connection/client.h"
#include "tamsel/connection/prekeys.h"
#include "tamsel/store/client_payload.h"

namespace ostrel::tamsel {
namespace {

constexpr int kMinPreKeys = 5;

}  // namespace

void Client::DispatchLogoutThenDelete(events::LoggedOut event, std::uint64_t connection,
                                      std::string what) {
  // The erase does not end with the connection that told of the logout, nor with a stop, which
  // waits for this task: it is one local write.
  const bool spawned =
      tasks_.Spawn("dispatch logout", [this, event, connection, what](const Context&) {
        DispatchEvent(event, connection);
        DeleteDevice(Context(), what);
      });
  // A client that is going away tells nobody; its device must still go.
  if (!spawned) DeleteDevice(Context(), what);
}

void Client::DeleteDevice(const Context& ctx, std::string_view what) {
  if (Result<void> deleted = device_->Delete(ctx); !deleted) {
    log_.Warnf("Failed to delete store after {}: {}", what, deleted.error());
  }
}

void Client::HandleConnectSuccess(const Context& ctx, const Node& node, std::uint64_t generation) {
  // A login of a connection that has ended logs nothing in: the connection in place has its own.
  if (generation != CurrentConnection()) {
    log_.Debug("Ignoring login success of a connection that has ended");
    return;
  }
  log_.Info("Successfully authenticated");
  {
    const std::lock_guard lock(flags_mutex_);
    last_successful_connect_ = clock->Now();
  }
  auto_reconnect_errors_ = 0;
  is_logged_in_ = true;
  AttrUtility ag = AttrGetter(node);
  const JID lid = ag.Jid("lid");
  // An absent "t" leaves the known offset as it is; a present one saturates.
  if (const auto [seconds, found] = ag.GetInt64("t", false); found) SetServerTime(seconds);
  const JID stored = device_->GetLID();
  if (!stored.IsEmpty() && !lid.IsEmpty() && stored != lid) {
    log_.Warnf("Stored LID doesn't match one in connect success: {} != {}", stored, lid);
    device_->SetLID(JID{});
  }
  if (device_->GetLID().IsEmpty() && !lid.IsEmpty()) {
    device_->SetLID(lid);
    if (Result<void> saved = device_->Save(ctx); !saved) {
      log_.Warnf("Failed to save device after updating LID: {}", saved.error());
    } else {
      log_.Infof("Updated LID to {}", lid);
    }
  }
  StoreLIDPNMapping(ctx, device_->GetLID(), device_->GetJID());
  std::vector<std::function<void(const Context&)>> hooks;
  {
    const std::lock_guard lock(handlers_mutex_);
    for (const auto& [name, hook] : login_hooks_) hooks.push_back(hook);
  }
  for (const auto& hook : hooks) hook(ctx);
  tasks_.Spawn("after login", [this, ctx, generation](const Context& group_ctx) {
    CancelScope both(ctx, group_ctx.stop_token());
    const Context& task_ctx = both.context();
    [&] {
      const Result<int> local = device_->PreKeys()->UploadedPreKeyCount(task_ctx);
      if (!local) {
        log_.Errorf("Failed to get number of prekeys in database: {}", local.error());
        return;
      }
      const Result<int> remote = GetServerPreKeyCount(*this, task_ctx);
      if (!remote) {
        log_.Warnf("Failed to get number of prekeys on server: {}", remote.error());
        return;
      }
      log_.Debugf("Database has {} prekeys, server says we have {}", *local, *remote);
      if (*local < kMinPreKeys || *remote < kMinPreKeys) {
        UploadPreKeys(*this, task_ctx, *local == 0 && *remote == 0);
        if (const Result<int> after = GetServerPreKeyCount(*this, task_ctx)) {
          log_.Debugf("Prekey count after upload: {}", *after);
        }
      }
    }();
    if (Result<void> passive = SetPassive(task_ctx, false); !passive) {
      log_.Warnf("Failed to send post-connect passive IQ: {}", passive.error());
    }
    // Only while this connection is the one logged in: one that ended meanwhile, or was refused,
    // is not connected, whatever it did before.
    bool logged_in = false;
    {
      const std::shared_lock lock(socket_mutex_);
      logged_in = socket_ != nullptr && socket_generation_ == generation && is_logged_in_;
    }
    if (logged_in) {
      DispatchEvent(events::Connected{}, generation);
    } else {
      log_.Debug("Not emitting Connected of a connection that is no longer logged in");
    }
    CloseSocketWaitChan();
  });
}

void Client::HandleConnectFailure(const Context& ctx, const Node& node, std::uint64_t generation) {
  AttrUtility ag = AttrGetter(node);
  const ConnectFailureReason reason{ag.Int("reason")};
  const std::string message = ag.OptionalString("message");
  const bool cat_refresh = (reason.code == 413 || reason.code == 414) && refresh_cat;
  const bool reconnects_itself = reason.code == 500 || reason.code == 503;
  std::shared_lock<std::shared_mutex> socket_lock;
  if (cat_refresh) {
    socket_lock = std::shared_lock(socket_mutex_);
  } else if (!reconnects_itself) {
    ExpectDisconnect();
  }
  if (reason.code == 403) {
    log_.Debugf("Message for 403 connect failure: {} / {}",
                ag.OptionalString("logout_message_header"),
                ag.OptionalString("logout_message_subtext"));
  }
  if (reason.IsLoggedOut()) {
    log_.Infof("Got {} connect failure, sending LoggedOut event and deleting session",
               reason.String());
    DispatchLogoutThenDelete(events::LoggedOut{.on_connect = true, .reason = reason}, generation,
                             fmt::format("{} failure", reason.code));
  } else if (reason.code == 402) {
    log_.Warnf("Temporary ban connect failure: {}", node.LogString());
    DispatchInTask(events::TemporaryBan{.code = {ag.Int("code")},
                                        .expire = SaturatedSeconds(ag.Int64("expire"))},
                   generation);
  } else if (reason.code == 405) {
    log_.Errorf("Client outdated (405) connect failure (client version: {})", kWAVersion.String());
    DispatchInTask(events::ClientOutdated{}, generation);
  } else if (cat_refresh) {
    log_.Infof("Got {}/{} connect failure, refreshing CAT before reconnecting...", reason.code,
               message);
    if (Result<void> refreshed = refresh_cat(ctx); !refreshed) {
      log_.Errorf("Failed to refresh CAT: {}", refreshed.error());
      ExpectDisconnect();
      DispatchInTask(events::CATRefreshError{refreshed.error()}, generation);
    }
  } else if (reconnects_itself) {
    log_.Warnf("Got {}/{} connect failure, assuming automatic reconnect will handle it",
               reason.code, message);
  } else {
    // Without a refresh hook, 413 and 414 are unknown failures too.
    log_.Warnf("Unknown connect failure: {}", node.LogString());
    DispatchInTask(events::ConnectFailure{.reason = reason, .message = message, .raw = node},
                   generation);
  }
}

void Client::HandleStreamError(const Context& ctx, const Node& node, std::uint64_t generation) {
  const bool was_logged_in = is_logged_in_.exchange(false);
  ClearResponseWaiters(node);
  AttrUtility ag = AttrGetter(node);
  std::string code;
  if (const auto found = node.attrs.find("code"); found != node.attrs.end()) {
    if (const auto* text = std::get_if<std::string>(&found->second)) code = *text;
  }
  std::string conflict_type;
  if (const auto [conflict, found] = node.GetOptionalChildByTag({"conflict"}); found) {
    conflict_type = AttrGetter(*conflict).OptionalString("type");
  }
  if (code == "515") {
    if (disable_login_auto_reconnect) {
      log_.Info("Got 515 code, but login autoreconnect is disabled, not reconnecting");
      DispatchEvent(events::ManualLoginReconnect{}, generation);
      return;
    }
    log_.Info("Got 515 code, reconnecting...");
    // The end of this connection is the reconnection's, also when the service closes it before
    // the task below does: it is no disconnection to report.
    ExpectDisconnect();
    const std::uint64_t owner = OwnerDisconnects();
    tasks_.Spawn("reconnect after 515",
                 [this, ctx, owner, generation, was_logged_in](const Context&) {
                   if (!DisconnectToReconnect(owner)) return;
                   const Result<void> connected = LockedConnect(ctx, owner);
                   if (connected || connected.error().Is(kErrAlreadyConnected)) return;
                   log_.Errorf("Failed to reconnect after 515 code: {}", connected.error());
                   // After a pairing the device is linked now, and nothing else would bring it
                   // online: it keeps trying as after any connection lost, until it logs in or its
                   // owner disconnects.
                   if (OwnerDisconnects() != owner) return;
                   // A connection that was logged in has ended without a new one in its place: that
                   // is a disconnection like any other, and its owner is told so.
                   if (was_logged_in) DispatchEvent(events::Disconnected{}, generation);
                   ResetExpectedDisconnect();
                   StartAutoReconnect(ctx, owner);
                 });
  } else if (code == "401" && conflict_type == "device_removed") {
    ExpectDisconnect();
    log_.Info("Got device removed stream error, sending LoggedOut event and deleting session");
    DispatchLogoutThenDelete(events::LoggedOut{.on_connect = false, .reason = {401}}, generation,
                             "device_removed error");
  } else if (conflict_type == "replaced") {
    ExpectDisconnect();
    log_.Info("Got replaced stream error, sending StreamReplaced event");
    DispatchInTask(events::StreamReplaced{}, generation);
  } else if (code == "503") {
    log_.Warn("Got 503 stream error, assuming automatic reconnect will handle it");
  } else if (refresh_cat && (code == "414" || code == "413")) {
    log_.Infof("Got {} stream error, refreshing CAT before reconnecting...", code);
    const std::shared_lock lock(socket_mutex_);
    if (Result<void> refreshed = refresh_cat(ctx); !refreshed) {
      log_.Errorf("Failed to refresh CAT: {}", refreshed.error());
      ExpectDisconnect();
      DispatchInTask(events::CATRefreshError{refreshed.error()}, generation);
    }
  } else {
    log_.Errorf("Unknown stream error: {}", node.LogString());
    DispatchInTask(events::StreamError{.code = code, .raw = node}, generation);
  }
}

void Client::HandleIB(const Context&, const Node& node) {
  for (const Node& child : node.GetChildren()) {
    AttrUtility ag = AttrGetter(child);
    if (child.tag == "offline_preview") {
      DispatchEvent(events::OfflineSyncPreview{.total = ag.OptionalInt("count"),
                                               .app_data_changes = ag.OptionalInt("appdata"),
                                               .messages = ag.OptionalInt("message"),
                                               .notifications = ag.OptionalInt("notification"),
                                               .receipts = ag.OptionalInt("receipt")});
    } else if (child.tag == "offline") {
      DispatchEvent(events::OfflineSyncCompleted{.count = ag.OptionalInt("count")});
    } else if (child.tag == "downgrade_webclient") {
      DispatchInTask(events::QRScannedWithoutMultidevice{});
    }
  }
}

}  // namespace ostrel::tamsel
