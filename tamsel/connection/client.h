#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "base/time.h"
#include "tamsel/binary/node.h"
#include "tamsel/connection/errors.h"
#include "tamsel/connection/events.h"
#include "tamsel/socket/noise_socket.h"
#include "tamsel/socket/websocket.h"
#include "tamsel/store/device.h"

namespace WAWebProtobufsWa6 {
class ClientPayload;
}

namespace ostrel::tamsel {

// Where and how the client reaches the service.
struct ServiceSettings {
  std::string url{kDefaultSocketUrl};
  std::string origin{kServiceOrigin};
  // The root of the server's certificate chain.
  ByteArray<32> cert_root_key{};
  // Besides the system's trust store; empty for none.
  std::string ca_file;
  // The hosts of the links that the client resolves; each link is "https://", a host and a path.
  std::string main_host{kServiceMainHost};
  std::string short_link_host{kServiceShortLinkHost};
  std::string api_host{kServiceApiHost};
};

// The service's own root key, the default of ServiceSettings::cert_root_key.
const ByteArray<32>& WACertPubKey();

// Durations the client waits for, all changeable before connecting (tests shorten them).
struct ClientTimings {
  Duration keep_alive_interval_min = 20s;
  Duration keep_alive_interval_max = 30s;
  Duration keep_alive_response_deadline = 10s;
  Duration keep_alive_max_fail_time = 180s;
  Duration reconnect_step = 2s;  // the n-th reconnection waits n × this
  Duration handshake_wait = 20s;
  Duration default_iq_timeout = 75s;
  Duration resend_wait = 5s;  // for a usable connection before resending a request
  // Before received messages left unacknowledged are handled again from hand; each wait after
  // which they are left again is twice the one before. Also the first wait before a reconnection
  // for those that could not be kept in hand.
  Duration redelivery_wait = 1s;
  Duration slow_handler_warning = 5s;
  Duration handler_tick = 30s;
  int handler_ticks_before_moving_on = 10;
};

// One request and answer exchange with the service.
struct InfoQuery {
  std::string xmlns;
  std::string type;  // "get" or "set"
  JID to;
  JID target;
  std::string id;  // generated when empty
  std::string smax_id;
  NodeContent content;
  Duration timeout{};  // 0: the default
  bool no_retry = false;
  // When given, set once the request is written: from then on the service may carry it out,
  // whatever becomes of the wait for its answer.
  bool* written = nullptr;
};

// Messenger mode: a login with Messenger credentials through Messenger's own endpoints.
struct MessengerConfig {
  std::string user_agent;
  std::string base_url;       // the "Origin" of the upgrade
  std::string websocket_url;  // in place of the service's chat endpoint
};

// Where a proxy applies: by default to the upgrade before and after pairing and to media
// requests. `no_websocket` leaves both upgrades alone, `only_login` the paired one.
struct SetProxyOptions {
  bool no_websocket = false;
  bool only_login = false;
  bool no_media = false;
};

// A SOCKS5 proxy that connections are dialled through, with the user and password of its URL;
// curl speaks the protocol.
struct SOCKSDialer {
  std::string url;  // "socks5://[user:password@]host:port"
  Duration dial_timeout = 30s;
};

// The dialer of a "socks5" proxy URL.
Result<SOCKSDialer> NewSOCKS5Dialer(std::string_view url);

class DangerousInternalClient;

// One linked device's session with the service: it connects, logs in, hands incoming nodes to
// their handlers one at a time, answers waiting requests, reports events, keeps the connection
// alive and reconnects by itself.
//
// Thread-safe. Settings are set before connecting. Destroying the client disconnects it and waits
// for every thread it started; never destroy it from one of its own event or node handlers.
class Client {
 public:
  using NodeHandler = std::function<void(const Context& ctx, const Node& node)>;
  // Returns whether the event was processed.
  using EventHandler = std::function<bool(const Event& event)>;
  // As EventHandler, also told the connection the event came from: its number (the client numbers
  // the connections it begins from 1, each above the one before), or 0 for an event of none.
  // The events of a connection's fate (login, end, keep-alive, refusals) carry their connection.
  // It says what it made of the event, where the others say only whether they took it.
  using ConnectionEventHandler =
      std::function<Handled(const Event& event, std::uint64_t connection)>;

  Client(std::shared_ptr<Device> device, Logger log);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Settings.
  std::atomic<bool> enable_auto_reconnect{true};
  std::atomic<bool> initial_auto_reconnect{false};
  std::atomic<bool> disable_login_auto_reconnect{false};
  std::atomic<bool> auto_trust_identity{true};
  // Told of each failed reconnection; false stops reconnecting.
  std::function<bool(const Error&)> auto_reconnect_hook;
  // Replaces the login or registration payload of the handshake.
  std::function<Result<WAWebProtobufsWa6::ClientPayload>()> get_client_payload;
  // Set for a Messenger login; such a client cannot log out.
  std::optional<MessengerConfig> messenger_config;
  // Refreshes the crypto auth token of a Messenger login; none for a plain account.
  std::function<Result<void>(const Context&)> refresh_cat;
  Context background_event_ctx;
  ServiceSettings service;
  ClientTimings timings;
  // The wall clock, for the server time offset and certificate validity.
  const Clock* clock = &SystemClock();

  const std::shared_ptr<Device>& Store() const { return device_; }
  const Logger& Log() const { return log_; }

  // Proxies. "http", "https" and "socks5" URLs; an empty address means direct connections.
  Result<void> SetProxyAddress(std::string_view address, SetProxyOptions options = {});
  // A fresh transport whose proxy `proxy` chooses for each connection (unset: direct), placed
  // where `options` say. Replaces what the Set...HTTPClient calls put there.
  void SetProxy(ProxyFunc proxy, SetProxyOptions options = {});
  // A fresh transport that dials through `dialer`, placed as SetProxy places one.
  void SetSOCKSProxy(const SOCKSDialer& dialer, SetProxyOptions options = {});
  // Replace one transport: of media requests, of the upgrade of a paired device, and of the
  // upgrade before pairing. An empty CA file there trusts the service's one. Like the other
  // settings, meant for the time before connecting; media requests take a change at their next
  // call.
  void SetMediaHTTPClient(DialSettings transport);
  void SetWebsocketHTTPClient(DialSettings transport);
  void SetPreLoginHTTPClient(DialSettings transport);
  // What the media part of the client dials with.
  DialSettings MediaDialSettings() const;
  // What the socket's upgrade dials with, for a paired device or one not paired yet.
  DialSettings UpgradeDialSettings(bool paired) const;

  // Adds the handler of incoming top-level nodes with `tag`, replacing one before.
  void SetNodeHandler(std::string tag, NodeHandler handler);

  // Work of the client's components that the core runs at its own moments, one hook per name (an
  // empty function removes it): after every successful login, on the node-handling thread before
  // the post-login queries start; and after every Disconnect, once the connection is gone.
  void SetLoginHook(std::string name, std::function<void(const Context&)> hook);
  void SetDisconnectHook(std::string name, std::function<void()> hook);

  // Connection lifecycle.
  Result<void> Connect() { return ConnectContext(background_event_ctx); }
  Result<void> ConnectContext(const Context& ctx);
  bool IsConnected() const;
  bool IsLoggedIn() const { return is_logged_in_.load(); }
  // How many connections the client has begun: every one begun later has a higher number.
  std::uint64_t Connections() const { return generation_.load(); }
  // The number of the connection in place, or of the last one.
  std::uint64_t CurrentConnection() const;
  // When the service last accepted a login; the zero time before the first.
  Time LastSuccessfulConnect() const;
  // Whether a logged-in connection comes within `timeout`; false at once when a disconnect is
  // expected.
  bool WaitForConnection(Duration timeout);
  // Stopped once the service has left a keep-alive of the current connection unanswered; each new
  // connection, and the first answer after such a spell, gives a fresh one. What must not be
  // written to a service gone silent (a message that would be delivered whenever it wakes, long
  // after its sender gave up) stops waiting with it.
  std::stop_token Silenced() const;
  void Disconnect();
  // Drops the connection as if the server had; reconnects right away.
  void ResetConnection();
  // Tells the service to forget this device, disconnects and deletes the device record. What was
  // received until the service answered is handled before the disconnection.
  Result<void> Logout(const Context& ctx);
  // Returns once the nodes received before the call have been handled, one after another as
  // always; fails when `ctx` ends first, and at once when there is no connection to handle them.
  // From a node handler it would wait for itself until `ctx` ends: Logout is no node handler's.
  Result<void> HandleReceivedNodes(const Context& ctx);

  // Events.
  std::uint32_t AddEventHandler(std::function<void(const Event&)> handler);
  std::uint32_t AddEventHandlerWithSuccessStatus(EventHandler handler);
  std::uint32_t AddConnectionEventHandler(ConnectionEventHandler handler);
  bool RemoveEventHandler(std::uint32_t id);
  void RemoveEventHandlers();
  // How many event handlers are registered; for tests and diagnostics.
  std::size_t EventHandlerCount();
  // Calls the handlers in registration order, outside any lock, until one does not take the
  // event; a handler that throws ends the dispatch, and the event counts as not stored, to come
  // again, as when the handler's store had failed.
  Handled Dispatch(const Event& event, std::uint64_t connection = 0);
  // The same; true when the event was not taken.
  bool DispatchEvent(const Event& event, std::uint64_t connection = 0) {
    return Dispatch(event, connection) != Handled::kTaken;
  }

  // Requests.
  std::string GenerateRequestID();
  // Encodes and sends one node as one encrypted frame.
  Result<void> SendNode(const Context& ctx, const Node& node);
  Result<Node> SendIQ(const Context& ctx, InfoQuery query);
  // Sends without waiting: the answer arrives through the returned waiter.
  struct PendingIQ {
    std::string id;
    std::shared_ptr<OneShot<Node>> answer;
    Bytes bytes;
  };
  Result<PendingIQ> SendIQAsync(const Context& ctx, InfoQuery query);
  // Stops waiting for an answer to `id`.
  void CancelResponse(const std::string& id);

  // Login-time operations others use.
  Result<void> SetPassive(const Context& ctx, bool passive);
  // Sends the unified-session telemetry node; a failure is only logged.
  void SendUnifiedSession();
  // The current unified-session id: server time plus three days, in milliseconds, modulo a week.
  std::string UnifiedSessionID() const;
  void StoreLIDPNMapping(const Context& ctx, const JID& first, const JID& second);
  Time ServerTime() const;
  // Takes the server's time, in Unix seconds, as the offset from the clock's whole second.
  void SetServerTime(std::int64_t unix_seconds);
  // The next socket end is expected: no automatic reconnection comes of it.
  void ExpectDisconnect();

  // The last time pre-keys were uploaded; only the pre-key code uses it.
  std::mutex& upload_prekeys_mutex() { return upload_prekeys_mutex_; }
  Time last_prekey_upload;  // guarded by upload_prekeys_mutex()

 private:
  friend class CoreInternals;
  friend class DangerousInternalClient;

  struct Connection;
  struct QueuedNode {
    Node node;
    std::uint64_t generation = 0;
    // Set for work queued by a component (QueueNodeWork): run in place of a node handler.
    std::function<void(const Context&)> work;
  };

  // Lifecycle.
  Result<void> UnlockedConnect(const Context& ctx);  // requires socket_mutex_ held
  void UnlockedDisconnect();                         // requires socket_mutex_ held
  void UnlockedResetConnection();                    // requires socket_mutex_ held
  Result<void> LockedConnect(const Context& ctx, std::uint64_t owner_disconnects);
  // Disconnect, hooks included, as the client's own step towards a new connection: it does not
  // count as the owner's, so the reconnection it leads to goes ahead. Does nothing, and returns
  // false, once the owner has disconnected since `owner_disconnects` was read.
  bool DisconnectToReconnect(std::uint64_t owner_disconnects);
  void RunDisconnectHooks();
  void OnDisconnect(const Context& ctx, const std::shared_ptr<NoiseSocket>& socket,
                    std::uint64_t generation, bool remote);
  void AutoReconnect(const Context& ctx, std::uint64_t owner_disconnects);
  void StartAutoReconnect(const Context& ctx, std::uint64_t owner_disconnects);
  void ResetExpectedDisconnect();
  bool IsExpectedDisconnect() const;
  void CloseSocketWaitChan();
  // How many logins have completed: a waiter that noted it sees the next login as a change, which
  // CloseSocketWaitChan makes.
  std::uint64_t GetSocketWaitChan() const;
  std::uint64_t OwnerDisconnects() const;
  Result<void> DoHandshake(const Context& ctx, const std::shared_ptr<FrameSocket>& frames,
                           const KeyPair& ephemeral, std::uint64_t generation);

  // Incoming nodes.
  void HandleFrame(const Context& ctx, std::uint64_t generation, ByteView frame);
  void HandlerQueueLoop(const Context& ctx, const Context& connection_ctx,
                        std::uint64_t generation);
  void RunNodeHandler(const Context& ctx, const Node& node, std::uint64_t generation);
  // The client's own handling of the nodes that tell how its connection `generation` stands;
  // false for a node of any other tag.
  bool HandleConnectionNode(const Context& ctx, const Node& node, std::uint64_t generation);
  void HandleLeftoverConnectionNodes(const Context& ctx, std::uint64_t generation);
  // Queues `work` behind the nodes already waiting, to run on the node-handling thread of the
  // connection that takes it off the queue, one item at a time with the nodes. False when the
  // queue is full.
  bool QueueNodeWork(std::function<void(const Context&)> work);
  // ResetConnection, unless the owner has disconnected since `owner_disconnects` was read or
  // there is no connection to reset; returns whether it reset one.
  bool ResetConnectionUnlessDisconnected(std::uint64_t owner_disconnects);

  // Response waiters.
  std::shared_ptr<OneShot<Node>> WaitResponse(const std::string& id);
  bool ReceiveResponse(const Node& node);
  void ClearResponseWaiters(const Node& node);
  Result<Node> RetryFrame(const Context& ctx, std::string_view request_type, const std::string& id,
                          const Bytes& data, const Node& ending, Duration timeout);
  Result<Bytes> SendNodeAndGetData(const Context& ctx, const Node& node);

  // Connection events.
  // Of the connection `generation`.
  void HandleConnectSuccess(const Context& ctx, const Node& node, std::uint64_t generation);
  void HandleConnectFailure(const Context& ctx, const Node& node, std::uint64_t generation);
  void HandleStreamError(const Context& ctx, const Node& node, std::uint64_t generation);
  void HandleIB(const Context& ctx, const Node& node);
  void DispatchInTask(Event event, std::uint64_t connection = 0);
  // Tells the handlers of the logout, then erases the device, in that order on one task: a stop or
  // a crash between the two leaves a logout that was told and a device that the service refuses at
  // the next login, never an erased device whose logout nobody was told.
  void DispatchLogoutThenDelete(events::LoggedOut event, std::uint64_t connection,
                                std::string what);
  void DeleteDevice(const Context& ctx, std::string_view what);

  // Keep-alive.
  void KeepAliveLoop(const Context& ctx, const Context& connection_ctx, std::uint64_t generation);
  // One ping: whether the service answered it, and whether the loop goes on (not once `ctx`
  // ended).
  std::pair<bool, bool> SendKeepAlive(const Context& ctx);
  // The service of the connection whose context is `connection_ctx` left a ping unanswered; nothing
  // once that connection has ended.
  void MarkSilent(const Context& connection_ctx);
  // A new connection, or the service answered again; whether it had been silent.
  bool MarkAnswering();
  // A frame of connection `generation` came: the service answers, whatever it sent, so a silence
  // of that connection ends with it, told as KeepAliveRestored.
  void Heard(std::uint64_t generation);

  const std::shared_ptr<Device> device_;
  const Logger log_;
  const Logger recv_log_;
  const Logger send_log_;
  const std::string unique_id_;
  std::atomic<std::uint64_t> id_counter_{0};
  std::atomic<std::int64_t> server_time_offset_{0};  // nanoseconds
  std::atomic<bool> is_logged_in_{false};
  std::atomic<bool> force_auto_reconnect_{false};
  std::atomic<int> auto_reconnect_errors_{0};
  std::atomic<std::uint64_t> generation_{0};

  // The connection; written for a whole connect, read while sending.
  mutable std::shared_mutex socket_mutex_;
  std::shared_ptr<NoiseSocket> socket_;  // guarded by socket_mutex_
  std::uint64_t socket_generation_ = 0;  // guarded by socket_mutex_
  std::uint64_t owner_disconnects_ = 0;  // guarded by socket_mutex_

  // Events that others wait for: the expected-disconnect flag and completed logins.
  mutable std::mutex flags_mutex_;
  mutable std::condition_variable_any flags_changed_;
  bool expected_disconnect_ = false;    // guarded by flags_mutex_
  std::uint64_t logins_completed_ = 0;  // guarded by flags_mutex_
  Time last_successful_connect_;        // guarded by flags_mutex_

  // Stopped while the service does not answer the keep-alive of the current connection.
  mutable std::mutex silence_mutex_;
  std::stop_source silence_;  // guarded by silence_mutex_
  // Whether silence_ is stopped, for a look without the lock at every frame; written under it.
  std::atomic<bool> silent_now_{false};

  // What a Disconnect cancels: the dial and handshake in progress.
  std::mutex attempt_mutex_;
  std::shared_ptr<CancelScope> attempt_;  // guarded by attempt_mutex_

  mutable std::mutex settings_mutex_;
  DialSettings websocket_dial_;  // guarded by settings_mutex_
  DialSettings prelogin_dial_;   // guarded by settings_mutex_
  DialSettings media_dial_;      // guarded by settings_mutex_

  std::mutex handlers_mutex_;
  std::map<std::string, NodeHandler, std::less<>> node_handlers_;  // guarded by handlers_mutex_
  std::map<std::string, std::function<void(const Context&)>> login_hooks_;  // guarded likewise
  std::map<std::string, std::function<void()>> disconnect_hooks_;           // guarded likewise

  std::mutex event_handlers_mutex_;
  struct RegisteredHandler {
    ConnectionEventHandler handler;
    std::uint32_t id;
  };
  std::vector<RegisteredHandler> event_handlers_;  // guarded by event_handlers_mutex_

  std::mutex waiters_mutex_;
  std::map<std::string, std::shared_ptr<OneShot<Node>>> response_waiters_;  // guarded

  // Nodes waiting for their handler, in arrival order. It outlives connections.
  std::mutex queue_mutex_;
  std::condition_variable_any queue_changed_;
  std::deque<QueuedNode> handler_queue_;  // guarded by queue_mutex_
  // Connection events taken off the queue whose handlers have not finished yet.
  int connection_events_in_flight_ = 0;  // guarded by queue_mutex_
  // Held while a login result or stream error is handled, so that a socket end waits for it.
  std::mutex connection_events_mutex_;

  std::mutex upload_prekeys_mutex_;

  TaskGroup tasks_;  // last: its threads use everything above
};

}  // namespace ostrel::tamsel
