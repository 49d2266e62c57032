#pragma once

// The client's pairing: it answers the server's pairing requests and offers the two ways of
// linking a new device, the QR channel and the phone-number code. One per client.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/tasks.h"
#include "tamsel/binary/node.h"
#include "tamsel/connection/client.h"
#include "tamsel/pairing/pair_success.h"
#include "tamsel/pairing/phone_code.h"
#include "tamsel/pairing/qr_channel.h"

namespace ostrel::tamsel {

class Pairing {
 public:
  // Takes the client's "iq" requests; `client` must outlive this. Its QR channels may outlive it:
  // one that ends afterwards no longer touches the client. Its tasks disconnect the client (at a
  // channel's end, after a failed pairing), which runs the client's disconnect hooks: whatever
  // those reach must outlive this too.
  explicit Pairing(Client& client);
  ~Pairing();
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  // Asked before a pairing is stored, with the new JID, the platform and the business name;
  // false refuses it. Set before connecting.
  std::function<bool(const JID&, const std::string&, const std::string&)> pre_pair_callback;

  // The channel of codes and outcome for a client that is neither connected nor paired yet.
  // When `ctx` ends while a code is shown, the pairing ends and the client disconnects.
  Result<std::shared_ptr<QRChannel>> GetQRChannel(const Context& ctx, QRTimings timings = {});

  // Starts pairing by code on a connected client that is not paired: the code to show, as
  // "ABCD-EFGH". `client_type` is the service's number for the kind of companion.
  Result<std::string> PairPhone(const Context& ctx, std::string_view phone,
                                bool show_push_notification, int client_type,
                                std::string_view client_display_name);
  // For the notification that carries the phone's answer to a code; a failure is logged.
  void TryHandleCodePairNotification(const Context& ctx, const Node& notification);

  void HandleIQ(const Context& ctx, const Node& node);

 private:
  friend class DangerousInternalClient;

  Result<void> HandleCodePairNotification(const Context& ctx, const Node& notification);
  void HandlePairDevice(const Context& ctx, const Node& iq);
  void HandlePairSuccess(const Context& ctx, const Node& iq);
  Result<void> HandlePair(const Context& ctx, ByteView device_identity,
                          const std::string& request_id, const PairedDevice& paired);
  void SendPairError(const Context& ctx, const std::string& request_id, const PairReply& reply);

  Client& client_;
  const Logger log_;
  std::mutex mutex_;
  std::optional<PhoneLinking> linking_;  // guarded by mutex_
  // Counts QR channels opened: one that ends leaves a later one's connection alone.
  std::mutex qr_mutex_;
  std::uint64_t qr_channels_opened_ = 0;  // guarded by qr_mutex_
  // What a QR channel's end reaches this object through, emptied when it goes, since a channel's
  // own timer can end it afterwards.
  struct Owner {
    std::mutex mutex;
    Pairing* pairing = nullptr;  // guarded by mutex
  };
  const std::shared_ptr<Owner> owner_ = std::make_shared<Owner>();
  TaskGroup tasks_;  // last: its threads use everything above
};

}  // namespace ostrel::tamsel
