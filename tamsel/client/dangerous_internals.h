#pragma once

// Access to the client's internal operations, for code that needs more than the public ones.
// The components' own internal operations (the GraphQL query, the parsers and handlers of
// incoming nodes) are public members of each component and are reached through it;
// the core's are reached through core(). A facade holds nothing but the client: any number may
// exist at once, acting on the same state.

#include "tamsel/client/whatsapp_client.h"
#include "tamsel/connection/core_internals.h"
#include "tamsel/media/media_type.h"
#include "waServerSync/WAServerSync.pb.h"

namespace ostrel::tamsel {

class DangerousInternalClient {
 public:
  explicit DangerousInternalClient(WhatsAppClient& client) : client_(client) {}

  CoreInternals core() const { return CoreInternals(client_.core()); }
  WhatsAppClient& components() const { return client_; }

  // The methods whose names say more than "call the operation of that name":
  // Connect: the connect that a reconnection makes, returning a retryable failure rather than
  // retrying it in the background.
  Result<void> Connect(const Context& ctx) const { return core().Connect(ctx); }
  // DownloadExternalAppStateBlob: the plaintext of an app-state snapshot or patch kept on the
  // media servers, downloaded as any media of a message is.
  Result<Bytes> DownloadExternalAppStateBlob(
      const Context& ctx, const WAServerSync::ExternalBlobReference& blob) const {
    return client_.media().Download(ctx, ToDownloadable(blob));
  }
  // SendFBMessage: the message-application send of the messaging component, whose sent messages
  // its retry receipts answer like any other.
  std::pair<SendResponse, Result<void>> SendFBMessage(
      const Context& ctx, const JID& to, const FBMessage& message,
      WAMsgApplication::MessageApplication_Metadata* metadata = nullptr,
      const SendRequestExtra& extra = {}) const {
    return client_.messaging().SendFBMessage(ctx, to, message, metadata, extra);
  }
  // SetTransport: dials with `transport` wherever SetProxyAddress would place a proxy, the media
  // requests included from their next call.
  void SetTransport(const DialSettings& transport, SetProxyOptions options = {}) const {
    core().SetTransport(transport, options);
  }

 private:
  WhatsAppClient& client_;
};

}  // namespace ostrel::tamsel
