#pragma once

// Entry points into the connection core that the client otherwise keeps to itself, for code that
// needs more than the public operations (the components of the client, and tests that drive the
// core step by step). Each method calls the core's operation of the same name with the same
// arguments and returns its result unchanged; the few that do otherwise say so.
//
// A facade holds nothing but the client it works on: any number of them may exist at once, they
// act on the same state, and each method has the locking of the operation it calls.

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "tamsel/binary/node.h"
#include "tamsel/connection/client.h"

namespace ostrel::tamsel {

class CoreInternals {
 public:
  explicit CoreInternals(Client& client) : client_(client) {}

  Client& client() const { return client_; }

  // The connect that a reconnection makes: a retryable failure is returned, never retried in the
  // background, unlike Client::Connect.
  Result<void> Connect(const Context& ctx);
  void ExpectDisconnect() { client_.ExpectDisconnect(); }
  void ResetExpectedDisconnect() { client_.ResetExpectedDisconnect(); }
  bool IsExpectedDisconnect() const { return client_.IsExpectedDisconnect(); }
  void CloseSocketWaitChan() { client_.CloseSocketWaitChan(); }
  // Dials with `transport` (proxy, trusted certificates, connect time-out) wherever
  // Client::SetProxyAddress would place a proxy under the same options.
  void SetTransport(const DialSettings& transport, SetProxyOptions options = {});
  // Disconnects and waits for every thread of the client, which starts none afterwards: once it
  // returns, no node handler runs again and the client's own threads dispatch no more events.
  void Stop();

  // Requests.
  std::shared_ptr<OneShot<Node>> WaitResponse(const std::string& id) {
    return client_.WaitResponse(id);
  }
  void CancelResponse(const std::string& id) { client_.CancelResponse(id); }
  bool ReceiveResponse(const Node& node) { return client_.ReceiveResponse(node); }
  void ClearResponseWaiters(const Node& node) { client_.ClearResponseWaiters(node); }
  Result<Bytes> SendNodeAndGetData(const Context& ctx, const Node& node) {
    return client_.SendNodeAndGetData(ctx, node);
  }
  Result<Node> RetryFrame(const Context& ctx, std::string_view request_type, const std::string& id,
                          const Bytes& data, const Node& ending, Duration timeout) {
    return client_.RetryFrame(ctx, request_type, id, data, ending, timeout);
  }

  // Incoming nodes and connection events, as if they had come from the service.
  void HandleFrame(const Context& ctx, std::uint64_t generation, ByteView frame) {
    client_.HandleFrame(ctx, generation, frame);
  }
  void HandleStreamError(const Context& ctx, const Node& node) {
    client_.HandleStreamError(ctx, node, client_.CurrentConnection());
  }
  void HandleIB(const Context& ctx, const Node& node) { client_.HandleIB(ctx, node); }
  void HandleConnectFailure(const Context& ctx, const Node& node) {
    client_.HandleConnectFailure(ctx, node, client_.CurrentConnection());
  }
  void HandleConnectSuccess(const Context& ctx, const Node& node) {
    client_.HandleConnectSuccess(ctx, node, client_.CurrentConnection());
  }
  bool QueueNodeWork(std::function<void(const Context&)> work) {
    return client_.QueueNodeWork(std::move(work));
  }
  std::uint64_t OwnerDisconnects() const { return client_.OwnerDisconnects(); }
  bool ResetConnectionUnlessDisconnected(std::uint64_t owner_disconnects) {
    return client_.ResetConnectionUnlessDisconnected(owner_disconnects);
  }
  // Runs the handler registered for the node's tag on this thread, as the handler queue would.
  void RunNodeHandler(const Context& ctx, const Node& node) {
    client_.RunNodeHandler(ctx, node, client_.CurrentConnection());
  }

 private:
  Client& client_;
};

// Whether `node` is what the core hands a waiting request when the connection ends instead of
// an answer.
bool IsConnectionEnd(const Node& node);

}  // namespace ostrel::tamsel
