#include "tamsel/socket/frame_socket.h"

namespace ostrel::tamsel {

std::shared_ptr<FrameSocket> FrameSocket::New(Logger log, TaskGroup& tasks,
                                              WebSocketOptions options) {
  return std::shared_ptr<FrameSocket>(new FrameSocket(std::move(log), tasks, std::move(options)));
}

FrameSocket::FrameSocket(Logger log, TaskGroup& tasks, WebSocketOptions options)
    : log_(std::move(log)),
      tasks_(tasks),
      options_(std::move(options)),
      scope_(Context(), tasks.context().stop_token()) {}

Result<void> FrameSocket::Connect(const Context& ctx, const std::stop_token& cancel_dial) {
  {
    const std::lock_guard lock(mutex_);
    if (connection_) return Fail(kErrSocketAlreadyOpen);
    if (closed_) return Fail(kErrSocketClosed);
    parent_ = ctx;
  }
  log_.Debugf("Dialing {}", options_.url);
  // The dial ends with the caller's context, with `cancel_dial` and with Close.
  CancelScope closed(ctx, scope_.context().stop_token());
  CancelScope dial_scope(closed.context(), cancel_dial);
  Result<std::unique_ptr<WebSocketConnection>> dialed =
      WebSocketConnection::Dial(dial_scope.context(), options_);
  if (!dialed) {
    scope_.Cancel();
    return Fail(
        Error(kErrDialFailed, fmt::format("{}: {}", kErrDialFailed.text(), dialed.error().text()))
            .CausedBy(dialed.error()));
  }
  std::shared_ptr<WebSocketConnection> connection = std::move(*dialed);
  {
    const std::lock_guard lock(mutex_);
    if (closed_) {
      (void)connection->Close(0);
      return Fail(kErrSocketClosed);
    }
    connection_ = connection;
  }
  // The read task lives with the connect context, not with the socket's own, so that its end is
  // what reports a remote disconnection.
  const bool started = tasks_.Spawn(
      "frame socket read", [self = shared_from_this(), connection, ctx](const Context& group_ctx) {
        CancelScope both(ctx, group_ctx.stop_token());
        self->ReadPump(connection, both.context());
      });
  if (!started) {
    Close(0);
    return Fail(kErrSocketClosed);
  }
  return {};
}

Result<void> CheckFrameSize(std::size_t size) {
  if (size < kFrameMaxSize) return {};
  return Fail(Error(kErrFrameTooLarge, fmt::format("{} (got {} bytes, max {} bytes)",
                                                   kErrFrameTooLarge.text(), size, kFrameMaxSize)));
}

Result<void> FrameSocket::SendFrame(const Context& ctx, ByteView data) {
  TRY(CheckFrameSize(data.size()));
  std::shared_ptr<WebSocketConnection> connection;
  Bytes message;
  {
    const std::lock_guard lock(mutex_);
    if (!connection_) return Fail(kErrSocketClosed);
    connection = connection_;
    message.reserve(kWAConnHeader.size() + 3 + data.size());
    if (!header_sent_) {
      Append(message, kWAConnHeader);
      header_sent_ = true;
    }
    Append(message, EncodeFrame(data));
  }
  CancelScope write_scope(ctx, scope_.context().stop_token());
  return connection->Send(write_scope.context(), std::move(message));
}

Result<Bytes> FrameSocket::NextFrame(const Context& ctx) {
  CancelScope both(ctx, scope_.context().stop_token());
  Result<Bytes> frame = frames_.Pop(both.context());
  if (!frame && scope_.context().Done()) {
    const std::lock_guard lock(mutex_);
    if (read_failure_) return Fail(Error(kErrSocketClosed).CausedBy(*read_failure_));
    return Fail(kErrSocketClosed);
  }
  return frame;
}

void FrameSocket::Close(int code) {
  std::shared_ptr<WebSocketConnection> connection;
  DisconnectCallback callback;
  Context parent;
  {
    const std::lock_guard lock(mutex_);
    if (!connection_) return;
    closed_ = true;
    connection = std::move(connection_);
    connection_.reset();
    callback = std::move(on_disconnect_);
    on_disconnect_ = nullptr;
    if (!callback) unreported_close_ = code == 0;
    parent = parent_.value_or(Context());
  }
  if (Result<void> closed = connection->Close(code); !closed) {
    if (code > 0) {
      log_.Warnf("Error sending close to websocket: {}", closed.error());
    } else {
      log_.Debugf("Error force closing websocket: {}", closed.error());
    }
  }
  scope_.Cancel();
  frames_.Close();
  if (callback) StartDisconnectCallback(std::move(callback), parent, code == 0);
}

void FrameSocket::StartDisconnectCallback(DisconnectCallback callback, Context parent,
                                          bool remote) {
  tasks_.Spawn("frame socket disconnect",
               [callback = std::move(callback), parent = std::move(parent),
                remote](const Context&) { callback(parent, remote); });
}

bool FrameSocket::IsConnected() const {
  const std::lock_guard lock(mutex_);
  return connection_ != nullptr && connection_->IsOpen();
}

void FrameSocket::SetOnDisconnect(DisconnectCallback callback) {
  bool remote = false;
  Context parent;
  {
    const std::lock_guard lock(mutex_);
    if (!callback || !unreported_close_) {
      on_disconnect_ = std::move(callback);
      return;
    }
    remote = *unreported_close_;
    unreported_close_.reset();
    parent = parent_.value_or(Context());
  }
  StartDisconnectCallback(std::move(callback), std::move(parent), remote);
}

void FrameSocket::ReadPump(std::shared_ptr<WebSocketConnection> connection, Context ctx) {
  log_.Debugf("Frame websocket read pump starting {}", static_cast<const void*>(this));
  for (;;) {
    Result<WebSocketMessage> message = connection->Read(ctx);
    if (!message) {
      bool closed = false;
      {
        const std::lock_guard lock(mutex_);
        closed = closed_;
        if (!closed) read_failure_ = message.error();
      }
      if (!closed && !ctx.Done()) log_.Errorf("Error reading from websocket: {}", message.error());
      break;
    }
    if (message->type != WebSocketMessage::kBinary) {
      log_.Warnf("Got unexpected websocket message type {}", message->type);
      continue;
    }
    if (!ProcessData(message->data)) break;
  }
  log_.Debugf("Frame websocket read pump exiting {}", static_cast<const void*>(this));
  Close(0);
}

Result<void> FrameSocket::ProcessData(ByteView message) {
  Result<void> fed = reassembler_.Feed(
      message, [&](Bytes frame) { return frames_.Push(scope_.context(), std::move(frame)); });
  if (fed && reassembler_.HasPartialHeader()) {
    log_.Warn("Received partial header (report if this happens often)");
  }
  return fed;
}

Bytes EncodeFrame(ByteView payload) { return Concat({BigEndian<3>(payload.size()), payload}); }

}  // namespace ostrel::tamsel
