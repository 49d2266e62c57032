#include "tamsel/socket/noise_socket.h"

#include <limits>

#include "tamsel/crypto/cipher.h"
#include "tamsel/socket/noise_handshake.h"

namespace ostrel::tamsel {

NoiseSocket::NoiseSocket(std::shared_ptr<FrameSocket> frames, Bytes write_key, Bytes read_key,
                         FrameHandler on_frame)
    : frames_(std::move(frames)),
      write_key_(std::move(write_key)),
      read_key_(std::move(read_key)),
      on_frame_(std::move(on_frame)) {}

std::shared_ptr<NoiseSocket> NoiseSocket::New(const Context& ctx,
                                              std::shared_ptr<FrameSocket> frames,
                                              ByteView write_key, ByteView read_key,
                                              FrameHandler on_frame,
                                              DisconnectHandler on_disconnect, TaskGroup& tasks) {
  auto socket = std::make_shared<NoiseSocket>(std::move(frames), ToBytes(write_key),
                                              ToBytes(read_key), std::move(on_frame));
  std::weak_ptr<NoiseSocket> weak = socket;
  socket->frames_->SetOnDisconnect(
      [weak, on_disconnect = std::move(on_disconnect)](const Context& ctx, bool remote) {
        if (auto socket = weak.lock(); socket && on_disconnect) on_disconnect(ctx, socket, remote);
      });
  tasks.Spawn("noise socket consumer", [socket, ctx](const Context& group_ctx) {
    CancelScope both(ctx, group_ctx.stop_token());
    CancelScope consumer(both.context(), socket->stop_consumer_.context().stop_token());
    socket->Consume(consumer.context());
    socket->consumer_done_.Set(true);
  });
  return socket;
}

Result<void> NoiseSocket::SendFrame(const Context& ctx, ByteView plaintext) {
  // A frame too large for the connection fails before it takes a counter value: the peer
  // counts only the frames it receives, so a skipped value would leave every later frame
  // undecryptable to it while the connection looked open.
  TRY(CheckFrameSize(plaintext.size() + kGcmTagSize));
  std::unique_lock lock(write_mutex_);
  TRY(ctx.Check());
  if (write_exhausted_) return Fail(kErrNonceExhausted);
  const std::uint32_t counter = write_counter_;
  if (counter == std::numeric_limits<std::uint32_t>::max()) {
    // The next frame would reuse nonce 0 with the same key.
    write_exhausted_ = true;
    lock.unlock();
    frames_->Close(1000);
    return Fail(kErrNonceExhausted);
  }
  TRY_ASSIGN(Bytes ciphertext, gcmutil::Encrypt(write_key_, GenerateIV(counter), plaintext, {}));
  ++write_counter_;
  // The frame socket queues the message before waiting, so order follows the counter.
  return frames_->SendFrame(ctx, ciphertext);
}

Result<void> NoiseSocket::WaitConsumer(const Context& ctx) const {
  TRY(consumer_done_.Wait(ctx));
  return {};
}

void NoiseSocket::Stop(bool disconnect, bool allow_on_disconnect) {
  if (destroyed_.exchange(true)) return;
  stop_consumer_.Cancel();
  if (!allow_on_disconnect) frames_->SetOnDisconnect(nullptr);
  if (disconnect) frames_->Close(1000);
}

void NoiseSocket::Consume(const Context& ctx) {
  for (;;) {
    Result<Bytes> frame = frames_->NextFrame(ctx);
    if (!frame) return;
    if (read_counter_ == std::numeric_limits<std::uint32_t>::max()) {
      frames_->Close(1000);
      return;
    }
    const ByteArray<12> iv = GenerateIV(read_counter_++);
    Result<Bytes> plaintext = gcmutil::Decrypt(read_key_, iv, *frame, {});
    if (!plaintext) {
      frames_->log().Warnf("Failed to decrypt frame: {}", plaintext.error());
      continue;
    }
    on_frame_(ctx, std::move(*plaintext));
  }
}

}  // namespace ostrel::tamsel
