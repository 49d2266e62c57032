#pragma once

// The account's phone sending its chat history to a linked device, as the primary device does
// after pairing: it starts a Signal session from the pre-keys the device uploaded, announces each
// chunk in an encrypted protocol message, and keeps the chunk's encrypted blob on an HTTPS media
// host of its own, which the sandbox's media connection then names. The host records what the
// device deletes.
//
//   auto history = Must(PhoneHistory::Start(*sandbox, phone, *authority));
//   Must(history->Send(ctx, *session, chunk));

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "testing/media_hosts/media_host.h"
#include "testing/sandbox/phone.h"
#include "testing/sandbox/sandbox.h"

namespace WAWebProtobufsHistorySync {
class HistorySync;
}  // namespace WAWebProtobufsHistorySync

namespace ostrel::sandbox {

class PhoneHistory {
 public:
  // Answers the sandbox's media connection queries with its own host. `phone` and `authority`
  // must outlive the result.
  static Result<std::unique_ptr<PhoneHistory>> Start(Sandbox& sandbox, const Phone& phone,
                                                     const test::TestAuthority& authority);
  ~PhoneHistory();

  struct Options {
    // Inlines the compressed chunk in the notification instead of storing it on the host.
    bool inline_chunk = false;
    // Another sender than the phone (device 0 of the account), with an identity of its own.
    std::optional<JID> from;
  };
  struct Sent {
    std::string message_id;
    std::string direct_path;  // on the host; empty for an inline chunk
  };
  // Announces `chunk` to the device logged in on `session`, which must have uploaded its
  // pre-keys there.
  Result<Sent> Send(const Context& ctx, Session& session,
                    const WAWebProtobufsHistorySync::HistorySync& chunk, Options options);
  Result<Sent> Send(const Context& ctx, Session& session,
                    const WAWebProtobufsHistorySync::HistorySync& chunk) {
    return Send(ctx, session, chunk, Options{});
  }

  // The blobs' paths, without their queries, as the device deleted them.
  std::vector<std::string> deleted() const;
  // Downloads the host has answered.
  int downloads() const;

 private:
  struct Sender;
  struct Blobs;

  PhoneHistory(const Phone& phone, std::shared_ptr<Blobs> blobs,
               std::unique_ptr<test::MediaHost> host, const test::TestAuthority& authority);
  Result<Sender*> SenderFor(const JID& from);

  const Phone& phone_;
  const test::TestAuthority& authority_;
  const std::shared_ptr<Blobs> blobs_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Sender>> senders_;  // guarded by mutex_
  int next_message_ = 0;                          // guarded by mutex_
  const std::unique_ptr<test::MediaHost> host_;   // last: stops before the rest goes
};

}  // namespace ostrel::sandbox
