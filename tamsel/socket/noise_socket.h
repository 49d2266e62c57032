#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "base/context.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "tamsel/socket/frame_socket.h"

namespace ostrel::tamsel {

inline constexpr ErrorKind kErrNonceExhausted{"noise socket counter exhausted"};
// What sealing adds to a frame.
inline constexpr std::size_t kGcmTagSize = 16;

// The encrypted frame channel of a session after the handshake. Outgoing frames are sealed with
// the write key and a counter from 0, incoming ones opened with the read key and a counter of
// their own; neither counter ever wraps: the socket closes before it would reuse a nonce.
class NoiseSocket : public std::enable_shared_from_this<NoiseSocket> {
 public:
  // Called on the consumer task with each decrypted payload, one at a time.
  using FrameHandler = std::function<void(const Context& ctx, Bytes payload)>;
  // Called when the frame socket ends, unless Stop forbade it.
  using DisconnectHandler = std::function<void(
      const Context& ctx, const std::shared_ptr<NoiseSocket>& socket, bool remote)>;

  // Starts the consumer in `tasks`, with `ctx` as the context of frame handling.
  static std::shared_ptr<NoiseSocket> New(const Context& ctx, std::shared_ptr<FrameSocket> frames,
                                          ByteView write_key, ByteView read_key,
                                          FrameHandler on_frame, DisconnectHandler on_disconnect,
                                          TaskGroup& tasks);

  // Encrypts and sends. An already ended `ctx`, or a frame that would be too large for the
  // frame socket (kErrFrameTooLarge), fails at once without using a counter value, and the
  // connection goes on as it was.
  // Frames reach the connection in counter order even when a caller stops waiting.
  Result<void> SendFrame(const Context& ctx, ByteView plaintext);

  // Only the first call acts: ends the consumer; unless `allow_on_disconnect`, the disconnect
  // handler is dropped first; with `disconnect`, the frame socket closes with status 1000.
  void Stop(bool disconnect, bool allow_on_disconnect);

  bool IsConnected() const { return frames_->IsConnected(); }
  // Waits until the consumer has ended: after the frame socket closed, once it has handled the
  // frames that had arrived. Fails when `ctx` ends first.
  Result<void> WaitConsumer(const Context& ctx) const;
  FrameSocket& frame_socket() { return *frames_; }

  NoiseSocket(std::shared_ptr<FrameSocket> frames, Bytes write_key, Bytes read_key,
              FrameHandler on_frame);

 private:
  void Consume(const Context& ctx);

  std::shared_ptr<FrameSocket> frames_;
  const Bytes write_key_;
  const Bytes read_key_;
  const FrameHandler on_frame_;
  std::mutex write_mutex_;
  std::uint32_t write_counter_ = 0;  // guarded by write_mutex_
  bool write_exhausted_ = false;     // guarded by write_mutex_
  std::uint32_t read_counter_ = 0;   // used by the consumer only
  std::atomic<bool> destroyed_{false};
  CancelScope stop_consumer_;
  OneShot<bool> consumer_done_;
};

}  // namespace ostrel::tamsel
