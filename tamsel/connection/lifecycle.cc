// Opening, closing and keeping up the connection.

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "tamsel/binary/attrs.h"
#include "tamsel/connection/certificate.h"
#include "tamsel/connection/client.h"
#include "tamsel/proto/codec.h"
#include "tamsel/socket/frame_socket.h"
#include "tamsel/socket/noise_handshake.h"
#include "tamsel/store/client_payload.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace ostrel::tamsel {
namespace {

const Node kStreamEnd = MakeNode("xmlstreamend");

// The system errors of a network that may work again: a dropped or refused connection, a host or
// network out of reach, a time-out.
bool IsTransientNetworkError(const std::error_code& code) {
  static constexpr int kTransient[] = {EPIPE,        ENETDOWN,   ENETUNREACH, ENETRESET,
                                       ECONNABORTED, ECONNRESET, ENOBUFS,     ETIMEDOUT,
                                       ECONNREFUSED, EHOSTDOWN,  EHOSTUNREACH};
  if (code.category() != std::system_category() && code.category() != std::generic_category()) {
    return false;
  }
  return std::ranges::find(kTransient, code.value()) != std::end(kTransient);
}

// Whether a failed connect may be tried again: the network failed beneath it (at any step, the
// handshake included), the upgrade got a server-side HTTP status, the dial got no HTTP answer, or
// the service took the connection and closed it before the handshake was done.
bool IsRetryableConnectError(const Error& error) {
  if (error.Is(kErrSocketClosed) || error.Is(kErrWebSocketClosed)) return true;
  if (const auto* code = error.As<std::error_code>(); code && IsTransientNetworkError(*code)) {
    return true;
  }
  if (const auto* refused = error.As<UpgradeRefused>()) {
    const int status = refused->status;
    return status == 408 || (status >= 500 && status <= 504);
  }
  return error.Is(kErrDialFailed);
}

}  // namespace

void Client::ExpectDisconnect() {
  force_auto_reconnect_ = false;
  const std::lock_guard lock(flags_mutex_);
  expected_disconnect_ = true;
  flags_changed_.notify_all();
}

void Client::ResetExpectedDisconnect() {
  force_auto_reconnect_ = false;
  const std::lock_guard lock(flags_mutex_);
  expected_disconnect_ = false;
}

bool Client::IsExpectedDisconnect() const {
  const std::lock_guard lock(flags_mutex_);
  return expected_disconnect_;
}

Time Client::LastSuccessfulConnect() const {
  const std::lock_guard lock(flags_mutex_);
  return last_successful_connect_;
}

void Client::CloseSocketWaitChan() {
  const std::lock_guard lock(flags_mutex_);
  ++logins_completed_;
  flags_changed_.notify_all();
}

std::uint64_t Client::GetSocketWaitChan() const {
  const std::lock_guard lock(flags_mutex_);
  return logins_completed_;
}

std::uint64_t Client::OwnerDisconnects() const {
  const std::shared_lock lock(socket_mutex_);
  return owner_disconnects_;
}

Result<void> Client::ConnectContext(const Context& ctx) {
  Result<void> connected;
  std::uint64_t attempt = 0;
  {
    const std::unique_lock lock(socket_mutex_);
    connected = UnlockedConnect(ctx);
    attempt = generation_;
  }
  // Only a linked device reconnects by itself, so only its failed connect is left to the
  // background: any other would be reported as success with nothing trying again.
  if (!connected && IsRetryableConnectError(connected.error()) && initial_auto_reconnect &&
      enable_auto_reconnect && device_->HasID()) {
    log_.Errorf("Initial connection failed but reconnecting in background ({})", connected.error());
    DispatchInTask(events::Disconnected{}, attempt);
    StartAutoReconnect(ctx, OwnerDisconnects());
    return {};
  }
  return connected;
}

Result<void> Client::UnlockedConnect(const Context& ctx) {
  if (device_->Deleted()) return Fail(kErrDeviceDeleted);
  if (socket_) {
    if (socket_->IsConnected()) return Fail(kErrAlreadyConnected);
    UnlockedDisconnect();
  }
  ResetExpectedDisconnect();

  WebSocketOptions options;
  options.url = service.url;
  options.headers = {{"Origin", service.origin}};
  if (messenger_config) {
    options.url = messenger_config->websocket_url;
    options.headers = {{"Origin", messenger_config->base_url},
                       {"User-Agent", messenger_config->user_agent},
                       {"Cache-Control", "no-cache"},
                       {"Pragma", "no-cache"}};
  }
  options.dial = UpgradeDialSettings(device_->HasID());

  // Disconnect cancels this attempt: the dial and the handshake's wait end with it.
  auto attempt = std::make_shared<CancelScope>(ctx, tasks_.context().stop_token());
  {
    const std::lock_guard lock(attempt_mutex_);
    attempt_ = attempt;
  }
  // Numbered as it begins, so that an owner who reads Connections() first sees it as a later one.
  const std::uint64_t generation = ++generation_;
  auto frames = FrameSocket::New(log_.Sub("Socket"), tasks_, std::move(options));
  Result<void> connected = frames->Connect(ctx, attempt->context().stop_token());
  if (connected) {
    connected = DoHandshake(ctx, frames, NewKeyPair(), generation);
    if (!connected) connected = Fail(connected.error().Wrap("noise handshake failed"));
  }
  {
    const std::lock_guard lock(attempt_mutex_);
    attempt_.reset();
  }
  if (attempt->context().Done() && !ctx.Done() && !connected) {
    // Ended by Disconnect: report it as what it is.
    connected = Fail(Error(kErrCanceled).CausedBy(connected.error()));
  }
  if (!connected) {
    frames->Close(0);
    return connected;
  }
  const Context connection_ctx = frames->context();
  // Both get the connect context itself, which outlives them: what they start may outlive them too.
  tasks_.Spawn("keep-alive", [this, ctx, connection_ctx, generation](const Context&) {
    KeepAliveLoop(ctx, connection_ctx, generation);
  });
  tasks_.Spawn("handler queue", [this, ctx, connection_ctx, generation](const Context&) {
    HandlerQueueLoop(ctx, connection_ctx, generation);
  });
  return {};
}

Result<void> Client::DoHandshake(const Context& ctx, const std::shared_ptr<FrameSocket>& frames,
                                 const KeyPair& ephemeral, std::uint64_t generation) {
  using WAWebProtobufsWa6::HandshakeMessage;
  Context wait_ctx;
  {
    const std::lock_guard lock(attempt_mutex_);
    wait_ctx = attempt_ ? attempt_->context() : ctx;
  }
  NoiseHandshake noise;
  noise.Start(kNoiseProtocolName, kWAConnHeader);
  noise.Authenticate(ephemeral.pub);

  HandshakeMessage hello;
  hello.mutable_clienthello()->set_ephemeral(ToString(ephemeral.pub));
  TRY_ASSIGN_PREFIX(const std::string hello_bytes, Encode(hello),
                    "failed to marshal handshake message");
  TRY_PREFIX(frames->SendFrame(wait_ctx, hello_bytes), "failed to send handshake message");

  Result<Bytes> response = frames->NextFrame(wait_ctx.WithTimeout(timings.handshake_wait));
  if (!response) {
    if (response.error().Is(kErrDeadlineExceeded) && !wait_ctx.Done()) {
      return Fail(Error::WithDetail("timed out waiting for handshake response",
                                    std::make_error_code(std::errc::timed_out)));
    }
    return Fail(response.error().Wrap("failed to receive handshake response"));
  }
  TRY_ASSIGN_PREFIX(const HandshakeMessage server, Decode<HandshakeMessage>(*response),
                    "failed to unmarshal handshake response");
  const auto& server_hello = server.serverhello();
  const auto server_ephemeral = ToArray<32>(server_hello.ephemeral());
  if (!server_ephemeral || !server_hello.has_static_() || !server_hello.has_payload()) {
    return Fail("missing parts of handshake response");
  }
  noise.Authenticate(*server_ephemeral);
  TRY_PREFIX(noise.MixSharedSecretIntoKey(ephemeral.priv, *server_ephemeral),
             "failed to mix server ephemeral key in");
  TRY_ASSIGN_PREFIX(const Bytes static_plain, noise.Decrypt(server_hello.static_()),
                    "failed to decrypt server static ciphertext");
  const auto server_static = ToArray<32>(static_plain);
  if (!server_static) {
    return Fail("unexpected length of server static plaintext {} (expected 32)",
                static_plain.size());
  }
  TRY_PREFIX(noise.MixSharedSecretIntoKey(ephemeral.priv, *server_static),
             "failed to mix server static key in");
  TRY_ASSIGN_PREFIX(const Bytes certificate, noise.Decrypt(server_hello.payload()),
                    "failed to decrypt noise certificate ciphertext");
  TRY_PREFIX(VerifyServerCert(certificate, *server_static, service.cert_root_key, clock->Now()),
             "failed to verify server cert");

  TRY_ASSIGN_PREFIX(const Bytes static_sealed, noise.Encrypt(device_->noise_key.pub),
                    "failed to encrypt noise key");
  TRY_PREFIX(noise.MixSharedSecretIntoKey(device_->noise_key.priv, *server_ephemeral),
             "failed to mix noise private key in");
  TRY_ASSIGN(const WAWebProtobufsWa6::ClientPayload payload,
             get_client_payload ? get_client_payload() : tamsel::GetClientPayload(*device_));
  TRY_ASSIGN_PREFIX(const std::string payload_bytes, Encode(payload),
                    "failed to marshal client finish payload");
  TRY_ASSIGN_PREFIX(const Bytes payload_sealed, noise.Encrypt(payload_bytes),
                    "failed to encrypt client finish payload");

  HandshakeMessage finish;
  finish.mutable_clientfinish()->set_static_(ToString(static_sealed));
  finish.mutable_clientfinish()->set_payload(ToString(payload_sealed));
  TRY_ASSIGN_PREFIX(const std::string finish_bytes, Encode(finish),
                    "failed to marshal handshake finish message");
  TRY_PREFIX(frames->SendFrame(wait_ctx, finish_bytes), "failed to send handshake finish message");

  const auto [write_key, read_key] = noise.Split();
  socket_ = NoiseSocket::New(
      ctx, frames, write_key, read_key,
      [this, generation](const Context& ctx, Bytes payload) {
        HandleFrame(ctx, generation, payload);
      },
      [this, generation](const Context& ctx, const std::shared_ptr<NoiseSocket>& socket,
                         bool remote) { OnDisconnect(ctx, socket, generation, remote); },
      tasks_);
  socket_generation_ = generation;
  return {};
}

bool Client::IsConnected() const {
  const std::shared_lock lock(socket_mutex_);
  return socket_ && socket_->IsConnected();
}

bool Client::WaitForConnection(Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Noted before the check, so that a login completing in between is not missed.
    const std::uint64_t logins = GetSocketWaitChan();
    {
      const std::shared_lock lock(socket_mutex_);
      if (socket_ && socket_->IsConnected() && is_logged_in_) return true;
    }
    std::unique_lock lock(flags_mutex_);
    const bool woken = flags_changed_.wait_until(
        lock, tasks_.context().stop_token(), deadline,
        [&] { return expected_disconnect_ || logins_completed_ != logins; });
    if (!woken || expected_disconnect_) return false;
  }
}

void Client::Disconnect() {
  {
    const std::lock_guard lock(attempt_mutex_);
    if (attempt_) attempt_->Cancel();
  }
  {
    const std::unique_lock lock(socket_mutex_);
    ++owner_disconnects_;
    ExpectDisconnect();
    UnlockedDisconnect();
  }
  RunDisconnectHooks();
}

bool Client::DisconnectToReconnect(std::uint64_t owner_disconnects) {
  {
    const std::unique_lock lock(socket_mutex_);
    if (owner_disconnects_ != owner_disconnects) return false;
    ExpectDisconnect();
    UnlockedDisconnect();
  }
  RunDisconnectHooks();
  return true;
}

void Client::RunDisconnectHooks() {
  // Outside the socket lock, and outside the hooks' own: a hook may wait for work that sends.
  std::vector<std::function<void()>> hooks;
  {
    const std::lock_guard lock(handlers_mutex_);
    for (const auto& [name, hook] : disconnect_hooks_) hooks.push_back(hook);
  }
  for (const auto& hook : hooks) hook();
}

void Client::UnlockedDisconnect() {
  is_logged_in_ = false;
  if (socket_) {
    socket_->Stop(true, false);
    socket_.reset();
  }
  ClearResponseWaiters(kStreamEnd);
}

void Client::ResetConnection() {
  const std::unique_lock lock(socket_mutex_);
  UnlockedResetConnection();
}

void Client::UnlockedResetConnection() {
  force_auto_reconnect_ = true;
  if (socket_) {
    socket_->Stop(true, true);
    ClearResponseWaiters(kStreamEnd);
  }
}

bool Client::ResetConnectionUnlessDisconnected(std::uint64_t owner_disconnects) {
  const std::unique_lock lock(socket_mutex_);
  if (owner_disconnects_ != owner_disconnects || !socket_) return false;
  UnlockedResetConnection();
  return true;
}

Result<void> Client::Logout(const Context& ctx) {
  if (messenger_config) return Fail("can't logout with Messenger credentials");
  const JID own = device_->GetJID();
  if (own.IsEmpty()) return Fail(kErrNotLoggedIn);
  {
    // A logout asked of a service that has stopped answering is refused as not connected once
    // the silence is known, as a send is, rather than when the request's own time runs out, as
    // long as it is not written yet: then it is never written, and the device stays linked. One
    // written already may still be carried out when the service takes it, as a send written is
    // delivered: its outcome is unknown, and the service tells it by ending the connection as
    // removed.
    const CancelScope until_silent(ctx, Silenced());
    bool written = false;
    Result<Node> answered = SendIQ(
        until_silent.context(),
        {.xmlns = "md",
         .type = "set",
         .to = kServerJID,
         .content = std::vector<Node>{MakeNode(
             "remove-companion-device", {{"jid", own}, {"reason", std::string("user_initiated")}})},
         .written = &written});
    if (!answered && written && !answered.error().Is(kErrIQ)) {
      answered = Fail(
          Error(kErrLogoutOutcomeUnknown,
                fmt::format("{}: {}", kErrLogoutOutcomeUnknown.text(), answered.error().text()))
              .CausedBy(answered.error()));
    } else if (!answered && until_silent.context().Done() && !ctx.Done()) {
      answered = Fail(MakeSilencedError(answered.error()));
    }
    TRY_PREFIX(answered, "error sending logout request");
  }
  // What the service sent before it forgot the device is handled while the connection still
  // carries its acknowledgements.
  if (auto handled = HandleReceivedNodes(ctx.WithTimeout(timings.resend_wait)); !handled) {
    log_.Warnf("Logout went ahead before all nodes received were handled: {}", handled.error());
  }
  Disconnect();
  if (auto deleted = device_->Delete(ctx); !deleted) {
    return Fail(Error(kErrDeviceNotErased,
                      fmt::format("{}: {}", kErrDeviceNotErased.text(), deleted.error().text()))
                    .CausedBy(deleted.error()));
  }
  return {};
}

Result<void> Client::HandleReceivedNodes(const Context& ctx) {
  if (!IsConnected()) return Fail(kErrNotConnected);
  // Behind the nodes queued now: once it runs, they have been handled.
  auto reached = std::make_shared<OneShot<bool>>();
  if (!QueueNodeWork([reached](const Context&) { reached->Set(true); })) {
    return Fail("the node queue is full");
  }
  TRY(reached->Wait(ctx));
  return {};
}

void Client::OnDisconnect(const Context& ctx, const std::shared_ptr<NoiseSocket>& socket,
                          std::uint64_t generation, bool remote) {
  // What arrived before the end still counts: a stream error or failure sent just before the close
  // decides whether to reconnect, and belongs to this connection alone.
  (void)socket->WaitConsumer(tasks_.context().WithTimeout(timings.resend_wait));
  socket->Stop(false, false);
  HandleLeftoverConnectionNodes(ctx, generation);

  const std::unique_lock lock(socket_mutex_);
  if (socket != socket_) {
    log_.Debug("Ignoring OnDisconnect on different socket");
    return;
  }
  socket_.reset();
  is_logged_in_ = false;
  ClearResponseWaiters(kStreamEnd);
  bool reconnect = false;
  if (!IsExpectedDisconnect()) {
    const bool forced = force_auto_reconnect_.exchange(false);
    reconnect = forced || remote;
  }
  if (reconnect) {
    log_.Debug("Emitting Disconnected event");
    DispatchInTask(events::Disconnected{}, generation);
    StartAutoReconnect(ctx, owner_disconnects_);
  } else if (remote) {
    log_.Debug("OnDisconnect() called, but it was expected, so not emitting event");
  } else {
    log_.Debug("OnDisconnect() called after manual disconnection");
  }
}

void Client::StartAutoReconnect(const Context& ctx, std::uint64_t owner_disconnects) {
  tasks_.Spawn("reconnect", [this, ctx, owner_disconnects](const Context&) {
    AutoReconnect(ctx, owner_disconnects);
  });
}

Result<void> Client::LockedConnect(const Context& ctx, std::uint64_t owner_disconnects) {
  const std::unique_lock lock(socket_mutex_);
  // An owner's Disconnect since the decision to reconnect wins over it.
  if (owner_disconnects_ != owner_disconnects) return Fail(kErrCanceled);
  return UnlockedConnect(ctx);
}

void Client::AutoReconnect(const Context& ctx, std::uint64_t owner_disconnects) {
  if (!enable_auto_reconnect || !device_->HasID()) return;
  for (;;) {
    const int errors = auto_reconnect_errors_++;
    const Duration delay = timings.reconnect_step * errors;
    log_.Debugf("Automatically reconnecting after {}", FormatDuration(delay));
    {
      std::unique_lock lock(flags_mutex_);
      CancelScope wait(ctx, tasks_.context().stop_token());
      const Context bounded = wait.context().WithTimeout(delay);
      (void)bounded.Wait(flags_changed_, lock, [&] { return expected_disconnect_; });
      if (expected_disconnect_) {
        log_.Debug("Cancelling automatic reconnect due to expected disconnect");
        return;
      }
    }
    if (ctx.Done() || tasks_.context().Done()) {
      log_.Debug("Cancelling automatic reconnect due to context cancellation");
      return;
    }
    const Result<void> connected = LockedConnect(ctx, owner_disconnects);
    if (connected) return;
    if (connected.error().Is(kErrAlreadyConnected)) {
      log_.Debug("Connect() said we're already connected after autoreconnect sleep");
      return;
    }
    if (IsExpectedDisconnect() || OwnerDisconnects() != owner_disconnects) {
      log_.Debug("Autoreconnect failed, but disconnect was expected, not reconnecting");
      return;
    }
    log_.Errorf("Error reconnecting after autoreconnect sleep: {}", connected.error());
    if (auto_reconnect_hook && !auto_reconnect_hook(connected.error())) {
      log_.Debug("AutoReconnectHook returned false, not reconnecting");
      return;
    }
  }
}

}  // namespace ostrel::tamsel
