#pragma once

// The account's phone sending its chat history to the linked devices, as the primary device does
// after pairing: each chunk is announced in a protocol message that the network's phone encrypts
// to every linked device with published keys, and the chunk itself is inlined or kept encrypted
// on a media store of its own (media_store.h), which the sandbox's media connection then names.
//
//   auto history = Must(PhoneHistory::Start(*sandbox, network, *authority));
//   Must(history->Send(ctx, chunk));

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "testing/media_hosts/media_host.h"
#include "testing/sandbox/media_store.h"
#include "testing/sandbox/network.h"
#include "testing/sandbox/sandbox.h"

namespace WAWebProtobufsHistorySync {
class HistorySync;
}  // namespace WAWebProtobufsHistorySync

namespace ostrel::sandbox {

class PhoneHistory {
 public:
  // Answers the sandbox's media connection queries with its own host. `network` and `authority`
  // must outlive the result.
  static Result<std::unique_ptr<PhoneHistory>> Start(Sandbox& sandbox, Network& network,
                                                     const test::TestAuthority& authority);
  ~PhoneHistory();

  struct Options {
    // Inlines the compressed chunk in the notification instead of storing it on the host.
    bool inline_chunk = false;
    // A contact's digits, to send the same as someone who is not the account.
    std::optional<std::string> from;
  };
  struct Sent {
    std::string message_id;
    std::string direct_path;  // on the host, without its query; empty for an inline chunk
  };
  Result<Sent> Send(const Context& ctx, const WAWebProtobufsHistorySync::HistorySync& chunk,
                    Options options);
  Result<Sent> Send(const Context& ctx, const WAWebProtobufsHistorySync::HistorySync& chunk) {
    return Send(ctx, chunk, Options{});
  }
  // The chunk inlined in its notification, from the phone, without a host of its own: for a
  // service whose media connection names another. Returns the notification's id.
  static Result<std::string> SendInline(const Context& ctx, Network& network,
                                        const WAWebProtobufsHistorySync::HistorySync& chunk);

  // The blobs' paths, without their queries, as the devices deleted them.
  std::vector<std::string> deleted() const;
  // Downloads the host has answered.
  int downloads() const;

 private:
  PhoneHistory(Network& network, std::unique_ptr<MediaStore> store);

  Network& network_;
  const std::unique_ptr<MediaStore> store_;
};

}  // namespace ostrel::sandbox
