/*
 * Holds the client's transport settings, its handler registries and the exchange of requests and
 * answers. A request registers a waiter under its id, goes out as one frame and sleeps until
 * ReceiveResponse hands it the node with that id, or ClearResponseWaiters hands it the node that
 * ended the connection; in the second case SendIQ may send the same bytes once more after a
 * reconnection. Events pass through Dispatch, handler by handler. Event handlers, waiters and
 * sends work on copies taken under a mutex, after that mutex is released, so they may call back
 * into the client.
 */
#include "tamsel/connection/client.h"

#include <boost/url/parse.hpp>

#include "base/random.h"
#include "base/stack_trace.h"
#include "tamsel/binary/attrs.h"
#include "tamsel/binary/codec.h"
#include "tamsel/connection/core_internals.h"

namespace ostrel::tamsel {

// Tells a real answer from the node that ClearResponseWaiters puts in its place. The two cannot be
// confused, as ReceiveResponse passes on only "iq" and "ack" nodes.
bool IsConnectionEnd(const Node& node) {
  return node.tag == "xmlstreamend" || node.tag == "stream:error";
}
namespace {

std::atomic<std::uint32_t> next_handler_id{0};

// The prefix of this client's request ids: bytes 17 and 203 give "17.203-", and the first request
// is then "17.203-1". The counter keeps ids apart within one client; the random part makes a clash
// with another client's ids unlikely.
std::string MakeUniqueID() {
  const ByteArray<2> bytes = RandomArray<2>();
  return fmt::format("{}.{}-", bytes[0], bytes[1]);
}

}  // namespace

const ByteArray<32>& WACertPubKey() {
  // Decoded once, on the first call; C++ makes the initialisation of a local static thread-safe.
  // The unchecked dereferences rely on the literal being exactly 64 hex digits, so a changed key
  // must keep that length.
  static const ByteArray<32> key =
      *ToArray<32>(*FromHex("142375574d0a587166aae71ebe516437c4a28b73e3695c6ce1f7f9545da8ee6b"));
  return key;
}

// The sub-loggers are made from the member log_, not from the parameter, which has been moved from
// by then. This relies on log_ being declared before them in the class.
Client::Client(std::shared_ptr<Device> device, Logger log)
    : device_(std::move(device)),
      log_(std::move(log)),
      recv_log_(log_.Sub("Recv")),
      send_log_(log_.Sub("Send")),
      unique_id_(MakeUniqueID()) {
  service.cert_root_key = WACertPubKey();
  node_handlers_["ib"] = [this](const Context& ctx, const Node& node) { HandleIB(ctx, node); };
}

Client::~Client() {
  // The tasks are stopped here, in the body, while the members they use still exist; disconnecting
  // comes first, so that they are stopped without a live connection.
  Disconnect();
  tasks_.Stop();
}

// Only checks the URL and keeps it whole, user and password included, for the dialling code to
// interpret. The timeout stays at the default of SOCKSDialer.
Result<SOCKSDialer> NewSOCKS5Dialer(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail("invalid proxy address {:?}: {}", url, parsed.error().message());
  if (parsed->scheme() != "socks5" && parsed->scheme() != "socks5h") {
    return Fail("not a SOCKS5 proxy address: {:?}", parsed->scheme());
  }
  if (parsed->host().empty()) return Fail("SOCKS5 proxy address without a host");
  return SOCKSDialer{.url = std::string(url)};
}

Result<void> Client::SetProxyAddress(std::string_view address, SetProxyOptions options) {
  if (address.empty()) {
    // An empty address still replaces the transports that `options` select, so it removes a proxy
    // set earlier.
    SetProxy(nullptr, options);
    return {};
  }
  auto url = boost::urls::parse_uri(address);
  // The parser's own error, as it is (the address may hold a password).
  if (!url) return Fail(Error(url.error().message()));
  const std::string scheme = url->scheme();
  if (scheme == "http" || scheme == "https") {
    // The lambda owns a copy of the address, since the view may not outlive this call, and it
    // gives the same proxy for every target.
    SetProxy([proxy = std::string(address)](std::string_view) { return proxy; }, options);
    return {};
  }
  if (scheme == "socks5") {
    TRY_ASSIGN(const SOCKSDialer dialer, NewSOCKS5Dialer(address));
    SetSOCKSProxy(dialer, options);
    return {};
  }
  return Fail("unsupported proxy scheme \"{}\"", scheme);
}

void Client::SetProxy(ProxyFunc proxy, SetProxyOptions options) {
  DialSettings transport;
  // Shared, so that copies of the settings use one function object. An unset `proxy` leaves
  // proxy_for empty, which means a direct connection.
  if (proxy) transport.proxy_for = std::make_shared<const ProxyFunc>(std::move(proxy));
  CoreInternals(*this).SetTransport(transport, options);
}

void Client::SetSOCKSProxy(const SOCKSDialer& dialer, SetProxyOptions options) {
  CoreInternals(*this).SetTransport(
      DialSettings{.proxy = dialer.url, .connect_timeout = dialer.dial_timeout}, options);
}

void Client::SetMediaHTTPClient(DialSettings transport) {
  const std::lock_guard lock(settings_mutex_);
  media_dial_ = std::move(transport);
}

void Client::SetWebsocketHTTPClient(DialSettings transport) {
  const std::lock_guard lock(settings_mutex_);
  websocket_dial_ = std::move(transport);
}

void Client::SetPreLoginHTTPClient(DialSettings transport) {
  const std::lock_guard lock(settings_mutex_);
  prelogin_dial_ = std::move(transport);
}

// Returns a copy, so the caller dials without holding the lock. The service's CA file is filled in
// only in that copy: the stored settings stay empty and follow service.ca_file at the next call.
DialSettings Client::MediaDialSettings() const {
  const std::lock_guard lock(settings_mutex_);
  DialSettings dial = media_dial_;
  if (dial.ca_file.empty()) dial.ca_file = service.ca_file;
  return dial;
}

DialSettings Client::UpgradeDialSettings(bool paired) const {
  const std::lock_guard lock(settings_mutex_);
  DialSettings dial = paired ? websocket_dial_ : prelogin_dial_;
  if (dial.ca_file.empty()) dial.ca_file = service.ca_file;
  return dial;
}

void Client::SetNodeHandler(std::string tag, NodeHandler handler) {
  const std::lock_guard lock(handlers_mutex_);
  node_handlers_[std::move(tag)] = std::move(handler);
}

// Setting a name again replaces its hook, and removing a name that is not there does nothing.
void Client::SetLoginHook(std::string name, std::function<void(const Context&)> hook) {
  const std::lock_guard lock(handlers_mutex_);
  if (hook) {
    login_hooks_[std::move(name)] = std::move(hook);
  } else {
    login_hooks_.erase(name);
  }
}

void Client::SetDisconnectHook(std::string name, std::function<void()> hook) {
  const std::lock_guard lock(handlers_mutex_);
  if (hook) {
    disconnect_hooks_[std::move(name)] = std::move(hook);
  } else {
    disconnect_hooks_.erase(name);
  }
}

// Events.

std::uint32_t Client::AddEventHandler(std::function<void(const Event&)> handler) {
  return AddEventHandlerWithSuccessStatus([handler = std::move(handler)](const Event& event) {
    handler(event);
    return true;
  });
}

std::uint32_t Client::AddEventHandlerWithSuccessStatus(EventHandler handler) {
  // Adapts the plain yes or no to Handled and drops the connection number; a false becomes
  // kRefused, which ends the dispatch of that event.
  return AddConnectionEventHandler(
      [handler = std::move(handler)](const Event& event, std::uint64_t) {
        return handler(event) ? Handled::kTaken : Handled::kRefused;
      });
}

std::uint32_t Client::AddConnectionEventHandler(ConnectionEventHandler handler) {
  // The counter is shared by all clients of the process and raised before use, so the first id is
  // 1 and an id from one client does not match a handler of another.
  const std::uint32_t id = ++next_handler_id;
  const std::lock_guard lock(event_handlers_mutex_);
  event_handlers_.push_back({std::move(handler), id});
  return id;
}

bool Client::RemoveEventHandler(std::uint32_t id) {
  const std::lock_guard lock(event_handlers_mutex_);
  for (auto it = event_handlers_.begin(); it != event_handlers_.end(); ++it) {
    if (it->id == id) {
      event_handlers_.erase(it);
      return true;
    }
  }
  return false;
}

void Client::RemoveEventHandlers() {
  const std::lock_guard lock(event_handlers_mutex_);
  event_handlers_.clear();
}

std::size_t Client::EventHandlerCount() {
  const std::lock_guard lock(event_handlers_mutex_);
  return event_handlers_.size();
}

Handled Client::Dispatch(const Event& event, std::uint64_t connection) {
  // Over a copy, so that a handler may add or remove handlers, itself included.
  std::vector<RegisteredHandler> handlers;
  {
    const std::lock_guard lock(event_handlers_mutex_);
    // As a result, a handler removed during this dispatch is still called for this event, and one
    // added during it first sees the next event.
    handlers = event_handlers_;
  }
  for (const RegisteredHandler& registered : handlers) {
    Handled handled = Handled::kTaken;
    const Result<void> ran =
        CatchExceptions([&] { handled = registered.handler(event, connection); });
    if (!ran) {
      log_.Errorf("Event handler panicked while handling a {}: {}\n{}", EventName(event),
                  ran.error(), CurrentStackTrace());
      // Whatever it meant to keep of the event may not be kept: it is to come again.
      return Handled::kNotStored;
    }
    // Later handlers do not see the event: of A, B and C, if B returns kRefused, C is not called
    // and the caller gets kRefused.
    if (handled != Handled::kTaken) return handled;
  }
  return Handled::kTaken;
}

void Client::DispatchInTask(Event event, std::uint64_t connection) {
  // The task owns the event, as the caller's copy may be gone when it runs. What the handlers made
  // of the event is dropped, so this suits only events that need not come again.
  tasks_.Spawn("dispatch event", [this, event = std::move(event), connection](const Context&) {
    DispatchEvent(event, connection);
  });
}

// Requests.

std::string Client::GenerateRequestID() { return unique_id_ + std::to_string(++id_counter_); }

// Returns the encoded node as it was before the socket's encryption, which lets RetryFrame send it
// again over another connection.
Result<Bytes> Client::SendNodeAndGetData(const Context& ctx, const Node& node) {
  std::shared_ptr<NoiseSocket> socket;
  {
    const std::shared_lock lock(socket_mutex_);
    // Holding a reference keeps the socket alive through the send without the lock; a connect
    // needs that lock exclusively and would otherwise wait for a slow send.
    socket = socket_;
  }
  if (!socket) return Fail(kErrNotConnected);
  Bytes data = Marshal(node);
  if (send_log_.Enabled(LogLevel::kDebug)) send_log_.Debugf("{}", node.LogString());
  TRY(socket->SendFrame(ctx, data));
  return data;
}

Result<void> Client::SendNode(const Context& ctx, const Node& node) {
  TRY(SendNodeAndGetData(ctx, node));
  return {};
}

std::shared_ptr<OneShot<Node>> Client::WaitResponse(const std::string& id) {
  auto waiter = std::make_shared<OneShot<Node>>();
  const std::lock_guard lock(waiters_mutex_);
  // A second waiter under the same id displaces the first, which then gets no answer, so ids in
  // flight must be unique.
  response_waiters_[id] = waiter;
  return waiter;
}

void Client::CancelResponse(const std::string& id) {
  const std::lock_guard lock(waiters_mutex_);
  response_waiters_.erase(id);
}

// Returns true only if a waiter took the node. The entry is erased with the first answer, so a
// duplicate answer finds none and returns false, as does one that comes after CancelResponse.
bool Client::ReceiveResponse(const Node& node) {
  if (node.tag != "iq" && node.tag != "ack") return false;
  const auto id = node.attrs.find("id");
  if (id == node.attrs.end()) return false;
  const auto* text = std::get_if<std::string>(&id->second);
  if (text == nullptr) return false;
  std::shared_ptr<OneShot<Node>> waiter;
  {
    const std::lock_guard lock(waiters_mutex_);
    const auto found = response_waiters_.find(*text);
    if (found == response_waiters_.end()) return false;
    waiter = std::move(found->second);
    response_waiters_.erase(found);
  }
  // Set after the lock is released, so that the woken thread can register or cancel waiters at
  // once.
  waiter->Set(node);
  return true;
}

void Client::ClearResponseWaiters(const Node& node) {
  std::map<std::string, std::shared_ptr<OneShot<Node>>> waiters;
  {
    const std::lock_guard lock(waiters_mutex_);
    // Swapping empties the map in one step: each waiter gets the ending node once, and a request
    // registered afterwards, such as a retry, is not touched by this round.
    waiters.swap(response_waiters_);
  }
  for (auto& [id, waiter] : waiters) waiter->Set(node);
}

Result<Client::PendingIQ> Client::SendIQAsync(const Context& ctx, InfoQuery query) {
  if (query.id.empty()) query.id = GenerateRequestID();
  // Registered before the send, because the answer may arrive on another thread before the send
  // returns; registered later, it could be missed.
  PendingIQ pending{.id = query.id, .answer = WaitResponse(query.id)};
  AttrMap attrs{{"id", query.id}, {"xmlns", query.xmlns}, {"type", query.type}};
  if (!query.smax_id.empty()) attrs["smax_id"] = query.smax_id;
  if (!query.to.IsEmpty()) attrs["to"] = query.to;
  if (!query.target.IsEmpty()) attrs["target"] = query.target;
  Result<Bytes> sent =
      SendNodeAndGetData(ctx, MakeNode("iq", std::move(attrs), std::move(query.content)));
  if (!sent) {
    // No answer will be awaited for a frame that failed to go out, and the entry would otherwise
    // stay in the map.
    CancelResponse(pending.id);
    return Fail(sent.error());
  }
  pending.bytes = std::move(*sent);
  return pending;
}

namespace {

// Whether the service ended the stream over the login itself: code 401, or a conflict of type
// "replaced" or "device_removed". Any other ending, a bare "xmlstreamend" included, leaves the
// request open to a retry.
bool IsAuthErrorDisconnect(const Node& node) {
  if (node.tag != "stream:error") return false;
  AttrUtility ag = AttrGetter(node);
  if (ag.OptionalString("code") == "401") return true;
  const auto [conflict, found] = node.GetOptionalChildByTag({"conflict"});
  if (!found) return false;
  const std::string type = AttrGetter(*conflict).OptionalString("type");
  return type == "replaced" || type == "device_removed";
}

}  // namespace

// Waits for `waiter`; on every way out but an answer the waiter is unregistered.
static Result<Node> AwaitAnswer(Client& client, const Context& ctx, const std::string& id,
                                const std::shared_ptr<OneShot<Node>>& waiter, Duration timeout) {
  // Only a positive timeout adds a limit; otherwise the wait lasts as long as `ctx` allows. SendIQ
  // has already turned zero into the default.
  const Context bounded = timeout > Duration::zero() ? ctx.WithTimeout(timeout) : ctx;
  Result<Node> answer = waiter->Wait(bounded);
  if (answer) return answer;
  client.CancelResponse(id);
  // Tested on the caller's context, not on `bounded`: an end of the caller's own context is
  // reported as such, and only the added limit gives kErrIQTimedOut.
  if (ctx.Done()) return Fail(ctx.Check().error());
  return Fail(kErrIQTimedOut);
}

Result<Node> Client::SendIQ(const Context& ctx, InfoQuery query) {
  const Duration timeout =
      query.timeout == Duration::zero() ? timings.default_iq_timeout : query.timeout;
  // Both fields are read before `query` is moved into SendIQAsync.
  const bool no_retry = query.no_retry;
  bool* const written = query.written;
  TRY_ASSIGN(PendingIQ pending, SendIQAsync(ctx, std::move(query)));
  // Set before the wait, so it stays true when the wait then fails or times out. A send that fails
  // leaves it as it was.
  if (written != nullptr) *written = true;
  TRY_ASSIGN(Node answer, AwaitAnswer(*this, ctx, pending.id, pending.answer, timeout));
  if (IsConnectionEnd(answer)) {
    if (no_retry) return Fail(MakeDisconnectedError("info query", answer));
    TRY_ASSIGN(answer, RetryFrame(ctx, "info query", pending.id, pending.bytes, answer, timeout));
  }
  if (answer.tag == "iq") {
    const std::string type = AttrGetter(answer).OptionalString("type");
    if (type == "result") return answer;
    if (type == "error") return Fail(ParseIQError(answer));
  }
  // Reached by an "ack" and by an "iq" of any other type; the node goes into the error so that the
  // caller can look at it.
  return Fail(MakeIQError({.raw_node = answer}));
}

// Sends the request a second and last time, with the same id and bytes. A caller whose request
// must not be carried out twice sets no_retry, since the service may have acted on the first frame
// before the connection ended.
Result<Node> Client::RetryFrame(const Context& ctx, std::string_view request_type,
                                const std::string& id, const Bytes& data, const Node& ending,
                                Duration timeout) {
  if (IsAuthErrorDisconnect(ending)) {
    log_.Debugf(
        "{} ({}) was interrupted by websocket disconnection ({}), not retrying as it looks like "
        "an auth error",
        id, request_type, ending.XMLString());
    return Fail(MakeDisconnectedError(std::string(request_type), ending));
  }
  log_.Debugf(
      "{} ({}) was interrupted by websocket disconnection ({}), waiting for reconnect "
      "to retry...",
      id, request_type, ending.XMLString());
  if (!WaitForConnection(timings.resend_wait)) {
    log_.Debugf("Websocket didn't reconnect within 5 seconds of failed {} ({})", request_type, id);
    return Fail(MakeDisconnectedError(std::string(request_type), ending));
  }
  std::shared_ptr<NoiseSocket> socket;
  {
    const std::shared_lock lock(socket_mutex_);
    socket = socket_;
  }
  if (!socket) return Fail(kErrNotConnected);
  // A new waiter is needed, because the ending of the old connection took the first one out of the
  // map. As in SendIQAsync, it is registered before the send.
  std::shared_ptr<OneShot<Node>> waiter = WaitResponse(id);
  if (Result<void> sent = socket->SendFrame(ctx, data); !sent) {
    CancelResponse(id);
    return Fail(sent.error());
  }
  TRY_ASSIGN(Node answer, AwaitAnswer(*this, ctx, id, waiter, timeout));
  if (!IsConnectionEnd(answer)) return answer;
  log_.Debugf(
      "Retrying {} {} was interrupted by websocket disconnection ({}), not retrying anymore",
      request_type, id, answer.XMLString());
  return Fail(MakeDisconnectedError(fmt::format("{} (retry)", request_type), answer));
}

Result<void> Client::SetPassive(const Context& ctx, bool passive) {
  TRY(SendIQ(ctx, {.xmlns = "passive",
                   .type = "set",
                   .to = kServerJID,
                   .content = std::vector<Node>{MakeNode(passive ? "passive" : "active")}}));
  return {};
}

// Takes the pair in either order. A pair that is not one LID and one phone-number address is
// ignored, and a failed store is only logged, so callers need not check either.
void Client::StoreLIDPNMapping(const Context& ctx, const JID& first, const JID& second) {
  const JID* lid = nullptr;
  const JID* pn = nullptr;
  if (first.server == kLidServer && second.server == kUserServer) {
    lid = &first;
    pn = &second;
  } else if (first.server == kUserServer && second.server == kLidServer) {
    lid = &second;
    pn = &first;
  } else {
    return;
  }
  if (Result<void> stored = device_->LIDs()->PutLIDMapping(ctx, *lid, *pn); !stored) {
    log_.Errorf("Failed to store LID-PN mapping for {} -> {}: {}", *lid, *pn, stored.error());
  }
}

std::string Client::UnifiedSessionID() const {
  // The Unix epoch fell on a Thursday, so adding three days makes the remainder count from Monday
  // 00:00 UTC: Monday 5 January 1970 is day 4, and 4 + 3 = 7 gives 0.
  constexpr std::int64_t kWeekMillis = 7 * 24 * 3600 * 1000LL;
  const std::int64_t millis = (ServerTime() + 72h).UnixMillis();
  // The second addition and modulo keep the result in range for times before the epoch, where %
  // yields a negative: -1 becomes one less than a week.
  return std::to_string(((millis % kWeekMillis) + kWeekMillis) % kWeekMillis);
}

void Client::SendUnifiedSession() {
  const Node node = MakeNode(
      "ib", {}, std::vector<Node>{MakeNode("unified_session", {{"id", UnifiedSessionID()}})});
  if (Result<void> sent = SendNode(background_event_ctx, node); !sent) {
    log_.Debugf("Failed to send unified_session telemetry: {}", sent.error());
  }
}

void Client::SetServerTime(std::int64_t unix_seconds) {
  const Time server = Time::FromUnix(unix_seconds);
  const Time now = clock->Now();
  // The server sends whole seconds, so the clock is rounded to the nearest one before comparing.
  // With the clock at 10.6 s and the server at 15, the offset is 15 - 11 = 4 s, and ServerTime
  // then gives 14.6 s.
  const Time rounded = Time::FromUnix(now.Unix() + (now.Nanosecond() >= 500'000'000 ? 1 : 0));
  server_time_offset_ = (server - rounded).count();
}

Time Client::ServerTime() const { return clock->Now() + Duration(server_time_offset_.load()); }

}  // namespace ostrel::tamsel
