// Pings at random intervals so that both ends notice a dead connection.

#include "base/random.h"
#include "tamsel/connection/client.h"

namespace ostrel::tamsel {

void Client::KeepAliveLoop(const Context& ctx, const Context& connection_ctx) {
  CancelScope with_ctx(connection_ctx, ctx.stop_token());
  CancelScope scope(with_ctx.context(), tasks_.context().stop_token());
  const Context& loop_ctx = scope.context();
  int failures = 0;
  Time last_success = clock->Now();
  for (;;) {
    const auto spread = std::chrono::duration_cast<std::chrono::milliseconds>(
        timings.keep_alive_interval_max - timings.keep_alive_interval_min);
    const Duration interval =
        timings.keep_alive_interval_min +
        std::chrono::milliseconds(
            RandomBelow(static_cast<std::uint32_t>(std::max<std::int64_t>(spread.count(), 1))));
    if (!loop_ctx.Sleep(interval)) return;

    // Send the ping and wait for any answer with its id; the stream end is none.
    bool answered = false;
    Result<PendingIQ> ping =
        SendIQAsync(loop_ctx, {.xmlns = "w:p", .type = "get", .to = kServerJID});
    if (loop_ctx.Done()) return;
    if (!ping) {
      log_.Warnf("Failed to send keepalive: {}", ping.error());
    } else {
      Result<Node> answer =
          ping->answer->Wait(loop_ctx.WithTimeout(timings.keep_alive_response_deadline));
      if (!answer) {
        CancelResponse(ping->id);
        if (loop_ctx.Done()) return;
        log_.Warn("Keepalive timed out");
      } else if (answer->tag == "xmlstreamend") {
        if (loop_ctx.Done()) return;
      } else {
        answered = true;
      }
    }

    if (answered) {
      if (failures > 0) DispatchInTask(events::KeepAliveRestored{});
      failures = 0;
      last_success = clock->Now();
      continue;
    }
    ++failures;
    DispatchInTask(events::KeepAliveTimeout{.error_count = failures, .last_success = last_success});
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

}  // namespace ostrel::tamsel
