#include "tamsel/pairing/pairing.h"

#include "base/overloaded.h"
#include "tamsel/binary/attrs.h"
#include "tamsel/types/service.h"

namespace ostrel::tamsel {

Pairing::Pairing(Client& client) : client_(client), log_(client.Log()) {
  owner_->pairing = this;
  client_.SetNodeHandler("iq",
                         [this](const Context& ctx, const Node& node) { HandleIQ(ctx, node); });
}

Pairing::~Pairing() {
  {
    const std::lock_guard lock(owner_->mutex);
    owner_->pairing = nullptr;
  }
  client_.SetNodeHandler("iq", {});
  tasks_.Stop();
}

void Pairing::HandleIQ(const Context& ctx, const Node& node) {
  const std::vector<Node>& children = node.GetChildren();
  if (children.size() != 1 || AttrGetter(node).OptionalJIDOrEmpty("from") != kServerJID) return;
  if (children[0].tag == "pair-device") {
    HandlePairDevice(ctx, node);
  } else if (children[0].tag == "pair-success") {
    HandlePairSuccess(ctx, node);
  }
}

void Pairing::HandlePairDevice(const Context& ctx, const Node& iq) {
  AttrUtility attrs = AttrGetter(iq);
  const Node ack = MakeNode("iq", {{"to", attrs.OptionalJIDOrEmpty("from")},
                                   {"id", attrs.OptionalString("id")},
                                   {"type", std::string("result")}});
  if (const Result<void> sent = client_.SendNode(ctx, ack); !sent) {
    log_.Warnf("Failed to send acknowledgement for pair-device request: {}", sent.error());
  }
  events::QR qr;
  const std::vector<Node>& children = iq.GetChildren()[0].GetChildren();
  for (std::size_t i = 0; i < children.size(); ++i) {
    const Node& child = children[i];
    if (child.tag != "ref") {
      log_.Warnf("pair-device node contains unexpected child tag {} at index {}", child.tag, i);
    } else if (const std::optional<ByteView> ref = child.BytesContent()) {
      qr.codes.push_back(MakeQRData(*client_.Store(), AsText(*ref)));
    } else {
      log_.Warnf("pair-device node contains unexpected child content type {} at index {}",
                 ContentTypeName(child.content), i);
    }
  }
  client_.DispatchEvent(qr);
}

void Pairing::HandlePairSuccess(const Context& ctx, const Node& iq) {
  AttrUtility attrs = AttrGetter(iq);
  const std::string id = attrs.OptionalString("id");
  if (const auto [seconds, found] = attrs.GetInt64("t", false); found) {
    client_.SetServerTime(seconds);
  }
  const Node& success = iq.GetChildren()[0];
  const std::optional<ByteView> identity =
      success.GetChildByTag({"device-identity"}).BytesContent();
  const Node& device = success.GetChildByTag({"device"});
  PairedDevice paired{
      .id = device.tag == "device" ? AttrGetter(device).OptionalJIDOrEmpty("jid") : JID{},
      .lid = device.tag == "device" ? AttrGetter(device).OptionalJIDOrEmpty("lid") : JID{}};
  if (const auto [biz, found] = success.GetOptionalChildByTag({"biz"}); found) {
    paired.business_name = AttrGetter(*biz).OptionalString("name");
  }
  if (const auto [platform, found] = success.GetOptionalChildByTag({"platform"}); found) {
    paired.platform = AttrGetter(*platform).OptionalString("name");
  }
  Bytes identity_bytes = identity ? ToBytes(*identity) : Bytes();
  // The connection the pairing came on, which its outcome is told with.
  const std::uint64_t connection = client_.CurrentConnection();
  // The rest runs apart, so that the next nodes are handled meanwhile.
  tasks_.Spawn(
      "pair success", [this, ctx, id, paired, connection,
                       identity_bytes = std::move(identity_bytes)](const Context& group_ctx) {
        const CancelScope both(ctx, group_ctx.stop_token());
        const Result<void> result = HandlePair(both.context(), identity_bytes, id, paired);
        if (!result) {
          log_.Errorf("Failed to pair device: {}", result.error());
          client_.Disconnect();
          client_.DispatchEvent(events::PairError{.id = paired.id,
                                                  .lid = paired.lid,
                                                  .business_name = paired.business_name,
                                                  .platform = paired.platform,
                                                  .cause = result.error()},
                                connection);
          return;
        }
        log_.Infof("Successfully paired {}", client_.Store()->GetJID());
        // The marker is telemetry: it must not hold back the event.
        tasks_.Spawn("unified session", [this](const Context&) { client_.SendUnifiedSession(); });
        client_.DispatchEvent(events::PairSuccess{.id = paired.id,
                                                  .lid = paired.lid,
                                                  .business_name = paired.business_name,
                                                  .platform = paired.platform},
                              connection);
      });
}

Result<void> Pairing::HandlePair(const Context& ctx, ByteView device_identity,
                                 const std::string& request_id, const PairedDevice& paired) {
  Device& device = *client_.Store();
  Result<CheckedIdentity> checked = CheckPairSuccess(device, device_identity);
  if (!checked) {
    SendPairError(ctx, request_id, *checked.error().As<PairReply>());
    return Fail(checked.error());
  }
  if (pre_pair_callback && !pre_pair_callback(paired.id, paired.platform, paired.business_name)) {
    SendPairError(ctx, request_id, {});
    return Fail(kErrPairRejectedLocally);
  }
  if (const Result<void> stored = StorePairing(ctx, device, paired, *checked); !stored) {
    SendPairError(ctx, request_id, *stored.error().As<PairReply>());
    return stored;
  }
  // The server ends the stream after pairing with a 515, on which the client logs in as the new
  // device. A stream that ends otherwise once the device is stored is not expected: as any
  // connection lost, it is reported and the device, linked now, connects again by itself.
  const Node confirmation =
      MakeNode("iq", {{"to", kServerJID}, {"type", std::string("result")}, {"id", request_id}},
               std::vector<Node>{MakeNode(
                   "pair-device-sign", {},
                   std::vector<Node>{MakeNode("device-identity",
                                              {{"key-index", std::int64_t{checked->key_index}}},
                                              checked->self_signed)})});
  if (const Result<void> sent = client_.SendNode(ctx, confirmation); !sent) {
    (void)UndoPairing(ctx, device);
    return Fail(sent.error().Wrap("failed to send pairing confirmation"));
  }
  return {};
}

void Pairing::SendPairError(const Context& ctx, const std::string& request_id,
                            const PairReply& reply) {
  const Node error = MakeNode(
      "iq", {{"to", kServerJID}, {"type", std::string("error")}, {"id", request_id}},
      std::vector<Node>{MakeNode(
          "error", {{"code", std::int64_t{reply.code}}, {"text", std::string(reply.text)}})});
  if (const Result<void> sent = client_.SendNode(ctx, error); !sent) {
    log_.Errorf("Failed to send pair error node: {}", sent.error());
  }
}

Result<std::shared_ptr<QRChannel>> Pairing::GetQRChannel(const Context& ctx, QRTimings timings) {
  if (client_.IsConnected()) return Fail(kErrQRAlreadyConnected);
  if (client_.Store()->HasID()) return Fail(kErrQRStoreContainsID);
  auto handler_id = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::uint64_t opened = 0;
  {
    const std::lock_guard lock(qr_mutex_);
    opened = ++qr_channels_opened_;
  }
  // Removing the handler and disconnecting take the client's locks, which the thread that closes
  // the channel may hold: both run apart, on this object's tasks, which its owner joins before
  // anything a disconnect reaches goes. A channel that ends after the owner opened another must
  // not cut the connection that the new one pairs on: the check and the disconnect hold the lock
  // that opening a channel takes, so a disconnect decided before the new channel is done before
  // its connect can begin. The handler goes last: once it is gone, the connection has been dealt
  // with. Nor is the connection cut once the phone's scan has paired the device.
  auto end = [owner = owner_, handler_id, opened](bool disconnect) {
    const std::lock_guard lock(owner->mutex);
    Pairing* const pairing = owner->pairing;
    if (pairing == nullptr) return;  // the pairing has gone
    pairing->tasks_.Spawn("qr channel end",
                          [pairing, handler_id, disconnect, opened](const Context&) {
                            // A scan confirmed meanwhile has given the device its identity:
                            // its connection is the one that logs in as it after the service's
                            // 515, and a failure of the confirmation disconnects by itself.
                            if (disconnect && !pairing->client_.Store()->HasID()) {
                              const std::lock_guard lock(pairing->qr_mutex_);
                              if (pairing->qr_channels_opened_ == opened) {
                                pairing->client_.Disconnect();
                              }
                            }
                            pairing->client_.RemoveEventHandler(handler_id->load());
                          });
  };
  auto channel = std::make_shared<QRChannel>(ctx, log_.Sub("QRChannel"), std::move(end), timings);
  std::weak_ptr<QRChannel> weak = channel;
  handler_id->store(client_.AddEventHandlerWithSuccessStatus([weak](const Event& event) {
    const std::shared_ptr<QRChannel> open = weak.lock();
    if (!open || open->DropIfClosed(EventName(event))) return true;
    std::visit(
        Overloaded{
            [&](const events::QR& qr) { open->OnCodes(qr.codes); },
            [&](const events::QRScannedWithoutMultidevice&) {
              open->OnScannedWithoutMultidevice();
            },
            [&](const events::PairSuccess&) { open->Finish(QRChannelSuccess()); },
            [&](const events::PairError& failed) { open->Finish(QRChannelError(failed.cause)); },
            [&](const events::ClientOutdated&) { open->Finish(QRChannelClientOutdated()); },
            [&](const events::Disconnected&) { open->Finish(QRChannelTimeout()); },
            [&](const events::TemporaryBan&) { open->Finish(QRChannelErrUnexpectedEvent()); },
            [&](const events::Connected&) { open->Finish(QRChannelErrUnexpectedEvent()); },
            [&](const events::LoggedOut&) { open->Finish(QRChannelErrUnexpectedEvent()); },
            [&](const events::ConnectFailure&) { open->Finish(QRChannelErrUnexpectedEvent()); },
            [](const auto&) {},
        },
        event);
    return true;
  }));
  return channel;
}

Result<std::string> Pairing::PairPhone(const Context& ctx, std::string_view phone,
                                       bool show_push_notification, int client_type,
                                       std::string_view client_display_name) {
  CompanionEphemeralKey key = GenerateCompanionEphemeralKey();
  TRY_ASSIGN(const std::string digits, PhoneNumberDigits(phone));
  const JID jid = NewJID(digits, kUserServer);
  TRY_ASSIGN(const Node response,
             client_.SendIQ(ctx, {.xmlns = "md",
                                  .type = "set",
                                  .to = kServerJID,
                                  .content = std::vector<Node>{CompanionHello(
                                      jid, key, client_.Store()->noise_key.pub,
                                      show_push_notification, client_type, client_display_name)}}));
  TRY_ASSIGN(std::string ref, PairingRefOf(response));
  std::string shown = FormatLinkingCode(key.linking_code);
  const std::lock_guard lock(mutex_);
  linking_ = PhoneLinking{.jid = jid,
                          .key_pair = key.key_pair,
                          .linking_code = std::move(key.linking_code),
                          .pairing_ref = std::move(ref)};
  return shown;
}

void Pairing::TryHandleCodePairNotification(const Context& ctx, const Node& notification) {
  if (Result<void> handled = HandleCodePairNotification(ctx, notification); !handled) {
    log_.Errorf("Failed to handle code pair notification: {}", handled.error());
  }
}

Result<void> Pairing::HandleCodePairNotification(const Context& ctx, const Node& notification) {
  std::optional<PhoneLinking> pending;
  {
    const std::lock_guard lock(mutex_);
    pending = linking_;
  }
  Device& device = *client_.Store();
  TRY_ASSIGN(CompanionFinish finish, FinishCodePairing(notification, pending, device.identity_key));
  // Kept in memory; the pairing that follows checks against it and saves it.
  device.adv_secret_key = finish.adv_secret;
  TRY(client_.SendIQ(ctx, {.xmlns = "md",
                           .type = "set",
                           .to = kServerJID,
                           .content = std::vector<Node>{std::move(finish.request)}}));
  return {};
}

}  // namespace ostrel::tamsel
