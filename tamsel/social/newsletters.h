#pragma once

// Newsletters: one-to-many broadcast chats on the newsletter server, whose messages arrive in
// plain text. Looking them up, creating, following and muting go through the service's GraphQL
// interface carried in "w:mex" queries; messages, updates, views and reactions are plain nodes.
//
// Thread-safe; every call blocks until the answer, the end of the context or the end of the
// connection. Nothing is retried.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"
#include "base/time.h"
#include "tamsel/binary/node.h"
#include "tamsel/connection/events.h"
#include "tamsel/connection/newsletter_events.h"
#include "tamsel/messaging/message_id.h"
#include "tamsel/types/jid.h"
#include "tamsel/types/profile_picture.h"

namespace ostrel::tamsel {

class Client;

inline constexpr ErrorKind kErrArgoDecoding{"argo decoding is currently broken"};
// Every error answer of a GraphQL query; each of its errors matches too.
inline constexpr ErrorKind kErrGraphQL{"graphql error"};

// One error of a GraphQL answer.
struct GraphQLError {
  std::string message;
  std::vector<std::string> path;
  std::int64_t error_code = 0;
  bool is_retryable = false;
  std::string severity;
};

// The detail of a kErrGraphQL error: all of its errors, and the "data" that came with them, as
// JSON text (empty when none came), so that a caller can still read what the service returned.
struct GraphQLErrors {
  std::vector<GraphQLError> errors;
  std::string data;
};

// The detail of the kErrGraphQL failure of a lookup whose answer carried data beside its errors:
// that data, decoded as the lookup would have returned it.
template <typename T>
struct GraphQLData {
  T value;
};

struct CreateNewsletterParams {
  std::string name;
  std::string description;  // left out when empty
  Bytes picture;            // left out when empty
};

struct GetNewsletterMessagesParams {
  int count = 0;  // 0: not sent
  MessageServerID before = 0;
};

struct GetNewsletterUpdatesParams {
  int count = 0;
  Time since;  // the zero time: not sent
  MessageServerID after = 0;
};

class Newsletters {
 public:
  explicit Newsletters(Client& client) : client_(client) {}

  // Lookups answer nothing when the service knows no such newsletter. A GraphQL error fails the
  // call with kErrGraphQL, whose GraphQLErrors detail keeps the data that came with it; when that
  // data decodes, the GraphQLData detail of the lookup's result type holds it decoded. Creation
  // gives only the error.
  Result<std::optional<NewsletterMetadata>> GetNewsletterInfo(const Context& ctx, const JID& jid);
  // Takes an invite code, or a channel link on the service's main host.
  Result<std::optional<NewsletterMetadata>> GetNewsletterInfoWithInvite(const Context& ctx,
                                                                        std::string_view key);
  Result<std::vector<NewsletterMetadata>> GetSubscribedNewsletters(const Context& ctx);
  Result<std::optional<NewsletterMetadata>> CreateNewsletter(const Context& ctx,
                                                             const CreateNewsletterParams& params);
  Result<void> NewsletterToggleMute(const Context& ctx, const JID& jid, bool mute);
  Result<void> FollowNewsletter(const Context& ctx, const JID& jid);
  Result<void> UnfollowNewsletter(const Context& ctx, const JID& jid);

  Result<void> AcceptTOSNotice(const Context& ctx, std::string_view notice_id,
                               std::string_view stage);
  // How long the service will send live updates; zero when it did not say.
  Result<Duration> NewsletterSubscribeLiveUpdates(const Context& ctx, const JID& jid);
  // Waits for the service's answer as long as the context and the connection last.
  Result<void> NewsletterMarkViewed(const Context& ctx, const JID& jid,
                                    const std::vector<MessageServerID>& server_ids);
  // An empty reaction removes the account's reaction; an empty message id is generated.
  Result<void> NewsletterSendReaction(const Context& ctx, const JID& jid, MessageServerID server_id,
                                      std::string_view reaction, MessageID message_id);
  Result<std::vector<NewsletterMessage>> GetNewsletterMessages(
      const Context& ctx, const JID& jid, const std::optional<GetNewsletterMessagesParams>& params);
  Result<std::vector<NewsletterMessage>> GetNewsletterMessageUpdates(
      const Context& ctx, const JID& jid, const std::optional<GetNewsletterUpdatesParams>& params);

  // The "data" of a GraphQL query, as JSON text. `variables` is the JSON object of the query.
  Result<std::string> SendMexIQ(const Context& ctx, std::string_view query_id,
                                const json::Value& variables);
  // The metadata query with a given input object.
  Result<std::optional<NewsletterMetadata>> GetNewsletterInfoWith(const Context& ctx,
                                                                  json::Value input,
                                                                  bool fetch_viewer_metadata);
  // The "message" children of a list, in order; a plaintext that does not decode is logged and
  // leaves the message without content.
  std::vector<NewsletterMessage> ParseNewsletterMessages(const Node& node) const;
  // Dispatches a NewsletterLiveUpdate for a "newsletter" notification, also when it holds no
  // message.
  void HandleNewsletterNotification(const Context& ctx, const Node& node);
  // Dispatches a NewsletterJoin for the metadata object of a "mex" join notice; metadata that
  // does not decode is logged and dispatches nothing.
  void HandleNewsletterJoin(const json::Value& metadata);

  // The query identifier that a client without web information must send instead.
  std::string ConvertQueryID(std::string_view query_id) const;

 private:
  Client& client_;
};

}  // namespace ostrel::tamsel
