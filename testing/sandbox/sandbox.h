#pragma once

// A stand-in for the messaging service, for tests: it speaks the client's node encoding and the
// Noise handshake over a real WebSocket on loopback, presents a certificate chain of its own, and
// answers nodes through handlers chosen by tag ("iq" by "iq:" and the namespace). A small core;
// later parts of the client add handlers for what they need (phones, contacts, groups, media).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/tasks.h"
#include "base/time.h"
#include "tamsel/binary/node.h"
#include "tamsel/crypto/keys.h"
#include "testing/sandbox/websocket_server.h"

namespace ostrel::sandbox {

using tamsel::JID;
using tamsel::KeyPair;
using tamsel::Node;

// The chain the server presents. Each knob breaks one piece, for the client's checks.
struct CertificateOptions {
  // What the offsets count from; now when unset.
  std::optional<Time> issued_at;
  Duration not_before_offset = -1h;
  Duration not_after_offset = 24h;
  // The leaf's own end, when it differs from the intermediate's.
  std::optional<Duration> leaf_not_after_offset;
  bool leaf_signed_by_root = false;  // instead of by the intermediate
  bool leaf_for_other_key = false;   // certify a key that is not the server's static key
  std::uint32_t intermediate_issuer_serial = 0;
};

// One client connection after the handshake.
class Session {
 public:
  Session(std::shared_ptr<ServerConnection> connection, int index, Bytes read_key, Bytes write_key,
          Bytes client_payload);

  int index() const { return index_; }
  // The encoded client payload of the handshake.
  const Bytes& client_payload() const { return client_payload_; }

  // Encrypts and sends one node. False once the connection is closed.
  bool Send(const Node& node);
  // Encrypts and sends an arbitrary frame payload (a flags byte and node bytes, or anything).
  bool SendPayload(ByteView payload);
  // Sends a frame that will not decrypt; the client's read counter still advances.
  bool SendGarbage();
  // Sends a text message, outside the frames: the service never does.
  bool SendText(std::string text);
  // A close frame with `code`, or with 0 a drop without one.
  void Close(int code);
  bool IsOpen() const;

  // Every node received so far, in order.
  std::vector<Node> Received() const;
  // Waits for a received node that `match` accepts, from the first on.
  Result<Node> WaitFor(const Context& ctx, const std::function<bool(const Node&)>& match) const;
  // Frames that did not decrypt or decode.
  int bad_frames() const;

  // Used by the sandbox's reader: decrypts one frame and records its node.
  Result<Node> Receive(ByteView frame);

 private:
  const std::shared_ptr<ServerConnection> connection_;
  const int index_;
  const Bytes read_key_;
  const Bytes write_key_;
  const Bytes client_payload_;
  std::mutex write_mutex_;
  std::uint32_t write_counter_ = 0;  // guarded by write_mutex_
  std::uint32_t read_counter_ = 0;   // used by the reader only
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  std::vector<Node> received_;  // guarded by mutex_
  int bad_frames_ = 0;          // guarded by mutex_
};

// An "iq" answer to `request`: the same id, from the server, of type "result" or "error".
Node IQResult(const Node& request, tamsel::NodeContent content = {});
Node IQError(const Node& request, int code, std::string text);

// Requests that the sandbox keeps unanswered, for tests of what a client does while it waits.
// Thread-safe.
class HeldRequests {
 public:
  using Pass = std::function<void(Session& session, const Node& node)>;
  explicit HeldRequests(Pass pass) : pass_(std::move(pass)) {}

  // Keeps the node, or once released passes it straight on.
  void Take(Session& session, const Node& node);
  // Waits until `count` nodes are held.
  Result<void> Wait(const Context& ctx, std::size_t count = 1) const;
  std::size_t held() const;
  // Hands every held node, in arrival order, to the handling there was, and every later one too.
  void Release();

 private:
  const Pass pass_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  std::vector<std::pair<Session*, Node>> held_;  // guarded by mutex_
  bool released_ = false;                        // guarded by mutex_
};

class Sandbox {
 public:
  using NodeHandler = std::function<void(Session& session, const Node& node)>;
  using LoginHandler = std::function<void(Session& session)>;

  static Result<std::unique_ptr<Sandbox>> Start(CertificateOptions certificates = {});
  ~Sandbox();

  // "ws://127.0.0.1:<port>/ws/chat".
  std::string url() const;
  // The root key the client must trust.
  const ByteArray<32>& root_key() const { return root_.pub; }

  // Replaces the handler of a tag, or of "iq:<namespace>". Handlers run on the session's reader,
  // one node at a time. A node without handler is only recorded; an iq without one is answered
  // with error 501.
  void Handle(const std::string& key, NodeHandler handler);
  // The handler of a tag or namespace, or none; for a part that adds to another's handling.
  NodeHandler handler(const std::string& key) const;
  // Holds the nodes of a tag or "iq:<namespace>" that `match` accepts (every one, without it)
  // until Release, which hands them to the handler in place now; the others go to it at once.
  // Sessions must outlive the release.
  std::shared_ptr<HeldRequests> Hold(const std::string& key,
                                     std::function<bool(const Node&)> match = {});
  // What happens once a client has finished the handshake. By default: a "success" node.
  void OnLogin(LoginHandler handler);
  // Also runs `handler`, after the login handler, for every session that has finished its
  // handshake: for the parts of the service that must know who is connected.
  using SessionHandler = std::function<void(const std::shared_ptr<Session>& session)>;
  void AfterLogin(SessionHandler handler);
  // Before the login handler: a session for which `refusal` gives a reason other than 0 is
  // answered with a "failure" node of that reason and closed, as the service refuses a device it
  // has removed (401), and no handler runs for it.
  using LoginRefusal = std::function<int(const Session& session)>;
  void RefuseLogins(LoginRefusal refusal);

  // Refuses the next `count` upgrade requests with the HTTP `status`.
  void RefuseUpgrades(int status, int count);
  // Breaks the next `count` handshakes once the client's hello has arrived: kReset cuts the
  // connection with a TCP reset, kClose closes it 200 ms later with a close frame, kSilent never
  // answers.
  enum class HandshakeFault { kReset, kClose, kSilent };
  void BreakHandshakes(HandshakeFault fault, int count);

  // The `index`-th session (from 0) once its handshake is done.
  Result<std::shared_ptr<Session>> WaitSession(const Context& ctx, int index) const;
  int session_count() const;
  // Upgrade requests seen, refused ones included.
  int connection_attempts() const;

  // What the default pre-key handlers keep.
  int server_prekey_count() const;
  void set_server_prekey_count(int count);

 private:
  Sandbox(CertificateOptions certificates);
  void Serve(std::shared_ptr<ServerConnection> connection, const Context& ctx);
  using NextFrame = std::function<Result<Bytes>(const Context&)>;
  Result<std::shared_ptr<Session>> Handshake(const std::shared_ptr<ServerConnection>& connection,
                                             const NextFrame& next, const Context& ctx);
  void Dispatch(Session& session, const Node& node);
  void InstallDefaults();
  Bytes CertificateChain() const;

  const CertificateOptions certificates_;
  const KeyPair root_ = tamsel::NewKeyPair();
  const KeyPair intermediate_ = tamsel::NewKeyPair();
  const KeyPair static_ = tamsel::NewKeyPair();

  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  std::map<std::string, NodeHandler, std::less<>> handlers_;  // guarded by mutex_
  LoginHandler on_login_;                                     // guarded by mutex_
  LoginRefusal login_refusal_;                                // guarded by mutex_
  std::vector<SessionHandler> after_login_;                   // guarded by mutex_
  int refuse_status_ = 0;                                     // guarded by mutex_
  int refuse_count_ = 0;                                      // guarded by mutex_
  HandshakeFault handshake_fault_ = HandshakeFault::kReset;   // guarded by mutex_
  int broken_handshakes_ = 0;                                 // guarded by mutex_
  int attempts_ = 0;                                          // guarded by mutex_
  int prekeys_ = 0;                                           // guarded by mutex_
  std::vector<std::shared_ptr<Session>> sessions_;            // guarded by mutex_

  TaskGroup readers_;
  std::unique_ptr<WebSocketServer> server_;  // last: destroyed first
};

}  // namespace ostrel::sandbox
