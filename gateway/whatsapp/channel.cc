#include "gateway/whatsapp/channel.h"

#include <limits>
#include <system_error>

#include "base/defer.h"
#include "base/json/fields.h"
#include "contracts/wire/enums.h"
#include "contracts/wire/payloads.h"
#include "gateway/channel/events.h"
#include "gateway/channel/lifecycle_usecases.h"
#include "gateway/core/errors.h"
#include "gateway/whatsapp/content.h"
#include "gateway/whatsapp/documents.h"
#include "gateway/whatsapp/history_rows.h"
#include "gateway/whatsapp/jid_text.h"
#include "gateway/whatsapp/mapper.h"
#include "tamsel/media/media_type.h"
#include "tamsel/messaging/builders.h"
#include "tamsel/socket/frame_socket.h"
#include "tamsel/socket/websocket.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waServerSync/WAServerSync.pb.h"

namespace ostrel::gateway::whatsapp {
namespace {

constexpr std::size_t kQRRelayCapacity = 10;

// The kinds of kept writes of which only the latest counts.
constexpr std::string_view kStatusWrites = "status";
constexpr std::string_view kDeviceWrites = "device";
constexpr std::string_view kConnectionEvent = "connection event";

bool IsStatusEvent(const tamsel::Event& event) {
  return std::holds_alternative<tamsel::events::Connected>(event) ||
         std::holds_alternative<tamsel::events::LoggedOut>(event) ||
         std::holds_alternative<tamsel::events::Disconnected>(event) ||
         std::holds_alternative<tamsel::events::StreamReplaced>(event);
}

// Whether `error` says that the service could not be reached: no connection to send on, a dial
// that failed, a connection that it took and then closed, cut or left silent (its handshake
// included), a request it never answered.
bool IsUnreachable(const Error& error) {
  if (error.Is(tamsel::kErrNotConnected) || error.Is(tamsel::kErrDialFailed) ||
      error.Is(tamsel::kErrIQTimedOut) || error.Is(tamsel::kErrSocketClosed) ||
      error.Is(tamsel::kErrWebSocketClosed)) {
    return true;
  }
  const auto* code = error.As<std::error_code>();
  return code != nullptr &&
         (*code == std::errc::timed_out || *code == std::errc::connection_reset ||
          *code == std::errc::connection_aborted || *code == std::errc::broken_pipe);
}

// A failure to reach the service also fails as kErrNotConnectedNow; whatever else fails as it
// came.
Error UnreachableOr(const Error& error) {
  if (!IsUnreachable(error)) return error;
  return Error(kErrNotConnectedNow, error.text()).CausedBy(error);
}

}  // namespace

void DevicesInUse::Claim(const Uuid& channel, const std::string& device_jid) {
  const std::lock_guard lock(mutex_);
  devices_[channel] = device_jid;
}

void DevicesInUse::Release(const Uuid& channel) {
  const std::lock_guard lock(mutex_);
  devices_.erase(channel);
}

bool DevicesInUse::UsedByOther(const Uuid& channel, const std::string& device_jid) const {
  const std::lock_guard lock(mutex_);
  for (const auto& [owner, jid] : devices_) {
    if (owner != channel && jid == device_jid) return true;
  }
  return false;
}

TamselChannel::TamselChannel(const Uuid& channel_id, const ChannelConfig& config,
                             std::shared_ptr<tamsel::Device> device, ChannelDeps deps)
    : channel_id_(channel_id),
      owner_id_(config.owner_id),
      owner_remote_id_(config.owner_remote_id),
      deps_(std::move(deps)),
      log_(Log()),
      builder_(*this, http::Client({.ca_file = deps_.service.ca_file})),
      keep_(deps_.keep != nullptr ? deps_.keep
                                  : std::make_shared<ChannelKeep>(log_, channel_id_.String(),
                                                                  deps_.store_retry_interval)),
      kept_(keep_->writes()) {
  stop_ = std::make_shared<CancelScope>(tasks_.context());  // the group is built by now
  session_ = NewSession(std::move(device), 0);
}

TamselChannel::~TamselChannel() {
  // From here on no event reaches the channel: its clients' threads, joined below, may still
  // report what they did before, and must find nothing of the channel to act on. A history chunk
  // being stored is let finish for a while, then cut: what it did not store comes again.
  events_.Close(kHistoryBatchGrace, [this] { batches_.Cancel(); });
  (void)Disconnect();  // never fails
  if (deps_.devices_in_use != nullptr) deps_.devices_in_use->Release(channel_id_);
  // The sessions go first and here, while everything their threads use is still alive; destroying
  // a session waits for those threads.
  std::shared_ptr<Session> session;
  std::vector<std::shared_ptr<Session>> retired;
  {
    const std::unique_lock lock(mutex_);
    session = std::move(session_);
    retired = std::move(retired_);
  }
  session.reset();
  retired.clear();
}

std::shared_ptr<TamselChannel::Session> TamselChannel::NewSession(
    std::shared_ptr<tamsel::Device> device, std::uint64_t connections_before) {
  auto session = std::make_shared<Session>();
  session->connections_before = connections_before;
  session->device = device;
  // A message is acknowledged only once its event was stored, and its decrypted form stays
  // buffered until then: one whose event could not be stored comes again and is taken again.
  session->client = std::make_unique<tamsel::WhatsAppClient>(
      device, StdoutLogger("tamsel", LogLevel::kInfo),
      tamsel::WhatsAppClientOptions{.service = deps_.service,
                                    .messaging = {.enable_decrypted_event_buffer = true,
                                                  .synchronous_ack = true,
                                                  .redelivery = deps_.redelivery},
                                    .clock = deps_.clock});
  tamsel::WhatsAppClient& client = *session->client;
  tamsel::Client& core = client.core();
  core.timings = deps_.timings;
  core.enable_auto_reconnect = true;
  // A linked device whose connect fails for the network keeps trying with the client's own
  // backoff, as after a link that dropped: a gateway started before its network comes up links
  // once the service answers.
  core.initial_auto_reconnect = true;
  core.auto_trust_identity = true;
  session->chat_patches = std::make_unique<ChatPatches>(device, ChatPatches::Of(client.app_state()),
                                                        log_, channel_id_.String());
  session->snapshots =
      std::make_unique<ContactSnapshots>(channel_id_, owner_id_, ContactSourcesOf(client),
                                         ContactSinks{.remotes = deps_.remotes,
                                                      .messages = deps_.messages,
                                                      .domain_events = deps_.domain_events},
                                         log_, *deps_.clock);
  core.AddConnectionEventHandler(
      [this, connections_before](const tamsel::Event& event, std::uint64_t connection) {
        if (connection != 0) connection += connections_before;
        // What the channel does not take is what it could not store, now or while it goes away
        // (turned away during the teardown): never a verdict on the event, which comes again.
        bool handled = true;
        if (!events_.Pass([&] { handled = HandleEvent(event, connection); })) {
          handled = !std::holds_alternative<tamsel::events::Message>(event);
        }
        return handled ? tamsel::Handled::kTaken : tamsel::Handled::kNotStored;
      });
  // The row names the device a pairing links before the phone's pairing is confirmed, so that
  // whatever a crash leaves of the pairing is this channel's: the next start logs in on it, and
  // the service takes it (the pairing ended) or refuses it, which erases it. A pairing whose
  // device cannot be recorded is refused.
  client.pairing().pre_pair_callback = [this](const tamsel::JID& jid, const std::string&,
                                              const std::string&) {
    bool recorded = false;
    (void)events_.Pass([&] {
      const Result<void> stored = RecordDevice(jid.String());
      recorded = stored.has_value();
      if (!recorded) (void)RecordDevice("");  // the refused pairing's record must not land later
    });
    return recorded;
  };
  if (device->HasID() && deps_.devices_in_use != nullptr) {
    deps_.devices_in_use->Claim(channel_id_, device->GetJID().String());
  }
  return session;
}

std::shared_ptr<TamselChannel::Session> TamselChannel::Current() const {
  const std::shared_lock lock(mutex_);
  return session_;
}

bool TamselChannel::EventGate::Pass(const std::function<void()>& handle) {
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++passing_;
  }
  const Defer leave([this] {
    const std::lock_guard lock(mutex_);
    if (--passing_ == 0) changed_.notify_all();
  });
  handle();
  return true;
}

void TamselChannel::EventGate::Close(Duration patience, const std::function<void()>& cut) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  if (changed_.wait_for(lock, patience, [this] { return passing_ == 0; })) return;
  lock.unlock();
  cut();
  lock.lock();
  changed_.wait(lock, [this] { return passing_ == 0; });
}

std::uint64_t TamselChannel::BegunLocked() const {
  if (session_ == nullptr) return 0;
  return session_->connections_before + session_->client->core().Connections();
}

void TamselChannel::StopLink() {
  const std::unique_lock lock(mutex_);
  link_.Stop(BegunLocked());
}

bool TamselChannel::TakeLinkEvent(const tamsel::Event& event, std::uint64_t connection) {
  const std::unique_lock lock(mutex_);
  return link_.Take(event, connection, session_ != nullptr && session_->device->HasID());
}

void TamselChannel::RenewStop() {
  const std::unique_lock lock(mutex_);
  if (stop_->context().Done()) stop_ = std::make_shared<CancelScope>(tasks_.context());
}

Context TamselChannel::CurrentStop() const {
  const std::shared_lock lock(mutex_);
  return stop_->context();
}

bool TamselChannel::SpawnUntilStopped(std::string name,
                                      std::function<void(const Context& stop)> work) {
  std::shared_ptr<CancelScope> stop;
  {
    const std::shared_lock lock(mutex_);
    stop = stop_;
  }
  if (stop->context().Done()) return false;
  return tasks_.Spawn(std::move(name), [stop, work = std::move(work)](const Context&) {
    work(stop->context());  // also ends when the channel's tasks are cancelled
  });
}

ConnectionStatus TamselChannel::Status() const {
  const std::shared_lock lock(mutex_);
  return link_.Status();
}

// The connection lives under the current stop scope, so that Disconnect ends it and whatever it
// reconnects; the attempt also gives up when `ctx` ends first, and then the scope goes with it,
// since nothing of the attempt is left to keep.
Result<void> TamselChannel::ConnectClient(const Context& ctx, tamsel::Client& client) {
  std::shared_ptr<CancelScope> stop;
  {
    const std::shared_lock lock(mutex_);
    stop = stop_;
  }
  const std::stop_callback give_up(ctx.stop_token(), [&stop] { stop->Cancel(); });
  return client.ConnectContext(stop->context());
}

Result<void> TamselChannel::Connect(const Context& ctx) {
  RenewStop();
  auto session = Current();
  tamsel::Client& client = session->client->core();
  {
    // Linked, or under way already by the client's own tries or a pairing: a second attempt
    // beside it would only race it. Only the login's own event says the channel is linked.
    const std::unique_lock lock(mutex_);
    if (!link_.Dial()) return {};
  }
  const bool linked_device = session->device->HasID();
  if (!linked_device) PurgeStaleDevices(ctx);
  auto connected = ConnectClient(ctx, client);
  if (!connected && !connected.error().Is(tamsel::kErrAlreadyConnected)) {
    // Nothing tries again: the client retries by itself only what the network failed, and
    // reports that as success.
    StopLink();
    if (!linked_device) return Fail(UnreachableOr(connected.error()));
    return Fail(UnreachableOr(connected.error()).Wrap("failed to connect"));
  }
  return {};
}

Result<void> TamselChannel::Disconnect() {
  std::shared_ptr<Pairing> pairing;
  std::shared_ptr<CancelScope> stop;
  {
    const std::unique_lock lock(mutex_);
    pairing = std::move(pairing_);
    stop = stop_;
  }
  stop->Cancel();
  StopLink();
  if (pairing) pairing->scope.Cancel();
  Current()->client->core().Disconnect();
  // Once more, past any connection the client began meanwhile: from now on no event of a
  // connection begun so far moves the link, and the client begins no other by itself.
  StopLink();
  tasks_.Join();
  return {};
}

Result<void> TamselChannel::Logout(const Context& ctx) {
  const std::shared_ptr<Session> session = Current();
  // A message the service sends while the logout is under way can be taken only while the
  // database takes writes (its decryption is stored before anything else), and once the device
  // is unlinked it never comes again: a database that does not take writes now (another program
  // holds its lock past the busy time, say) refuses the logout, and the device stays linked.
  if (deps_.uow != nullptr) {
    const Result<void> writable =
        deps_.uow->Execute(ctx, [](const Context&) -> Result<void> { return {}; });
    if (!writable) {
      return Fail(NewBaseErrorWithCause(
          kDatabaseError,
          "the database does not take writes now, so what the service sends during the logout "
          "could be lost: the channel stays linked",
          writable.error()));
    }
  }
  // What arrives from now until the service has forgotten the device is stored whatever the
  // database says meanwhile (see HandleEvent); a logout refused with the device still linked
  // leaves the messages to come to the service's redelivery again.
  unlinking_ = true;
  const Result<void> logged_out = session->client->Logout(ctx);
  if (!logged_out && !logged_out.error().Is(tamsel::kErrLogoutOutcomeUnknown) &&
      !logged_out.error().Is(tamsel::kErrDeviceNotErased)) {
    unlinking_ = false;
  }
  // A text received just before could not be stored yet: the device stays linked, so that it
  // comes again, and the caller may log out once the database writes again.
  if (!logged_out && logged_out.error().Is(tamsel::kErrReceivedNotStored)) {
    return Fail(NewBaseErrorWithCause(
        kDatabaseError,
        "the messages received before the logout could not be stored yet: the channel stays "
        "linked",
        logged_out.error()));
  }
  // Written, but not answered: the service may carry it out whenever it takes it, and then ends
  // the connection as removed, which the channel takes as any logout by the phone. Until then the
  // channel stays as it is, and the caller learns that the outcome is not known, as for a send.
  if (!logged_out && logged_out.error().Is(tamsel::kErrLogoutOutcomeUnknown)) {
    return Fail(NewBaseErrorWithCause(
        kExternalServiceError,
        "the logout was sent but the service has not answered: the channel is unlinked once the "
        "service carries it out",
        logged_out.error()));
  }
  // The service has forgotten the device and the client has disconnected, so the account is
  // unlinked whatever the store says: the device's erase waits to be tried again, as the other
  // writes that must not be lost do.
  if (!logged_out && !logged_out.error().Is(tamsel::kErrDeviceNotErased)) {
    return Fail(UnreachableOr(logged_out.error()));
  }
  if (!logged_out) {
    log_.Warn("logout: the unlinked device could not be erased yet",
              {{"channelId", channel_id_}, {"error", logged_out.error()}});
    (void)kept_.Each("logged-out device's erase", [device = session->device](const Context& ctx) {
      return device->Delete(ctx);
    });
  }
  // A connection event that waits to be stored is out of date now; the caller stores the logout.
  (void)kept_.Latest(kStatusWrites, kConnectionEvent, [this] {
    MarkLoggedOut(false);
    return KeptWrites::Write();
  });
  return {};
}

// The device is gone: the next pairing takes a fresh one, its address is free for others, and
// the channel's row no longer names it: recorded here, or, with `recorded_with_event`, by the
// caller's write of the logout's event, in its transaction; a device record that waits is out of
// date either way.
void TamselChannel::MarkLoggedOut(bool recorded_with_event) {
  {
    const std::unique_lock lock(mutex_);
    link_.Stop(BegunLocked());
    logged_out_ = true;
    unlinking_ = true;
  }
  if (deps_.devices_in_use != nullptr) deps_.devices_in_use->Release(channel_id_);
  if (!recorded_with_event) {
    (void)RecordDevice("");
  } else if (deps_.channels != nullptr) {
    (void)kept_.Latest(kDeviceWrites, "channel device", [this] {
      keep_->SetDevice("");
      return KeptWrites::Write();
    });
  }
}

// A write that fails is kept and tried again until the row takes it, or a later record replaces
// it; the row ends with the last one.
Result<void> TamselChannel::RecordDevice(const std::string& device_id) {
  if (deps_.channels == nullptr) return {};
  // Recorded already, or waiting to be: what waits must stay, which a write of the kind that
  // writes nothing would drop.
  if (keep_->Device() == device_id) return {};
  const Result<void> recorded = kept_.Latest(kDeviceWrites, "channel device", [&] {
    keep_->SetDevice(device_id);
    return KeptWrites::Write(
        [channels = deps_.channels, id = channel_id_.String(), device_id](const Context& ctx) {
          return channels->SaveDevice(ctx, id, device_id);
        });
  });
  if (!recorded) {
    log_.Warn("failed to record channel device",
              {{"channelId", channel_id_}, {"deviceJid", device_id}, {"error", recorded.error()}});
  }
  return recorded;
}

std::string TamselChannel::GetDeviceID() const {
  auto session = Current();
  if (!session->device->HasID()) return "";
  return session->device->GetJID().String();
}

std::string TamselChannel::GetOwnerRemoteID() const {
  auto session = Current();
  if (!session->device->HasID()) return "";
  tamsel::JID own = session->device->GetJID().ToNonAD();
  return StripDeviceSuffix(ResolvePN(session->device.get(), own).String());
}

bool TamselChannel::IsGroupJID(std::string_view remote) const {
  return remote.ends_with(fmt::format("@{}", tamsel::kGroupServer));
}

std::string TamselChannel::ResolvePhoneJID(const Context& ctx, std::string_view remote) {
  auto jid = ParseOrBuildJID(remote);
  if (!jid || jid->server != tamsel::kLidServer) return std::string(remote);
  auto alt = Current()->device->GetAltJID(ctx, *jid);
  if (alt && !alt->server.empty()) return alt->String();
  return std::string(remote);
}

// Deletes the stored devices of the owner's account before it pairs again, except those that
// another live channel runs on or another channel records as its own. When the records cannot be
// read, nothing is deleted.
void TamselChannel::PurgeStaleDevices(const Context& ctx) {
  if (owner_remote_id_.empty() || !deps_.container) return;
  const std::string target = StripDeviceSuffix(owner_remote_id_);
  std::vector<std::string> others;
  if (deps_.channels != nullptr) {
    auto recorded = deps_.channels->FindDevices(ctx);
    if (!recorded) {
      log_.Warn("purge stale devices: list failed",
                {{"channelId", channel_id_}, {"error", recorded.error()}});
      return;
    }
    const std::optional<std::string> own = keep_->Device();
    for (std::string& device : *recorded) {
      if (device != own) others.push_back(std::move(device));
    }
  }
  // What was read before a bad row is still purged.
  const auto listed = deps_.container->GetAllDevices(ctx);
  if (!listed) {
    log_.Warn("purge stale devices: list failed",
              {{"channelId", channel_id_}, {"error", listed.error()}});
  }
  for (const auto& device : tamsel::sqlstore::DevicesRead(listed)) {
    if (!device->HasID()) continue;
    const std::string jid = device->GetJID().String();
    if (StripDeviceSuffix(jid) != target) continue;
    if (std::ranges::find(others, jid) != others.end() ||
        (deps_.devices_in_use != nullptr && deps_.devices_in_use->UsedByOther(channel_id_, jid))) {
      continue;
    }
    log_.Info("purge stale devices: deleting", {{"channelId", channel_id_}, {"jid", jid}});
    if (auto deleted = device->Delete(ctx); !deleted) {
      log_.Warn("purge stale devices: delete failed",
                {{"channelId", channel_id_}, {"jid", jid}, {"error", deleted.error()}});
    }
  }
}

Stream<QRCodeData> TamselChannel::Pairing::Join() {
  const std::lock_guard lock(mutex);
  if (ended) return nullptr;
  auto stream = std::make_shared<Queue<QRCodeData>>(kQRRelayCapacity);
  if (latest) stream->TryPush({*latest});
  streams.push_back(stream);
  return stream;
}

// A pairing shows a handful of codes, fewer than a stream has room for, so no stream whose
// reader stopped after the first holds up the others.
void TamselChannel::Pairing::Show(const std::string& code) {
  const std::lock_guard lock(mutex);
  latest = code;
  for (const Stream<QRCodeData>& stream : streams) (void)stream->TryPush({code});
}

bool TamselChannel::Pairing::Ended() {
  const std::lock_guard lock(mutex);
  return ended;
}

void TamselChannel::Pairing::End() {
  const std::lock_guard lock(mutex);
  ended = true;
  for (const Stream<QRCodeData>& stream : streams) stream->Close();
  streams.clear();
}

// One pairing at a time: a connect that comes while one runs, or while one starts, is given the
// codes of that one, so that every requester shows the code that the phone can scan.
Result<Stream<QRCodeData>> TamselChannel::GetQRChannel(const Context& ctx) {
  const std::lock_guard starting(pairing_start_);
  std::shared_ptr<Session> session;
  std::shared_ptr<Pairing> previous;
  auto pairing = std::make_shared<Pairing>(tasks_.context());
  {
    const std::unique_lock lock(mutex_);
    // After a logout the old device is gone: pair a fresh one on a fresh client.
    if (logged_out_ && deps_.container) {
      // Its connections come after the old client's, whose late events then move nothing.
      const std::uint64_t before = BegunLocked();
      retired_.push_back(std::move(session_));
      session_ = NewSession(deps_.container->NewDevice(), before);
      logged_out_ = false;
      unlinking_ = false;
    }
    session = session_;
    if (session->device->HasID()) return Fail(kErrAlreadyLoggedIn);
    if (pairing_ != nullptr) {
      if (Stream<QRCodeData> joined = pairing_->Join()) return joined;
    }
    previous = std::exchange(pairing_, pairing);
    // The history and contacts that follow a scan are the work of this connection.
    if (stop_->context().Done()) stop_ = std::make_shared<CancelScope>(tasks_.context());
    // What the connections before it report (the end of an earlier pairing) is not this one's.
    link_.Pair(BegunLocked());
  }
  if (previous) previous->scope.Cancel();
  Result<Stream<QRCodeData>> started = StartPairing(ctx, std::move(session), pairing);
  if (!started) {
    pairing->End();
    pairing->scope.Cancel();
    const std::unique_lock lock(mutex_);
    if (pairing_ == pairing && link_.state() == Link::State::kPairing) {
      link_.Stop(BegunLocked());
    }
  }
  return started;
}

// The row says so from the first code on, also when the database refuses it at first; the
// pairing's end or its link, of the same kind, replaces it, so a late try finds nothing newer.
// A pairing that shows no code stores nothing.
void TamselChannel::MarkPairingShown() {
  if (deps_.channels == nullptr || deps_.uow == nullptr) return;
  // The write may outlive this live channel (see ChannelKeep), so it asks the row alone: had the
  // pairing linked since, the status's later write would have replaced it.
  const Result<void> stored = kept_.Latest(kStatusWrites, "pairing's connecting", [this] {
    return KeptWrites::Write([channels = deps_.channels, uow = deps_.uow,
                              id = channel_id_.String()](const Context& ctx) {
      return StoreConnecting(ctx, *channels, *uow, id, nullptr);
    });
  });
  if (!stored) {
    log_.Warn("failed to persist CONNECTING status",
              {{"channelId", channel_id_}, {"error", stored.error()}});
  }
}

Result<Stream<QRCodeData>> TamselChannel::StartPairing(const Context& ctx,
                                                       std::shared_ptr<Session> session,
                                                       std::shared_ptr<Pairing> pairing) {
  PurgeStaleDevices(ctx);
  tamsel::Client& client = session->client->core();
  client.Disconnect();

  const Context pairing_ctx = pairing->scope.context().WithTimeout(deps_.pairing_timeout);
  auto source = session->client->pairing().GetQRChannel(pairing_ctx, deps_.qr_timings);
  if (!source) return Fail(source.error().Wrap("failed to get QR channel"));
  Stream<QRCodeData> first = pairing->Join();
  if (auto connected = ConnectClient(ctx, client); !connected) {
    return Fail(UnreachableOr(connected.error()).Wrap("failed to connect for QR"));
  }
  const bool started =
      tasks_.Spawn("qr relay", [this, pairing, pairing_ctx, source = *source](const Context&) {
        const bool linked = RelayCodes(pairing_ctx, source, *pairing);
        {
          // Ends before another pairing can start, so that a connect from now on starts one.
          const std::lock_guard starting(pairing_start_);
          pairing->End();
          // Ended by itself (its codes or its time ran out, or an error), not by Disconnect or a
          // new pairing: nothing is connecting any more.
          if (!linked && (!pairing->scope.context().Done() || pairing->lost)) {
            MarkPairingEnded(*pairing);
          }
        }
        pairing->scope.Cancel();
      });
  if (!started) pairing->End();
  return first;
}

// Stores the disconnection, as the client's own would be, so that the channel's row stops
// saying "CONNECTING"; the client has disconnected by itself. Kept until stored, as the client's.
// Called where no other pairing can start; one that runs by now has made this one's end stale.
void TamselChannel::MarkPairingEnded(const Pairing& ended) {
  {
    const std::shared_lock lock(mutex_);
    if (pairing_ != nullptr && pairing_.get() != &ended && !pairing_->Ended()) return;
    // The phone's scan and the end of the pairing's connection crossed: the pairing's own outcome
    // decides, a linked device's connection or the failure that undoes the device (see
    // HandleEvent).
    if (session_ != nullptr && session_->device->HasID()) return;
  }
  EndPairing([this] {
    // An unpaired device connects no more (its client never tries again by itself), whatever
    // the connection of the pairing last reported; a link put down already has stored its end.
    const std::unique_lock lock(mutex_);
    if (link_.state() == Link::State::kDown) return false;
    link_.Stop(BegunLocked());
    return true;
  });
}

void TamselChannel::EndPairing(const std::function<bool()>& put_down) {
  const Result<void> stored = kept_.LatestIfChanged(
      kStatusWrites, kConnectionEvent, [&]() -> std::optional<KeptWrites::Write> {
        if (!put_down()) return std::nullopt;
        log_.Info("QR pairing ended without a link", {{"instanceId", channel_id_}});
        if (deps_.domain_events == nullptr) return KeptWrites::Write();
        DomainEventPtr event = MakeEvent(
            event_names::kGatewayDisconnected, channel_id_, owner_id_,
            wire::ChannelDisconnectedPayload{.channel_id = channel_id_,
                                             .platform = std::string(wire::kPlatformWhatsApp),
                                             .owner_id = owner_id_},
            *deps_.clock);
        return KeptWrites::Write([repo = deps_.domain_events, event](const Context& ctx) {
          return repo->Save(ctx, event);
        });
      });
  if (!stored) {
    log_.Warn("failed to persist domain events",
              {{"instanceId", channel_id_}, {"count", 1}, {"error", stored.error()}});
  }
}

bool TamselChannel::RelayCodes(const Context& ctx, std::shared_ptr<tamsel::QRChannel> source,
                               Pairing& pairing) {
  bool linked = false;
  bool shown = false;
  while (true) {
    auto item = source->Next(ctx);
    if (!item || !*item) break;
    const tamsel::QRChannelItem& next = **item;
    if (next.event == "code") {
      pairing.Show(next.code);
      if (!std::exchange(shown, true)) MarkPairingShown();
      wire::ChannelSpecialPlatformEventReceivedPayload payload{
          .channel_id = channel_id_,
          .event_name = std::string(kQrCodeUpdatedEvent),
          .event_type = std::string(wire::kSpecialPlatformEventQrCodeUpdated),
          .platform = std::string(wire::kPlatformWhatsApp),
          .payload = {json::Encode(WhatsAppQRCodeUpdated{next.code}).value_or("")},
          .owner_id = owner_id_};
      auto saved = deps_.domain_events->Save(
          Context(), MakeEvent(event_names::kGatewayPlatformEvent, channel_id_, owner_id_,
                               std::move(payload), *deps_.clock));
      if (!saved) {
        log_.Warn("failed to publish QR code event",
                  {{"instanceId", channel_id_}, {"error", saved.error()}});
      }
      continue;
    }
    if (next.event == "success") {
      log_.Info("QR code login success", {{"instanceId", channel_id_}});
      linked = true;
    } else if (next.event == "timeout") {
      log_.Warn("QR code timeout", {{"instanceId", channel_id_}});
    } else {
      log_.Warn("QR channel event", {{"instanceId", channel_id_},
                                     {"event", next.event},
                                     {"error", next.error ? next.error->text() : ""}});
      // A phone without multi-device may be replaced by one with it: the codes keep coming.
      if (next.event == "err-scanned-without-multidevice") continue;
    }
    break;
  }
  return linked;
}

bool TamselChannel::HandleEvent(const tamsel::Event& event, std::uint64_t connection) {
  log_.Debug("tamsel raw event", {{"instanceId", channel_id_}, {"type", tamsel::EventName(event)}});
  // A spell of silence is only the live link's: nothing is stored of it and the daemon is not
  // told, since it may heal by itself; a link that does not come back ends in the client's own
  // reconnection, whose events are stored as any other.
  if (const auto* silent = std::get_if<tamsel::events::KeepAliveTimeout>(&event)) {
    if (!TakeLinkEvent(event, connection)) return true;
    log_.Warn("keep-alive not answered: the channel is not connected until the service answers",
              {{"instanceId", channel_id_},
               {"errorCount", silent->error_count},
               {"lastSuccess", silent->last_success.Rfc3339()}});
    return true;
  }
  if (std::holds_alternative<tamsel::events::KeepAliveRestored>(event)) {
    if (!TakeLinkEvent(event, connection)) return true;
    log_.Info("keep-alive answered again", {{"instanceId", channel_id_}});
    return true;
  }
  if (IsStatusEvent(event)) {
    // A change of status and the first try to store its event go together, one change at a
    // time, so that the stored status ends as the live one. An event that cannot be stored waits
    // until it can, unless a later change makes it out of date first. An event of a connection
    // that has ended is neither shown nor stored, and leaves what waits as it is.
    std::size_t count = 0;
    const Result<void> stored = kept_.LatestIfChanged(
        kStatusWrites, kConnectionEvent, [&]() -> std::optional<KeptWrites::Write> {
          if (!TakeLinkEvent(event, connection)) return std::nullopt;
          ApplyStatus(event);
          std::vector<DomainEventPtr> events =
              DomainEventsOf(event).value_or(std::vector<DomainEventPtr>());
          count = events.size();
          const bool logged_out = std::holds_alternative<tamsel::events::LoggedOut>(event);
          if (logged_out && deps_.channels != nullptr && deps_.uow != nullptr) {
            // The row's device, its status and the logout's event in one transaction: a kill
            // before it leaves the device recorded, which start-up connects and the service then
            // refuses, telling the logout; a kill after it leaves the event to be told, and a row
            // down and without a device, which start-up neither connects nor takes for one whose
            // record was lost, also while the client has not erased the device yet. The row's
            // status is of the logout's time, so that the event still counts when it is handled.
            const Time logged_out_at =
                events.empty() ? SystemClock().Now() : events.front()->GetTime();
            return KeptWrites::Write([repo = deps_.domain_events, channels = deps_.channels,
                                      uow = deps_.uow, id = channel_id_.String(), logged_out_at,
                                      events = std::move(events)](const Context& ctx) {
              return uow->Execute(ctx, [&](const Context& tx) -> Result<void> {
                TRY_ASSIGN(std::optional<entities::Channel> row, channels->Find(tx, id));
                if (row && (row->status == wire::kChannelStatusConnected ||
                            row->status == wire::kChannelStatusConnecting)) {
                  row->SetDisconnected();
                  row->status_at = logged_out_at;
                  TRY(channels->Save(tx, *row));
                }
                TRY(channels->SaveDevice(tx, id, ""));
                return repo->SaveAll(tx, events);
              });
            });
          }
          if (events.empty()) return KeptWrites::Write();
          return KeptWrites::Write([repo = deps_.domain_events, events = std::move(events)](
                                       const Context& ctx) { return repo->SaveAll(ctx, events); });
        });
    if (!stored) {
      log_.Warn("failed to persist domain events",
                {{"instanceId", channel_id_}, {"count", count}, {"error", stored.error()}});
    }
    return true;
  }
  if (const auto* failed = std::get_if<tamsel::events::PairError>(&event)) {
    // The device was undone: nothing connects it, whatever its connection said before, and the
    // row no longer names it.
    if (!failed->id.IsEmpty() && keep_->Device() == failed->id.String()) (void)RecordDevice("");
    EndPairing([&] { return TakeLinkEvent(event, connection); });
  } else if (const auto* paired = std::get_if<tamsel::events::PairSuccess>(&event)) {
    log_.Info("tamsel pair success", {{"instanceId", channel_id_}, {"jid", paired->id}});
    if (deps_.devices_in_use != nullptr)
      deps_.devices_in_use->Claim(channel_id_, paired->id.String());
    (void)RecordDevice(paired->id.String());
  } else if (const auto* synced = std::get_if<tamsel::events::AppStateSyncComplete>(&event);
             synced != nullptr && synced->name == tamsel::appstate::kPatchNameRegular) {
    MarkSyncComplete();
  }
  // A chunk is acknowledged once this returns: it is stored here, on the client's history task,
  // and one that could not be comes again.
  const auto* history = std::get_if<tamsel::events::HistorySync>(&event);
  bool chunk_stored = true;
  if (history != nullptr && history->data != nullptr && deps_.messages != nullptr &&
      deps_.remotes != nullptr) {
    chunk_stored = ApplyHistorySyncBatch(batches_.context(), *history->data);
  }

  // The refusals that are not status events.
  if (tamsel::PermanentDisconnectDescription(event)) (void)TakeLinkEvent(event, connection);

  // What is not stored of a message or a history chunk must not be acknowledged: the service
  // then sends it again.
  const bool message = std::holds_alternative<tamsel::events::Message>(event);
  const bool comes_again = message || history != nullptr;
  std::optional<std::vector<DomainEventPtr>> events = DomainEventsOf(event);
  // The channel is going away: what it cannot store now comes again to the next client.
  if (!events) return !comes_again;
  if (events->empty()) return chunk_stored;
  if (message && unlinking_) {
    // The device is being unlinked: the service would never bring a message again that is left
    // unacknowledged now. It is taken, and its events kept until the database takes them.
    const Result<void> saved =
        kept_.Each("message received while the device is unlinked",
                   [repo = deps_.domain_events, events = *std::move(events)](const Context& ctx) {
                     return repo->SaveAll(ctx, events);
                   });
    if (!saved) {
      log_.Warn("message received while the device is unlinked: its events are kept until stored",
                {{"instanceId", channel_id_}, {"error", saved.error()}});
    }
    return true;
  }
  if (auto saved = deps_.domain_events->SaveAll(Context(), *events); !saved) {
    log_.Warn("failed to persist domain events",
              {{"instanceId", channel_id_}, {"count", events->size()}, {"error", saved.error()}});
    return !comes_again;
  }
  return chunk_stored;
}

void TamselChannel::ApplyStatus(const tamsel::Event& event) {
  if (std::holds_alternative<tamsel::events::Connected>(event)) {
    log_.Info("tamsel connected", {{"instanceId", channel_id_}});
    // The device it logged in on is the channel's, also when an earlier record failed or the
    // channel was stored before devices were recorded.
    if (std::string device = GetDeviceID(); !device.empty()) (void)RecordDevice(device);
  } else if (std::holds_alternative<tamsel::events::LoggedOut>(event)) {
    MarkLoggedOut(true);
    log_.Info("tamsel logged out", {{"instanceId", channel_id_}});
  } else if (std::holds_alternative<tamsel::events::Disconnected>(event)) {
    EndLostPairing();
  }
}

// A pairing whose connection dropped ends as one whose codes ran out: its relay stores the end.
void TamselChannel::EndLostPairing() {
  std::shared_ptr<Pairing> pairing;
  {
    const std::shared_lock lock(mutex_);
    if (session_ == nullptr || session_->device->HasID()) return;
    pairing = pairing_;
  }
  if (pairing == nullptr) return;
  pairing->lost = true;
  pairing->End();  // no connect joins it from now on
  pairing->scope.Cancel();
}

std::optional<std::vector<DomainEventPtr>> TamselChannel::DomainEventsOf(
    const tamsel::Event& event) {
  // Only the device: a handler that held the session could end up destroying the client from
  // the client's own thread.
  std::shared_ptr<tamsel::Device> device;
  {
    const std::shared_lock lock(mutex_);
    if (session_ == nullptr) return std::nullopt;
    device = session_->device;
  }
  if (deps_.domain_events == nullptr) return std::vector<DomainEventPtr>();
  std::vector<DomainEventPtr> events =
      MapEvent(owner_id_, device.get(), event, channel_id_, *deps_.clock);
  if (!events.empty()) {
    log_.Info("channel domain events mapped", {{"instanceId", channel_id_},
                                               {"count", events.size()},
                                               {"firstEvent", events.front()->GetEventName()},
                                               {"ownerId", owner_id_}});
  }
  return events;
}

// Every completion starts a projection of its own; a later one finds the rows of the earlier.
void TamselChannel::MarkSyncComplete() {
  log_.Info("channel: contacts ready, projecting snapshot", {{"instanceId", channel_id_}});
  SpawnUntilStopped("contact snapshot projection", [this](const Context& stop) {
    // Sessions live as long as the channel, which joins this task before it lets them go.
    if (auto session = Current()) {
      session->snapshots->ProjectContactSnapshot(stop, [this] { return CurrentStop(); });
    }
  });
}

// Writes the messages of one history chunk straight into the read models, beside the progress
// event that the mapper makes of the same chunk, and announces the rows that are new with them,
// in one transaction. Only rows that are new count, so a chunk that comes twice is stored once
// and announced once. False when nothing of it could be stored.
bool TamselChannel::ApplyHistorySyncBatch(const Context& ctx,
                                          const WAWebProtobufsHistorySync::HistorySync& data) {
  auto session = Current();
  const std::vector<projections::Message> rows = BuildHistorySyncMessageRecords(
      session ? session->device.get() : nullptr, &data, deps_.clock->Now(), channel_id_);
  if (rows.empty()) return true;
  const auto total = static_cast<std::int32_t>(
      std::min<std::size_t>(rows.size(), std::numeric_limits<std::int32_t>::max()));
  std::optional<Error> summary_failed;
  const auto announce = [&](const Context& tx, int inserted) -> Result<void> {
    if (inserted <= 0 || deps_.domain_events == nullptr) return {};
    auto saved = deps_.domain_events->Save(
        tx, MakeEvent(event_names::kMessagesSynced, channel_id_, owner_id_,
                      wire::ChannelMessagesSyncedPayload{.channel_id = channel_id_,
                                                         .owner_id = owner_id_,
                                                         .total = total,
                                                         .inserted = inserted},
                      *deps_.clock));
    if (!saved) summary_failed = saved.error();
    return saved;
  };
  auto stored = StoreHistoryRows(ctx, deps_.uow, *deps_.messages, *deps_.remotes, rows, announce);
  if (!stored) {
    if (summary_failed) {
      log_.Warn("history_sync: failed to save messages_synced event",
                {{"channelId", channel_id_}, {"error", *summary_failed}});
    } else {
      log_.Warn("history_sync: UpsertAllIfNew failed",
                {{"channelId", channel_id_}, {"total", total}, {"error", stored.error()}});
    }
    return false;
  }
  if (stored->previews_failed) {
    log_.Warn("history_sync: ApplyHistoricalMessages failed",
              {{"channelId", channel_id_}, {"error", *stored->previews_failed}});
  }
  log_.Info("history_sync: messages projected",
            {{"channelId", channel_id_}, {"total", total}, {"inserted", stored->inserted}});
  return true;
}

// --- Sending, editing and deleting.

namespace {

// A message that no frame can carry to the chat's devices is the caller's to shorten: it fails
// as kErrTooLargeToSend; one the link could not carry now fails as kErrNotConnectedNow; whatever
// else fails as it came.
Error SendFailure(const Error& error) {
  if (error.Is(tamsel::kErrNotConnected)) {
    return Error(kErrNotConnectedNow,
                 fmt::format("{}: {}", kErrNotConnectedNow.text(), error.text()))
        .CausedBy(error);
  }
  if (!error.Is(tamsel::kErrFrameTooLarge)) return error;
  return Error(kErrTooLargeToSend, fmt::format("{}: {}", kErrTooLargeToSend.text(), error.text()))
      .CausedBy(error);
}

}  // namespace

Result<SendMessageResult> TamselChannel::SendMessage(const Context& ctx, SendMessageParams params) {
  TRY_ASSIGN(const tamsel::JID to, ParseRemoteID(params.to));
  TRY_ASSIGN(BuiltMessage built, builder_.Build(ctx, params.message_type, params.content));
  auto [response, sent] = Current()->client->messaging().SendMessage(ctx, to, *built.message);
  if (!sent) return Fail(SendFailure(sent.error()).Wrap("failed to send message"));

  const SendMessageResult result{.message_id = response.id, .timestamp = response.timestamp.Unix()};
  json::RawJson content{
      BuildPersistContent(params.message_type, params.content, built.forwarded_text).value_or("")};
  // What the request carried is in the document now, and may be large (media inline).
  params.content = SendContent();
  built = {};
  // The message is out: its record is kept even when the caller has hung up meanwhile.
  EmitMessageSent(StripDeviceSuffix(to.ToNonAD().String()), params.message_type, result,
                  std::move(content));
  return result;
}

void TamselChannel::EmitMessageSent(const std::string& remote_id, std::string_view message_type,
                                    const SendMessageResult& result, json::RawJson content) {
  if (deps_.domain_events == nullptr) return;
  const bool is_group = IsGroupJID(remote_id);
  const Time occurred = Time::FromUnix(result.timestamp);
  ChannelMessageSentPayload payload{
      .channel_id = channel_id_,
      .message_id = result.message_id,
      .internal_message_id = Uuid::Random(),
      .remote_id = remote_id,
      .sender_id = GetOwnerRemoteID(),
      .is_group = is_group,
      .timestamp = result.timestamp,
      .occurred_at = occurred,
      .observed_at = deps_.clock->Now(),
      .message_type = std::string(message_type),
      .content = std::move(content),
      .platform = std::string(wire::kPlatformWhatsApp),
      .platform_data =
          {json::Encode(WhatsAppChannelMessageSentPlatformData{.is_group = is_group}).value_or("")},
      .owner_id = owner_id_};
  DomainEventPtr event = MakeEvent(event_names::kMessageSent, channel_id_, owner_id_,
                                   std::move(payload), *deps_.clock);
  // The message is out; its record must not be lost with the event.
  const Result<void> saved = kept_.Each(
      "sent message's event",
      [repo = deps_.domain_events, event](const Context& ctx) { return repo->Save(ctx, event); });
  if (!saved) {
    log_.Warn(
        "send_message: failed to emit message_sent event",
        {{"channelId", channel_id_}, {"messageId", result.message_id}, {"error", saved.error()}});
  }
}

Result<void> TamselChannel::EditMessage(const Context& ctx, std::string_view chat,
                                        std::string_view message_id, std::string_view text) {
  TRY_ASSIGN(const tamsel::JID jid, ParseRemoteID(chat));
  WAWebProtobufsE2E::Message content;
  content.set_conversation(std::string(text));
  WAWebProtobufsE2E::Message edit = tamsel::BuildEdit(jid, message_id, content);
  auto [response, sent] = Current()->client->messaging().SendMessage(ctx, jid, edit);
  if (!sent) return Fail(SendFailure(sent.error()));
  return {};
}

Result<void> TamselChannel::DeleteMessage(const Context& ctx, std::string_view chat,
                                          std::string_view message_id) {
  TRY_ASSIGN(const tamsel::JID jid, ParseRemoteID(chat));
  auto [response, sent] =
      Current()->client->messaging().RevokeMessage(ctx, jid, std::string(message_id));
  if (!sent) return Fail(SendFailure(sent.error()));
  return {};
}

Result<tamsel::UploadResponse> TamselChannel::Upload(const Context& ctx, ByteView data,
                                                     tamsel::MediaType type) {
  return Current()->client->media().Upload(ctx, data, type);
}

tamsel::OwnAddresses TamselChannel::Own() const {
  auto session = Current();
  return {session->device->GetJID(), session->device->GetLID()};
}

Result<std::optional<StoredMessage>> TamselChannel::FindMessage(const Context& ctx,
                                                                std::string_view chat,
                                                                std::string_view message_id) {
  if (deps_.messages == nullptr) return std::nullopt;
  TRY_ASSIGN(auto row,
             deps_.messages->FindByPlatformID(ctx, channel_id_.String(), std::string(message_id)));
  if (!row || row->remote_id != chat) return std::nullopt;
  return StoredMessage{.content = row->content,
                       .sender_remote_id = row->sender_remote_id,
                       .sent = row->direction == wire::kDirectionSent};
}

// --- Chat actions and the contact streams.

Result<void> TamselChannel::ArchiveChat(const Context& ctx, std::string_view chat, bool archive) {
  return Current()->chat_patches->ArchiveChat(ctx, chat, archive);
}
Stream<AvatarUpdate> TamselChannel::HydrateAvatars(const Context& ctx,
                                                   const std::vector<std::string>& remotes) {
  return Current()->snapshots->HydrateAvatars(ctx, remotes);
}
Result<void> TamselChannel::MarkChatRead(const Context& ctx, std::string_view chat, bool read) {
  return Current()->chat_patches->MarkChatRead(ctx, chat, read);
}
Result<void> TamselChannel::MuteChat(const Context& ctx, std::string_view chat, bool mute,
                                     std::int64_t until_unix_millis) {
  return Current()->chat_patches->MuteChat(ctx, chat, mute, until_unix_millis);
}
Result<void> TamselChannel::PinChat(const Context& ctx, std::string_view chat, bool pin) {
  return Current()->chat_patches->PinChat(ctx, chat, pin);
}
Stream<ContactSnapshot> TamselChannel::StreamContactSnapshot(const Context& ctx) {
  return Current()->snapshots->StreamContactSnapshot(ctx);
}

}  // namespace ostrel::gateway::whatsapp
