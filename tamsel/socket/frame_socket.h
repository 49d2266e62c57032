#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/bytes.h"
#include "base/context.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "tamsel/socket/frame_reassembler.h"
#include "tamsel/socket/websocket.h"

namespace ostrel::tamsel {

// The 4 bytes in front of the first frame of a connection, fixed by the service.
inline constexpr ByteArray<4> kWAConnHeader{'W', 'A', 6, 3};
inline constexpr std::size_t kFrameMaxSize = 1 << 24;

inline constexpr ErrorKind kErrFrameTooLarge{"frame too large"};
inline constexpr ErrorKind kErrSocketClosed{"frame socket is closed"};
inline constexpr ErrorKind kErrSocketAlreadyOpen{"frame socket is already open"};
inline constexpr ErrorKind kErrDialFailed{"failed to dial whatsapp web websocket"};

// Whether a frame of `size` bytes fits a connection: kErrFrameTooLarge from kFrameMaxSize on.
Result<void> CheckFrameSize(std::size_t size);

// Length-prefixed frames (3-byte big-endian length, then the payload) over one WebSocket
// connection. Outgoing frames are one message each, the first behind kWAConnHeader; incoming
// messages are cut into frames however the peer split them. Knows nothing of encryption.
//
// One socket serves one connection and is never reopened. Its read task and disconnect callback
// run in `tasks`, which must outlive the socket's use; destroying `tasks` ends them.
class FrameSocket : public std::enable_shared_from_this<FrameSocket> {
 public:
  // Told when the connection ends: the context given to Connect, and whether the end was remote
  // (not asked for by Close with a status code).
  using DisconnectCallback = std::function<void(const Context& ctx, bool remote)>;

  static std::shared_ptr<FrameSocket> New(Logger log, TaskGroup& tasks, WebSocketOptions options);

  // The URL, headers and dial settings; change them only before Connect.
  WebSocketOptions& options() { return options_; }

  // Dials. A refused upgrade fails with kErrDialFailed and an UpgradeRefused detail; so does a
  // dial that got no HTTP answer, without the detail. The dial also ends when `cancel_dial` is
  // stopped; the connection itself lives with `ctx`.
  Result<void> Connect(const Context& ctx, const std::stop_token& cancel_dial = {});

  // Sends one frame. Fails with kErrSocketClosed when not connected, kErrFrameTooLarge from
  // kFrameMaxSize bytes on.
  Result<void> SendFrame(const Context& ctx, ByteView data);

  // The next complete incoming frame. Fails once the socket is closed (with kErrSocketClosed,
  // caused by the read's failure when that is what closed it), or when `ctx` ends.
  Result<Bytes> NextFrame(const Context& ctx);

  // Closes with a close frame of `code`, or drops the connection at once with 0. Only the first
  // call on an open socket acts; it then starts the disconnect callback with remote = (code == 0).
  void Close(int code);

  bool IsConnected() const;
  // Ends when the socket closes.
  const Context& context() const { return scope_.context(); }

  // A callback set after the socket closed unreported is started at once, so that an end which
  // came while the owner was still setting up (the handshake's last step, say) is not lost.
  void SetOnDisconnect(DisconnectCallback callback);

  const Logger& log() const { return log_; }

 private:
  FrameSocket(Logger log, TaskGroup& tasks, WebSocketOptions options);
  void ReadPump(std::shared_ptr<WebSocketConnection> connection, Context ctx);
  void StartDisconnectCallback(DisconnectCallback callback, Context parent, bool remote);
  Result<void> ProcessData(ByteView message);

  const Logger log_;
  TaskGroup& tasks_;
  WebSocketOptions options_;
  CancelScope scope_;  // cancelled by Close; the hand-over of frames ends with it
  Queue<Bytes> frames_{1};

  mutable std::mutex mutex_;
  std::shared_ptr<WebSocketConnection> connection_;  // guarded by mutex_
  std::optional<Context> parent_;                    // guarded by mutex_
  bool closed_ = false;                              // guarded by mutex_
  bool header_sent_ = false;                         // guarded by mutex_
  DisconnectCallback on_disconnect_;                 // guarded by mutex_
  std::optional<Error> read_failure_;                // guarded by mutex_; why the reads ended
  std::optional<bool> unreported_close_;             // remote, when closed without a callback

  FrameReassembler reassembler_;  // used by the read task only
};

}  // namespace ostrel::tamsel
