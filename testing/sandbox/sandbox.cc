#include "testing/sandbox/sandbox.h"

#include <deque>
#include <optional>

#include "tamsel/binary/attrs.h"
#include "tamsel/binary/codec.h"
#include "tamsel/crypto/cipher.h"
#include "tamsel/proto/codec.h"
#include "tamsel/socket/frame_reassembler.h"
#include "tamsel/socket/frame_socket.h"
#include "tamsel/socket/noise_handshake.h"
#include "waCert/WACert.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace ostrel::sandbox {
namespace {

using tamsel::AttrMap;
using tamsel::MakeNode;

constexpr Duration kHandshakeWait = 20s;

std::string Text(std::string_view text) { return std::string(text); }

}  // namespace

Node IQResult(const Node& request, tamsel::NodeContent content) {
  tamsel::AttrUtility ag = tamsel::AttrGetter(request);
  return MakeNode(
      "iq",
      {{"id", ag.OptionalString("id")}, {"type", Text("result")}, {"from", tamsel::kServerJID}},
      std::move(content));
}

Node IQError(const Node& request, int code, std::string text) {
  tamsel::AttrUtility ag = tamsel::AttrGetter(request);
  return MakeNode(
      "iq",
      {{"id", ag.OptionalString("id")}, {"type", Text("error")}, {"from", tamsel::kServerJID}},
      std::vector<Node>{
          MakeNode("error", {{"code", std::int64_t{code}}, {"text", std::move(text)}})});
}

Session::Session(std::shared_ptr<ServerConnection> connection, int index, Bytes read_key,
                 Bytes write_key, Bytes client_payload)
    : connection_(std::move(connection)),
      index_(index),
      read_key_(std::move(read_key)),
      write_key_(std::move(write_key)),
      client_payload_(std::move(client_payload)) {}

bool Session::Send(const Node& node) { return SendPayload(tamsel::Marshal(node)); }

bool Session::SendPayload(ByteView payload) {
  const std::lock_guard lock(write_mutex_);
  Result<Bytes> sealed =
      tamsel::gcmutil::Encrypt(write_key_, tamsel::GenerateIV(write_counter_++), payload, {});
  return sealed && connection_->Send(tamsel::EncodeFrame(*sealed));
}

bool Session::SendGarbage() {
  const std::lock_guard lock(write_mutex_);
  ++write_counter_;
  return connection_->Send(tamsel::EncodeFrame(Bytes(40, 0x5a)));
}

bool Session::SendText(std::string text) { return connection_->SendText(std::move(text)); }

void Session::Close(int code) { connection_->Close(code); }

bool Session::IsOpen() const { return connection_->IsOpen(); }

std::vector<Node> Session::Received() const {
  const std::lock_guard lock(mutex_);
  return received_;
}

Result<Node> Session::WaitFor(const Context& ctx,
                              const std::function<bool(const Node&)>& match) const {
  std::unique_lock lock(mutex_);
  std::optional<Node> found;
  TRY(ctx.Wait(changed_, lock, [&] {
    for (const Node& node : received_) {
      if (match(node)) {
        found = node;
        return true;
      }
    }
    return false;
  }));
  return *found;
}

int Session::bad_frames() const {
  const std::lock_guard lock(mutex_);
  return bad_frames_;
}

Result<Node> Session::Receive(ByteView frame) {
  Result<Node> node = [&]() -> Result<Node> {
    TRY_ASSIGN(Bytes plain,
               tamsel::gcmutil::Decrypt(read_key_, tamsel::GenerateIV(read_counter_++), frame, {}));
    TRY_ASSIGN(Bytes unpacked, tamsel::Unpack(plain));
    return tamsel::Unmarshal(unpacked);
  }();
  const std::lock_guard lock(mutex_);
  if (node) {
    received_.push_back(*node);
  } else {
    ++bad_frames_;
  }
  changed_.notify_all();
  return node;
}

Sandbox::Sandbox(CertificateOptions certificates) : certificates_(certificates) {}

Result<std::unique_ptr<Sandbox>> Sandbox::Start(CertificateOptions certificates) {
  std::unique_ptr<Sandbox> sandbox(new Sandbox(certificates));
  sandbox->InstallDefaults();
  Sandbox* self = sandbox.get();
  TRY_ASSIGN(sandbox->server_, WebSocketServer::Listen(
                                   [self](const std::string&) {
                                     const std::lock_guard lock(self->mutex_);
                                     ++self->attempts_;
                                     self->changed_.notify_all();
                                     if (self->refuse_count_ > 0) {
                                       --self->refuse_count_;
                                       return self->refuse_status_;
                                     }
                                     return 0;
                                   },
                                   [self](std::shared_ptr<ServerConnection> connection) {
                                     self->readers_.Spawn("sandbox session",
                                                          [self, connection](const Context& ctx) {
                                                            self->Serve(connection, ctx);
                                                          });
                                   }));
  return sandbox;
}

Sandbox::~Sandbox() {
  server_.reset();
  readers_.Stop();
}

std::string Sandbox::url() const {
  return fmt::format("ws://127.0.0.1:{}/ws/chat", server_->port());
}

void Sandbox::Handle(const std::string& key, NodeHandler handler) {
  const std::lock_guard lock(mutex_);
  handlers_[key] = std::move(handler);
}

Sandbox::NodeHandler Sandbox::handler(const std::string& key) const {
  const std::lock_guard lock(mutex_);
  const auto found = handlers_.find(key);
  return found == handlers_.end() ? NodeHandler() : found->second;
}

void HeldRequests::Take(Session& session, const Node& node) {
  {
    const std::lock_guard lock(mutex_);
    if (!released_) {
      held_.emplace_back(&session, node);
      changed_.notify_all();
      return;
    }
  }
  pass_(session, node);
}

Result<void> HeldRequests::Wait(const Context& ctx, std::size_t count) const {
  std::unique_lock lock(mutex_);
  return ctx.Wait(changed_, lock, [&] { return held_.size() >= count; });
}

std::size_t HeldRequests::held() const {
  const std::lock_guard lock(mutex_);
  return held_.size();
}

void HeldRequests::Release() {
  std::vector<std::pair<Session*, Node>> held;
  {
    const std::lock_guard lock(mutex_);
    released_ = true;
    held = std::move(held_);
    held_.clear();
  }
  for (auto& [session, node] : held) pass_(*session, node);
}

std::shared_ptr<HeldRequests> Sandbox::Hold(const std::string& key,
                                            std::function<bool(const Node&)> match) {
  const NodeHandler before = handler(key);
  const bool iq = key.starts_with("iq:");
  const auto pass = [before, iq](Session& session, const Node& node) {
    if (before) {
      before(session, node);
    } else if (iq) {
      session.Send(IQError(node, 501, "feature-not-implemented"));
    }
  };
  auto held = std::make_shared<HeldRequests>(pass);
  Handle(key, [held, pass, match = std::move(match)](Session& session, const Node& node) {
    if (match && !match(node)) return pass(session, node);
    held->Take(session, node);
  });
  return held;
}

void Sandbox::OnLogin(LoginHandler handler) {
  const std::lock_guard lock(mutex_);
  on_login_ = std::move(handler);
}

void Sandbox::RefuseLogins(LoginRefusal refusal) {
  const std::lock_guard lock(mutex_);
  login_refusal_ = std::move(refusal);
}

void Sandbox::AfterLogin(SessionHandler handler) {
  const std::lock_guard lock(mutex_);
  after_login_.push_back(std::move(handler));
}

void Sandbox::RefuseUpgrades(int status, int count) {
  const std::lock_guard lock(mutex_);
  refuse_status_ = status;
  refuse_count_ = count;
}

void Sandbox::BreakHandshakes(HandshakeFault fault, int count) {
  const std::lock_guard lock(mutex_);
  handshake_fault_ = fault;
  broken_handshakes_ = count;
}

Result<std::shared_ptr<Session>> Sandbox::WaitSession(const Context& ctx, int index) const {
  std::unique_lock lock(mutex_);
  TRY(ctx.Wait(changed_, lock, [&] { return static_cast<int>(sessions_.size()) > index; }));
  return sessions_[static_cast<std::size_t>(index)];
}

int Sandbox::session_count() const {
  const std::lock_guard lock(mutex_);
  return static_cast<int>(sessions_.size());
}

int Sandbox::connection_attempts() const {
  const std::lock_guard lock(mutex_);
  return attempts_;
}

int Sandbox::server_prekey_count() const {
  const std::lock_guard lock(mutex_);
  return prekeys_;
}

void Sandbox::set_server_prekey_count(int count) {
  const std::lock_guard lock(mutex_);
  prekeys_ = count;
}

Bytes Sandbox::CertificateChain() const {
  const Time now = certificates_.issued_at.value_or(SystemClock().Now());
  auto details = [&](std::uint32_t serial, std::uint32_t issuer, ByteView key,
                     Duration not_after_offset) {
    WACert::CertChain::NoiseCertificate::Details record;
    record.set_serial(serial);
    record.set_issuerserial(issuer);
    record.set_key(ToString(key));
    record.set_notbefore(
        static_cast<std::uint64_t>((now + certificates_.not_before_offset).Unix()));
    record.set_notafter(static_cast<std::uint64_t>((now + not_after_offset).Unix()));
    return *tamsel::Encode(record);
  };
  WACert::CertChain chain;
  const std::string intermediate = details(1, certificates_.intermediate_issuer_serial,
                                           intermediate_.pub, certificates_.not_after_offset);
  chain.mutable_intermediate()->set_details(intermediate);
  chain.mutable_intermediate()->set_signature(
      ToString(tamsel::SignXEdDSA(root_.priv, intermediate)));
  const KeyPair other = tamsel::NewKeyPair();
  const std::string leaf =
      details(2, 1, certificates_.leaf_for_other_key ? other.pub : static_.pub,
              certificates_.leaf_not_after_offset.value_or(certificates_.not_after_offset));
  chain.mutable_leaf()->set_details(leaf);
  const KeyPair& leaf_signer = certificates_.leaf_signed_by_root ? root_ : intermediate_;
  chain.mutable_leaf()->set_signature(ToString(tamsel::SignXEdDSA(leaf_signer.priv, leaf)));
  return ToBytes(*tamsel::Encode(chain));
}

Result<std::shared_ptr<Session>> Sandbox::Handshake(
    const std::shared_ptr<ServerConnection>& connection, const NextFrame& next,
    const Context& ctx) {
  const Context wait = ctx.WithTimeout(kHandshakeWait);
  auto next_frame = [&] { return next(wait); };
  tamsel::NoiseHandshake noise;
  noise.Start(tamsel::kNoiseProtocolName, tamsel::kWAConnHeader);
  TRY_ASSIGN(Bytes hello_frame, next_frame());
  TRY_ASSIGN(auto hello, tamsel::Decode<WAWebProtobufsWa6::HandshakeMessage>(hello_frame));
  const auto client_ephemeral = ToArray<32>(hello.clienthello().ephemeral());
  if (!client_ephemeral) return Fail("bad client hello");
  noise.Authenticate(*client_ephemeral);

  const KeyPair ephemeral = tamsel::NewKeyPair();
  noise.Authenticate(ephemeral.pub);
  TRY(noise.MixSharedSecretIntoKey(ephemeral.priv, *client_ephemeral));
  TRY_ASSIGN(Bytes static_sealed, noise.Encrypt(static_.pub));
  TRY(noise.MixSharedSecretIntoKey(static_.priv, *client_ephemeral));
  TRY_ASSIGN(Bytes chain_sealed, noise.Encrypt(CertificateChain()));
  WAWebProtobufsWa6::HandshakeMessage server_hello;
  server_hello.mutable_serverhello()->set_ephemeral(ToString(ephemeral.pub));
  server_hello.mutable_serverhello()->set_static_(ToString(static_sealed));
  server_hello.mutable_serverhello()->set_payload(ToString(chain_sealed));
  TRY_ASSIGN(std::string server_hello_bytes, tamsel::Encode(server_hello));
  if (!connection->Send(tamsel::EncodeFrame(server_hello_bytes))) return Fail("connection closed");

  TRY_ASSIGN(Bytes finish_frame, next_frame());
  TRY_ASSIGN(auto finish, tamsel::Decode<WAWebProtobufsWa6::HandshakeMessage>(finish_frame));
  TRY_ASSIGN(Bytes client_static_bytes, noise.Decrypt(finish.clientfinish().static_()));
  const auto client_static = ToArray<32>(client_static_bytes);
  if (!client_static) return Fail("bad client static key");
  TRY(noise.MixSharedSecretIntoKey(ephemeral.priv, *client_static));
  TRY_ASSIGN(Bytes payload, noise.Decrypt(finish.clientfinish().payload()));
  auto [client_write, client_read] = noise.Split();

  std::shared_ptr<Session> session;
  {
    const std::lock_guard lock(mutex_);
    session = std::make_shared<Session>(connection, static_cast<int>(sessions_.size()),
                                        std::move(client_write), std::move(client_read),
                                        std::move(payload));
    sessions_.push_back(session);
    changed_.notify_all();
  }
  return session;
}

void Sandbox::Serve(std::shared_ptr<ServerConnection> connection, const Context& ctx) {
  tamsel::FrameReassembler reassembler;
  std::deque<Bytes> frames;
  bool first = true;
  const NextFrame next = [&](const Context& wait) -> Result<Bytes> {
    while (frames.empty()) {
      TRY_ASSIGN(Bytes message, connection->Read(wait));
      ByteView piece = message;
      if (first) {
        if (piece.size() < tamsel::kWAConnHeader.size() ||
            !Equal(piece.first(tamsel::kWAConnHeader.size()), tamsel::kWAConnHeader)) {
          return Fail("connection header missing");
        }
        piece = piece.subspan(tamsel::kWAConnHeader.size());
        first = false;
      }
      TRY(reassembler.Feed(piece, [&](Bytes frame) -> Result<void> {
        frames.push_back(std::move(frame));
        return {};
      }));
    }
    Bytes frame = std::move(frames.front());
    frames.pop_front();
    return frame;
  };

  std::optional<HandshakeFault> fault;
  {
    const std::lock_guard lock(mutex_);
    if (broken_handshakes_ > 0) {
      --broken_handshakes_;
      fault = handshake_fault_;
    }
  }
  if (fault) {
    if (!next(ctx.WithTimeout(kHandshakeWait))) return;  // the client's hello
    if (*fault == HandshakeFault::kReset) {
      connection->Close(ServerConnection::kReset);
    } else if (*fault == HandshakeFault::kClose) {
      (void)ctx.Sleep(200ms);
      connection->Close(1000);
    } else {
      while (connection->Read(ctx)) {
      }
    }
    return;
  }
  Result<std::shared_ptr<Session>> session = Handshake(connection, next, ctx);
  if (!session) {
    connection->Close(0);
    return;
  }
  LoginHandler on_login;
  LoginRefusal refusal;
  std::vector<SessionHandler> after_login;
  {
    const std::lock_guard lock(mutex_);
    on_login = on_login_;
    refusal = login_refusal_;
    after_login = after_login_;
  }
  if (const int reason = refusal ? refusal(**session) : 0; reason != 0) {
    (*session)->Send(MakeNode("failure", {{"reason", std::int64_t{reason}}}));
    (*session)->Close(1000);
    return;
  }
  if (on_login) on_login(**session);
  for (const SessionHandler& handler : after_login) handler(*session);
  for (;;) {
    Result<Bytes> frame = next(ctx);
    if (!frame) return;
    if (Result<Node> node = (*session)->Receive(*frame)) Dispatch(**session, *node);
  }
}

void Sandbox::Dispatch(Session& session, const Node& node) {
  std::string key = node.tag;
  if (node.tag == "iq") {
    tamsel::AttrUtility ag = tamsel::AttrGetter(node);
    key = "iq:" + ag.OptionalString("xmlns");
  }
  NodeHandler handler;
  {
    const std::lock_guard lock(mutex_);
    if (const auto found = handlers_.find(key); found != handlers_.end()) handler = found->second;
  }
  if (handler) {
    handler(session, node);
  } else if (node.tag == "iq") {
    session.Send(IQError(node, 501, "feature-not-implemented"));
  }
}

void Sandbox::InstallDefaults() {
  const auto answer = [](Session& session, const Node& node) { session.Send(IQResult(node)); };
  handlers_["iq:w:p"] = answer;
  handlers_["iq:passive"] = answer;
  handlers_["iq:md"] = answer;
  handlers_["iq:urn:xmpp:whatsapp:push"] = answer;
  handlers_["iq:encrypt"] = [this](Session& session, const Node& node) {
    tamsel::AttrUtility ag = tamsel::AttrGetter(node);
    if (ag.OptionalString("type") == "set") {
      const int uploaded =
          static_cast<int>(node.GetChildByTag({"list"}).GetChildrenByTag("key").size());
      {
        const std::lock_guard lock(mutex_);
        prekeys_ += uploaded;
      }
      session.Send(IQResult(node));
      return;
    }
    if (node.GetOptionalChildByTag({"count"}).second) {
      session.Send(IQResult(node, std::vector<Node>{MakeNode(
                                      "count", {{"value", std::int64_t{server_prekey_count()}}})}));
      return;
    }
    session.Send(IQError(node, 501, "feature-not-implemented"));
  };
  handlers_["iq:w:m"] = [](Session& session, const Node& node) {
    session.Send(IQResult(
        node, std::vector<Node>{MakeNode(
                  "media_conn",
                  {{"auth", Text("sandbox-media-auth")},
                   {"ttl", std::int64_t{300}},
                   {"auth_ttl", std::int64_t{600}},
                   {"max_buckets", std::int64_t{12}}},
                  std::vector<Node>{MakeNode("host", {{"hostname", Text("127.0.0.1")}})})}));
  };
  on_login_ = [](Session& session) {
    session.Send(MakeNode("success", {{"t", SystemClock().Now().Unix()}}));
  };
}

}  // namespace ostrel::sandbox
