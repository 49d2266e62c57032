#pragma once

// What an application reads to drive QR pairing without handling the client's events itself:
// each code to show with how long to show it, then one outcome. Behind it, the client's pairing
// events pace the codes (the first of a batch of six lives longest), and running out of codes,
// the caller's context ending or a reader too slow to keep up end the pairing.
//
// The channel closes once, its outcome is never dropped, nothing that feeds it ever waits for its
// reader, and a new batch of codes replaces the batch being shown. Safe for concurrent use.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/time.h"

namespace ostrel::tamsel {

struct QRChannelItem {
  // "code", or the outcome: "success", "timeout", "error", "err-client-outdated",
  // "err-scanned-without-multidevice" (which does not end the pairing) or "err-unexpected-state".
  std::string event;
  std::optional<Error> error;  // of an "error"
  std::string code;            // of a "code": the QR code's text, which holds a secret
  Duration timeout{};          // of a "code": how long it is valid
};

QRChannelItem QRChannelSuccess();
QRChannelItem QRChannelTimeout();
QRChannelItem QRChannelError(Error error);
QRChannelItem QRChannelClientOutdated();
QRChannelItem QRChannelScannedWithoutMultidevice();
QRChannelItem QRChannelErrUnexpectedEvent();

struct QRTimings {
  Duration first = 60s;  // of the first code of a batch of six
  Duration later = 20s;  // of every other code
};

class QRChannel {
 public:
  static constexpr std::size_t kCapacity = 8;

  // `end` is called once, when the channel closes: with true when the client should be
  // disconnected too. It runs on the thread that closes the channel, outside the channel's lock.
  QRChannel(const Context& caller, Logger log, std::function<void(bool disconnect)> end,
            QRTimings timings = {});
  // Stops the code emitter. A channel still open closes, as if the caller's context had ended:
  // `end` runs, with a disconnect only when codes were being shown.
  ~QRChannel();
  QRChannel(const QRChannel&) = delete;
  QRChannel& operator=(const QRChannel&) = delete;

  // The next item, or nothing once the channel is closed and read to its end. Fails only when
  // `ctx` ends first.
  Result<std::optional<QRChannelItem>> Next(const Context& ctx);

  // From the client's events. Events that arrive after the channel closed are dropped.
  void OnCodes(std::vector<std::string> codes);
  void OnScannedWithoutMultidevice();
  // An outcome that ends the pairing; the client stays connected.
  void Finish(QRChannelItem outcome);

  bool closed() const;

 private:
  void Emit(const Context& ctx, std::uint64_t batch, std::vector<std::string> codes);
  // Closes once, with `last` as the final item; the caller must not hold mutex_. An emitter
  // passes its batch, so that it closes nothing once a newer batch is in charge. Returns whether
  // this call closed the channel.
  bool Close(std::optional<QRChannelItem> last, bool disconnect,
             std::optional<std::uint64_t> batch = std::nullopt);

  const Context caller_;
  const Logger log_;
  const std::function<void(bool)> end_;
  const QRTimings timings_;

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<QRChannelItem> items_;  // guarded by mutex_
  bool closed_ = false;              // guarded by mutex_
  std::uint64_t batch_ = 0;          // guarded by mutex_; the emitter of another batch stops

  TaskGroup emitters_;  // last: its threads use everything above
};

}  // namespace ostrel::tamsel
