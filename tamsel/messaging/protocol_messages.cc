#include "tamsel/messaging/protocol_messages.h"

#include "tamsel/messaging/history_store.h"
#include "tamsel/proto/codec.h"
#include "tamsel/unwrap/web_message.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace ostrel::tamsel {
namespace {

namespace e2e = WAWebProtobufsE2E;

// Receipts are small: one worker sends them in the order the messages came, without a thread
// for each.
constexpr std::size_t kReceiptWorkers = 1;
constexpr std::size_t kMaxQueuedReceipts = 1024;

}  // namespace

std::optional<Node> BuildProtocolMessageReceipt(std::string_view message_id, std::string_view type,
                                                const JID& own) {
  if (message_id.empty()) return std::nullopt;
  return MakeNode("receipt",
                  {{"id", std::string(message_id)}, {"type", std::string(type)}, {"to", own}});
}

ProtocolMessages::ProtocolMessages(Device& device, Hooks hooks, Settings settings,
                                   BackgroundContext background, Logger log)
    : device_(device),
      hooks_(std::move(hooks)),
      settings_(settings),
      background_(std::move(background)),
      log_(std::move(log)),
      receipts_({}, "protocol message receipts", kReceiptWorkers, kMaxQueuedReceipts) {}

ProtocolOutcome ProtocolMessages::Handle(const Context& ctx, const MessageInfo& info,
                                         const e2e::ProtocolMessage& message) {
  if (message.has_historysyncnotification()) {
    if (!settings_.manual_history_sync_download && hooks_.queue_history) {
      auto notice =
          std::make_shared<const e2e::HistorySyncNotification>(message.historysyncnotification());
      // Confirmed only once its chunk was taken: the phone does not send a confirmed one again.
      auto confirm = [this, id = info.id](const Context&, bool taken) {
        if (taken) SendReceiptLater(id, "hist_sync");
      };
      if (auto queued = hooks_.queue_history(ctx, std::move(notice), std::move(confirm)); !queued) {
        log_.Warnf("Failed to queue history sync notification {}: {}", info.id, queued.error());
      }
    } else if (!settings_.manual_history_sync_download ||
               !settings_.disable_manual_history_sync_receipt) {
      SendReceiptLater(info.id, "hist_sync");
    }
  }
  if (message.has_lidmigrationmappingsyncmessage()) {
    StoreLIDSyncMessage(ctx, device_,
                        message.lidmigrationmappingsyncmessage().encodedmappingpayload(), log_);
  }
  // Answers to this device's requests come from the primary device alone.
  bool ok = true;
  if (info.source.sender.device == 0 && message.has_peerdataoperationrequestresponsemessage()) {
    const auto& response = message.peerdataoperationrequestresponsemessage();
    switch (response.peerdataoperationrequesttype()) {
      case e2e::PLACEHOLDER_MESSAGE_RESEND:
        // A resent message that a handler could not take is lost unless the answer comes again.
        switch (HandlePlaceholderResendResponse(response)) {
          case Handled::kTaken:
            break;
          case Handled::kRefused:
            return ProtocolOutcome::kRedeliver;
          case Handled::kNotStored:
            return ProtocolOutcome::kNotStored;
        }
        break;
      case e2e::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY:
        if (hooks_.app_state_recovery) {
          std::vector<const AppStateRecoveryResponse*> results;
          for (const auto& result : response.peerdataoperationresult()) {
            results.push_back(result.has_syncdsnapshotfatalrecoveryresponse()
                                  ? &result.syncdsnapshotfatalrecoveryresponse()
                                  : nullptr);
          }
          ok = hooks_.app_state_recovery(ctx, response.stanzaid(), results);
        }
        break;
      default:
        break;
    }
  }
  return ok ? ProtocolOutcome::kHandled : ProtocolOutcome::kNoEvent;
}

Handled ProtocolMessages::HandlePlaceholderResendResponse(
    const e2e::PeerDataOperationRequestResponseMessage& response) {
  const std::string& request_id = response.stanzaid();
  log_.Debugf("Handling response to placeholder resend request {} with {} items", request_id,
              response.peerdataoperationresult_size());
  Handled answer = Handled::kTaken;
  int item = 0;
  for (const auto& result : response.peerdataoperationresult()) {
    ++item;
    if (!result.has_placeholdermessageresendresponse()) {
      log_.Warnf("Missing response in item #{} of response to {}", item, request_id);
      continue;
    }
    auto record = Decode<WAWebProtobufsWeb::WebMessageInfo>(
        result.placeholdermessageresendresponse().webmessageinfobytes());
    if (!record) {
      log_.Warnf("Failed to unmarshal protobuf web message in item #{} of response to {}: {}", item,
                 request_id, record.error());
      continue;
    }
    auto event = ParseWebMessage(
        device_.GetJID(), JID{},
        std::make_shared<const WAWebProtobufsWeb::WebMessageInfo>(*std::move(record)));
    if (!event) {
      log_.Warnf("Failed to parse web message info in item #{} of response to {}: {}", item,
                 request_id, event.error());
      continue;
    }
    event->unavailable_request_id = request_id;
    const Handled handled = hooks_.dispatch ? hooks_.dispatch(*event) : Handled::kTaken;
    // One not stored must never make the answer count as refused: it would be refused for good.
    if (handled == Handled::kNotStored || answer == Handled::kTaken) answer = handled;
  }
  return answer;
}

void ProtocolMessages::SendReceiptLater(const std::string& message_id, std::string_view type) {
  const bool queued =
      receipts_.Submit([this, message_id, type = std::string(type)](const Context& task_ctx) {
        background_.Run(task_ctx, [&](const Context& ctx) {
          if (auto sent = SendProtocolMessageReceipt(ctx, message_id, type); !sent) {
            log_.Warnf("Failed to send acknowledgement for protocol message {}: {}", message_id,
                       sent.error());
          }
        });
      });
  if (!queued) {
    log_.Warnf("Failed to send acknowledgement for protocol message {}: too many waiting",
               message_id);
  }
}

Result<void> ProtocolMessages::SendProtocolMessageReceipt(const Context& ctx,
                                                          std::string_view message_id,
                                                          std::string_view type) {
  const std::optional<Node> receipt =
      BuildProtocolMessageReceipt(message_id, type, device_.GetJID().ToNonAD());
  if (!receipt) return {};
  return hooks_.send_node(ctx, *receipt);
}

}  // namespace ostrel::tamsel
