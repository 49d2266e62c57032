/*
 * Newsletter operations, mostly GraphQL queries sent as JSON inside an info query. SendMexIQ
 * converts the query identifier, sends the variables and returns the "data" member as JSON text,
 * or a failure that carries both the errors and that text. Lookups pass this result through
 * DecodeAnswer to ParseOne or ParseList, which build the metadata. Messages, live updates, view
 * receipts and reactions use binary nodes instead, and ParseNewsletterMessages reads the messages
 * from both query answers and live notifications.
 */
#include "tamsel/social/newsletters.h"

#include <array>
#include <utility>

#include "base/json/writer.h"
#include "base/text.h"
#include "tamsel/binary/attrs.h"
#include "tamsel/connection/client.h"
#include "tamsel/connection/core_internals.h"
#include "tamsel/proto/codec.h"
#include "tamsel/social/answer.h"
#include "tamsel/store/client_payload.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace ostrel::tamsel {
namespace {

using json::Kind;
using json::Member;
using json::Value;

// The service's query identifiers, and what a client without web information sends instead.
struct QueryIDPair {
  // The identifier that the methods below pass to SendMexIQ, and the key of the lookup in
  // ConvertQueryID.
  std::string_view web;
  std::string_view other;
};
// Each `web` entry has to be 16 characters long, because ConvertQueryID returns an identifier of
// another length before it searches here. The `other` column has no such limit; the one for create
// has 17.
constexpr std::array<QueryIDPair, 10> kQueryIDs{{
    {"6563316087068696", "9779843322044422"},   // metadata
    {"6388546374527196", "8621797084555037"},   // subscribed newsletters
    {"6234210096708695", "27527996220149684"},  // create
    {"6274038279359549", "5971669009605755"},   // mute
    {"6068417879924485", "6104029483058502"},   // unmute
    {"9926858900719341", "8621797084555037"},   // follow
    {"6392786840836363", "8782612271820087"},   // unfollow
    {"7150902998257522", "7839742399440946"},   // not issued by this client
    {"7263823273662354", "27256776790637714"},  // not issued by this client
    {"9800646650009898", "25403502652570342"},  // not issued by this client
}};
// These constants repeat the `web` column. If one is changed without its row, ConvertQueryID no
// longer finds it and sends it unconverted.
constexpr std::string_view kQueryMetadata = "6563316087068696";
constexpr std::string_view kQuerySubscribed = "6388546374527196";
constexpr std::string_view kQueryCreate = "6234210096708695";
constexpr std::string_view kQueryMute = "6274038279359549";
constexpr std::string_view kQueryUnmute = "6068417879924485";
constexpr std::string_view kQueryFollow = "9926858900719341";
constexpr std::string_view kQueryUnfollow = "6392786840836363";

inline constexpr ErrorKind kErrNewsletterDecode{"failed to decode newsletter metadata"};

// Folds four cases into nullptr: no object, a value that is not an object, an absent key and a
// JSON null. Lookups can therefore be nested without checks, as in Get(Get(thread, "settings"),
// "reaction_codes").
const Value* Get(const Value* object, std::string_view key) {
  if (object == nullptr || object->kind() != Kind::kObject) return nullptr;
  const Value* found = object->Find(key);
  return found != nullptr && !found->IsNull() ? found : nullptr;
}

// A value of another kind reads as empty too, so a caller cannot tell a missing text from a
// mistyped or empty one.
std::string Text(const Value* object, std::string_view key) {
  const Value* value = Get(object, key);
  return value != nullptr && value->kind() == Kind::kString ? value->text() : std::string();
}

// Numbers the service writes as JSON strings; anything else reads as 0.
std::int64_t NumberText(const Value* object, std::string_view key) {
  // Because Text accepts strings alone, "12" in quotes gives 12 while a bare 12 gives 0.
  return ParseInt<std::int64_t>(Text(object, key)).value_or(0);
}

// Zero stands for "not given" and becomes the empty Time, not the start of 1970. Otherwise the
// remainder is scaled to nanoseconds: 1500000 gives 1 second and 500000000 nanoseconds.
Time FromUnixMicros(std::int64_t micros) {
  if (micros == 0) return Time();
  return Time::FromUnix(micros / 1'000'000, (micros % 1'000'000) * 1000);
}

// Accepts a null object, which gives empty texts and an empty time.
NewsletterText ParseText(const Value* object) {
  return {.text = Text(object, "text"),
          .id = Text(object, "id"),
          .update_time = FromUnixMicros(NumberText(object, "update_time"))};
}

// A hash that is not valid Base64 is dropped to empty bytes, and the rest of the picture is kept.
ProfilePictureInfo ParsePicture(const Value* object) {
  return {.url = Text(object, "url"),
          .id = Text(object, "id"),
          .type = Text(object, "type"),
          .direct_path = Text(object, "direct_path"),
          .hash = FromBase64(Text(object, "hash")).value_or(Bytes())};
}

// Two things make this fail: a value that is not an object, and an "id" that does not parse as a
// JID. Other gaps leave empty or zero fields, so a caller has to expect those in a successful
// result.
Result<NewsletterMetadata> ParseMetadata(const Value& object) {
  if (object.kind() != Kind::kObject) {
    return Fail(kErrNewsletterDecode, "{}: expected an object, got {}", kErrNewsletterDecode.text(),
                json::KindName(object.kind()));
  }
  NewsletterMetadata metadata;
  TRY_ASSIGN_PREFIX(metadata.id, ParseJID(Text(&object, "id")), "{}", kErrNewsletterDecode.text());
  // State, verification, mute and role are all lowered, so "ACTIVE" in the answer is compared as
  // "active".
  metadata.state = ToLower(Text(Get(&object, "state"), "type"));
  const Value* thread = Get(&object, "thread_metadata");
  NewsletterThreadMetadata& meta = metadata.thread_meta;
  // In whole seconds, unlike the update times of the name and description, which ParseText reads
  // as microseconds.
  const std::int64_t created = NumberText(thread, "creation_time");
  meta.creation_time = created == 0 ? Time() : Time::FromUnix(created);
  meta.invite_code = Text(thread, "invite");
  meta.name = ParseText(Get(thread, "name"));
  meta.description = ParseText(Get(thread, "description"));
  meta.subscriber_count = NumberText(thread, "subscribers_count");
  meta.verification_state = ToLower(Text(thread, "verification"));
  // The picture stays unset when the answer has none, whereas the preview is always filled in, if
  // need be with empty fields.
  if (const Value* picture = Get(thread, "picture")) meta.picture = ParsePicture(picture);
  meta.preview = ParsePicture(Get(thread, "preview"));
  meta.reaction_codes = Text(Get(Get(thread, "settings"), "reaction_codes"), "value");
  // Unset when the answer lacks it, as may be expected after an invite lookup, which does not
  // request it.
  if (const Value* viewer = Get(&object, "viewer_metadata")) {
    metadata.viewer_meta = NewsletterViewerMetadata{.mute = ToLower(Text(viewer, "mute")),
                                                    .role = ToLower(Text(viewer, "role"))};
  }
  return metadata;
}

// The newsletter under `key` of a "data" document, or none when the key is absent or null.
Result<std::optional<NewsletterMetadata>> ParseOne(std::string_view data, std::string_view key) {
  // Text that is not JSON is an error. The text "null", which SendMexIQ returns when the response
  // has no data, parses but holds no object, and so ends in the empty result.
  TRY_ASSIGN(const Value document, json::Parse(data));
  const Value* found = Get(&document, key);
  if (found == nullptr) return std::optional<NewsletterMetadata>();
  TRY_ASSIGN(NewsletterMetadata metadata, ParseMetadata(*found));
  return std::optional(std::move(metadata));
}

// An absent or null key gives an empty list, but one entry that cannot be parsed fails the whole
// list: no partial list is returned.
Result<std::vector<NewsletterMetadata>> ParseList(std::string_view data, std::string_view key) {
  TRY_ASSIGN(const Value document, json::Parse(data));
  std::vector<NewsletterMetadata> list;
  const Value* found = Get(&document, key);
  if (found == nullptr) return list;
  if (found->kind() != Kind::kArray) {
    return Fail(kErrNewsletterDecode, "{}: expected an array, got {}", kErrNewsletterDecode.text(),
                json::KindName(found->kind()));
  }
  for (const Value& item : found->items()) {
    TRY_ASSIGN(NewsletterMetadata metadata, ParseMetadata(item));
    list.push_back(std::move(metadata));
  }
  return list;
}

// Cannot fail: whatever is missing or of the wrong kind keeps its default, so an odd error entry
// is still reported.
GraphQLError ParseGraphQLError(const Value& object) {
  GraphQLError error{.message = Text(&object, "message")};
  if (const Value* path = Get(&object, "path"); path != nullptr && path->kind() == Kind::kArray) {
    for (const Value& step : path->items()) {
      // Numeric steps, such as list indexes, are dropped: the path ["a", 0, "b"] is kept as "a",
      // "b".
      if (step.kind() == Kind::kString) error.path.push_back(step.text());
    }
  }
  const Value* extensions = Get(&object, "extensions");
  if (const Value* code = Get(extensions, "error_code"))
    error.error_code = code->Int64().value_or(0);
  if (const Value* retryable = Get(extensions, "is_retryable");
      retryable != nullptr && retryable->kind() == Kind::kBool) {
    error.is_retryable = retryable->boolean();
  }
  error.severity = Text(extensions, "severity");
  return error;
}

// Code 5 with the message "gone" and severity "LOW" reads "5 gone (LOW)".
std::string GraphQLErrorText(const GraphQLError& error) {
  return fmt::format("{} {} ({})", error.error_code, error.message, error.severity);
}

// `errors` must not be empty, since the text starts from the first one; SendMexIQ checks this.
// With three errors the text ends in "(and 2 other errors)".
Error GraphQLFailure(std::vector<GraphQLError> errors, std::string data) {
  std::string text = GraphQLErrorText(errors.front());
  if (errors.size() > 1) text = fmt::format("{} (and {} other errors)", text, errors.size() - 1);
  // The single errors are built as copies first, because the list itself is moved into the detail
  // below.
  std::vector<Error> each;
  each.reserve(errors.size());
  for (const GraphQLError& error : errors) {
    each.push_back(Error::WithDetail(GraphQLErrorText(error), error));
  }
  Error failure = Error::WithDetail(fmt::format("{}: {}", kErrGraphQL.text(), text),
                                    GraphQLErrors{std::move(errors), std::move(data)})
                      .CausedBy(kErrGraphQL);
  // Each single error becomes a cause next to kErrGraphQL, so a caller can match the general kind
  // or look for one particular error.
  for (Error& error : each) failure = failure.CausedBy(std::move(error));
  return failure;
}

// The data of a lookup, decoded, also when errors came beside it: the failure then keeps the
// query's text and kinds and carries the decoded data as its GraphQLData detail.
template <typename T>
Result<T> DecodeAnswer(Result<std::string> answer,
                       Result<T> (*decode)(std::string_view data, std::string_view key),
                       std::string_view key) {
  if (answer) return decode(*answer, key);
  // This points into the error inside `answer`, which has to stay untouched while `graphql` is in
  // use.
  const GraphQLErrors* graphql = answer.error().As<GraphQLErrors>();
  // A failure of another kind, or one whose response had no "data" member, passes through
  // unchanged. Data that was an explicit null has the text "null", is not empty and goes on to the
  // decoder.
  if (graphql == nullptr || graphql->data.empty()) return Fail(answer.error());
  Result<T> decoded = decode(graphql->data, key);
  // The query's own error is returned here, not the decoder's, so an unreadable partial answer
  // does not hide why the query failed.
  if (!decoded) return Fail(answer.error());
  return Fail(Error::WithDetail(answer.error().text(), GraphQLData<T>{*std::move(decoded)})
                  .CausedBy(answer.error()));
}

// The same variables serve mute, unmute, follow and unfollow; the query identifier alone tells
// these apart.
Value JidVariables(const JID& jid) {
  return Value::Object({{"newsletter_id", Value::String(jid.String())}});
}

}  // namespace

std::string Newsletters::ConvertQueryID(std::string_view query_id) const {
  // Settled before the payload is built, as no key in the table has another length.
  if (query_id.size() != 16) return std::string(query_id);
  // The client's own payload function takes precedence over the one derived from the store, so
  // that the choice follows what the client presents when it connects.
  const Result<WAWebProtobufsWa6::ClientPayload> payload = client_.get_client_payload
                                                               ? client_.get_client_payload()
                                                               : GetClientPayload(*client_.Store());
  // A payload that could not be built counts as one without web information: the identifier is
  // then converted, and the error is not reported.
  if (payload && payload->has_webinfo()) return std::string(query_id);
  for (const QueryIDPair& pair : kQueryIDs) {
    if (pair.web == query_id) return std::string(pair.other);
  }
  // An identifier of the right length that the table does not know is sent as given.
  return std::string(query_id);
}

// The returned text is the "data" member alone, without the envelope around it. Failures to send,
// to find the result or to parse it come back as they are; GraphQL errors come back as one failure
// made by GraphQLFailure.
Result<std::string> Newsletters::SendMexIQ(const Context& ctx, std::string_view query_id,
                                           const Value& variables) {
  // Refused before anything is sent, with the same error as an answer that arrives in the "argo"
  // format.
  if (BaseClientPayload().useragent().platform() ==
      WAWebProtobufsWa6::ClientPayload_UserAgent_Platform_MACOS) {
    return Fail(kErrArgoDecoding);
  }
  json::Writer body;
  body.BeginObject();
  body.Key("variables");
  body.Write(variables);
  body.EndObject();
  TRY_ASSIGN(std::string text, std::move(body).Finish());
  TRY_ASSIGN(const Node answer,
             client_.SendIQ(
                 ctx, {.xmlns = "w:mex",
                       .type = "get",
                       .to = kServerJID,
                       .content = std::vector{MakeNode(
                           "query", {{"query_id", ConvertQueryID(query_id)}}, std::move(text))}}));
  TRY_ASSIGN(const Node* result, social::RequireChild(answer, "result", "mex response"));
  const std::optional<ByteView> bytes = result->BytesContent();
  if (!bytes) {
    return Fail("unexpected content type {} in mex response", ContentTypeName(result->content));
  }
  // This has to come before the JSON parser, which would otherwise report such an answer as
  // malformed JSON.
  if (AttrGetter(*result).OptionalString("format") == "argo") return Fail(kErrArgoDecoding);
  TRY_ASSIGN_PREFIX(const Value response, json::Parse(AsText(*bytes)),
                    "failed to unmarshal graphql response");
  // Stays empty when the response has no "data" member, which differs from an explicit null,
  // written as "null". DecodeAnswer relies on that difference.
  std::string data;
  if (const Value* found = response.Find("data"); found != nullptr) {
    json::Writer writer;
    writer.Write(*found);
    TRY_ASSIGN(data, std::move(writer).Finish());
  }
  // Looked at after the data has been written out, so that data sent beside errors can travel
  // inside the failure. An empty error list counts as success.
  const Value* errors = response.Find("errors");
  if (errors != nullptr && errors->kind() == Kind::kArray && !errors->items().empty()) {
    std::vector<GraphQLError> parsed;
    for (const Value& error : errors->items()) parsed.push_back(ParseGraphQLError(error));
    return Fail(GraphQLFailure(std::move(parsed), std::move(data)));
  }
  // Without errors, missing data becomes a valid JSON document, which ParseOne and ParseList read
  // as "nothing found".
  if (data.empty()) data = "null";
  return data;
}

// The common part of both single lookups, which differ in the input and in whether they ask for
// the viewer's own metadata. An empty result means that the service returned no newsletter; it is
// not an error.
Result<std::optional<NewsletterMetadata>> Newsletters::GetNewsletterInfoWith(
    const Context& ctx, Value input, bool fetch_viewer_metadata) {
  const Value variables =
      Value::Object({{"fetch_creation_time", Value::Bool(true)},
                     {"fetch_full_image", Value::Bool(true)},
                     {"fetch_viewer_metadata", Value::Bool(fetch_viewer_metadata)},
                     {"input", std::move(input)}});
  return DecodeAnswer(SendMexIQ(ctx, kQueryMetadata, variables), &ParseOne, "xwa2_newsletter");
}

Result<std::optional<NewsletterMetadata>> Newsletters::GetNewsletterInfo(const Context& ctx,
                                                                         const JID& jid) {
  return GetNewsletterInfoWith(
      ctx, Value::Object({{"key", Value::String(jid.String())}, {"type", Value::String("JID")}}),
      true);
}

Result<std::optional<NewsletterMetadata>> Newsletters::GetNewsletterInfoWithInvite(
    const Context& ctx, std::string_view key) {
  const std::string prefix = "https://" + client_.service.main_host + "/channel/";
  // A full link and a bare key are both accepted: the channel link ending in "/channel/AB" on the
  // main host gives "AB". Any other link is sent whole as the key.
  if (key.starts_with(prefix)) key.remove_prefix(prefix.size());
  return GetNewsletterInfoWith(
      ctx,
      Value::Object({{"key", Value::String(std::string(key))}, {"type", Value::String("INVITE")}}),
      false);
}

// Needs no variables, so an empty object is sent: {"variables":{}}.
Result<std::vector<NewsletterMetadata>> Newsletters::GetSubscribedNewsletters(const Context& ctx) {
  return DecodeAnswer(SendMexIQ(ctx, kQuerySubscribed, Value::Object()), &ParseList,
                      "xwa2_newsletter_subscribed");
}

Result<std::optional<NewsletterMetadata>> Newsletters::CreateNewsletter(
    const Context& ctx, const CreateNewsletterParams& params) {
  std::vector<Member> input{{"name", Value::String(params.name)}};
  // An empty description or picture is left out of the input altogether, not sent as an empty
  // string.
  if (!params.description.empty()) {
    input.push_back({"description", Value::String(params.description)});
  }
  if (!params.picture.empty()) input.push_back({"picture", Value::String(Base64(params.picture))});
  // Does not go through DecodeAnswer: if errors come back, the failure holds the data as raw text
  // in its GraphQLErrors detail, without decoded metadata.
  TRY_ASSIGN(const std::string data,
             SendMexIQ(ctx, kQueryCreate,
                       Value::Object({{"newsletter_input", Value::Object(std::move(input))}})));
  return ParseOne(data, "xwa2_newsletter_create");
}

// The returned data is discarded, here and in the follow and unfollow calls; success means that
// the query brought back no error.
Result<void> Newsletters::NewsletterToggleMute(const Context& ctx, const JID& jid, bool mute) {
  TRY(SendMexIQ(ctx, mute ? kQueryMute : kQueryUnmute, JidVariables(jid)));
  return {};
}

Result<void> Newsletters::FollowNewsletter(const Context& ctx, const JID& jid) {
  TRY(SendMexIQ(ctx, kQueryFollow, JidVariables(jid)));
  return {};
}

Result<void> Newsletters::UnfollowNewsletter(const Context& ctx, const JID& jid) {
  TRY(SendMexIQ(ctx, kQueryUnfollow, JidVariables(jid)));
  return {};
}

// A plain info query, not a GraphQL one, so no query identifier is converted. The content of the
// answer is ignored.
Result<void> Newsletters::AcceptTOSNotice(const Context& ctx, std::string_view notice_id,
                                          std::string_view stage) {
  TRY(client_.SendIQ(
      ctx, {.xmlns = "tos",
            .type = "set",
            .to = kServerJID,
            .content = std::vector{MakeNode(
                "notice", {{"id", std::string(notice_id)}, {"stage", std::string(stage)}})}}));
  return {};
}

// Addressed to the newsletter itself rather than to the server. The duration comes from the
// answer, in seconds.
Result<Duration> Newsletters::NewsletterSubscribeLiveUpdates(const Context& ctx, const JID& jid) {
  TRY_ASSIGN(const Node answer,
             client_.SendIQ(ctx, {.xmlns = "newsletter",
                                  .type = "set",
                                  .to = jid,
                                  .content = std::vector{MakeNode("live_updates")}}));
  const Node& updates = answer.GetChildByTag({"live_updates"});
  return SaturatedSeconds(AttrGetter(updates).OptionalInt64("duration"));
}

// A receipt is not an info query, so the request identifier, the waiter and the timeout that
// SendIQ would manage are handled here by hand.
Result<void> Newsletters::NewsletterMarkViewed(const Context& ctx, const JID& jid,
                                               const std::vector<MessageServerID>& server_ids) {
  std::vector<Node> items;
  items.reserve(server_ids.size());
  for (const MessageServerID id : server_ids) {
    items.push_back(MakeNode("item", {{"server_id", std::to_string(id)}}));
  }
  CoreInternals internals(client_);
  const std::string id = client_.GenerateRequestID();
  // The waiter has to be registered before the receipt is sent, or a quick answer could arrive
  // with nobody waiting for it.
  const std::shared_ptr<OneShot<Node>> answer = internals.WaitResponse(id);
  const Node receipt = MakeNode("receipt", {{"to", jid}, {"type", std::string("view")}, {"id", id}},
                                std::vector{MakeNode("list", {}, std::move(items))});
  if (Result<Bytes> sent = internals.SendNodeAndGetData(ctx, receipt); !sent) {
    // Every path that gives up before an answer withdraws the waiter, so that none is left
    // registered under an identifier nobody waits for.
    internals.CancelResponse(id);
    return Fail(sent.error());
  }
  // Bounded like an info query, so that a lost answer cannot hold the caller for ever.
  Result<Node> received = answer->Wait(ctx.WithTimeout(client_.timings.default_iq_timeout));
  if (!received) {
    internals.CancelResponse(id);
    // Tells the two deadlines apart: if the caller's context is still live, the limit set here ran
    // out and the error becomes kErrIQTimedOut. If the caller's context has ended, its own error
    // is passed on.
    if (received.error().Is(kErrDeadlineExceeded) && !ctx.Done()) {
      return Fail(Error(kErrIQTimedOut).CausedBy(received.error()));
    }
    return Fail(received.error());
  }
  // The end of the connection reaches the waiter as a node too, so having received one is not yet
  // success.
  if (IsConnectionEnd(*received)) return Fail(MakeDisconnectedError("view receipt", *received));
  return {};
}

// Success means that the node was sent; no answer from the service is awaited.
Result<void> Newsletters::NewsletterSendReaction(const Context& ctx, const JID& jid,
                                                 MessageServerID server_id,
                                                 std::string_view reaction, MessageID message_id) {
  // A caller may supply the ID, for instance to know it in advance; otherwise one is generated
  // from the own JID.
  if (message_id.empty()) message_id = GenerateMessageID(client_.Store()->GetJID());
  AttrMap attrs{{"to", jid},
                {"id", message_id},
                {"server_id", std::to_string(server_id)},
                {"type", std::string("reaction")}};
  AttrMap reaction_attrs;
  // An empty reaction marks the message with "edit" and sends a "reaction" child without "code".
  // With a reaction it is the reverse: "code" is set and "edit" is absent.
  if (reaction.empty()) {
    attrs["edit"] = std::string("7");
  } else {
    reaction_attrs["code"] = std::string(reaction);
  }
  return client_.SendNode(ctx,
                          MakeNode("message", std::move(attrs),
                                   std::vector{MakeNode("reaction", std::move(reaction_attrs))}));
}

Result<std::vector<NewsletterMessage>> Newsletters::GetNewsletterMessages(
    const Context& ctx, const JID& jid, const std::optional<GetNewsletterMessagesParams>& params) {
  AttrMap attrs{{"type", std::string("jid")}, {"jid", jid}};
  // Zero means "not set" for both numbers, and the attribute is then omitted, just as when no
  // parameters are given.
  if (params && params->count != 0) attrs["count"] = std::to_string(params->count);
  if (params && params->before != 0) attrs["before"] = std::to_string(params->before);
  // This query goes to the server and names the newsletter in an attribute, whereas the one for
  // updates is addressed to the newsletter.
  TRY_ASSIGN(const Node answer,
             client_.SendIQ(ctx, {.xmlns = "newsletter",
                                  .type = "get",
                                  .to = kServerJID,
                                  .content = std::vector{MakeNode("messages", std::move(attrs))}}));
  TRY_ASSIGN(const Node* messages,
             social::RequireChild(answer, "messages", "newsletter messages response"));
  return ParseNewsletterMessages(*messages);
}

Result<std::vector<NewsletterMessage>> Newsletters::GetNewsletterMessageUpdates(
    const Context& ctx, const JID& jid, const std::optional<GetNewsletterUpdatesParams>& params) {
  AttrMap attrs;
  if (params && params->count != 0) attrs["count"] = std::to_string(params->count);
  // Sent as whole Unix seconds, so any fraction of a second is lost.
  if (params && !params->since.IsZero()) attrs["since"] = std::to_string(params->since.Unix());
  if (params && params->after != 0) attrs["after"] = std::to_string(params->after);
  TRY_ASSIGN(
      const Node answer,
      client_.SendIQ(ctx, {.xmlns = "newsletter",
                           .type = "get",
                           .to = jid,
                           .content = std::vector{MakeNode("message_updates", std::move(attrs))}}));
  // Both levels have to be present. The error names "messages" even when it is the outer
  // "message_updates" that is absent.
  const auto [messages, found] = answer.GetOptionalChildByTag({"message_updates", "messages"});
  if (!found) return Fail(MakeElementMissingError("messages", "newsletter messages response"));
  return ParseNewsletterMessages(*messages);
}

// Returns one entry for each "message" child, in document order, even if its attributes or parts
// are missing. Consumers therefore have to check the optional parts.
std::vector<NewsletterMessage> Newsletters::ParseNewsletterMessages(const Node& node) const {
  std::vector<NewsletterMessage> messages;
  for (const Node& child : node.GetChildrenByTag("message")) {
    AttrUtility attrs = AttrGetter(child);
    NewsletterMessage message{.message_server_id = attrs.OptionalInt64("server_id"),
                              .message_id = attrs.OptionalString("id"),
                              .type = attrs.OptionalString("type"),
                              .timestamp = attrs.OptionalUnixTime("t")};
    for (const Node& part : child.GetChildren()) {
      if (part.tag == "plaintext") {
        const std::optional<ByteView> bytes = part.BytesContent();
        if (!bytes) continue;
        Result<WAWebProtobufsE2E::Message> decoded = Decode<WAWebProtobufsE2E::Message>(*bytes);
        // A body that cannot be decoded costs the entry its content, not its place: the IDs, the
        // counts and the other parts are kept.
        if (!decoded) {
          client_.Log().Warnf("Failed to unmarshal newsletter message: {}", decoded.error());
          continue;
        }
        message.message = std::make_shared<const WAWebProtobufsE2E::Message>(*std::move(decoded));
      } else if (part.tag == "reactions") {
        // Creating the map here makes an empty "reactions" part differ from an absent one. A
        // second such part would start again from an empty map.
        std::map<std::string, int>& counts = message.reaction_counts.emplace();
        for (const Node& reaction : part.GetChildren()) {
          AttrUtility reaction_attrs = AttrGetter(reaction);
          // Counts are assigned, not added: if a code occurs twice, the later count stands.
          counts[reaction_attrs.OptionalString("code")] = reaction_attrs.OptionalInt("count");
        }
      } else if (part.tag == "views_count") {
        message.views_count = AttrGetter(part).OptionalInt("count");
      }
    }
    messages.push_back(std::move(message));
  }
  return messages;
}

// One event is dispatched for each notification, even when no message could be read from it.
void Newsletters::HandleNewsletterNotification(const Context&, const Node& node) {
  AttrUtility attrs = AttrGetter(node);
  client_.DispatchEvent(events::NewsletterLiveUpdate{
      .jid = attrs.OptionalJIDOrEmpty("from"),
      .time = attrs.OptionalUnixTime("t"),
      .messages = ParseNewsletterMessages(node.GetChildByTag({"live_updates"}))});
}

// Takes JSON that is already parsed, so it enters at ParseMetadata without a query. Metadata that
// cannot be read is logged and no event is dispatched, as the caller gets no result.
void Newsletters::HandleNewsletterJoin(const json::Value& metadata) {
  Result<NewsletterMetadata> decoded = ParseMetadata(metadata);
  if (!decoded) {
    client_.Log().Errorf("Failed to unmarshal JSON in mex event: {}", decoded.error());
    return;
  }
  client_.DispatchEvent(events::NewsletterJoin{.newsletter_metadata = *std::move(decoded)});
}

}  // namespace ostrel::tamsel
