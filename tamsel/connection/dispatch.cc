// Incoming nodes: from decrypted frames to waiting requests and the handler queue.

#include "tamsel/binary/codec.h"
#include "tamsel/connection/client.h"

namespace ostrel::tamsel {
namespace {

// Past this the queue warns; past the hard limit the frame consumer waits for room rather than
// lose a node.
constexpr std::size_t kHandlerQueueSize = 2048;
constexpr std::size_t kHandlerQueueHardLimit = 1 << 16;

// Nodes that decide the fate of their connection.
bool IsConnectionEvent(std::string_view tag) { return tag == "stream:error" || tag == "failure"; }

// Nodes that the client handles itself, as the news of their connection.
bool IsConnectionNode(std::string_view tag) { return tag == "success" || IsConnectionEvent(tag); }

}  // namespace

void Client::HandleFrame(const Context& ctx, std::uint64_t generation, ByteView frame) {
  Heard(generation);
  Result<Bytes> unpacked = Unpack(frame);
  if (!unpacked) {
    log_.Warnf("Failed to decompress frame: {}", unpacked.error());
    log_.Debugf("Errored frame hex: {}", Hex(frame));
    return;
  }
  Result<Node> decoded = Unmarshal(*unpacked);
  if (!decoded) {
    log_.Warnf("Failed to decode node in frame: {}", decoded.error());
    log_.Debugf("Errored frame hex: {}", Hex(*unpacked));
    return;
  }
  Node& node = *decoded;
  if (recv_log_.Enabled(LogLevel::kDebug)) recv_log_.Debugf("{}", node.LogString());
  if (node.tag == "xmlstreamend") {
    if (!IsExpectedDisconnect()) log_.Warn("Received stream end frame");
    return;
  }
  if (ReceiveResponse(node)) return;
  bool handled = false;
  {
    const std::lock_guard lock(handlers_mutex_);
    handled = IsConnectionNode(node.tag) || node_handlers_.contains(node.tag);
  }
  if (handled) {
    std::unique_lock lock(queue_mutex_);
    if (handler_queue_.size() >= kHandlerQueueSize) {
      log_.Warn("Handler queue is full, message ordering is no longer guaranteed");
    }
    if (!ctx.Wait(queue_changed_, lock,
                  [&] { return handler_queue_.size() < kHandlerQueueHardLimit; })) {
      return;  // the connection ended while the queue was full
    }
    handler_queue_.push_back({std::move(node), generation});
    queue_changed_.notify_all();
    return;
  }
  if (node.tag == "ack") return;
  log_.Debugf("Didn't handle WhatsApp node {}", node.tag);
}

bool Client::QueueNodeWork(std::function<void(const Context&)> work) {
  const std::lock_guard lock(queue_mutex_);
  if (handler_queue_.size() >= kHandlerQueueHardLimit) return false;
  handler_queue_.push_back({.node = Node{}, .generation = 0, .work = std::move(work)});
  queue_changed_.notify_all();
  return true;
}

std::uint64_t Client::CurrentConnection() const {
  const std::shared_lock lock(socket_mutex_);
  return socket_generation_;
}

bool Client::HandleConnectionNode(const Context& ctx, const Node& node, std::uint64_t generation) {
  if (node.tag == "success") {
    HandleConnectSuccess(ctx, node, generation);
  } else if (node.tag == "failure") {
    HandleConnectFailure(ctx, node, generation);
  } else if (node.tag == "stream:error") {
    HandleStreamError(ctx, node, generation);
  } else {
    return false;
  }
  return true;
}

void Client::RunNodeHandler(const Context& ctx, const Node& node, std::uint64_t generation) {
  if (IsConnectionNode(node.tag)) {
    std::unique_lock<std::mutex> events_lock;
    if (IsConnectionEvent(node.tag)) events_lock = std::unique_lock(connection_events_mutex_);
    const Result<void> ran = CatchExceptions([&] { HandleConnectionNode(ctx, node, generation); });
    if (!ran) log_.Errorf("Node handler for {} failed: {}", node.tag, ran.error());
    return;
  }
  NodeHandler handler;
  {
    const std::lock_guard lock(handlers_mutex_);
    if (const auto found = node_handlers_.find(node.tag); found != node_handlers_.end()) {
      handler = found->second;
    }
  }
  if (!handler) return;
  const Result<void> ran = CatchExceptions([&] { handler(ctx, node); });
  if (!ran) log_.Errorf("Node handler for {} failed: {}", node.tag, ran.error());
}

void Client::HandleLeftoverConnectionNodes(const Context& ctx, std::uint64_t generation) {
  {
    // A stream error or failure already taken off the queue decides the end as much as one still
    // in it: let its handler finish first. Disconnects run on a task of their own, never on a node
    // handler's thread, so this cannot wait for itself; the bound covers a handler that hangs.
    std::unique_lock lock(queue_mutex_);
    (void)tasks_.context().WithTimeout(timings.resend_wait).Wait(queue_changed_, lock, [&] {
      return connection_events_in_flight_ == 0;
    });
  }
  const std::lock_guard events_lock(connection_events_mutex_);
  std::vector<Node> leftovers;
  {
    const std::lock_guard lock(queue_mutex_);
    for (auto it = handler_queue_.begin(); it != handler_queue_.end();) {
      if (it->generation == generation && IsConnectionEvent(it->node.tag)) {
        leftovers.push_back(std::move(it->node));
        it = handler_queue_.erase(it);
      } else {
        ++it;
      }
    }
    queue_changed_.notify_all();
  }
  for (const Node& node : leftovers) {
    (void)CatchExceptions([&] { HandleConnectionNode(ctx, node, generation); });
  }
}

void Client::HandlerQueueLoop(const Context& ctx, const Context& connection_ctx,
                              std::uint64_t generation) {
  log_.Debug("Starting handler queue loop");
  for (;;) {
    QueuedNode item;
    {
      std::unique_lock lock(queue_mutex_);
      CancelScope with_ctx(connection_ctx, ctx.stop_token());
      CancelScope either(with_ctx.context(), tasks_.context().stop_token());
      (void)either.context().Wait(queue_changed_, lock, [&] { return !handler_queue_.empty(); });
      if (either.context().Done()) {
        log_.Debug("Closing handler queue loop");
        return;
      }
      item = std::move(handler_queue_.front());
      handler_queue_.pop_front();
      queue_changed_.notify_all();
      if (item.generation != generation && IsConnectionEvent(item.node.tag)) {
        // It ended an earlier connection and was handled with it.
        log_.Debugf("Dropping {} of an earlier connection", item.node.tag);
        continue;
      }
      if (IsConnectionEvent(item.node.tag)) ++connection_events_in_flight_;
    }
    const bool counted = IsConnectionEvent(item.node.tag);
    const auto finished = [this, counted] {
      if (!counted) return;
      const std::lock_guard lock(queue_mutex_);
      --connection_events_in_flight_;
      queue_changed_.notify_all();
    };
    auto done = std::make_shared<OneShot<bool>>();
    const Stopwatch watch;
    auto node = std::make_shared<Node>(std::move(item.node));
    const std::uint64_t node_generation = item.generation;
    auto work = std::make_shared<std::function<void(const Context&)>>(std::move(item.work));
    const bool started = tasks_.Spawn("node handler", [this, ctx, node, node_generation, work, done,
                                                       watch, finished](const Context&) {
      if (*work) {
        const Result<void> ran = CatchExceptions([&] { (*work)(ctx); });
        if (!ran) log_.Errorf("Queued node work failed: {}", ran.error());
      } else {
        RunNodeHandler(ctx, *node, node_generation);
      }
      finished();
      const Duration took = watch.Elapsed();
      done->Set(true);
      if (took > timings.slow_handler_warning) {
        log_.Warnf("Node handling took {} for {}", FormatDuration(took), node->LogString());
      }
    });
    if (!started) {
      finished();
      return;
    }
    int ticks = 0;
    while (!done->Wait(tasks_.context().WithTimeout(timings.handler_tick))) {
      if (tasks_.context().Done()) return;
      log_.Warnf("Node handling is taking long for {} (started {} ago)", node->LogString(),
                 FormatDuration(watch.Elapsed()));
      if (++ticks >= timings.handler_ticks_before_moving_on) {
        log_.Warnf("Continuing handling of {} in background as it's taking too long",
                   node->LogString());
        break;
      }
    }
  }
}

}  // namespace ostrel::tamsel
