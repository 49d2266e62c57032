// Pings at random intervals so that both ends notice a dead connection.

#include "base/random.h"
#include "tamsel/connection/client.h"

namespace ostrel::tamsel {

std::pair<bool, bool> Client::SendKeepAlive(const Context& ctx) {
  // Send the ping and wait for any answer with its id; the stream end is none.
  Result<PendingIQ> ping = SendIQAsync(ctx, {.xmlns = "w:p", .type = "get", .to = kServerJID});
  if (ctx.Done()) return {false, false};
  if (!ping) {
    log_.Warnf("Failed to send keepalive: {}", ping.error());
    return {false, true};
  }
  Result<Node> answer = ping->answer->Wait(ctx.WithTimeout(timings.keep_alive_response_deadline));
  if (!answer) {
    CancelResponse(ping->id);
    if (ctx.Done()) return {false, false};
    log_.Warn("Keepalive timed out");
    return {false, true};
  }
  if (answer->tag == "xmlstreamend") return {false, !ctx.Done()};
  return {true, true};
}

void Client::KeepAliveLoop(const Context& ctx, const Context& connection_ctx,
                           std::uint64_t generation) {
  CancelScope with_ctx(connection_ctx, ctx.stop_token());
  CancelScope scope(with_ctx.context(), tasks_.context().stop_token());
  const Context& loop_ctx = scope.context();
  MarkAnswering();  // a silence of the connection before is not this one's
  int failures = 0;
  Time last_success = clock->Now();
  // Told only while this connection lives: one of an ended connection, handled late, would tell
  // of the next connection what belongs to this one. Each is told only while it still holds: a
  // silence that a frame ended before it was told (see Heard) is not told after that end.
  const auto tell = [this, connection_ctx, generation](Event event) {
    tasks_.Spawn("dispatch event",
                 [this, connection_ctx, generation, event = std::move(event)](const Context&) {
                   const bool silent = std::holds_alternative<events::KeepAliveTimeout>(event);
                   if (connection_ctx.Done() || silent != silent_now_) return;
                   DispatchEvent(event, generation);
                 });
  };
  for (;;) {
    const auto spread = std::chrono::duration_cast<std::chrono::milliseconds>(
        timings.keep_alive_interval_max - timings.keep_alive_interval_min);
    const Duration interval =
        timings.keep_alive_interval_min +
        std::chrono::milliseconds(
            RandomBelow(static_cast<std::uint32_t>(std::max<std::int64_t>(spread.count(), 1))));
    if (!loop_ctx.Sleep(interval)) return;

    const auto [answered, keep_going] = SendKeepAlive(loop_ctx);
    if (!keep_going) return;

    if (failures > 0 && !silent_now_) {
      // A frame of the service ended the silence meanwhile (see Heard), as good as an answer.
      failures = 0;
      last_success = clock->Now();
    }
    if (answered) {
      if (MarkAnswering()) tell(events::KeepAliveRestored{});
      failures = 0;
      last_success = clock->Now();
      continue;
    }
    ++failures;
    MarkSilent(connection_ctx);
    tell(events::KeepAliveTimeout{.error_count = failures, .last_success = last_success});
    if (enable_auto_reconnect && clock->Now() - last_success > timings.keep_alive_max_fail_time) {
      log_.Debug("Forcing reconnect due to keepalive failure");
      // Not the owner's Disconnect: a later one of theirs still stops the reconnection.
      const std::uint64_t owner = OwnerDisconnects();
      if (DisconnectToReconnect(owner)) {
        ResetExpectedDisconnect();
        StartAutoReconnect(ctx, owner);
      }
    }
  }
}

std::stop_token Client::Silenced() const {
  const std::lock_guard lock(silence_mutex_);
  return silence_.get_token();
}

void Client::MarkSilent(const Context& connection_ctx) {
  const std::lock_guard lock(silence_mutex_);
  if (connection_ctx.Done()) return;
  silence_.request_stop();
  silent_now_ = true;
}

bool Client::MarkAnswering() {
  const std::lock_guard lock(silence_mutex_);
  silent_now_ = false;
  if (!silence_.stop_requested()) return false;
  silence_ = std::stop_source();
  return true;
}

void Client::Heard(std::uint64_t generation) {
  if (!silent_now_) return;  // the common case, without a lock
  // A late frame of a connection that has ended says nothing of the one in place.
  if (generation != CurrentConnection() || !MarkAnswering()) return;
  tasks_.Spawn("dispatch event", [this, generation](const Context&) {
    // Not once the service has fallen silent again: that silence is what holds now.
    if (generation == CurrentConnection() && !silent_now_) {
      DispatchEvent(events::KeepAliveRestored{}, generation);
    }
  });
}

}  // namespace ostrel::tamsel
