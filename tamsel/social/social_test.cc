// The account operations against the sandbox service: each case gives the exact request that goes
// out, the answer the service gives and what the caller gets back.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "base/json/value.h"
#include "base/text.h"
#include "tamsel/binary/attrs.h"
#include "tamsel/connection/client.h"
#include "tamsel/social/blocklist.h"
#include "tamsel/social/bots.h"
#include "tamsel/social/calls.h"
#include "tamsel/social/links.h"
#include "tamsel/social/newsletters.h"
#include "tamsel/social/status.h"
#include "tamsel/store/noop_store.h"
#include "testing/sandbox/sandbox.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/log_capture.h"
#include "testing/support/must.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace ostrel::tamsel {
namespace {

using sandbox::Sandbox;
using sandbox::Session;

const JID kOwn{.user = "4917012345", .device = 3, .server = "s.whatsapp.net"};
const JID kAlice{.user = "4915550001", .server = "s.whatsapp.net"};
const JID kChannel{.user = "120363000000000001", .server = "newsletter"};

// The node's text on one line, without the request ids that change from run to run.
std::string Compact(Node node) {
  node.attrs.erase("id");
  if (auto* children = std::get_if<std::vector<Node>>(&node.content)) {
    for (Node& child : *children) child.attrs.erase("sid");
  }
  std::string text;
  bool skipping = false;
  for (const char c : node.XMLString()) {
    if (c == '\n') {
      skipping = true;
    } else if (!(skipping && c == ' ')) {
      skipping = false;
      text += c;
    }
  }
  // JSON bodies read better with their quotes as they are.
  return ReplaceAll(text, "&quot;", "\"");
}

std::string Jids(const std::vector<JID>& jids) {
  std::string text;
  for (const JID& jid : jids) text += (text.empty() ? "" : ",") + jid.String();
  return text;
}

class SocialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = test::Must(Sandbox::Start());
    auto device = Device::New({}, store_, nullptr);
    device->SetIdentity({.id = kOwn});
    device->SetAllStores(store_);
    client_ = std::make_unique<Client>(device, logs_.logger());
    client_->service.url = sandbox_->url();
    client_->service.cert_root_key = sandbox_->root_key();
    client_->timings.default_iq_timeout = test::kPatience;
    client_->AddEventHandler([this](const Event& event) {
      const std::lock_guard lock(mutex_);
      events_.push_back(event);
    });
    for (const char* ns :
         {"blocklist", "bot", "usync", "w:qr", "status", "w:mex", "tos", "newsletter"}) {
      sandbox_->Handle(std::string("iq:") + ns, [this](Session& session, const Node& node) {
        Reply reply;
        {
          const std::lock_guard lock(mutex_);
          requests_.push_back(node);
          reply = reply_;
        }
        if (reply.error_code != 0) {
          session.Send(sandbox::IQError(node, reply.error_code, reply.error_text));
        } else {
          session.Send(sandbox::IQResult(node, reply.content));
        }
      });
    }
    ASSERT_OK(client_->Connect());
    ASSERT_TRUE(client_->WaitForConnection(test::kPatience));
    session_ = test::Must(sandbox_->WaitSession(Context().WithTimeout(test::kPatience), 0));
  }

  struct Reply {
    NodeContent content;
    int error_code = 0;
    std::string error_text;
  };

  void Answer(Reply reply) {
    const std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
    requests_.clear();
  }

  // The one request of the last call.
  std::string LastRequest() {
    const std::lock_guard lock(mutex_);
    return requests_.size() == 1 ? Compact(requests_.front())
                                 : fmt::format("{} requests", requests_.size());
  }

  template <typename Record>
  std::vector<Record> EventsOf() {
    const std::lock_guard lock(mutex_);
    std::vector<Record> found;
    for (const Event& event : events_) {
      if (const auto* record = std::get_if<Record>(&event)) found.push_back(*record);
    }
    return found;
  }

  Node WaitReceived(std::function<bool(const Node&)> match) {
    return test::Must(session_->WaitFor(Context().WithTimeout(test::kPatience), match));
  }

  // What the sandbox's and the client's handlers write to comes first, so that it outlives them.
  test::LogCapture logs_;
  std::shared_ptr<NoopStore> store_ = std::make_shared<NoopStore>(Error("not kept in this test"));
  std::mutex mutex_;
  Reply reply_;                 // guarded by mutex_
  std::vector<Node> requests_;  // guarded by mutex_
  std::vector<Event> events_;   // guarded by mutex_
  std::unique_ptr<Sandbox> sandbox_;
  std::unique_ptr<Client> client_;
  std::shared_ptr<Session> session_;
};

// What a call gives back, as text: its result, or "error: " and the error's text.
template <typename T>
std::string Outcome(const Result<T>& result, const std::function<std::string(const T&)>& show) {
  return result ? show(*result) : "error: " + result.error().text();
}
std::string Outcome(const Result<void>& result) {
  return result ? "ok" : "error: " + result.error().text();
}

std::string ShowBlocklist(const Blocklist& list) { return list.dhash + " " + Jids(list.jids); }

std::string ShowMetadata(const std::optional<NewsletterMetadata>& metadata) {
  if (!metadata) return "none";
  return fmt::format("{} {} {} {} subs={} created={} viewer={}", metadata->id, metadata->state,
                     metadata->thread_meta.name.text, metadata->thread_meta.verification_state,
                     metadata->thread_meta.subscriber_count,
                     metadata->thread_meta.creation_time.Unix(),
                     metadata->viewer_meta ? metadata->viewer_meta->role : "none");
}

std::string ShowMessages(const std::vector<NewsletterMessage>& messages) {
  std::string text;
  for (const NewsletterMessage& message : messages) {
    text += fmt::format(
        "[{} {} views={} reactions={} text={}]", message.message_server_id, message.message_id,
        message.views_count,
        message.reaction_counts ? std::to_string(message.reaction_counts->size()) : "none",
        message.message ? message.message->conversation() : "none");
  }
  return text;
}

Node N(std::string tag, AttrMap attrs = {}, NodeContent content = {}) {
  return MakeNode(std::move(tag), std::move(attrs), std::move(content));
}
std::vector<Node> Nodes(std::initializer_list<Node> nodes) { return nodes; }
std::string S(std::string_view text) { return std::string(text); }

std::string MexResult(std::string_view json) { return std::string(json); }

struct IQCase {
  std::string name;
  std::function<std::string(SocialTest& test, Client& client)> call;
  NodeContent answer;
  int error_code = 0;
  std::string error_text;
  std::string request;
  std::string outcome;
};

class IQTableTest : public SocialTest {
 public:
  void Run(const IQCase& c) {
    SCOPED_TRACE(c.name);
    Answer({.content = c.answer, .error_code = c.error_code, .error_text = c.error_text});
    EXPECT_EQ(c.call(*this, *client_), c.outcome);
    EXPECT_EQ(LastRequest(), c.request);
  }
};

TEST_F(IQTableTest, RequestsAndAnswers) {
  const std::string plaintext = [] {
    WAWebProtobufsE2E::Message message;
    message.set_conversation("hello");
    return message.SerializeAsString();
  }();
  const IQCase cases[] = {
      {.name = "blocklist fetch skips children without a JID",
       .call =
           [](SocialTest&, Client& c) {
             return Outcome<Blocklist>(Blocking(c).GetBlocklist({}), ShowBlocklist);
           },
       .answer = Nodes(
           {N("list", {{"dhash", S("h1")}},
              Nodes({N("item", {{"jid", kAlice}}), N("item"), N("item", {{"jid", S("not a jid")}}),
                     N("other", {{"jid", kOwn.ToNonAD()}})}))}),
       .request = R"(<iq to="s.whatsapp.net" type="get" xmlns="blocklist"/>)",
       .outcome = "h1 4915550001@s.whatsapp.net,4917012345@s.whatsapp.net"},
      {.name = "blocklist update",
       .call =
           [](SocialTest&, Client& c) {
             return Outcome<Blocklist>(Blocking(c).UpdateBlocklist({}, kAlice, "block"),
                                       ShowBlocklist);
           },
       .answer = Nodes({N("list", {{"dhash", S("h2")}})}),
       .request =
           R"(<iq to="s.whatsapp.net" type="set" xmlns="blocklist"><item action="block" jid="4915550001@s.whatsapp.net"/></iq>)",
       .outcome = "h2 "},
      {.name = "blocklist answer without a list",
       .call =
           [](SocialTest&, Client& c) {
             return Outcome<Blocklist>(Blocking(c).UpdateBlocklist({}, kAlice, "unblock"),
                                       ShowBlocklist);
           },
       .request =
           R"(<iq to="s.whatsapp.net" type="set" xmlns="blocklist"><item action="unblock" jid="4915550001@s.whatsapp.net"/></iq>)",
       .outcome = "error: missing <list> element in response to blocklist update"},
      {.name = "bot list takes only the all sections",
       .call =
           [](SocialTest&, Client& c) {
             return Outcome<std::vector<BotListInfo>>(
                 Bots(c).GetBotListV2({}), [](const std::vector<BotListInfo>& bots) {
                   std::string text;
                   for (const BotListInfo& bot : bots)
                     text += bot.bot_jid.String() + "/" + bot.persona_id + " ";
                   return text;
                 });
           },
       .answer = Nodes({N(
           "bot", {},
           Nodes({N("section", {{"type", S("all")}},
                    Nodes({N("bot", {{"jid", JID{.user = "1", .server = "bot"}},
                                     {"persona_id", S("p1")}})})),
                  N("section", {{"type", S("featured")}},
                    Nodes({N("bot", {{"jid", JID{.user = "2", .server = "bot"}}})})),
                  N("section", {{"type", S("all")}},
                    Nodes({N("bot", {{"jid", JID{.user = "3", .server = "bot"}}}), N("bot")}))}))}),
       .request = R"(<iq to="s.whatsapp.net" type="get" xmlns="bot"><bot v="2"/></iq>)",
       .outcome = "1@bot/p1 3@bot/ / "},
      {.name = "bot profiles read texts and fall back to empty ones",
       .call =
           [](SocialTest&, Client& c) {
             return Outcome<std::vector<BotProfileInfo>>(
                 Bots(c).GetBotProfiles({}, {{.bot_jid = kAlice, .persona_id = "a"}}),
                 [](const std::vector<BotProfileInfo>& profiles) {
                   std::string text;
                   for (const BotProfileInfo& p : profiles) {
                     text += fmt::format(
                         "[{} name={} category={} default={} persona={} cmd={} "
                         "cmds={} prompts={}]",
                         p.jid, p.name, p.category, p.is_default, p.persona_id,
                         p.commands_description, p.commands.size(),
                         p.prompts.empty() ? "" : p.prompts.front());
                   }
                   return text;
                 });
           },
       .answer = Nodes({N(
           "usync", {},
           Nodes({N(
               "list",
               {},
               Nodes({N("user", {{"jid", kAlice}},
                        Nodes({N(
                            "bot", {},
                            Nodes({N("profile", {{"persona_id", S("a")}},
                                     Nodes({N("name", {}, S("Meta")), N("default"),
                                            N("commands", {},
                                              Nodes({N("description", {}, S("all")),
                                                     N("command", {},
                                                       Nodes({N("name", {}, S("/x"))}))})),
                                            N("prompts", {},
                                              Nodes({N("prompt", {},
                                                       Nodes({N("emoji", {}, S("*")),
                                                              N("text", {}, S("go"))}))}))}))}))})),
                      N("other", {{"jid", kOwn.ToNonAD()}})}))}))}),
       .request =
           R"(<iq to="s.whatsapp.net" type="get" xmlns="usync"><usync context="interactive" index="0" last="true" mode="query"><query><bot><profile v="1"/></bot></query><list><user jid="4915550001@s.whatsapp.net"/></list></usync></iq>)",
       .outcome = "[4915550001@s.whatsapp.net name=Meta category= default=true persona=a "
                  "cmd=all cmds=1 prompts=* go][4917012345@s.whatsapp.net name= category= "
                  "default=false persona= cmd= cmds=0 prompts=]"},
      {.name = "a business link on the short-link host resolves to its code",
       .call =
           [](SocialTest&, Client& c) {
             return Outcome<Resolved<BusinessMessageLinkTarget>>(
                 Links(c).ResolveBusinessMessageLink({}, "https://wa.me/message/ABC"),
                 [](const Resolved<BusinessMessageLinkTarget>& r) {
                   return fmt::format("{} {} {} {} {} {} {}", r.target.jid, r.target.push_name,
                                      r.target.verified_name, r.target.is_signed,
                                      r.target.verified_level, r.target.message,
                                      r.incomplete ? r.incomplete->text() : "complete");
                 });
           },
       .answer = Nodes({N(
           "qr", {{"jid", kAlice}, {"notify", S("Shop")}},
           Nodes({N("message", {}, S("Hi!")),
                  N("business", {{"is_signed", S("maybe")}, {"verified_name", S("Shop Inc")}})}))}),
       .request = R"(<iq type="get" xmlns="w:qr"><qr code="ABC"/></iq>)",
       .outcome = "4915550001@s.whatsapp.net Shop Shop Inc false  Hi! complete"},
      {.name = "both link prefixes go, in order; other schemes stay",
       .call =
           [](SocialTest&, Client& c) {
             Links links(c);
             return links.LinkCode("https://wa.me/message/https://api.whatsapp.com/message/X",
                                   "/message/") +
                    " " + links.LinkCode("http://wa.me/message/Y", "/message/") + " " +
                    links.LinkCode("HTTPS://wa.me/qr/Z", "/qr/") + " " +
                    (c.SendIQ({}, {.xmlns = "status", .type = "get"}) ? "ok" : "failed");
           },
       .request = R"(<iq type="get" xmlns="status"/>)",
       .outcome = "X http://wa.me/message/Y HTTPS://wa.me/qr/Z ok"},
      {.name = "a revoked business link gives the friendly error",
       .call =
           [](SocialTest&, Client& c) {
             const auto result =
                 Links(c).ResolveBusinessMessageLink({}, "https://api.whatsapp.com/message/OLD");
             return fmt::format("{} {} {}", test::ErrorText(result),
                                !result && result.error().Is(kErrBusinessMessageLinkNotFound),
                                !result && result.error().Is(kErrIQNotFound));
           },
       .error_code = 404,
       .error_text = "item-not-found",
       .request = R"(<iq type="get" xmlns="w:qr"><qr code="OLD"/></iq>)",
       .outcome = "that business message link does not exist or has been revoked true true"},
      {.name = "a contact link without type comes back incomplete",
       .call =
           [](SocialTest&, Client& c) {
             return Outcome<Resolved<ContactQRLinkTarget>>(
                 Links(c).ResolveContactQRLink({}, "https://wa.me/qr/Q1"),
                 [](const Resolved<ContactQRLinkTarget>& r) {
                   return fmt::format("{} [{}] {}", r.target.jid, r.target.push_name,
                                      r.incomplete ? r.incomplete->text() : "complete");
                 });
           },
       .answer = Nodes({N("qr", {{"jid", kAlice}})}),
       .request = R"(<iq type="get" xmlns="w:qr"><qr code="Q1"/></iq>)",
       .outcome = "4915550001@s.whatsapp.net [] [didn't find required attribute 'type']"},
      {.name = "a revoked contact link gives its friendly error",
       .call = [](SocialTest&,
                  Client& c) { return test::ErrorText(Links(c).ResolveContactQRLink({}, "Q2")); },
       .error_code = 404,
       .error_text = "item-not-found",
       .request = R"(<iq type="get" xmlns="w:qr"><qr code="Q2"/></iq>)",
       .outcome = "that contact QR link does not exist or has been revoked"},
      {.name = "own contact link, revoked",
       .call =
           [](SocialTest&, Client& c) {
             return Outcome<std::string>(Links(c).GetContactQRLink({}, true),
                                         [](const std::string& code) { return code; });
           },
       .answer = Nodes({N("qr", {{"code", S("NEW")}})}),
       .request = R"(<iq type="set" xmlns="w:qr"><qr action="revoke" type="contact"/></iq>)",
       .outcome = "NEW"},
      {.name = "an empty status text is still sent",
       .call = [](SocialTest&, Client& c) { return Outcome(Status(c).SetStatusMessage({}, "")); },
       .request = R"(<iq to="s.whatsapp.net" type="set" xmlns="status"><status></status></iq>)",
       .outcome = "ok"},
      {.name = "newsletter metadata by JID",
       .call =
           [](SocialTest&, Client& c) {
             return Outcome<std::optional<NewsletterMetadata>>(
                 Newsletters(c).GetNewsletterInfo({}, kChannel), ShowMetadata);
           },
       .answer = Nodes({N(
           "result", {},
           MexResult(
               R"({"data":{"xwa2_newsletter":{"id":"120363000000000001@newsletter","state":{"type":"ACTIVE"},"thread_metadata":{"creation_time":"1700000000","name":{"text":"News","id":"1","update_time":"1700000000000000"},"subscribers_count":"42","verification":"VERIFIED","preview":{"hash":"AAEC"}},"viewer_metadata":{"mute":"OFF","role":"SUBSCRIBER"}}}})"))}),
       .request =
           R"(<iq to="s.whatsapp.net" type="get" xmlns="w:mex"><query query_id="6563316087068696">{"variables":{"fetch_creation_time":true,"fetch_full_image":true,"fetch_viewer_metadata":true,"input":{"key":"120363000000000001@newsletter","type":"JID"}}}</query></iq>)",
       .outcome = "120363000000000001@newsletter active News verified subs=42 created=1700000000 "
                  "viewer=subscriber"},
      {.name = "an invite link loses its channel prefix; no newsletter is none",
       .call =
           [](SocialTest&, Client& c) {
             return Outcome<std::optional<NewsletterMetadata>>(
                 Newsletters(c).GetNewsletterInfoWithInvite({}, "https://whatsapp.com/channel/INV"),
                 ShowMetadata);
           },
       .answer = Nodes({N("result", {}, MexResult(R"({"data":{"xwa2_newsletter":null}})"))}),
       .request =
           R"(<iq to="s.whatsapp.net" type="get" xmlns="w:mex"><query query_id="6563316087068696">{"variables":{"fetch_creation_time":true,"fetch_full_image":true,"fetch_viewer_metadata":false,"input":{"key":"INV","type":"INVITE"}}}</query></iq>)",
       .outcome = "none"},
      {.name = "graphql errors fail the call and keep the data",
       .call =
           [](SocialTest&, Client& c) {
             const auto result = Newsletters(c).GetSubscribedNewsletters({});
             const GraphQLErrors* detail = result ? nullptr : result.error().As<GraphQLErrors>();
             return fmt::format("{} | {} {}", test::ErrorText(result),
                                detail ? detail->errors.size() : 0, detail ? detail->data : "");
           },
       .answer = Nodes({N(
           "result", {},
           MexResult(
               R"({"data":{"x":1},"errors":[{"message":"denied","extensions":{"error_code":403,"severity":"CRITICAL"}},{"message":"again"}]})"))}),
       .request =
           R"(<iq to="s.whatsapp.net" type="get" xmlns="w:mex"><query query_id="6388546374527196">{"variables":{}}</query></iq>)",
       .outcome = "graphql error: 403 denied (CRITICAL) (and 1 other errors) | 2 {\"x\":1}"},
      {.name = "data beside graphql errors comes decoded with the error",
       .call =
           [](SocialTest&, Client& c) {
             const auto result = Newsletters(c).GetSubscribedNewsletters({});
             using Data = GraphQLData<std::vector<NewsletterMetadata>>;
             const Data* data = result ? nullptr : result.error().As<Data>();
             return fmt::format(
                 "{} | {} | {}", test::ErrorText(result),
                 result ? false : result.error().Is(kErrGraphQL),
                 data && data->value.size() == 1
                     ? fmt::format("{} {}", data->value[0].id, data->value[0].thread_meta.name.text)
                     : "no data");
           },
       .answer = Nodes({N(
           "result", {},
           MexResult(
               R"({"data":{"xwa2_newsletter_subscribed":[{"id":"120363000000000001@newsletter","state":{"type":"ACTIVE"},"thread_metadata":{"name":{"text":"News"}}}]},"errors":[{"message":"partial","extensions":{"error_code":500,"severity":"WARNING"}}]})"))}),
       .request =
           R"(<iq to="s.whatsapp.net" type="get" xmlns="w:mex"><query query_id="6388546374527196">{"variables":{}}</query></iq>)",
       .outcome =
           "graphql error: 500 partial (WARNING) | true | 120363000000000001@newsletter News"},
      {.name = "creation leaves out empty fields",
       .call =
           [](SocialTest&, Client& c) {
             return Outcome<std::optional<NewsletterMetadata>>(
                 Newsletters(c).CreateNewsletter({}, {.name = "N", .picture = {1, 2}}),
                 ShowMetadata);
           },
       .answer = Nodes({N("result", {}, MexResult(R"({"data":{}})"))}),
       .request =
           R"(<iq to="s.whatsapp.net" type="get" xmlns="w:mex"><query query_id="6234210096708695">{"variables":{"newsletter_input":{"name":"N","picture":"AQI="}}}</query></iq>)",
       .outcome = "none"},
      {.name = "an argo answer fails",
       .call =
           [](SocialTest&, Client& c) {
             return Outcome(Newsletters(c).NewsletterToggleMute({}, kChannel, false));
           },
       .answer = Nodes({N("result", {{"format", S("argo")}}, S("x"))}),
       .request =
           R"(<iq to="s.whatsapp.net" type="get" xmlns="w:mex"><query query_id="6068417879924485">{"variables":{"newsletter_id":"120363000000000001@newsletter"}}</query></iq>)",
       .outcome = "error: argo decoding is currently broken"},
      {.name = "a mex answer without result",
       .call = [](SocialTest&,
                  Client& c) { return Outcome(Newsletters(c).FollowNewsletter({}, kChannel)); },
       .request =
           R"(<iq to="s.whatsapp.net" type="get" xmlns="w:mex"><query query_id="9926858900719341">{"variables":{"newsletter_id":"120363000000000001@newsletter"}}</query></iq>)",
       .outcome = "error: missing <result> element in mex response"},
      {.name = "terms of service",
       .call =
           [](SocialTest&, Client& c) {
             return Outcome(Newsletters(c).AcceptTOSNotice({}, "20601218", "5"));
           },
       .request =
           R"(<iq to="s.whatsapp.net" type="set" xmlns="tos"><notice id="20601218" stage="5"/></iq>)",
       .outcome = "ok"},
      {.name = "live updates for a while",
       .call =
           [](SocialTest&, Client& c) {
             return Outcome<Duration>(Newsletters(c).NewsletterSubscribeLiveUpdates({}, kChannel),
                                      [](const Duration& d) { return FormatDuration(d); });
           },
       .answer = Nodes({N("live_updates", {{"duration", S("300")}})}),
       .request =
           R"(<iq to="120363000000000001@newsletter" type="set" xmlns="newsletter"><live_updates/></iq>)",
       .outcome = FormatDuration(300s)},
      {.name = "messages with reactions, views and plaintext",
       .call =
           [](SocialTest&, Client& c) {
             return Outcome<std::vector<NewsletterMessage>>(
                 Newsletters(c).GetNewsletterMessages({}, kChannel,
                                                      GetNewsletterMessagesParams{.count = 5}),
                 ShowMessages);
           },
       .answer = Nodes({N(
           "messages", {},
           Nodes({N("message", {{"server_id", S("7")}, {"id", S("M7")}},
                    Nodes({N("plaintext", {}, Bytes(plaintext.begin(), plaintext.end())),
                           N("views_count", {{"count", S("12")}}), N("reactions")})),
                  N("other"),
                  N("message", {{"server_id", S("8")}},
                    Nodes({N("plaintext", {}, S("\xff\xff")),
                           N("reactions", {},
                             Nodes({N("reaction", {{"code", S("+")}, {"count", S("2")}})}))}))}))}),
       .request =
           R"(<iq to="s.whatsapp.net" type="get" xmlns="newsletter"><messages count="5" jid="120363000000000001@newsletter" type="jid"/></iq>)",
       .outcome = "[7 M7 views=12 reactions=0 text=hello][8  views=0 reactions=1 text=none]"},
      {.name = "message updates need both levels",
       .call =
           [](SocialTest&, Client& c) {
             return Outcome<std::vector<NewsletterMessage>>(
                 Newsletters(c).GetNewsletterMessageUpdates({}, kChannel,
                                                            GetNewsletterUpdatesParams{.after = 3}),
                 ShowMessages);
           },
       .answer = Nodes({N("message_updates")}),
       .request =
           R"(<iq to="120363000000000001@newsletter" type="get" xmlns="newsletter"><message_updates after="3"/></iq>)",
       .outcome = "error: missing <messages> element in newsletter messages response"},
  };
  for (const IQCase& c : cases) Run(c);
}

TEST_F(SocialTest, QueryIDsFollowTheClientPayload) {
  Newsletters newsletters(*client_);
  EXPECT_EQ(newsletters.ConvertQueryID("6563316087068696"), "6563316087068696");
  client_->get_client_payload = [] { return Result<WAWebProtobufsWa6::ClientPayload>(); };
  EXPECT_EQ(newsletters.ConvertQueryID("6563316087068696"), "9779843322044422");
  EXPECT_EQ(newsletters.ConvertQueryID("1234567890123456"), "1234567890123456");
  EXPECT_EQ(newsletters.ConvertQueryID("65633160870686960"), "65633160870686960");
}

TEST_F(SocialTest, MarkViewedWaitsForTheAnswerAndEndsWithTheConnection) {
  Newsletters newsletters(*client_);
  sandbox_->Handle("receipt", [](Session& session, const Node& node) {
    session.Send(
        N("ack", {{"id", AttrGetter(node).OptionalString("id")}, {"class", S("receipt")}}));
  });
  ASSERT_OK(newsletters.NewsletterMarkViewed({}, kChannel, {3, 4}));
  const Node sent = WaitReceived([](const Node& n) { return n.tag == "receipt"; });
  EXPECT_EQ(
      Compact(sent),
      R"(<receipt to="120363000000000001@newsletter" type="view"><list><item server_id="3"/><item server_id="4"/></list></receipt>)");

  // Unanswered: the context bounds the wait; then the connection's end ends it as a failure.
  sandbox_->Handle("receipt", [](Session&, const Node&) {});
  EXPECT_TRUE(
      test::FailsWith(newsletters.NewsletterMarkViewed(Context().WithTimeout(20ms), kChannel, {5}),
                      kErrDeadlineExceeded));
  std::thread disconnect([&] {
    WaitReceived([](const Node& n) {
      return n.tag == "receipt" && n.XMLString().find("\"6\"") != std::string::npos;
    });
    session_->Close(0);
  });
  const Result<void> ended = newsletters.NewsletterMarkViewed({}, kChannel, {6});
  disconnect.join();
  EXPECT_TRUE(test::FailsWith(ended, kErrDisconnected));
}

TEST_F(SocialTest, ReactionsAndLiveUpdates) {
  Newsletters newsletters(*client_);
  ASSERT_OK(newsletters.NewsletterSendReaction({}, kChannel, 9, "", ""));
  const Node removal = WaitReceived([](const Node& n) { return n.tag == "message"; });
  EXPECT_EQ(AttrGetter(removal).OptionalString("edit"), "7");
  EXPECT_EQ(AttrGetter(removal).OptionalString("id").size(), 22u);
  EXPECT_TRUE(removal.GetChildByTag({"reaction"}).attrs.empty());

  // Without live_updates the notification's own messages count.
  newsletters.HandleNewsletterNotification(
      {}, N("notification", {{"from", kChannel}, {"t", S("1700000000")}},
            Nodes({N("message", {{"server_id", S("1")}})})));
  const auto updates = EventsOf<events::NewsletterLiveUpdate>();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].jid, kChannel);
  EXPECT_EQ(updates[0].messages.size(), 1u);
}

TEST_F(SocialTest, JoinNoticesReportTheNewsletterOnlyWhenItsMetadataDecodes) {
  Newsletters newsletters(*client_);
  newsletters.HandleNewsletterJoin(test::Must(
      json::Parse(R"({"id":"120363000000000001@newsletter","state":{"type":"ACTIVE"},)"
                  R"("thread_metadata":{"creation_time":"1700000000","name":{"text":"News"},)"
                  R"("verification":"UNVERIFIED"},)"
                  R"("viewer_metadata":{"mute":"ON","role":"SUBSCRIBER"}})")));
  newsletters.HandleNewsletterJoin(test::Must(json::Parse(R"({"id":"not a jid@@"})")));
  newsletters.HandleNewsletterJoin(test::Must(json::Parse(R"(["not an object"])")));

  const auto joins = EventsOf<events::NewsletterJoin>();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(ShowMetadata(joins[0].newsletter_metadata),
            "120363000000000001@newsletter active News unverified subs=0 created=1700000000 "
            "viewer=subscriber");
  EXPECT_EQ(joins[0].newsletter_metadata.viewer_meta->mute, "on");
  EXPECT_TRUE(logs_.Contains("Failed to unmarshal JSON in mex event: failed to decode newsletter"));
}

TEST_F(SocialTest, CallsAreAcknowledgedReportedOnceAndRejectable) {
  Calls calls(*client_);
  const JID lid_creator{.user = "777", .server = "lid"};
  const struct {
    Node node;
    std::string_view event;
  } cases[] = {
      {N("call",
         {{"from", kAlice}, {"id", S("c1")}, {"t", S("1700000000")}, {"platform", S("android")}},
         Nodes({N("offer", {{"call-creator", lid_creator},
                            {"call-id", S("X1")},
                            {"caller_pn", kAlice},
                            {"caller_lid", lid_creator}})})),
       "CallOffer"},
      {N("call", {{"from", kAlice}, {"id", S("c2")}},
         Nodes({N("terminate", {{"call-id", S("X1")}, {"reason", S("timeout")}})})),
       "CallTerminate"},
      {N("call", {{"from", kAlice}, {"id", S("c3")}}, Nodes({N("offer"), N("offer")})),
       "UnknownCallEvent"},
      {N("call", {{"from", kAlice}, {"id", S("c4")}}), "UnknownCallEvent"},
      {N("call", {{"from", kAlice}, {"id", S("c5")}}, Nodes({N("mystery")})), "UnknownCallEvent"},
  };
  for (const auto& c : cases) {
    calls.HandleCallEvent({}, c.node);
    const std::string id = AttrGetter(c.node).OptionalString("id");
    const Node ack = WaitReceived(
        [&](const Node& n) { return n.tag == "ack" && AttrGetter(n).OptionalString("id") == id; });
    EXPECT_EQ(Compact(ack), R"(<ack class="call" to="4915550001@s.whatsapp.net"/>)") << id;
    const std::lock_guard lock(mutex_);
    EXPECT_EQ(EventName(events_.back()), c.event) << id;
  }
  const auto offers = EventsOf<events::CallOffer>();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].meta.call_creator_alt, kAlice);  // a LID creator's other address
  EXPECT_TRUE(offers[0].meta.group_jid.IsEmpty());
  EXPECT_EQ(offers[0].remote.remote_platform, "android");
  EXPECT_EQ(offers[0].remote.remote_version, "");
  EXPECT_EQ(EventsOf<events::CallTerminate>().at(0).reason, "timeout");

  // Through the client's handler table too.
  const JID caller{.user = "4915550001", .device = 7, .server = "s.whatsapp.net"};
  ASSERT_OK(calls.RejectCall({}, caller, "X1"));
  const Node reject = WaitReceived([](const Node& n) { return n.tag == "call"; });
  EXPECT_EQ(AttrGetter(reject).OptionalJIDOrEmpty("to"), kAlice);
  EXPECT_EQ(AttrGetter(reject).OptionalJIDOrEmpty("from"), kOwn.ToNonAD());
  EXPECT_EQ(Compact(reject.GetChildren().at(0)),
            R"(<reject call-creator="4915550001@s.whatsapp.net" call-id="X1" count="0"/>)");
}

}  // namespace
}  // namespace ostrel::tamsel
