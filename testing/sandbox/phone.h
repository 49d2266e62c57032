#pragma once

// The account's phone, for the sandbox: it links a client's new device by scanning its QR code or
// by the code the user types, as the account's primary device does, and then lets the device log
// in as itself. Paired devices get "success"; a registering one is offered QR references.

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "testing/sandbox/phone_app_state.h"
#include "testing/sandbox/sandbox.h"

namespace ostrel::sandbox {

class Phone {
 public:
  // What a scan may get wrong, for the client's checks.
  enum class Fault { kNone, kWrongHMAC, kWrongSignature };

  // Takes over the sandbox's logins, its code-pairing requests ("iq:md") and its answers without
  // a namespace (the client's confirmations). The device it links gets `device` and `lid`.
  Phone(Sandbox& sandbox, JID device, JID lid);

  // Scans `qr_code` and sends the client the signed identity for the keys in it.
  Result<void> Scan(Session& session, std::string_view qr_code, Fault fault = Fault::kNone);

  // The user types `code` for the pairing the client started: sends the phone's half of the key
  // exchange. The client's answer then completes the pairing by itself.
  Result<void> EnterCode(Session& session, std::string_view code);

  // Waits for the client's confirmation of a pairing, then ends the stream with 515, after which
  // the client logs in as the new device. Fails when the client answers with a pairing error, or
  // its connection ends first.
  Result<void> AwaitConfirmation(const Context& ctx, Session& session);

  const KeyPair& identity() const { return identity_; }
  // The account's app state, kept with the service; it answers the client's sync queries.
  PhoneAppState& app_state() { return app_state_; }

  // The device the next pairing links, and its LID: a phone gives every device it links a number
  // of its own.
  void set_device(JID device, JID lid);

  // While off, a device that logs in without an identity is sent no codes to show: it waits for
  // its first code for as long as it stays connected. On at first.
  void set_offers_codes(bool offers) { offers_codes_ = offers; }
  bool offers_codes() const { return offers_codes_; }
  // How many devices logged in without an identity and were sent no codes.
  int logins_without_codes() const { return logins_without_codes_; }
  // While on, a device that logs in as one whose pairing the phone never had confirmed is refused
  // with a 401 failure, as the service refuses a device it never linked. Off at first, for tests
  // that log in devices they stored themselves.
  void set_refuses_unconfirmed(bool refuses) { refuses_unconfirmed_ = refuses; }

 private:
  Result<void> SendPairSuccess(Session& session, const JID& device, const JID& lid,
                               const ByteArray<32>& identity_public,
                               const ByteArray<32>& adv_secret, Fault fault);
  void OnCodePairing(Session& session, const Node& iq);

  Sandbox& sandbox_;
  const KeyPair identity_ = tamsel::NewKeyPair();
  const KeyPair ephemeral_ = tamsel::NewKeyPair();

  std::atomic<bool> offers_codes_ = true;
  std::atomic<int> logins_without_codes_ = 0;
  std::atomic<bool> refuses_unconfirmed_ = false;

  std::mutex mutex_;
  JID device_;                       // guarded by mutex_
  std::set<std::string> confirmed_;  // guarded by mutex_; the devices whose pairing was confirmed
  JID lid_;                          // guarded by mutex_
  Bytes companion_wrapped_;          // guarded by mutex_; of the last companion hello
  std::string pairing_ref_;          // guarded by mutex_
  Bytes companion_ephemeral_;        // guarded by mutex_; unwrapped with the code

  // Its device 0, under the account's LID and the identity the phone signs with, sends the key
  // shares.
  PhoneAppState app_state_;
};

}  // namespace ostrel::sandbox
