#include "tamsel/pairing/qr_channel.h"

namespace ostrel::tamsel {

QRChannelItem QRChannelSuccess() { return {.event = "success"}; }
QRChannelItem QRChannelTimeout() { return {.event = "timeout"}; }
QRChannelItem QRChannelError(Error error) { return {.event = "error", .error = std::move(error)}; }
QRChannelItem QRChannelClientOutdated() { return {.event = "err-client-outdated"}; }
QRChannelItem QRChannelScannedWithoutMultidevice() {
  return {.event = "err-scanned-without-multidevice"};
}
QRChannelItem QRChannelErrUnexpectedEvent() { return {.event = "err-unexpected-state"}; }

QRChannel::QRChannel(const Context& caller, Logger log, std::function<void(bool)> end,
                     QRTimings timings)
    : caller_(caller), log_(std::move(log)), end_(std::move(end)), timings_(timings) {}

QRChannel::~QRChannel() {
  emitters_.Stop();
  // Dropped by its reader before it closed: it ends as the end of the reader's context would end
  // it. While codes are being shown that also ends the pairing's connection; before the first
  // code the connection is left alone.
  bool showing = false;
  {
    const std::lock_guard lock(mutex_);
    showing = batch_ > 0;
  }
  if (Close(std::nullopt, showing)) log_.Debugf("Channel dropped before it closed");
}

bool QRChannel::closed() const {
  const std::lock_guard lock(mutex_);
  return closed_;
}

Result<std::optional<QRChannelItem>> QRChannel::Next(const Context& ctx) {
  std::unique_lock lock(mutex_);
  TRY(ctx.Wait(changed_, lock, [&] { return closed_ || !items_.empty(); }));
  if (items_.empty()) return std::nullopt;
  QRChannelItem item = std::move(items_.front());
  items_.pop_front();
  changed_.notify_all();
  return item;
}

bool QRChannel::Close(std::optional<QRChannelItem> last, bool disconnect,
                      std::optional<std::uint64_t> batch) {
  {
    const std::lock_guard lock(mutex_);
    if (closed_ || (batch && *batch != batch_)) return false;
    closed_ = true;
    ++batch_;
    // The final item may take a place beyond the capacity: an outcome is never dropped, and the
    // channel takes nothing after it.
    if (last) items_.push_back(std::move(*last));
    changed_.notify_all();
  }
  end_(disconnect);
  return true;
}

void QRChannel::OnCodes(std::vector<std::string> codes) {
  std::uint64_t batch = 0;
  {
    const std::lock_guard lock(mutex_);
    if (closed_) {
      log_.Debugf("Dropping event of type QR, channel is closed");
      return;
    }
    batch = ++batch_;
    changed_.notify_all();
  }
  log_.Debugf("Received QR code event, starting to emit codes to channel");
  emitters_.Spawn("qr emitter", [this, batch, codes = std::move(codes)](const Context& ctx) {
    Emit(ctx, batch, codes);
  });
}

void QRChannel::OnScannedWithoutMultidevice() {
  const std::lock_guard lock(mutex_);
  if (closed_) {
    log_.Debugf("Dropping event of type QRScannedWithoutMultidevice, channel is closed");
    return;
  }
  log_.Debugf("QR code scanned without multidevice enabled");
  items_.push_back(QRChannelScannedWithoutMultidevice());
  changed_.notify_all();
}

void QRChannel::Finish(QRChannelItem outcome) {
  const std::string event = outcome.event;
  if (Close(std::move(outcome), false)) {
    log_.Debugf("Closing channel with status {}", event);
  } else {
    log_.Debugf("Got status {}, but channel is already closed", event);
  }
}

void QRChannel::Emit(const Context& ctx, std::uint64_t batch, std::vector<std::string> codes) {
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const Duration timeout = codes.size() - i == 6 ? timings_.first : timings_.later;
    std::unique_lock lock(mutex_);
    if (closed_ || batch_ != batch) {
      log_.Debugf("QR code channel is closed, exiting QR emitter");
      return;
    }
    if (items_.size() >= kCapacity) {
      lock.unlock();
      log_.Debugf("Output channel didn't accept code, exiting QR emitter");
      Close(std::nullopt, true, batch);
      return;
    }
    // The code itself holds the device's secret: the log tells only which one is shown.
    log_.Debugf("Emitting QR code {} of {}", i + 1, codes.size());
    items_.push_back({.event = "code", .code = std::move(codes[i]), .timeout = timeout});
    changed_.notify_all();

    // Shown until its time is up, the caller gives up, or the channel or batch changes.
    const CancelScope waiting(caller_, ctx.stop_token());
    const Result<void> stopped = waiting.context().WithTimeout(timeout).Wait(
        changed_, lock, [&] { return closed_ || batch_ != batch; });
    if (stopped) {
      log_.Debugf("Got signal to stop QR emitter");
      return;
    }
    if (ctx.Done()) return;  // The channel is being destroyed.
    if (caller_.Done()) {
      lock.unlock();
      log_.Debugf("Context is done, stopping QR emitter");
      Close(std::nullopt, true, batch);
      return;
    }
  }
  if (Close(QRChannelTimeout(), true, batch)) {
    log_.Debugf("Ran out of QR codes, closed channel with status timeout and disconnected client");
  } else {
    log_.Debugf("Ran out of QR codes, but channel is already closed");
  }
}

}  // namespace ostrel::tamsel
