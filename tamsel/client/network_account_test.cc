// The composed client as a linked device of an account whose contacts the sandbox's network
// plays: what messaging does besides sending and receiving (LIDs it has to ask for, changed
// identities, requests to the phone, token pruning, Messenger mode, message-application sends)
// seen from the outside.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "base/digest.h"
#include "base/sql/connection.h"
#include "base/time.h"
#include "tamsel/appstate/encode.h"
#include "tamsel/binary/attrs.h"
#include "tamsel/client/dangerous_internals.h"
#include "tamsel/client/linked_account.h"
#include "tamsel/client/whatsapp_client.h"
#include "tamsel/connection/prekeys.h"
#include "tamsel/crypto/cipher.h"
#include "tamsel/messaging/message_secrets.h"
#include "tamsel/proto/codec.h"
#include "tamsel/proto/subprotocol.h"
#include "testing/media_hosts/media_host.h"
#include "testing/sandbox/network.h"
#include "testing/sandbox/peer_device.h"
#include "testing/sandbox/phone.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/log_capture.h"
#include "testing/support/must.h"
#include "waCommon/WACommon.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMmsRetry/WAMmsRetry.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace ostrel::tamsel {
namespace {

using test::Eventually;
using test::Must;

constexpr std::string_view kAlice = "4915550001";
const JID kAliceJID{.user = std::string(kAlice), .server = std::string(kUserServer)};

Context Patient() { return Context().WithTimeout(test::kPatience); }

WAWebProtobufsE2E::Message Text(std::string_view text) {
  WAWebProtobufsE2E::Message message;
  message.set_conversation(std::string(text));
  return message;
}

std::string AttrText(const Node& node, std::string_view key) {
  return AttrUtility(node.attrs).OptionalString(key);
}

class NetworkAccount;

struct AccountSettings {
  sandbox::NetworkSettings network;
  WhatsAppClientOptions options;
  // Runs once the client is built, before it connects.
  std::function<void(NetworkAccount&)> prepare;
  // How long the client's store waits for another writer of its database.
  Duration store_busy_timeout = sql::ConnectionOptions{}.busy_timeout;
};

// A linked device stored in its own database, logged in beside the account's phone and the
// contacts of the network, with every event it dispatches kept. Two media hosts serve what is
// uploaded to either; the media connection names them in order.
class NetworkAccount {
 public:
  const JID kDevice{.user = "4917012345", .device = 3, .server = std::string(kUserServer)};
  const JID kLid{.user = "81234567", .device = 3, .server = std::string(kLidServer)};

  explicit NetworkAccount(AccountSettings settings = {})
      : network_(std::make_unique<sandbox::Network>(*sandbox_, kDevice.ToNonAD(), kLid.ToNonAD(),
                                                    phone_.identity(), settings.network)),
        stored_(*sandbox_, *authority_, kDevice, kLid, logs_.logger(), std::move(settings.options),
                settings.store_busy_timeout) {
    client_test::ServeMediaConn(*sandbox_, [this] {
      std::vector<std::string> hosts;
      for (const auto& host : hosts_) hosts.push_back(host->host());
      return hosts;
    });
    if (settings.prepare) settings.prepare(*this);
    Connect();
  }

  // Connects and waits until the contacts reach the device.
  void Connect() {
    stored_.Connect();
    session_ = Must(network_->WaitLinked(Patient(), kDevice));
  }

  sandbox::Sandbox& sandbox() { return *sandbox_; }
  // While it is connected; client() may not be called after.
  void DestroyClient() { stored_.DestroyClient(); }
  sandbox::Phone& phone() { return phone_; }
  sandbox::Network& network() { return *network_; }
  sandbox::Session& session() { return *session_; }
  WhatsAppClient& client() { return stored_.client(); }
  Device& device() { return stored_.device(); }
  std::string database_path() const { return stored_.database_path(); }
  const test::LogCapture& logs() const { return logs_; }

  template <typename Kind>
  std::vector<Kind> Events() {
    return stored_.Events<Kind>();
  }
  // The texts of the messages received so far.
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const events::Message& message : Events<events::Message>()) {
      if (message.message && message.message->has_conversation()) {
        texts.push_back(message.message->conversation());
      }
    }
    return texts;
  }
  bool Received(std::string_view text) {
    return Eventually([&] { return std::ranges::count(Texts(), text) == 1; });
  }

  // The media requests so far, with the index of the host that served each.
  std::vector<std::pair<int, test::MediaRequest>> MediaRequests() {
    const std::lock_guard lock(media_mutex_);
    return media_requests_;
  }

 private:
  test::MediaHost::Handler Serve(int index) {
    return [this, index](const test::MediaRequest& request) {
      const std::string path = request.target.substr(0, request.target.find('?'));
      const std::lock_guard lock(media_mutex_);
      media_requests_.emplace_back(index, request);
      if (request.method == "POST") {
        const std::string direct_path = "/d" + path + "?x=1";
        blobs_[direct_path.substr(0, direct_path.find('?'))] = request.body;
        return test::MediaReply{.body = R"({"direct_path":")" + direct_path + R"("})"};
      }
      const auto blob = blobs_.find(path);
      return blob == blobs_.end() ? test::MediaReply{.status = 404}
                                  : test::MediaReply{.body = blob->second};
    };
  }

  test::LogCapture logs_;
  std::unique_ptr<sandbox::Sandbox> sandbox_ = Must(sandbox::Sandbox::Start());
  sandbox::Phone phone_{*sandbox_, kDevice, kLid};
  std::unique_ptr<sandbox::Network> network_;
  std::unique_ptr<test::TestAuthority> authority_ = Must(test::TestAuthority::New());
  std::mutex media_mutex_;
  std::map<std::string, std::string> blobs_;                        // guarded by media_mutex_
  std::vector<std::pair<int, test::MediaRequest>> media_requests_;  // guarded by media_mutex_
  std::vector<std::unique_ptr<test::MediaHost>> hosts_ = [this] {
    std::vector<std::unique_ptr<test::MediaHost>> hosts;
    for (int index = 0; index < 2; ++index) {
      hosts.push_back(Must(test::MediaHost::Start(*authority_, Serve(index))));
    }
    return hosts;
  }();
  client_test::StoredClient stored_;
  std::shared_ptr<sandbox::Session> session_;
};

// What a contact's phone makes of a change to a message under the message's secret: the change
// encrypted with the key of its use case, as `modifier` changing `sender`'s message `id`.
WAWebProtobufsE2E::PollEncValue SealChange(std::string_view use_case, const JID& modifier,
                                           const std::string& id, const JID& sender,
                                           ByteView secret, const std::string& plaintext) {
  const MsgSecretKey key = GenerateMsgSecretKey(use_case, modifier, id, sender, secret);
  const Bytes iv(12, 7);
  WAWebProtobufsE2E::PollEncValue sealed;
  sealed.set_encpayload(
      ToString(Must(gcmutil::Encrypt(key.key, iv, ToBytes(plaintext), key.additional_data))));
  sealed.set_enciv(ToString(iv));
  return sealed;
}

// Message secrets through the composed client, over the store the device holds now: a contact's
// vote on a poll sent from here and its encrypted reaction to the poll are decrypted, and a vote
// built here on the contact's own poll is one the contact decrypts.
TEST(NetworkAccountTest, VotesAndEncryptedReactionsGoBothWaysUnderTheMessageSecret) {
  NetworkAccount account;
  Messaging& messaging = account.client().messaging();
  const JID own = account.kDevice.ToNonAD();
  const auto received = [&](const std::function<bool(const WAWebProtobufsE2E::Message&)>& is) {
    std::optional<events::Message> found;
    EXPECT_TRUE(Eventually([&] {
      for (const events::Message& event : account.Events<events::Message>()) {
        if (event.message != nullptr && is(*event.message)) found = event;
      }
      return found.has_value();
    }));
    return found;
  };

  WAWebProtobufsE2E::Message poll = BuildPollCreation("lunch?", {"pizza", "salad"}, 1);
  auto [sent_poll, sent] = messaging.SendMessage(Patient(), kAliceJID, poll);
  ASSERT_OK(sent);
  const Bytes secret = ToBytes(poll.messagecontextinfo().messagesecret());
  WACommon::MessageKey poll_key;
  poll_key.set_remotejid(own.String());
  poll_key.set_id(sent_poll.id);
  const JID alice_phone{.user = std::string(kAlice), .server = std::string(kUserServer)};

  WAWebProtobufsE2E::PollVoteMessage vote;
  vote.add_selectedoptions(ToString(HashPollOptions({"salad"}).at(0)));
  WAWebProtobufsE2E::Message vote_message;
  *vote_message.mutable_pollupdatemessage()->mutable_pollcreationmessagekey() = poll_key;
  *vote_message.mutable_pollupdatemessage()->mutable_vote() = SealChange(
      msg_secret_type::kPollVote, alice_phone, sent_poll.id, own, secret, vote.SerializeAsString());
  Must(account.network().SendMessage(Patient(), kAlice, vote_message));
  WAWebProtobufsE2E::ReactionMessage reaction;
  reaction.set_text("🍕");
  const WAWebProtobufsE2E::PollEncValue sealed_reaction =
      SealChange(msg_secret_type::kEncReaction, alice_phone, sent_poll.id, own, secret,
                 reaction.SerializeAsString());
  WAWebProtobufsE2E::Message reaction_message;
  auto& encrypted_reaction = *reaction_message.mutable_encreactionmessage();
  *encrypted_reaction.mutable_targetmessagekey() = poll_key;
  encrypted_reaction.set_encpayload(sealed_reaction.encpayload());
  encrypted_reaction.set_enciv(sealed_reaction.enciv());
  Must(account.network().SendMessage(Patient(), kAlice, reaction_message));

  const auto got_vote = received([](const auto& m) { return m.has_pollupdatemessage(); });
  ASSERT_TRUE(got_vote);
  const auto opened_vote =
      Must(messaging.secrets().DecryptPollVote(Patient(), got_vote->info, *got_vote->message));
  ASSERT_EQ(opened_vote.selectedoptions_size(), 1);
  EXPECT_EQ(opened_vote.selectedoptions(0), vote.selectedoptions(0));
  const auto got_reaction = received([](const auto& m) { return m.has_encreactionmessage(); });
  ASSERT_TRUE(got_reaction);
  EXPECT_EQ(Must(messaging.secrets().DecryptReaction(Patient(), got_reaction->info,
                                                     *got_reaction->message))
                .text(),
            "🍕");

  // Alice's poll, whose secret the client stored on receipt, and a vote on it from here.
  const WAWebProtobufsE2E::Message hers = BuildPollCreation("dinner?", {"early", "late"}, 1);
  const std::string her_poll = Must(account.network().SendMessage(Patient(), kAlice, hers));
  const auto got_poll = received([&](const auto& m) { return m.has_pollcreationmessage(); });
  ASSERT_TRUE(got_poll);
  ASSERT_EQ(got_poll->info.id, her_poll);
  auto [my_vote, built] = messaging.secrets().BuildPollVote(Patient(), got_poll->info, {"late"});
  ASSERT_OK(built);
  auto [sent_vote, vote_sent] = messaging.SendMessage(Patient(), kAliceJID, my_vote);
  ASSERT_OK(vote_sent);
  const auto entry = Must(account.network().WaitRead(Patient(), kAlice, sent_vote.id));
  const auto& update = entry.message->pollupdatemessage();
  EXPECT_EQ(update.pollcreationmessagekey().id(), her_poll);
  const MsgSecretKey key =
      GenerateMsgSecretKey(msg_secret_type::kPollVote, own, her_poll, alice_phone,
                           ToBytes(hers.messagecontextinfo().messagesecret()));
  WAWebProtobufsE2E::PollVoteMessage opened;
  ASSERT_TRUE(opened.ParseFromString(
      ToString(Must(gcmutil::Decrypt(key.key, ToBytes(update.vote().enciv()),
                                     ToBytes(update.vote().encpayload()), key.additional_data)))));
  ASSERT_EQ(opened.selectedoptions_size(), 1);
  EXPECT_EQ(opened.selectedoptions(0), ToString(HashPollOptions({"late"}).at(0)));
}

// An account moved to LIDs sends to a number by its LID. One it has not stored is asked of the
// service; a number the service knows no LID for cannot be written to, nor one it cannot be
// asked about.
TEST(NetworkAccountTest, AMigratedAccountAsksForAnUnknownLIDAndSendsToIt) {
  const struct {
    std::string_view name;
    bool contact_lids, query_fails;
    std::string_view error;
  } cases[] = {
      {"the service knows the LID", true, false, ""},
      {"the service knows none", false, false,
       "no LID found for 4915550001@s.whatsapp.net from server"},
      {"the query fails", true, true,
       "failed to get user info for 4915550001@s.whatsapp.net to fill LID cache: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkAccount account(
        {.network = {.contact_lids = c.contact_lids}, .prepare = [&](NetworkAccount& built) {
           built.device().SetLIDMigrationTimestamp(1'700'000'000);
           if (c.query_fails) {
             built.sandbox().Handle("iq:usync", [](sandbox::Session& session, const Node& iq) {
               session.Send(sandbox::IQError(iq, 500, "internal-server-error"));
             });
           }
         }});
    WAWebProtobufsE2E::Message hello = Text("hello by LID");
    auto [response, sent] = account.client().messaging().SendMessage(Patient(), kAliceJID, hello);
    if (!c.error.empty()) {
      EXPECT_TRUE(test::ErrorText(sent).starts_with(c.error)) << test::ErrorText(sent);
      EXPECT_TRUE(account.network().Inbox(kAlice).empty());
      continue;
    }
    ASSERT_OK(sent);
    EXPECT_EQ(response.sender, account.kLid);
    EXPECT_GT(response.debug_timings.lid_fetch, Duration::zero());
    const auto entry = Must(account.network().WaitInbox(Patient(), kAlice, "hello by LID"));
    EXPECT_EQ(entry.devices, (std::vector<std::uint16_t>{0, 1}));
    const JID lid = sandbox::Network::ContactLID(kAlice);
    EXPECT_EQ(Must(account.device().LIDs()->GetLIDForPN({}, kAliceJID)), lid);
    const auto nodes = account.session().Received();
    const auto to_lid = std::ranges::find_if(nodes, [&](const Node& node) {
      return node.tag == "message" && AttrUtility(node.attrs).OptionalJIDOrEmpty("to") == lid;
    });
    EXPECT_NE(to_lid, nodes.end());

    // The mapping is kept: the next send asks nothing.
    const auto queries = [&] {
      return std::ranges::count_if(account.session().Received(), [](const Node& node) {
        return node.tag == "iq" && node.GetOptionalChildByTag({"usync", "query", "lid"}).second;
      });
    };
    const auto asked = queries();
    WAWebProtobufsE2E::Message again = Text("again by LID");
    ASSERT_OK(account.client().messaging().SendMessage(Patient(), kAliceJID, again).second);
    EXPECT_EQ(queries(), asked);
  }
}

// A contact that reinstalled comes with a new identity key. Trusted automatically, the change is
// reported once and its messages decrypt; otherwise they do not. The setting is read when a
// message arrives, not when the client was built.
TEST(NetworkAccountTest, AContactsNewIdentityIsTakenAndReportedWhenTrusted) {
  for (const bool trust : {true, false}) {
    SCOPED_TRACE(trust ? "trusted" : "not trusted");
    NetworkAccount account;
    ASSERT_OK(account.network().SendText(Patient(), kAlice, "before"));
    ASSERT_TRUE(account.Received("before"));

    account.client().core().auto_trust_identity = trust;
    account.network().ChangeIdentity(kAlice);
    ASSERT_OK(account.network().SendText(Patient(), kAlice, "after"));
    if (!trust) {
      ASSERT_TRUE(
          Eventually([&] { return !account.Events<events::UndecryptableMessage>().empty(); }));
      EXPECT_EQ(std::ranges::count(account.Texts(), "after"), 0);
      EXPECT_TRUE(account.Events<events::IdentityChange>().empty());
      continue;
    }
    ASSERT_TRUE(account.Received("after"));
    ASSERT_OK(account.network().SendText(Patient(), kAlice, "and again"));
    ASSERT_TRUE(account.Received("and again"));
    const auto changes = account.Events<events::IdentityChange>();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].jid, (JID{.user = std::string(kAlice), .server = "s.whatsapp.net"}));
    EXPECT_TRUE(changes[0].implicit);
    EXPECT_FALSE(changes[0].timestamp.IsZero());
    EXPECT_TRUE(account.Events<events::UndecryptableMessage>().empty());
  }
}

// A message from Alice whose ciphertext no session can open.
Node Undecryptable(std::string id) {
  return MakeNode(
      "message",
      {{"id", std::move(id)},
       {"from", kAliceJID},
       {"type", std::string("text")},
       {"t", std::int64_t{1'700'000'000}}},
      std::vector<Node>{
          MakeNode("enc", {{"v", std::string("2")}, {"type", std::string("msg")}}, Bytes(48, 7))});
}

// Whether the client asked the phone for message `id`, successfully or not.
bool AskedPhoneFor(const test::LogCapture& logs, std::string_view id) {
  return logs.Contains(fmt::format("Requested message {} from phone", id)) ||
         logs.Contains(fmt::format("Failed to send request for unavailable message {}", id));
}

// A message that does not decrypt asks the phone for it after a delay. Whatever ends the
// connection ends that wait (the owner's disconnection, a stream error 515, a keep-alive that
// fails), so nothing is asked once the client is back; Messenger accounts never ask later.
TEST(NetworkAccountTest, DelayedRequestsToThePhoneEndWithADisconnect) {
  enum class Cut { kNone, kDisconnect, kStreamError515, kSilentPings };
  const struct {
    std::string_view name;
    Cut cut;
    bool messenger;
    bool asked;
  } cases[] = {
      {"left alone", Cut::kNone, false, true},
      {"disconnected", Cut::kDisconnect, false, false},
      {"stream error 515", Cut::kStreamError515, false, false},
      {"keep-alive failing", Cut::kSilentPings, false, false},
      {"Messenger", Cut::kNone, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountSettings settings;
    settings.options.messaging.automatic_rerequest_from_phone = true;
    // Long enough for the test to cut the connection first, short enough to wait for.
    settings.options.messaging.request_from_phone_delay = 2s;
    // Set once the request waits: from then on the first connection's pings go unanswered.
    std::atomic<bool> silent = false;
    settings.prepare = [&](NetworkAccount& built) {
      WhatsAppClient& client = built.client();
      if (c.messenger) {
        client.core().messenger_config =
            MessengerConfig{.user_agent = "agent",
                            .base_url = "https://messenger.test",
                            .websocket_url = client.core().service.url};
      }
      if (c.cut == Cut::kSilentPings) {
        // Frequent pings, with room for a slow answer before the silence begins.
        ClientTimings& timings = client.core().timings;
        timings.keep_alive_interval_min = 1ms;
        timings.keep_alive_interval_max = 3ms;
        timings.keep_alive_response_deadline = 200ms;
        timings.keep_alive_max_fail_time = 300ms;
        built.sandbox().Handle("iq:w:p", [&silent](sandbox::Session& session, const Node& node) {
          if (!silent || session.index() > 0) session.Send(sandbox::IQResult(node));
        });
      }
    };
    NetworkAccount account(settings);
    account.session().Send(Undecryptable("UNREADABLE1"));
    ASSERT_OK(account.session().WaitFor(Patient(), [](const Node& node) {
      return node.tag == "receipt" && AttrText(node, "type") == "retry";
    }));
    switch (c.cut) {
      case Cut::kNone:
        break;
      case Cut::kDisconnect:
        account.client().core().Disconnect();
        account.Connect();
        break;
      case Cut::kStreamError515:
        account.session().Send(MakeNode("stream:error", {{"code", std::string("515")}}));
        ASSERT_OK(account.sandbox().WaitSession(Patient(), 1));
        break;
      case Cut::kSilentPings:
        silent = true;
        ASSERT_OK(account.sandbox().WaitSession(Patient(), 1));
        break;
    }
    if (c.asked) {
      EXPECT_TRUE(Eventually([&] { return AskedPhoneFor(account.logs(), "UNREADABLE1"); }));
      continue;
    }
    // Until no delayed request is pending: one that had not been cancelled would have gone.
    ASSERT_OK(account.client().messaging().WaitIdle(Patient()));
    EXPECT_FALSE(AskedPhoneFor(account.logs(), "UNREADABLE1"));
    EXPECT_EQ(account.logs().Contains("Cancelled delayed request for message UNREADABLE1"),
              c.cut != Cut::kNone);
  }
}

// Delayed requests to the phone wait without holding anything up: with more of them waiting
// than there are senders, a message that the server marks unavailable is asked for at once; a
// new delay applies to the requests made after it; a disconnection ends those still waiting.
TEST(NetworkAccountTest, RequestsToThePhoneWaitOnATimerOfTheirOwn) {
  AccountSettings settings;
  settings.options.messaging.automatic_rerequest_from_phone = true;
  settings.options.messaging.request_from_phone_delay = 1h;
  NetworkAccount account(settings);
  PhoneRequests& requests = account.client().messaging().phone_requests();
  constexpr std::size_t kWaiting = 12;
  for (std::size_t i = 0; i < kWaiting; ++i) {
    ASSERT_TRUE(account.session().Send(Undecryptable(fmt::format("WAITING{}", i))));
  }
  ASSERT_TRUE(Eventually([&] { return requests.pending() == kWaiting; }));

  ASSERT_TRUE(account.session().Send(
      MakeNode("message",
               {{"id", std::string("GONE1")},
                {"from", kAliceJID},
                {"type", std::string("text")},
                {"t", std::int64_t{1'700'000'000}}},
               std::vector<Node>{MakeNode("unavailable", {{"type", std::string("view_once")}})})));
  EXPECT_TRUE(Eventually([&] { return AskedPhoneFor(account.logs(), "GONE1"); }));

  requests.set_delay(1ms);
  ASSERT_TRUE(account.session().Send(Undecryptable("SOON1")));
  EXPECT_TRUE(Eventually([&] { return AskedPhoneFor(account.logs(), "SOON1"); }));
  EXPECT_TRUE(Eventually([&] { return requests.pending() == kWaiting; }))
      << "the earlier requests keep their delay";

  account.client().core().Disconnect();
  EXPECT_EQ(requests.pending(), 0u);
  EXPECT_FALSE(AskedPhoneFor(account.logs(), "WAITING0"));
  EXPECT_TRUE(account.logs().Contains(
      fmt::format("Cancelled delayed request for message WAITING{} from phone", kWaiting - 1)));
}

// The owner may give the client its background context after building it: delayed requests to
// the phone run under a child of the context as it is when each is made, so that ending it ends
// them at once, unsent.
TEST(NetworkAccountTest, DelayedRequestsToThePhoneEndWithTheBackgroundContextSetAfterBuilding) {
  AccountSettings settings;
  settings.options.messaging.automatic_rerequest_from_phone = true;
  settings.options.messaging.request_from_phone_delay = 1h;
  CancelScope background;
  settings.prepare = [&](NetworkAccount& built) {
    built.client().core().background_event_ctx = background.context();
  };
  NetworkAccount account(settings);
  ASSERT_TRUE(account.session().Send(Undecryptable("ENDED1")));
  ASSERT_TRUE(
      Eventually([&] { return account.client().messaging().phone_requests().pending() == 1; }));
  background.Cancel();
  // At once, not when its hour is up.
  ASSERT_OK(account.client().messaging().WaitIdle(Context().WithTimeout(5s)));
  EXPECT_FALSE(AskedPhoneFor(account.logs(), "ENDED1"));
  EXPECT_TRUE(account.logs().Contains("Cancelled delayed request for message ENDED1 from phone"));
}

// The file-size limit of this process, lowered to nothing for as long as it lives, as on a disk
// with no room left: every write to a file fails, and SIGXFSZ is ignored meanwhile.
class FullDisk {
 public:
  FullDisk() {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous_action_);
    ::getrlimit(RLIMIT_FSIZE, &previous_limit_);
    const rlimit full{0, previous_limit_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &full);
  }
  ~FullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &previous_limit_);
    ::sigaction(SIGXFSZ, &previous_action_, nullptr);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  struct sigaction previous_action_{};
  rlimit previous_limit_{};
};

// Once a contact's LID is known, its sessions move from its number to the LID before its next
// message decrypts. A move that the store cannot take (the disk full) is no message that cannot be
// read: the message stays unacknowledged, with no retry receipt and no request to the phone, and
// when it comes again with room on the disk the sessions move and it decrypts, once.
TEST(NetworkAccountTest, AMoveToTheLIDThatCannotBeStoredLeavesTheMessageForDeliveryAgain) {
  AccountSettings settings;
  // As the gateway runs.
  settings.options.messaging.enable_decrypted_event_buffer = true;
  settings.options.messaging.synchronous_ack = true;
  NetworkAccount account(settings);
  ASSERT_OK(account.network().SendText(Patient(), kAlice, "by number"));
  ASSERT_TRUE(account.Received("by number"));
  const JID lid = sandbox::Network::ContactLID(kAlice);
  ASSERT_OK(account.device().LIDs()->PutLIDMapping({}, lid, kAliceJID));

  std::string id;
  {
    const FullDisk full;
    id = Must(account.network().SendText(Patient(), kAlice, "while the disk is full"));
    EXPECT_TRUE(Eventually([&] {
      return account.logs().Contains(
          fmt::format("Failed to move the sessions of message {} from", id));
    })) << account.logs().Text();
  }
  EXPECT_TRUE(account.logs().Contains("Failed to migrate signal store from"));
  for (const Node& node : account.session().Received()) {
    EXPECT_FALSE(AttrText(node, "id") == id && (node.tag == "ack" || node.tag == "receipt"))
        << node.tag << " " << AttrText(node, "type");
  }
  EXPECT_FALSE(AskedPhoneFor(account.logs(), id));
  EXPECT_TRUE(account.Events<events::UndecryptableMessage>().empty());
  EXPECT_EQ(std::ranges::count(account.network().unacknowledged_ids(account.kDevice), id), 1);

  account.client().core().Disconnect();
  account.Connect();
  EXPECT_TRUE(account.Received("while the disk is full")) << account.logs().Text();
  EXPECT_TRUE(
      Eventually([&] { return account.network().unacknowledged_ids(account.kDevice).empty(); }));
  const JID alice_device{.user = lid.user, .device = 0, .server = lid.server};
  EXPECT_TRUE(Must(account.device().Sessions()->HasSession({}, alice_device.SignalAddress())));
  EXPECT_EQ(std::ranges::count(account.Texts(), "while the disk is full"), 1);
}

// Node handling waits on no network round trip that it did not start: while a group query of
// the application waits for its answer, a change notification of that group and a message
// behind it are handled.
TEST(NetworkAccountTest, AWaitingGroupQueryHoldsUpNoNodeHandling) {
  NetworkAccount account;
  const JID group = account.network().CreateGroup("held", {std::string(kAlice)});
  const std::shared_ptr<sandbox::HeldRequests> held = account.sandbox().Hold("iq:w:g2");
  Result<GroupInfo> info = Fail("not asked yet");
  std::thread query([&] { info = account.client().group_cache().GetGroupInfo(Patient(), group); });
  ASSERT_OK(held->Wait(Patient()));

  const JID bob{.user = "4915550002", .server = std::string(kUserServer)};
  ASSERT_TRUE(account.session().Send(
      MakeNode("notification",
               {{"type", std::string("w:gp2")},
                {"id", std::string("GP1")},
                {"from", group},
                {"participant", kAliceJID},
                {"t", std::int64_t{1'700'000'000}}},
               std::vector<Node>{MakeNode(
                   "add", {}, std::vector<Node>{MakeNode("participant", {{"jid", bob}})})})));
  ASSERT_OK(account.network().SendText(Patient(), kAlice, "behind the notification"));
  EXPECT_TRUE(Eventually([&] {
    const auto changes = account.Events<events::GroupInfo>();
    return changes.size() == 1 && changes.front().join == std::vector<JID>{bob};
  }));
  EXPECT_TRUE(account.Received("behind the notification"));
  EXPECT_EQ(held->held(), 1u) << "the query was still waiting";

  held->Release();
  query.join();
  ASSERT_OK(info);
  EXPECT_EQ(info->group_name.name, "held");
}

// The same for app state: while a sync waits for its fetch, the phone's recovery answer and a
// message behind it are handled; the sync then goes on from the recovered version.
TEST(NetworkAccountTest, ARecoveryAnswerIsHandledWhileASyncWaitsForItsFetch) {
  NetworkAccount account;
  sandbox::PhoneAppState& phone = account.phone().app_state();
  const std::string low(appstate::kPatchNameRegularLow);
  const JID bob{.user = "4915550002", .server = std::string(kUserServer)};
  ASSERT_OK(phone.Change(appstate::BuildPin(kAliceJID, true)));
  ASSERT_OK(phone.ShareKey(Patient(), account.session(), account.kDevice));
  ASSERT_TRUE(
      Eventually([&] { return account.Events<events::AppStateSyncComplete>().size() == 5; }));

  ASSERT_OK(phone.Change(appstate::BuildPin(bob, true)));
  const std::shared_ptr<sandbox::HeldRequests> held = account.sandbox().Hold("iq:w:sync:app:state");
  ASSERT_TRUE(phone.Announce(account.session(), low));
  ASSERT_OK(held->Wait(Patient()));

  const std::uint64_t recovered =
      Must(phone.SendRecovery(Patient(), account.session(), account.kDevice, low));
  ASSERT_OK(account.network().SendText(Patient(), kAlice, "behind the recovery"));
  EXPECT_TRUE(Eventually([&] {
    return std::ranges::any_of(account.Events<events::AppStateSyncComplete>(), [&](const auto& e) {
      return e.recovery && e.name == low && e.version == recovered;
    });
  }));
  EXPECT_TRUE(account.Received("behind the recovery"));
  EXPECT_EQ(held->held(), 1u) << "the sync was still waiting";
  EXPECT_TRUE(Must(account.device().ChatSettings()->GetChatSettings({}, bob)).pinned);

  held->Release();
  ASSERT_OK(account.client().notifications().WaitIdle(Patient()));
  EXPECT_EQ(Must(account.device().AppState()->GetAppStateVersion({}, low)).version, recovered);
  EXPECT_TRUE(account.Events<events::AppStateSyncError>().empty());
}

// Every login prunes the contacts' expired tokens from the store, and is remembered.
TEST(NetworkAccountTest, ALoginRemovesExpiredTokens) {
  const Time started = SystemClock().Now();
  const JID fresh{.user = "4915550002", .server = std::string(kUserServer)};
  NetworkAccount account({.prepare = [&](NetworkAccount& built) {
    Device& device = built.device();
    const Time now = SystemClock().Now();
    Must(device.PrivacyTokens()->PutPrivacyTokens(
        {}, {{.user = kAliceJID, .token = Bytes(8, 1), .timestamp = now - 40 * 24h},
             {.user = fresh, .token = Bytes(8, 2), .timestamp = now}}));
  }});
  EXPECT_TRUE(Eventually([&] {
    return !Must(account.device().PrivacyTokens()->GetPrivacyToken({}, kAliceJID)).has_value();
  }));
  EXPECT_TRUE(Must(account.device().PrivacyTokens()->GetPrivacyToken({}, fresh)).has_value());
  EXPECT_GE(account.client().core().LastSuccessfulConnect(), started);
  EXPECT_LE(account.client().core().LastSuccessfulConnect(), SystemClock().Now());
}

// In Messenger mode, set after the client was built, messages and requests are numbered by time,
// pre-key messages go without the device identity, and media take the Messenger forms.
TEST(NetworkAccountTest, MessengerModeReachesMessagingAndMedia) {
  NetworkAccount account({.prepare = [](NetworkAccount& built) {
    WhatsAppClient& client = built.client();
    client.core().messenger_config = MessengerConfig{.user_agent = "messenger-agent",
                                                     .base_url = "https://messenger.test",
                                                     .websocket_url = client.core().service.url};
  }});
  WAWebProtobufsE2E::Message first = Text("first");
  WAWebProtobufsE2E::Message second = Text("second");
  const auto [sent_first, ok_first] =
      account.client().messaging().SendMessage(Patient(), kAliceJID, first);
  ASSERT_OK(ok_first);
  const auto [sent_second, ok_second] =
      account.client().messaging().SendMessage(Patient(), kAliceJID, second);
  ASSERT_OK(ok_second);
  for (const std::string& id : {sent_first.id, sent_second.id}) {
    EXPECT_TRUE(!id.empty() && std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; }))
        << id;
  }
  EXPECT_LT(std::stoll(sent_first.id), std::stoll(sent_second.id));
  // Requests that take message identifiers number them the same way.
  ASSERT_OK(account.client().calls().RejectCall(Patient(), kAliceJID, "CALL1"));
  const Node reject = Must(
      account.session().WaitFor(Patient(), [](const Node& node) { return node.tag == "call"; }));
  const std::string reject_id = AttrText(reject, "id");
  EXPECT_TRUE(std::ranges::all_of(reject_id, [](char c) { return c >= '0' && c <= '9'; }))
      << reject_id;
  ASSERT_OK(account.network().WaitInbox(Patient(), kAlice, "first"));

  const auto nodes = account.session().Received();
  const auto message = std::ranges::find_if(nodes, [&](const Node& node) {
    return node.tag == "message" && AttrText(node, "id") == sent_first.id;
  });
  ASSERT_NE(message, nodes.end());
  bool prekey = false;
  for (const Node& to : message->GetChildByTag({"participants"}).GetChildrenByTag("to")) {
    prekey = prekey || AttrText(to.GetChildByTag({"enc"}), "type") == "pkmsg";
  }
  EXPECT_TRUE(prekey) << "the first message to a contact starts sessions";
  EXPECT_FALSE(message->GetOptionalChildByTag({"device-identity"}).second);

  // A voice note goes up to the last host as "ptt" under the Messenger prefix, and comes down
  // from the first with the Messenger user agent.
  const UploadResponse uploaded =
      Must(account.client().media().Upload(Patient(), "voice note", MediaType::kAudio));
  WAWebProtobufsE2E::Message audio;
  auto& note = *audio.mutable_audiomessage();
  note.set_directpath(uploaded.direct_path);
  note.set_mediakey(ToString(uploaded.media_key));
  note.set_fileencsha256(ToString(uploaded.file_enc_sha256));
  note.set_filesha256(ToString(uploaded.file_sha256));
  note.set_filelength(uploaded.file_length);
  EXPECT_EQ(ToString(Must(account.client().media().DownloadAny(Patient(), &audio))), "voice note");
  const auto requests = account.MediaRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].first, 1);
  EXPECT_EQ(requests[0].second.method, "POST");
  EXPECT_TRUE(requests[0].second.target.starts_with("/wa-msgr/mms/ptt/"))
      << requests[0].second.target;
  EXPECT_EQ(requests[1].first, 0);
  ASSERT_NE(requests[1].second.Header("User-Agent"), nullptr);
  EXPECT_EQ(*requests[1].second.Header("User-Agent"), "messenger-agent");

  // Presence goes out without a name, which the device has none of, and the privacy settings,
  // which such a login has none of, are never asked for.
  ASSERT_TRUE(account.device().PushName().empty());
  ASSERT_OK(account.client().presence().SendPresence(Patient(), "available"));
  const Node presence = Must(account.session().WaitFor(Patient(), [](const Node& node) {
    return node.tag == "presence" && AttrText(node, "type") == "available";
  }));
  EXPECT_FALSE(presence.attrs.contains("name"));
  EXPECT_TRUE(account.client().privacy().Get(Patient()).read_receipts.empty());
  EXPECT_FALSE(std::ranges::any_of(account.session().Received(), [](const Node& node) {
    return node.tag == "iq" && AttrText(node, "xmlns") == "privacy" &&
           AttrText(node, "type") == "get";
  }));
}

// A message-application payload goes out through the composed client and its facade; a
// contact's retry receipt for it is answered with the same payload, found among the messages
// this client sent.
TEST(NetworkAccountTest, AMessageApplicationSendIsAnsweredOnRetry) {
  NetworkAccount account;
  WAConsumerApplication::ConsumerApplication app;
  app.mutable_payload()->mutable_content()->mutable_messagetext()->set_text("from the app");
  const auto [response, sent] =
      account.client().messaging().SendFBMessage(Patient(), kAliceJID, FBMessage(&app));
  ASSERT_OK(sent);
  const auto copies = [&] {
    return std::ranges::count_if(account.session().Received(), [&](const Node& node) {
      return node.tag == "message" && AttrText(node, "id") == response.id;
    });
  };
  ASSERT_EQ(copies(), 1);

  const JID alice_device{.user = std::string(kAlice), .device = 1, .server = "s.whatsapp.net"};
  account.session().Send(
      MakeNode("receipt",
               {{"id", response.id},
                {"from", alice_device},
                {"type", std::string("retry")},
                {"t", std::int64_t{1'700'000'000}}},
               std::vector<Node>{MakeNode("retry", {{"id", response.id},
                                                    {"t", std::int64_t{1'700'000'000}},
                                                    {"count", std::int64_t{1}},
                                                    {"v", std::string("1")}})}));
  ASSERT_TRUE(Eventually([&] { return copies() == 2; }, 5s)) << account.logs().Text();
  const auto nodes = account.session().Received();
  const auto answer = std::ranges::find_if(nodes.rbegin(), nodes.rend(), [&](const Node& node) {
    return node.tag == "message" && AttrText(node, "id") == response.id;
  });
  ASSERT_NE(answer, nodes.rend());
  const auto [enc, found] = answer->GetOptionalChildByTag({"enc"});
  ASSERT_TRUE(found) << answer->XMLString();
  EXPECT_EQ(AttrText(*enc, "v"), "3");
}

// The account's status audience is what the service answers: the setting in force first, with
// the contacts it names; without a setting there, the defaults.
TEST(NetworkAccountTest, TheStatusAudienceIsAskedOfTheService) {
  NetworkAccount account;
  ASSERT_OK(account.network().SendText(Patient(), kAlice, "met"));
  ASSERT_TRUE(account.Received("met"));
  const std::vector<StatusPrivacy> privacy = Must(account.client().GetStatusPrivacy(Patient()));
  ASSERT_EQ(privacy.size(), 1u);
  EXPECT_EQ(privacy[0].type, "whitelist");
  EXPECT_TRUE(privacy[0].is_default);
  EXPECT_EQ(privacy[0].list, std::vector<JID>{kAliceJID});
  // The setting's audience, and a status's recipients: the audience and the own account.
  const DangerousInternalClient internals = account.client().DangerousInternals();
  EXPECT_EQ(Must(internals.GetStatusBroadcastRecipients(Patient())), std::vector<JID>{kAliceJID});
  EXPECT_EQ(Must(internals.GetBroadcastListParticipants(Patient(), kStatusBroadcastJID)),
            (std::vector<JID>{kAliceJID, account.kDevice.ToNonAD()}));
  // Under its version-3 name the encryption takes a transport's parts and writes a version-3
  // node.
  WAMsgTransport::MessageTransport_Payload payload;
  payload.mutable_applicationpayload()->set_payload("transport");
  const Node v3 = Must(internals.EncryptMessageForDeviceV3(Patient(), &payload, nullptr, nullptr,
                                                           kAliceJID, nullptr, {}));
  EXPECT_EQ(AttrText(v3, "v"), "3");

  account.sandbox().Handle("iq:status", [](sandbox::Session& session, const Node& iq) {
    session.Send(sandbox::IQError(iq, 404, "item-not-found"));
  });
  const std::vector<StatusPrivacy> defaults = Must(account.client().GetStatusPrivacy(Patient()));
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_EQ(defaults[0].type, "contacts");
  EXPECT_TRUE(defaults[0].is_default);
}

// A contact's photo whose media is gone: asked to upload it again, the contact's phone answers
// with where the media lies now, sealed under the message's retry key, as a MediaRetry event. A
// message the phone does not have is answered with an error code.
TEST(NetworkAccountTest, AMediaRetryIsAnsweredByTheSendersPhone) {
  NetworkAccount account;
  WAWebProtobufsE2E::Message photo;
  WAWebProtobufsE2E::ImageMessage& image = *photo.mutable_imagemessage();
  image.set_mediakey(std::string(32, 'k'));
  image.set_directpath("/v/t62/photo?ccb=1");
  image.set_mimetype("image/jpeg");
  const std::string id = Must(account.network().SendMessage(Patient(), kAlice, photo));
  MessageInfo info;
  ASSERT_TRUE(Eventually([&] {
    for (const events::Message& message : account.Events<events::Message>()) {
      if (message.info.id == id) info = message.info;
    }
    return !info.id.empty();
  }));

  ASSERT_OK(account.client().SendMediaRetryReceipt(Patient(), info, image.mediakey()));
  MessageInfo unknown = info;
  unknown.id = "3EB0000000000000000000";
  ASSERT_OK(account.client().SendMediaRetryReceipt(Patient(), unknown, image.mediakey()));
  ASSERT_TRUE(Eventually([&] { return account.Events<events::MediaRetry>().size() == 2; }));
  const std::vector<events::MediaRetry> answers = account.Events<events::MediaRetry>();

  EXPECT_EQ(answers[0].message_id, id);
  EXPECT_EQ(answers[0].chat_id, kAliceJID);
  EXPECT_FALSE(answers[0].from_me);
  EXPECT_FALSE(answers[0].error);
  const Bytes key = HkdfSha256(image.mediakey(), {}, "WhatsApp Media Retry Notification", 32);
  const Bytes opened = Must(gcmutil::Decrypt(key, answers[0].iv, answers[0].ciphertext, id));
  WAMmsRetry::MediaRetryNotification answer;
  ASSERT_TRUE(answer.ParseFromArray(opened.data(), static_cast<int>(opened.size())));
  EXPECT_EQ(answer.stanzaid(), id);
  EXPECT_EQ(answer.result(), WAMmsRetry::MediaRetryNotification::SUCCESS);
  EXPECT_EQ(answer.directpath(), "/v/t62/photo?ccb=1");

  EXPECT_EQ(answers[1].message_id, unknown.id);
  ASSERT_TRUE(answers[1].error);
  EXPECT_EQ(answers[1].error->code, 2);
  EXPECT_TRUE(answers[1].ciphertext.empty());
}

// With synchronous acknowledgements, as the gateway runs, a notification dropped because its
// queue is full stays unacknowledged, and the service delivers it again when the client logs in
// anew; then it is handled and acknowledged. Each one handled is a sync of its collection, which
// reports its end.
TEST(NetworkAccountTest, WithSynchronousAcksADroppedNotificationIsDeliveredAgain) {
  WhatsAppClientOptions options;
  options.messaging.synchronous_ack = true;
  NetworkAccount account({.options = std::move(options)});
  const auto pending_syncs = [&] {
    std::vector<std::string> ids = account.network().unacknowledged_ids(account.kDevice);
    std::erase_if(ids, [](const std::string& id) { return !id.starts_with("S"); });
    return ids;
  };
  const auto drops = [&] {
    return account.logs().Count("Dropped server_sync notification, its queue is full");
  };
  const auto synced = [&] {
    return static_cast<std::size_t>(
        std::ranges::count(account.Events<events::AppStateSyncComplete>(), std::string("regular"),
                           &events::AppStateSyncComplete::name));
  };
  const std::size_t synced_before = synced();

  // One sync waits for the lock and a full queue behind it; those after find no room.
  std::unique_lock sync_lock(account.client().app_state().sync_mutex());
  const std::size_t syncs = NotificationService::kQueuedPerKind + 3;
  for (std::size_t i = 0; i < syncs; ++i) {
    account.network().Push(
        account.kDevice,
        MakeNode("notification",
                 {{"type", std::string("server_sync")},
                  {"id", fmt::format("S{}", i)},
                  {"from", kServerJID}},
                 std::vector{MakeNode("collection", {{"name", std::string("regular")},
                                                     {"version", std::int64_t{2}}})}));
  }
  const std::string last = fmt::format("S{}", syncs - 1);
  ASSERT_TRUE(Eventually([&] {
    const std::vector<std::string> pending = pending_syncs();
    return !pending.empty() && pending.back() == last &&
           pending.size() == static_cast<std::size_t>(drops());
  })) << account.logs().Text();
  const std::vector<std::string> dropped = pending_syncs();
  sync_lock.unlock();
  ASSERT_OK(account.client().notifications().WaitIdle(Patient()));
  EXPECT_EQ(pending_syncs(), dropped) << "handling the others acknowledged no dropped one";
  EXPECT_EQ(synced() - synced_before, syncs - dropped.size()) << "each one taken was handled";

  account.client().core().Disconnect();
  account.Connect();
  EXPECT_TRUE(Eventually([&] { return pending_syncs().empty(); })) << account.logs().Text();
  ASSERT_OK(account.client().notifications().WaitIdle(Patient()));
  EXPECT_EQ(static_cast<std::size_t>(drops()), dropped.size()) << "none was dropped again";
  EXPECT_EQ(synced() - synced_before, syncs) << "and each one delivered again was handled";
}

// A contact's texts that cannot be taken now stay unacknowledged, whether the store is busy past
// its time-out or an event handler refuses them (as the gateway's does on a full disk). The client
// keeps them in hand, with every later text of that contact behind them, and takes each once, in
// the order written, as soon as it can: with no new login, no Disconnected event, nobody
// reconnecting. A text of another contact is not held up meanwhile.
TEST(NetworkAccountTest, TextsLeftUnacknowledgedAreTakenAgainInOrderWithoutAReconnection) {
  constexpr Duration kFirstWait = 300ms;
  constexpr std::string_view kBob = "4915550002";
  struct Fault {
    std::string_view name;
    // Begins the fault; the result ends it.
    std::function<std::function<void()>(NetworkAccount&, std::atomic<bool>& refuse)> begin;
  };
  const Fault faults[] = {
      {"an event handler refuses them",
       [](NetworkAccount&, std::atomic<bool>& refuse) {
         refuse = true;
         return std::function<void()>([&refuse] { refuse = false; });
       }},
      {"the store is busy past its time-out",
       [](NetworkAccount& account, std::atomic<bool>&) {
         auto writer = std::shared_ptr<sql::Connection>(
             Must(sql::Connection::Open({}, {.path = account.database_path()})));
         Must(writer->Exec({}, "BEGIN IMMEDIATE"));
         return std::function<void()>([writer] { Must(writer->Exec({}, "ROLLBACK")); });
       }},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    std::atomic<bool> refuse{false};
    std::mutex mutex;
    std::vector<std::string> taken;
    WhatsAppClientOptions options;
    options.messaging.synchronous_ack = true;  // as the gateway runs it
    options.messaging.enable_decrypted_event_buffer = true;
    NetworkAccount account({.options = std::move(options),
                            .prepare =
                                [&](NetworkAccount& account) {
                                  account.client().core().timings.redelivery_wait = kFirstWait;
                                  account.client().core().AddEventHandlerWithSuccessStatus(
                                      [&](const Event& event) {
                                        const auto* message = std::get_if<events::Message>(&event);
                                        if (message == nullptr || !message->message) return true;
                                        const std::string& text = message->message->conversation();
                                        if (refuse && !text.starts_with("bob")) return false;
                                        const std::lock_guard lock(mutex);
                                        taken.push_back(text);
                                        return true;
                                      });
                                },
                            .store_busy_timeout = 1s});
    const auto taken_now = [&] {
      const std::lock_guard lock(mutex);
      return taken;
    };
    sandbox::Sandbox& sandbox = account.sandbox();
    ASSERT_OK(account.network().SendText(Patient(), kAlice, "before"));
    ASSERT_TRUE(Eventually([&] { return std::ranges::count(taken_now(), "before") == 1; }));

    std::function<void()> end = fault.begin(account, refuse);
    for (int i = 0; i < 3; ++i) {
      ASSERT_OK(account.network().SendText(Patient(), kAlice, fmt::format("during {}", i)));
    }
    ASSERT_TRUE(Eventually([&] {
      return account.logs().Contains("waits behind an earlier one of the same sender");
    })) << account.logs().Text();
    std::this_thread::sleep_for(4 * kFirstWait);  // a few attempts, each left again
    if (fault.name.starts_with("an event handler")) {
      ASSERT_OK(account.network().SendText(Patient(), kBob, "bob meanwhile"));
      EXPECT_TRUE(
          Eventually([&] { return std::ranges::count(taken_now(), "bob meanwhile") == 1; }));
    }
    end();
    EXPECT_TRUE(Eventually([&] { return account.network().unacknowledged(account.kDevice) == 0; }))
        << account.logs().Text();
    std::vector<std::string> alice;
    for (const std::string& text : taken_now()) {
      if (!text.starts_with("bob")) alice.push_back(text);
    }
    EXPECT_EQ(alice, (std::vector<std::string>{"before", "during 0", "during 1", "during 2"}));
    EXPECT_EQ(sandbox.session_count(), 1) << "no new login";
    EXPECT_TRUE(account.Events<events::Disconnected>().empty());
    EXPECT_EQ(account.Events<events::Connected>().size(), 1u);
    EXPECT_TRUE(account.Events<events::UndecryptableMessage>().empty());
    EXPECT_EQ(account.client().messaging().redelivery().held(), 0u);
    EXPECT_FALSE(account.logs().Contains("Reconnected so that"));
  }
}

// A contact whose LID is not known yet writes; the text is decrypted under its number and
// buffered, and refused. Before it comes again the LID becomes known, so that the text is
// decrypted under the LID then: it is found buffered all the same, stored and dispatched once,
// whether it comes again from hand or with a login.
TEST(NetworkAccountTest, ATextRefusedBeforeItsSendersLIDBecameKnownIsTakenOnceAfterwards) {
  for (const bool login : {false, true}) {
    SCOPED_TRACE(login ? "with a login" : "from hand");
    std::atomic<bool> refuse{false};
    AccountSettings settings;
    settings.options.messaging.enable_decrypted_event_buffer = true;
    settings.options.messaging.synchronous_ack = true;
    settings.prepare = [&](NetworkAccount& built) {
      // Long enough to make the LID known and, for the login, to reconnect first.
      built.client().core().timings.redelivery_wait = login ? 1h : 500ms;
      built.client().core().AddEventHandlerWithSuccessStatus([&](const Event& event) {
        return !(std::holds_alternative<events::Message>(event) && refuse);
      });
    };
    NetworkAccount account(settings);
    refuse = true;
    const std::string id = Must(account.network().SendText(Patient(), kAlice, "by number"));
    ASSERT_TRUE(Eventually([&] {
      return account.logs().Contains(fmt::format("Handler for {} failed", id));
    })) << account.logs().Text();
    const JID lid = sandbox::Network::ContactLID(kAlice);
    ASSERT_OK(account.device().LIDs()->PutLIDMapping({}, lid, kAliceJID));
    refuse = false;
    if (login) {
      account.client().core().Disconnect();
      account.Connect();
    }
    EXPECT_TRUE(Eventually([&] { return account.network().unacknowledged(account.kDevice) == 0; }))
        << account.logs().Text();
    EXPECT_EQ(std::ranges::count(account.Texts(), "by number"), 2) << "refused once, then taken";
    EXPECT_FALSE(account.logs().Contains(fmt::format("Ignoring message {}", id)));
    EXPECT_TRUE(account.Events<events::UndecryptableMessage>().empty());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(std::ranges::count(account.Texts(), "by number"), 2) << "and not again";
  }
}

// With synchronous acknowledgements, as the gateway runs, received messages do not wait behind
// sends: while 8 texts to a contact wait for the service's answers (one holding the send slot,
// the others waiting for it), a message that does not decrypt is answered with its retry receipt
// and acknowledgement within a second, its request to the phone going out later, and the next
// text of the contact is taken with it.
TEST(NetworkAccountTest, AMessageThatDoesNotDecryptIsHandledWhileSendsWaitForTheirAnswers) {
  AccountSettings settings;
  settings.options.messaging.synchronous_ack = true;
  settings.options.messaging.enable_decrypted_event_buffer = true;
  NetworkAccount account(settings);
  // The texts to the contact, by its number or its LID; not the requests to the own phone.
  const std::string own = account.kDevice.user, own_lid = account.kLid.user;
  const std::shared_ptr<sandbox::HeldRequests> held =
      account.sandbox().Hold("message", [own, own_lid](const Node& node) {
        const std::string to = AttrText(node, "to");
        return !to.starts_with(own) && !to.starts_with(own_lid);
      });
  constexpr int kSends = 8;
  struct Senders {
    std::shared_ptr<sandbox::HeldRequests> held;
    std::vector<std::thread> threads;
    ~Senders() {
      held->Release();
      for (std::thread& thread : threads) thread.join();
    }
  } senders{held, {}};
  for (int i = 0; i < kSends; ++i) {
    senders.threads.emplace_back([&account, i] {
      WAWebProtobufsE2E::Message text = Text(fmt::format("waiting {}", i));
      (void)account.client().messaging().SendMessage(Context().WithTimeout(10s), kAliceJID, text);
    });
  }
  ASSERT_OK(held->Wait(Patient(), 1)) << account.logs().Text();  // one in flight, the rest behind

  const Stopwatch watch;
  ASSERT_TRUE(account.session().Send(Undecryptable("UNREADABLE2")));
  ASSERT_OK(account.network().SendText(Patient(), kAlice, "behind it"));
  ASSERT_OK(account.session().WaitFor(Patient(), [](const Node& node) {
    return node.tag == "ack" && AttrText(node, "id") == "UNREADABLE2";
  }));
  EXPECT_TRUE(Eventually([&] { return std::ranges::count(account.Texts(), "behind it") == 1; }));
  EXPECT_LT(watch.Elapsed(), 1s) << account.logs().Text();
  EXPECT_FALSE(AskedPhoneFor(account.logs(), "UNREADABLE2")) << "its request waits for the slot";

  held->Release();
  EXPECT_TRUE(Eventually([&] { return AskedPhoneFor(account.logs(), "UNREADABLE2"); }));
}

// The end of a long log.
std::string LogTail(const test::LogCapture& logs) {
  const std::string text = logs.Text();
  return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
}

// A message from Alice that the service holds only as "unavailable".
Node Placeholder(std::string id) {
  return MakeNode("message",
                  {{"id", std::move(id)},
                   {"from", kAliceJID},
                   {"type", std::string("text")},
                   {"t", std::int64_t{1'700'000'000}}},
                  std::vector<Node>{MakeNode("unavailable", {{"type", std::string("view_once")}})});
}

// The ids of the messages the client asked the phone for.
std::set<std::string> RequestedOfPhone(NetworkAccount& account) {
  std::set<std::string> ids;
  for (const sandbox::Network::InboxEntry& entry : account.network().Inbox(account.kDevice.user)) {
    if (!entry.message) continue;
    const auto& request = entry.message->protocolmessage().peerdataoperationrequestmessage();
    for (const auto& resend : request.placeholdermessageresendrequest()) {
      ids.insert(resend.messagekey().id());
    }
  }
  return ids;
}

std::set<std::string> AckedIds(NetworkAccount& account) {
  std::set<std::string> ids;
  for (const Node& node : account.session().Received()) {
    if (node.tag == "ack") ids.insert(AttrText(node, "id"));
  }
  return ids;
}

// How often each message was reported unavailable.
std::map<std::string, int> UnavailableEvents(NetworkAccount& account) {
  std::map<std::string, int> events;
  for (const auto& event : account.Events<events::UndecryptableMessage>()) {
    if (event.is_unavailable) ++events[event.info.id];
  }
  return events;
}

// A message that the service marks unavailable is asked of the phone before it is acknowledged,
// whether acknowledgements wait for the event handlers (as the gateway runs) or leave at once.
// When the request cannot be made, on a full disk (its encryption stores a session) or with every
// place among the requests to the phone taken while a send holds the send slot, the placeholder
// stays unacknowledged, in hand, and is asked for once the request can be made, then
// acknowledged: none is acknowledged without its request, and each is reported once.
TEST(NetworkAccountTest, AnUnavailableMessageIsAcknowledgedOnlyOnceAskedOfThePhone) {
  enum class Fault { kFullDisk, kRequestsFull };
  for (const bool synchronous : {true, false}) {
    for (const Fault fault : {Fault::kFullDisk, Fault::kRequestsFull}) {
      SCOPED_TRACE(fmt::format("{} acknowledgements, {}", synchronous ? "synchronous" : "async",
                               fault == Fault::kFullDisk ? "full disk" : "requests full"));
      AccountSettings settings;
      settings.options.messaging.synchronous_ack = synchronous;
      settings.options.messaging.enable_decrypted_event_buffer = synchronous;
      settings.prepare = [](NetworkAccount& built) {
        built.client().core().timings.redelivery_wait = 300ms;
      };
      NetworkAccount account(settings);
      // The phone writes first, so that there is a session to encrypt requests to it with.
      ASSERT_OK(account.network().SendFromPhone(Patient(), Text("from the phone")));
      ASSERT_TRUE(account.Received("from the phone"));

      std::vector<std::string> ids;
      std::vector<std::string> refused;  // whose request could not be made at first
      if (fault == Fault::kFullDisk) {
        const FullDisk full;
        ids.push_back("GONE2");
        refused = ids;
        ASSERT_TRUE(account.session().Send(Placeholder("GONE2")));
        ASSERT_TRUE(Eventually([&] {
          return account.logs().Contains("Failed to send request for unavailable message GONE2");
        }));
        std::this_thread::sleep_for(1s);  // attempts left again while the disk stays full
        EXPECT_FALSE(AckedIds(account).contains("GONE2"));
      } else {
        // A text to a contact holds the send slot while its answer is held; the requests wait
        // for the slot until no place is left for more.
        const std::string own = account.kDevice.user, own_lid = account.kLid.user;
        struct Sender {
          std::shared_ptr<sandbox::HeldRequests> held;
          std::thread thread;
          ~Sender() { Release(); }
          void Release() {
            held->Release();
            if (thread.joinable()) thread.join();
          }
        } sender{account.sandbox().Hold("message",
                                        // The sandbox keeps the rule past this block.
                                        [own, own_lid](const Node& node) {
                                          const std::string to = AttrText(node, "to");
                                          return !to.starts_with(own) && !to.starts_with(own_lid);
                                        }),
                 {}};
        const std::shared_ptr<sandbox::HeldRequests>& held = sender.held;
        sender.thread = std::thread([&account] {
          WAWebProtobufsE2E::Message text = Text("holding the slot");
          (void)account.client().messaging().SendMessage(Context().WithTimeout(20s), kAliceJID,
                                                         text);
        });
        const auto release = [&] { sender.Release(); };
        ASSERT_OK(held->Wait(Patient(), 1)) << account.logs().Text();
        constexpr int kPlaceholders = 1040;  // past the 8 senders and 1,024 waiting requests
        for (int i = 0; i < kPlaceholders; ++i) {
          ids.push_back(fmt::format("GONE-{}", i));
          ASSERT_TRUE(account.session().Send(Placeholder(ids.back())));
        }
        ASSERT_TRUE(Eventually([&] {
          return account.logs().Contains(
              fmt::format("Failed to send request for unavailable message {}", ids.back()));
        })) << LogTail(account.logs());
        for (const std::string& id : ids) {
          if (account.logs().Contains(
                  fmt::format("Failed to send request for unavailable message {}", id))) {
            refused.push_back(id);
          }
        }
        EXPECT_FALSE(refused.empty());
        const std::set<std::string> acked = AckedIds(account);
        for (const std::string& id : refused) EXPECT_FALSE(acked.contains(id)) << id;
        release();
      }

      EXPECT_TRUE(Eventually([&] {
        const std::set<std::string> requested = RequestedOfPhone(account);
        const std::set<std::string> acked = AckedIds(account);
        return std::ranges::all_of(ids, [&](const std::string& id) {
          return requested.contains(id) && acked.contains(id);
        });
      })) << LogTail(account.logs());
      const std::map<std::string, int> reported = UnavailableEvents(account);
      for (const std::string& id : ids) {
        const auto found = reported.find(id);
        EXPECT_EQ(found == reported.end() ? 0 : found->second, 1) << id;
      }
      EXPECT_EQ(account.client().messaging().redelivery().held(), 0u);
      EXPECT_EQ(account.sandbox().session_count(), 1);
    }
  }
}

// A placeholder that comes while an earlier message of its sender is in hand waits behind it
// before anything of it is looked at; once taken it is reported as unavailable, like any other,
// and asked of the phone, then acknowledged.
TEST(NetworkAccountTest, APlaceholderKeptBehindAnEarlierMessageIsReportedWhenTaken) {
  for (const bool synchronous : {true, false}) {
    SCOPED_TRACE(synchronous ? "synchronous acknowledgements" : "async acknowledgements");
    AccountSettings settings;
    settings.options.messaging.synchronous_ack = synchronous;
    settings.options.messaging.enable_decrypted_event_buffer = synchronous;
    settings.store_busy_timeout = 300ms;
    settings.prepare = [](NetworkAccount& built) {
      built.client().core().timings.redelivery_wait = 300ms;
    };
    NetworkAccount account(settings);
    ASSERT_OK(account.network().SendFromPhone(Patient(), Text("from the phone")));
    ASSERT_TRUE(account.Received("from the phone"));
    {
      auto writer = Must(sql::Connection::Open({}, {.path = account.database_path()}));
      Must(writer->Exec({}, "BEGIN IMMEDIATE"));
      ASSERT_OK(account.network().SendText(Patient(), kAlice, "first"));
      ASSERT_TRUE(Eventually([&] { return account.client().messaging().redelivery().held() == 1; }))
          << account.logs().Text();
      ASSERT_TRUE(account.session().Send(Placeholder("HELD1")));
      ASSERT_TRUE(Eventually([&] {
        return account.logs().Contains("Message HELD1 from") &&
               account.logs().Contains("waits behind an earlier one of the same sender");
      })) << account.logs().Text();
      std::this_thread::sleep_for(500ms);
      EXPECT_FALSE(UnavailableEvents(account).contains("HELD1")) << "not looked at yet";
      Must(writer->Exec({}, "ROLLBACK"));
    }
    EXPECT_TRUE(account.Received("first")) << account.logs().Text();
    EXPECT_TRUE(Eventually([&] {
      return RequestedOfPhone(account).contains("HELD1") && AckedIds(account).contains("HELD1");
    })) << account.logs().Text();
    EXPECT_EQ(UnavailableEvents(account)["HELD1"], 1);
  }
}

// A newsletter's poll carries the secret that its votes are encrypted with. When the secret
// cannot be stored (the disk full), a poll acknowledged at once would never come again, so it is
// dispatched without it. With synchronous acknowledgements it stays unacknowledged, in hand, and
// is dispatched once there is room, its secret stored. Either way it is dispatched once.
TEST(NetworkAccountTest, ANewsletterPollWhoseSecretCannotBeStoredIsDispatchedOnce) {
  for (const bool synchronous : {false, true}) {
    SCOPED_TRACE(synchronous ? "synchronous acknowledgements" : "async acknowledgements");
    AccountSettings settings;
    settings.options.messaging.synchronous_ack = synchronous;
    settings.prepare = [](NetworkAccount& built) {
      built.client().core().timings.redelivery_wait = 300ms;
    };
    NetworkAccount account(settings);
    const JID newsletter{.user = "120363-9", .server = std::string(kNewsletterServer)};
    WAWebProtobufsE2E::Message poll;
    poll.mutable_pollcreationmessage()->set_name("lunch?");
    poll.mutable_pollcreationmessage()->add_options()->set_optionname("yes");
    poll.mutable_messagecontextinfo()->set_messagesecret(std::string(32, 'k'));
    const Node node =
        MakeNode("message",
                 {{"from", newsletter},
                  {"id", std::string("POLL1")},
                  {"type", std::string("poll")},
                  {"t", std::int64_t{1'700'000'000}}},
                 std::vector<Node>{MakeNode("plaintext", {}, ToBytes(poll.SerializeAsString()))});
    const auto dispatched = [&] {
      return std::ranges::count_if(account.Events<events::Message>(), [](const auto& event) {
        return event.info.id == "POLL1" && event.message &&
               event.message->has_pollcreationmessage();
      });
    };
    {
      const FullDisk full;
      ASSERT_TRUE(account.session().Send(node));
      ASSERT_TRUE(Eventually([&] {
        return account.logs().Contains("Failed to store message secret key for POLL1");
      })) << account.logs().Text();
      if (synchronous) {
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(dispatched(), 0);
        EXPECT_FALSE(AckedIds(account).contains("POLL1"));
      } else {
        EXPECT_TRUE(Eventually([&] { return dispatched() == 1; })) << account.logs().Text();
      }
    }
    EXPECT_TRUE(Eventually([&] { return AckedIds(account).contains("POLL1"); }));
    EXPECT_TRUE(Eventually([&] { return dispatched() == 1; })) << account.logs().Text();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(dispatched(), 1) << "and not again";
    if (synchronous) {
      EXPECT_EQ(
          Must(account.device().MsgSecrets()->GetMessageSecret({}, newsletter, newsletter, "POLL1"))
              .secret,
          Bytes(32, 'k'));
    }
  }
}

// The texts an account's event handler took, in order; while `refuse` is set it refuses every
// message, leaving it unacknowledged, and always those that `refuses` names (asked under no
// lock of its own). Events other than messages pass.
class TextsTaken {
 public:
  std::atomic<bool> refuse{false};

  std::function<bool(const Event&)> Handler(std::function<bool(const std::string& text)> refuses =
                                                [](const std::string&) { return false; }) {
    return [this, refuses = std::move(refuses)](const Event& event) {
      const auto* message = std::get_if<events::Message>(&event);
      if (message == nullptr || !message->message) return true;
      if (refuse || refuses(message->message->conversation())) return false;
      const std::lock_guard lock(mutex);
      taken.push_back(message->message->conversation());
      return true;
    };
  }
  std::vector<std::string> Now() const {
    const std::lock_guard lock(mutex);
    return taken;
  }

 private:
  mutable std::mutex mutex;
  std::vector<std::string> taken;  // guarded by mutex
};

// Texts in the order each contact wrote them, from what the account took.
std::map<std::string, std::vector<int>> ByContact(const std::vector<std::string>& texts) {
  std::map<std::string, std::vector<int>> by_contact;
  for (const std::string& text : texts) {
    const std::size_t hash = text.find(" #");
    if (hash == std::string::npos) continue;
    by_contact[text.substr(0, hash)].push_back(std::stoi(text.substr(hash + 2)));
  }
  return by_contact;
}

// Refusals that outlast the time texts are kept in hand and three reconnections for them (the
// limits set short here), while two contacts keep writing: after the third reconnection the
// client keeps the texts in hand for as long as it takes, and once they can be taken every text
// of both contacts is taken once, in the order written, none failing to decrypt, with no further
// login. A later outage is reconnected for again.
TEST(NetworkAccountTest, TextsRefusedPastEveryReconnectionAreTakenOnceTheyCanBe) {
  TextsTaken texts;
  std::atomic<bool>& refuse = texts.refuse;
  AccountSettings settings;
  settings.options.messaging.synchronous_ack = true;
  settings.options.messaging.enable_decrypted_event_buffer = true;
  settings.options.messaging.redelivery = {
      .give_up_after = 1s, .max_reconnects = 3, .max_wait = 1s, .max_reconnect_wait = 1s};
  settings.prepare = [&](NetworkAccount& built) {
    built.client().core().timings.redelivery_wait = 200ms;
    built.client().core().AddEventHandlerWithSuccessStatus(texts.Handler());
  };
  NetworkAccount account(settings);
  const auto taken_now = [&] { return texts.Now(); };
  const std::string_view contacts[] = {"4915550001", "4915550002"};
  int written = 0;
  const auto write = [&] {
    for (const std::string_view contact : contacts) {
      ASSERT_OK(
          account.network().SendText(Patient(), contact, fmt::format("{} #{}", contact, written)));
    }
    ++written;
  };
  const auto all_taken_once = [&] {
    const std::map<std::string, std::vector<int>> by_contact = ByContact(taken_now());
    return std::ranges::all_of(contacts, [&](std::string_view contact) {
      const auto found = by_contact.find(std::string(contact));
      return found != by_contact.end() && static_cast<int>(found->second.size()) == written;
    });
  };

  refuse = true;
  const Stopwatch outage;
  while (account.logs().Count("Reconnected so that") < 3 && outage.Elapsed() < 60s) {
    write();
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_EQ(account.logs().Count("Reconnected so that"), 3) << account.logs().Text();
  for (int i = 0; i < 8; ++i) {  // past the give-up time once more: kept in hand now
    write();
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_GT(account.client().messaging().redelivery().held(), 0u);
  const int logins = account.sandbox().session_count();
  refuse = false;
  const Stopwatch since_writable;
  EXPECT_TRUE(Eventually(all_taken_once)) << account.logs().Text();
  EXPECT_LT(since_writable.Elapsed(), 1min);
  for (const auto& [contact, numbers] : ByContact(taken_now())) {
    std::vector<int> expected(written);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(numbers, expected) << contact;
  }
  EXPECT_EQ(account.sandbox().session_count(), logins) << "no login needed";
  EXPECT_TRUE(account.Events<events::UndecryptableMessage>().empty());
  EXPECT_TRUE(Eventually([&] { return account.network().unacknowledged(account.kDevice) == 0; }));

  refuse = true;
  write();
  EXPECT_TRUE(Eventually([&] { return account.logs().Count("Reconnected so that") == 4; }))
      << "reconnected for anew once the texts could be taken";
  refuse = false;
  EXPECT_TRUE(Eventually(all_taken_once)) << account.logs().Text();
}

// While the database is locked past its busy time-out, texts of many contacts stay in hand, and
// each attempt at one costs the time-out, so that an attempt at all of them lasts longer than
// the node-handling thread waits for one node before it moves on (set short here). The texts that
// come meanwhile still wait behind their senders' earlier ones: once the lock is gone every text
// is taken once, in the order each contact wrote, none failing to decrypt.
TEST(NetworkAccountTest, TextsInHandKeepTheirOrderHoweverLongTheAttemptsTake) {
  constexpr int kContacts = 20;
  constexpr int kRounds = 3;
  TextsTaken texts;
  AccountSettings settings;
  settings.options.messaging.synchronous_ack = true;
  settings.options.messaging.enable_decrypted_event_buffer = true;
  settings.store_busy_timeout = 200ms;
  settings.prepare = [&](NetworkAccount& built) {
    built.client().core().timings.redelivery_wait = 200ms;
    built.client().core().timings.handler_tick = 1s;
    built.client().core().timings.handler_ticks_before_moving_on = 1;
    built.client().core().AddEventHandlerWithSuccessStatus(texts.Handler());
  };
  NetworkAccount account(settings);
  const auto contact = [](int i) { return fmt::format("49155502{:02}", i); };
  {
    auto writer = Must(sql::Connection::Open({}, {.path = account.database_path()}));
    Must(writer->Exec({}, "BEGIN IMMEDIATE"));
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kContacts; ++i) {
        ASSERT_OK(account.network().SendText(Patient(), contact(i),
                                             fmt::format("{} #{}", contact(i), round)));
      }
      if (round == 0) {
        ASSERT_TRUE(Eventually([&] {
          return account.client().messaging().redelivery().held() ==
                 static_cast<std::size_t>(kContacts);
        })) << account.logs().Text();
      }
    }
    ASSERT_TRUE(Eventually([&] {
      return account.client().messaging().redelivery().held() ==
             static_cast<std::size_t>(kContacts * kRounds);
    })) << account.logs().Text();
    std::this_thread::sleep_for(2s);  // attempts at all of them, each costing the time-out
    Must(writer->Exec({}, "ROLLBACK"));
  }
  EXPECT_TRUE(Eventually([&] { return account.network().unacknowledged(account.kDevice) == 0; }))
      << account.logs().Text();
  const std::map<std::string, std::vector<int>> by_contact = ByContact(texts.Now());
  EXPECT_EQ(by_contact.size(), static_cast<std::size_t>(kContacts));
  for (const auto& [from, numbers] : by_contact) {
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2})) << from;
  }
  EXPECT_TRUE(account.Events<events::UndecryptableMessage>().empty());
  EXPECT_FALSE(account.logs().Contains("Ignoring message"));
  EXPECT_EQ(account.sandbox().session_count(), 1);
}

// A contact's first text is refused while the texts in hand are being tried again, with its next
// text right behind it: that pass has had the first, so it does not try it again, and must not
// take the next one past it either. The order is forced: the owner's handler holds another
// contact's text, in hand, at its try in the pass until both of the contact's texts are queued
// behind that try (a ping, answered after them, shows it). The contact's texts are taken in the
// order written, each once, with nothing left for a later login.
TEST(NetworkAccountTest, ATextLeftWhileTextsInHandAreTriedKeepsItsSendersNextBehindIt) {
  constexpr std::string_view kBob = "4915550002";
  std::atomic<bool> refuse_alice{true};
  std::atomic<int> alice_tries{0};
  std::mutex mutex;
  std::condition_variable_any changed;
  bool queued = false;             // guarded by mutex
  bool bob_refused = false;        // guarded by mutex
  std::vector<std::string> taken;  // guarded by mutex
  AccountSettings settings;
  settings.options.messaging.synchronous_ack = true;
  settings.options.messaging.enable_decrypted_event_buffer = true;
  settings.prepare = [&](NetworkAccount& built) {
    built.client().core().timings.redelivery_wait = 200ms;
    built.client().core().AddEventHandlerWithSuccessStatus([&](const Event& event) {
      const auto* message = std::get_if<events::Message>(&event);
      if (message == nullptr || !message->message) return true;
      const std::string& text = message->message->conversation();
      std::unique_lock lock(mutex);
      if (text == "alice" && refuse_alice) {
        // Its first try is its delivery; the second is the pass's.
        if (++alice_tries == 2) (void)Patient().Wait(changed, lock, [&] { return queued; });
        return false;
      }
      if (text == "bob 1" && !bob_refused) {
        bob_refused = true;
        return false;
      }
      taken.push_back(text);
      return true;
    });
  };
  NetworkAccount account(settings);
  const auto taken_now = [&] {
    const std::lock_guard lock(mutex);
    return taken;
  };
  ASSERT_OK(account.network().SendText(Patient(), kAlice, "alice"));
  ASSERT_TRUE(Eventually([&] { return alice_tries == 2; })) << account.logs().Text();
  ASSERT_OK(account.network().SendText(Patient(), kBob, "bob 1"));
  ASSERT_OK(account.network().SendText(Patient(), kBob, "bob 2"));
  (void)account.client().core().SendIQ(Patient(),
                                       {.xmlns = "w:p", .type = "get", .to = kServerJID});
  {
    const std::lock_guard lock(mutex);
    queued = true;
  }
  changed.notify_all();

  EXPECT_TRUE(Eventually([&] { return taken_now().size() == 2; })) << account.logs().Text();
  refuse_alice = false;
  EXPECT_TRUE(Eventually([&] { return taken_now().size() == 3; })) << account.logs().Text();
  EXPECT_EQ(taken_now(), (std::vector<std::string>{"bob 1", "bob 2", "alice"}));
  EXPECT_TRUE(Eventually([&] { return account.network().unacknowledged(account.kDevice) == 0; }))
      << account.logs().Text();
  EXPECT_EQ(account.client().messaging().redelivery().held(), 0u);
  EXPECT_EQ(account.sandbox().session_count(), 1);
}

// What cannot be kept in hand (here more than one text) is let go unacknowledged, and only a login
// brings it again: once what was in hand is taken, the client reconnects for it, once. Never when
// the owner turned automatic reconnection off, and never past the owner's own disconnection. The
// sender's later texts are let go behind it, so that they are taken after it, in order.
TEST(NetworkAccountTest, WhatCannotBeKeptInHandIsReconnectedForOnlyWhereTheOwnerWouldReconnect) {
  enum class Owner { kLeavesItOn, kTurnedItOff, kDisconnects };
  for (const Owner owner : {Owner::kLeavesItOn, Owner::kTurnedItOff, Owner::kDisconnects}) {
    SCOPED_TRACE(static_cast<int>(owner));
    TextsTaken texts;
    std::atomic<bool>& refuse = texts.refuse;
    AccountSettings settings;
    settings.options.messaging.synchronous_ack = true;
    settings.options.messaging.enable_decrypted_event_buffer = true;
    settings.options.messaging.redelivery.max_held = 1;
    settings.prepare = [&](NetworkAccount& built) {
      built.client().core().timings.redelivery_wait = 300ms;
      built.client().core().enable_auto_reconnect = owner != Owner::kTurnedItOff;
      built.client().core().AddEventHandlerWithSuccessStatus(texts.Handler());
    };
    NetworkAccount account(settings);
    const auto taken = [&](std::string_view text) { return std::ranges::count(texts.Now(), text); };
    refuse = true;
    ASSERT_OK(account.network().SendText(Patient(), kAlice, "one"));
    ASSERT_TRUE(Eventually([&] { return account.logs().Contains("Handler for"); }));
    ASSERT_OK(account.network().SendText(Patient(), kAlice, "two"));
    ASSERT_TRUE(Eventually([&] { return account.logs().Contains("Too many messages in hand"); }));
    ASSERT_OK(account.network().SendText(Patient(), kAlice, "three"));
    ASSERT_TRUE(Eventually([&] {
      return account.logs().Contains("is left for the next login behind earlier ones let go");
    })) << account.logs().Text();
    if (owner == Owner::kDisconnects) account.client().core().Disconnect();
    refuse = false;
    if (owner == Owner::kDisconnects) {
      std::this_thread::sleep_for(1s);  // past the wait before a reconnection
      EXPECT_EQ(account.sandbox().session_count(), 1) << "nothing reconnected";
      account.Connect();
    }
    if (owner == Owner::kTurnedItOff) {
      EXPECT_TRUE(Eventually([&] { return taken("one") == 1; })) << account.logs().Text();
      EXPECT_TRUE(Eventually([&] { return account.logs().Contains("Not reconnecting for"); }));
      EXPECT_EQ(account.sandbox().session_count(), 1);
      EXPECT_EQ(account.network().unacknowledged_ids(account.kDevice).size(), 2u)
          << "the texts let go wait for the next login";
      EXPECT_EQ(taken("three"), 0);
      continue;
    }
    EXPECT_TRUE(Eventually([&] { return taken("three") == 1; })) << account.logs().Text();
    EXPECT_EQ(texts.Now(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(account.sandbox().session_count(), 2)
        << "one login more, the client's or the owner's";
    EXPECT_EQ(account.logs().Count("Reconnected so that"), owner == Owner::kLeavesItOn ? 1 : 0);
    EXPECT_TRUE(Eventually([&] { return account.network().unacknowledged(account.kDevice) == 0; }));
  }
}

// A client destroyed while its requests to the phone for placeholders are under way, each held
// unanswered by the service: the requests end with the client, and what they tell once they end
// finds everything it touches still standing (the sanitizer builds check this). None of the
// placeholders is acknowledged without its request. Repeated, since what is in flight at the
// moment of destruction varies.
TEST(NetworkAccountTest, AClientDestroyedWithRequestsToThePhoneInFlightEndsCleanly) {
  for (const bool synchronous : {true, false}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(fmt::format("{} acknowledgements, round {}",
                               synchronous ? "synchronous" : "async", round));
      AccountSettings settings;
      settings.options.messaging.synchronous_ack = synchronous;
      settings.options.messaging.enable_decrypted_event_buffer = synchronous;
      NetworkAccount account(settings);
      ASSERT_OK(account.network().SendFromPhone(Patient(), Text("from the phone")));
      ASSERT_TRUE(account.Received("from the phone"));
      const std::string own = account.kDevice.user, own_lid = account.kLid.user;
      const std::shared_ptr<sandbox::HeldRequests> held =
          account.sandbox().Hold("message", [own, own_lid](const Node& node) {
            const std::string to = AttrUtility(node.attrs).OptionalJIDOrEmpty("to").user;
            return to == own || to == own_lid;
          });
      std::vector<std::string> ids;
      for (int i = 0; i < 12; ++i) {
        ids.push_back(fmt::format("INFLIGHT-{}", i));
        ASSERT_TRUE(account.session().Send(Placeholder(ids.back())));
      }
      ASSERT_OK(held->Wait(Patient(), 1)) << account.logs().Text();
      std::this_thread::sleep_for(round * 100ms);
      account.DestroyClient();
      held->Release();
      const std::set<std::string> acked = AckedIds(account);
      for (const std::string& id : ids) EXPECT_FALSE(acked.contains(id)) << id;
    }
  }
}

// A contact's text is in hand, refused, and its next text waits in the handler queue behind a
// slow node (an event handler taking its time) when the owner disconnects and connects again.
// The queue outlives the connection, so the next connection handles that text before its login;
// it must not overtake the one in hand. Both come again with the login and are taken in the order
// written.
TEST(NetworkAccountTest, ATextQueuedAtADisconnectionDoesNotOvertakeOneInHand) {
  constexpr std::string_view kBob = "4915550002";
  for (const bool synchronous : {true, false}) {
    SCOPED_TRACE(synchronous ? "synchronous acknowledgements" : "async acknowledgements");
    std::atomic<bool> refuse_first{true};
    std::atomic<bool> slow_entered{false};
    std::mutex slow;
    std::unique_lock slow_lock(slow);
    std::mutex mutex;
    std::vector<std::string> taken;  // guarded by mutex
    AccountSettings settings;
    settings.options.messaging.synchronous_ack = synchronous;
    settings.options.messaging.enable_decrypted_event_buffer = true;
    settings.prepare = [&](NetworkAccount& built) {
      built.client().core().AddEventHandlerWithSuccessStatus([&](const Event& event) {
        const auto* message = std::get_if<events::Message>(&event);
        if (message == nullptr || !message->message) return true;
        const std::string& text = message->message->conversation();
        if (text == "first" && refuse_first) return false;
        if (text == "slow") {
          slow_entered = true;
          const std::lock_guard wait(slow);
        }
        const std::lock_guard lock(mutex);
        taken.push_back(text);
        return true;
      });
    };
    NetworkAccount account(settings);
    const std::string first = Must(account.network().SendText(Patient(), kAlice, "first"));
    ASSERT_TRUE(Eventually([&] { return account.client().messaging().redelivery().held() == 1; }))
        << account.logs().Text();
    ASSERT_OK(account.network().SendText(Patient(), kBob, "slow"));
    ASSERT_TRUE(Eventually([&] { return slow_entered.load(); }));
    ASSERT_OK(account.network().SendText(Patient(), kAlice, "second"));
    std::this_thread::sleep_for(300ms);  // in the queue behind the slow one

    account.client().core().Disconnect();
    refuse_first = false;
    slow_lock.unlock();
    account.Connect();
    const auto alice = [&] {
      const std::lock_guard lock(mutex);
      std::vector<std::string> texts;
      for (const std::string& text : taken) {
        if (text != "slow") texts.push_back(text);
      }
      return texts;
    };
    EXPECT_TRUE(Eventually([&] { return alice().size() >= 2; })) << account.logs().Text();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(alice(), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(Eventually([&] { return account.network().unacknowledged(account.kDevice) == 0; }))
        << account.logs().Text();
  }
}

// A placeholder whose request to the phone keeps failing (the disk full, so that its encryption
// cannot be stored) for longer than the give-up time (shortened here): the requests come further
// and further apart, and at the give-up time it is let go unacknowledged and asked for no more.
TEST(NetworkAccountTest, APlaceholderWhoseRequestKeepsFailingBacksOffAndIsLetGo) {
  for (const bool synchronous : {true, false}) {
    SCOPED_TRACE(synchronous ? "synchronous acknowledgements" : "async acknowledgements");
    AccountSettings settings;
    settings.options.messaging.synchronous_ack = synchronous;
    settings.options.messaging.enable_decrypted_event_buffer = synchronous;
    settings.options.messaging.redelivery = {.give_up_after = 2s, .max_wait = 10s};
    settings.prepare = [](NetworkAccount& built) {
      built.client().core().timings.redelivery_wait = 200ms;
      // What is let go waits for the owner's next login; none is made while the disk is full.
      built.client().core().enable_auto_reconnect = false;
    };
    NetworkAccount account(settings);
    ASSERT_OK(account.network().SendFromPhone(Patient(), Text("from the phone")));
    ASSERT_TRUE(account.Received("from the phone"));
    const auto attempts = [&] {
      return account.logs().Count("Failed to send request for unavailable message GONE3");
    };
    const FullDisk full;
    ASSERT_TRUE(account.session().Send(Placeholder("GONE3")));
    ASSERT_TRUE(Eventually([&] { return account.logs().Contains("Letting go of 1 messages"); }))
        << LogTail(account.logs());
    const int made = attempts();
    // One at once, then after 200, 400, 800 and 1,600 ms: at most six before it is let go, where
    // a request every 200 ms would make ten.
    EXPECT_GE(made, 3) << LogTail(account.logs());
    EXPECT_LE(made, 6) << LogTail(account.logs());
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(attempts(), made) << "asked for no more once let go";
    EXPECT_EQ(account.client().messaging().redelivery().held(), 0u);
    EXPECT_FALSE(AckedIds(account).contains("GONE3"));
  }
}

// An account whose messages in hand are given up after a second, with one reconnection for them
// and short waits between tries, and whose decrypted texts are kept for handling again.
AccountSettings BriefHand(bool synchronous) {
  AccountSettings settings;
  settings.options.messaging.synchronous_ack = synchronous;
  settings.options.messaging.enable_decrypted_event_buffer = true;
  settings.options.messaging.redelivery = {
      .give_up_after = 1s, .max_reconnects = 1, .max_wait = 300ms, .max_reconnect_wait = 300ms};
  return settings;
}

// A text that the owner's handler refuses every time (here by its words) neither holds up its
// sender's later texts nor keeps the link going down. With another contact writing meanwhile,
// whose texts are each refused once and then taken, it is let go on its own at the give-up time
// without a reconnection; with nobody else writing, it is let go for the one reconnection allowed
// (the limits shortened here), and past it the sender's later texts are tried and taken, after
// which no reconnection is made for it, and it is let go on its own once the sender's texts that
// keep coming are taken beside it. It stays unacknowledged for the next login either way.
TEST(NetworkAccountTest, ATextRefusedForGoodHoldsUpNeitherItsSenderNorTheLink) {
  constexpr std::string_view kBob = "4915550002";
  for (const bool synchronous : {true, false}) {
    for (const bool others_write : {true, false}) {
      SCOPED_TRACE(fmt::format("{} acknowledgements, {}", synchronous ? "synchronous" : "async",
                               others_write ? "another contact writing" : "alone"));
      TextsTaken texts;
      std::mutex mutex;
      std::set<std::string> refused_once;  // guarded by mutex
      AccountSettings settings = BriefHand(synchronous);
      settings.prepare = [&](NetworkAccount& built) {
        built.client().core().timings.redelivery_wait = 200ms;
        built.client().core().AddEventHandlerWithSuccessStatus(
            texts.Handler([&](const std::string& text) {
              const std::lock_guard lock(mutex);
              return text == "bad" || (text.starts_with("bob") && refused_once.insert(text).second);
            }));
      };
      NetworkAccount account(settings);
      const auto taken_starting = [&](std::string_view prefix) {
        std::vector<std::string> starting;
        for (const std::string& text : texts.Now()) {
          if (text.starts_with(prefix)) starting.push_back(text);
        }
        return starting;
      };
      // The other contact's texts, or with nobody else the sender's own that keep coming.
      int written = 0;
      const std::string prefix = others_write ? "bob" : "alice";
      const auto keep_writing = [&](Duration during, bool alone_too) {
        const Stopwatch watch;
        while (watch.Elapsed() < during) {
          if (others_write || alone_too) {
            ASSERT_OK(account.network().SendText(Patient(), others_write ? kBob : kAlice,
                                                 fmt::format("{} #{}", prefix, written++)));
          }
          std::this_thread::sleep_for(250ms);
        }
      };
      const std::string bad = Must(account.network().SendText(Patient(), kAlice, "bad"));
      ASSERT_OK(account.network().SendText(Patient(), kAlice, "after 1"));
      ASSERT_OK(account.network().SendText(Patient(), kAlice, "after 2"));
      const Stopwatch watch;
      while (taken_starting("after").size() < 2 && watch.Elapsed() < 30s) {
        keep_writing(500ms, false);
      }
      EXPECT_EQ(taken_starting("after"), (std::vector<std::string>{"after 1", "after 2"}))
          << LogTail(account.logs());

      const int reconnections = account.logs().Count("Reconnected so that");
      const int logins = account.sandbox().session_count();
      EXPECT_EQ(reconnections, others_write ? 0 : 1) << LogTail(account.logs());
      keep_writing(3s, true);
      EXPECT_TRUE(Eventually([&] {
        return account.logs().Contains("while others are taken; it is left");
      })) << LogTail(account.logs());
      EXPECT_EQ(account.logs().Count("Reconnected so that"), reconnections) << "the link stays up";
      EXPECT_EQ(account.sandbox().session_count(), logins);
      EXPECT_TRUE(Eventually([&] {
        return static_cast<int>(taken_starting(prefix).size()) == written;
      })) << LogTail(account.logs());
      EXPECT_TRUE(Eventually([&] {
        return account.network().unacknowledged_ids(account.kDevice) ==
               std::vector<std::string>{bad};
      })) << "only the refused text waits for the next login";
    }
  }
}

// A disk full for longer than messages are kept in hand (the limits shortened here) while a
// contact's texts arrive, and meanwhile another contact's text, refused once before the disk
// filled, is taken from the plaintext kept of it, writing nothing: the store's failures are no
// handler's refusals. Whether the texts are let go for a reconnection or, where the owner would
// not have the client reconnect, kept in hand behind the first, every text is taken once, in the
// order written, once the disk has room again, and none waits for a later login.
TEST(NetworkAccountTest, TextsLeftWhileTheDiskStaysFullAreTakenInOrderOnceItHasRoom) {
  constexpr std::string_view kBob = "4915550002";
  for (const bool reconnect : {true, false}) {
    SCOPED_TRACE(reconnect ? "let go for a reconnection" : "kept in hand");
    TextsTaken texts;
    std::atomic<bool> refuse_bob{false};
    AccountSettings settings = BriefHand(true);
    settings.prepare = [&](NetworkAccount& built) {
      built.client().core().timings.redelivery_wait = 200ms;
      built.client().core().enable_auto_reconnect = reconnect;
      built.client().core().AddEventHandlerWithSuccessStatus(texts.Handler(
          [&](const std::string& text) { return refuse_bob && text.starts_with(kBob); }));
    };
    NetworkAccount account(settings);
    const auto taken_now = [&] { return ByContact(texts.Now()); };
    const auto write = [&](std::string_view contact, int number) {
      ASSERT_OK(
          account.network().SendText(Patient(), contact, fmt::format("{} #{}", contact, number)));
    };
    write(kAlice, 0);
    write(kBob, 0);
    ASSERT_TRUE(Eventually([&] { return taken_now().size() == 2; })) << account.logs().Text();
    refuse_bob = true;
    write(kBob, 1);
    ASSERT_TRUE(Eventually([&] { return account.client().messaging().redelivery().held() == 1; }))
        << account.logs().Text();
    {
      const FullDisk full;
      for (int i = 1; i <= 3; ++i) write(kAlice, i);
      ASSERT_TRUE(Eventually([&] {
        return account.logs().Contains("waits behind an earlier one of the same sender");
      })) << LogTail(account.logs());
      refuse_bob = false;
      EXPECT_TRUE(Eventually([&] { return taken_now()[std::string(kBob)].size() == 2; }))
          << LogTail(account.logs());
      std::this_thread::sleep_for(4s);  // past the give-up time a few times over
      EXPECT_EQ(taken_now()[std::string(kAlice)], (std::vector<int>{0}));
    }
    EXPECT_TRUE(Eventually([&] { return taken_now()[std::string(kAlice)].size() == 4; }))
        << LogTail(account.logs());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(taken_now()[std::string(kAlice)], (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(taken_now()[std::string(kBob)], (std::vector<int>{0, 1}));
    EXPECT_TRUE(Eventually([&] { return account.network().unacknowledged(account.kDevice) == 0; }))
        << "nothing waits for a later login";
    EXPECT_EQ(account.client().messaging().redelivery().held(), 0u);
    EXPECT_TRUE(account.Events<events::UndecryptableMessage>().empty());
    EXPECT_FALSE(account.logs().Contains("is still refused after"));
    EXPECT_FALSE(account.logs().Contains("its sender's later messages are tried"))
        << "the first text held the others behind it";
    if (reconnect) {
      EXPECT_GE(account.logs().Count("Reconnected so that"), 1) << LogTail(account.logs());
    } else {
      EXPECT_EQ(account.sandbox().session_count(), 1);
    }
  }
}

// A handler whose own store fails (the application's database, say) for longer than texts are
// kept in hand, while another contact's texts are taken: what it could not store is no refusal, so
// the sender's texts wait behind the first, none is refused for good, and once its store writes
// again every text is taken once, in the order written, with nothing left for a later login.
TEST(NetworkAccountTest, TextsAHandlerCouldNotStoreAreNeverRefusedForGood) {
  constexpr std::string_view kBob = "4915550002";
  TextsTaken texts;
  std::atomic<bool> store_down{false};
  AccountSettings settings = BriefHand(true);
  settings.prepare = [&](NetworkAccount& built) {
    built.client().core().timings.redelivery_wait = 200ms;
    built.client().core().AddConnectionEventHandler(
        [&, take = texts.Handler()](const Event& event, std::uint64_t) {
          const auto* message = std::get_if<events::Message>(&event);
          if (store_down && message != nullptr && message->message &&
              message->message->conversation().starts_with(kAlice)) {
            return Handled::kNotStored;
          }
          return take(event) ? Handled::kTaken : Handled::kRefused;
        });
  };
  NetworkAccount account(settings);
  const auto taken_now = [&] { return ByContact(texts.Now()); };
  int bob_wrote = 0;
  const auto write = [&](std::string_view contact, int number) {
    ASSERT_OK(
        account.network().SendText(Patient(), contact, fmt::format("{} #{}", contact, number)));
  };
  write(kAlice, 0);
  write(kBob, bob_wrote++);
  ASSERT_TRUE(Eventually([&] { return taken_now().size() == 2; })) << account.logs().Text();

  store_down = true;
  for (int i = 1; i <= 3; ++i) write(kAlice, i);
  const Stopwatch watch;
  while (watch.Elapsed() < 4s) {  // past the give-up time a few times over, others being taken
    write(kBob, bob_wrote++);
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(taken_now()[std::string(kAlice)], (std::vector<int>{0}));
  store_down = false;

  EXPECT_TRUE(Eventually([&] { return taken_now()[std::string(kAlice)].size() == 4; }))
      << LogTail(account.logs());
  EXPECT_TRUE(Eventually([&] {
    return static_cast<int>(taken_now()[std::string(kBob)].size()) == bob_wrote;
  })) << LogTail(account.logs());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(taken_now()[std::string(kAlice)], (std::vector<int>{0, 1, 2, 3}));
  std::vector<int> bob_in_order(static_cast<std::size_t>(bob_wrote));
  std::iota(bob_in_order.begin(), bob_in_order.end(), 0);
  EXPECT_EQ(taken_now()[std::string(kBob)], bob_in_order);
  EXPECT_TRUE(Eventually([&] { return account.network().unacknowledged(account.kDevice) == 0; }))
      << "nothing waits for a later login";
  EXPECT_FALSE(account.logs().Contains("while others are taken; it is left"));
}

// The phone's answer to a request for a placeholder, bringing Alice's message `id` again.
WAWebProtobufsE2E::Message ResentByThePhone(const std::string& id, std::string_view text) {
  WAWebProtobufsWeb::WebMessageInfo record;
  record.mutable_key()->set_remotejid(kAliceJID.String());
  record.mutable_key()->set_id(id);
  record.set_messagetimestamp(1'700'000'000);
  record.mutable_message()->set_conversation(std::string(text));
  WAWebProtobufsE2E::Message answer;
  auto& response =
      *answer.mutable_protocolmessage()->mutable_peerdataoperationrequestresponsemessage();
  response.set_peerdataoperationrequesttype(WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND);
  response.set_stanzaid("REQ-" + id);
  response.add_peerdataoperationresult()
      ->mutable_placeholdermessageresendresponse()
      ->set_webmessageinfobytes(Must(Encode(record)));
  return answer;
}

// A contact's text as a message-application message: the message transport it encrypts.
std::string ApplicationText(std::string_view text) {
  WAConsumerApplication::ConsumerApplication consumer;
  consumer.mutable_payload()->mutable_content()->mutable_messagetext()->set_text(std::string(text));
  WAMsgApplication::MessageApplication application;
  Must(subprotocol::Set(*application.mutable_payload()->mutable_subprotocol(), consumer));
  WAMsgTransport::MessageTransport transport;
  *transport.mutable_payload()->mutable_applicationpayload() =
      Must(WrapSubProtocol(application, 2));
  return Must(Encode(transport));
}

// The text an event brings: of a message, or of a message-application message; empty for others.
std::string TextOf(const Event& event) {
  if (const auto* message = std::get_if<events::Message>(&event)) {
    return message->message ? message->message->conversation() : std::string();
  }
  if (const auto* application = std::get_if<events::FBMessage>(&event)) {
    using Consumer = std::shared_ptr<const WAConsumerApplication::ConsumerApplication>;
    if (const auto* consumer = std::get_if<Consumer>(&application->message)) {
      return (*consumer)->payload().content().messagetext().text();
    }
  }
  return {};
}

// A message that comes by another way than an ordinary text (the phone sending it again in
// answer to a placeholder request, or a contact's message-application message) while the owner
// cannot store it, for longer than messages are kept in hand (the limits shortened here) and
// while another contact's texts are taken: it is no refusal, so it is never refused for good. It
// stays unacknowledged through every attempt (it may be let go for a reconnection meanwhile), and
// once the owner's store writes again it is taken once and only then acknowledged, with nothing
// left for a later login.
TEST(NetworkAccountTest, AMessageTheOwnerCouldNotStoreComesAgainWhicheverWayItCame) {
  constexpr std::string_view kBob = "4915550002";
  struct Way {
    std::string_view name;
    std::function<std::string(NetworkAccount&)> send;  // returns the id of the message carrying it
  };
  const Way ways[] = {
      {"sent again by the phone",
       [](NetworkAccount& account) {
         return Must(
             account.network().SendFromPhone(Patient(), ResentByThePhone("LOST1", "the lost")));
       }},
      {"a message-application message",
       [](NetworkAccount& account) {
         return Must(account.network().SendMessageApplication(
             Patient(), kAlice, ToBytes(ApplicationText("the lost"))));
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    TextsTaken texts;
    std::atomic<bool> store_down{true};
    std::atomic<int> not_stored{0}, taken{0};
    std::atomic<bool> acknowledged_before_taken{false};
    std::string carrier;
    std::mutex carrier_mutex;
    NetworkAccount* running = nullptr;
    AccountSettings settings = BriefHand(true);
    settings.prepare = [&](NetworkAccount& built) {
      running = &built;
      built.client().core().timings.redelivery_wait = 200ms;
      built.client().core().AddConnectionEventHandler([&, take = texts.Handler()](
                                                          const Event& event, std::uint64_t) {
        if (TextOf(event) != "the lost") return take(event) ? Handled::kTaken : Handled::kRefused;
        std::string id;
        {
          const std::lock_guard lock(carrier_mutex);
          id = carrier;
        }
        if (id.empty() ||
            std::ranges::count(running->network().unacknowledged_ids(running->kDevice), id) == 0) {
          acknowledged_before_taken = true;
        }
        if (store_down) {
          ++not_stored;
          return Handled::kNotStored;
        }
        ++taken;
        return Handled::kTaken;
      });
    };
    NetworkAccount account(settings);
    // The phone writes first, so that the answer below continues a session.
    ASSERT_OK(account.network().SendFromPhone(Patient(), Text("from the phone")));
    ASSERT_TRUE(account.Received("from the phone"));
    {
      const std::string id = way.send(account);
      const std::lock_guard lock(carrier_mutex);
      carrier = id;
    }
    ASSERT_TRUE(Eventually([&] { return not_stored >= 2; })) << LogTail(account.logs());
    int bob_wrote = 0;
    const Stopwatch watch;
    while (watch.Elapsed() < 4s) {  // past the give-up time a few times over, others being taken
      ASSERT_OK(account.network().SendText(Patient(), kBob, fmt::format("bob #{}", bob_wrote++)));
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(taken, 0);
    EXPECT_GE(not_stored, 3);
    store_down = false;

    EXPECT_TRUE(Eventually([&] { return taken == 1; })) << LogTail(account.logs());
    EXPECT_TRUE(Eventually([&] { return account.network().unacknowledged(account.kDevice) == 0; }))
        << "acknowledged once taken, with nothing left for a later login\n"
        << LogTail(account.logs());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(taken, 1) << "taken once";
    EXPECT_FALSE(acknowledged_before_taken) << "never acknowledged before it was taken";
    EXPECT_FALSE(account.logs().Contains("while others are taken; it is left"));
    EXPECT_EQ(static_cast<int>(ByContact(texts.Now())["bob"].size()), bob_wrote);
    EXPECT_EQ(account.client().messaging().redelivery().held(), 0u);
  }
}

// Contacts with LIDs, a brief hand, and an owner that cannot store "alice #0" while `store_down`,
// so that the text is let go for a reconnection that waits long enough for her later texts to
// come first.
AccountSettings FirstTextLetGo(bool synchronous, TextsTaken& texts,
                               const std::atomic<bool>& store_down) {
  AccountSettings settings = BriefHand(synchronous);
  settings.network.contact_lids = true;
  settings.options.messaging.redelivery.max_reconnect_wait = 2s;
  settings.prepare = [texts = &texts, store_down = &store_down](NetworkAccount& built) {
    built.client().core().timings.redelivery_wait = 1500ms;
    built.client().core().AddConnectionEventHandler(
        [store_down, take = texts->Handler()](const Event& event, std::uint64_t) {
          if (*store_down && TextOf(event) == "alice #0") return Handled::kNotStored;
          return take(event) ? Handled::kTaken : Handled::kRefused;
        });
  };
  return settings;
}

// A contact's first text, named by its LID, that the owner cannot store until it is let go for
// a reconnection; then its later texts, named by its LID, by its number and by its LID again,
// which the owner could store at once. Whether the pair of its addresses was known before the
// first text or learned only after it was let go, the owner is handed every text once, in the
// order written.
TEST(NetworkAccountTest, TextsAfterOneLetGoUnderItsSendersLIDWaitBehindItUnderEitherAddress) {
  for (const bool learned_after : {false, true}) {
    SCOPED_TRACE(learned_after ? "the pair learned after the let-go" : "the pair known before");
    TextsTaken texts;
    std::atomic<bool> store_down{true};
    NetworkAccount account(FirstTextLetGo(true, texts, store_down));
    const JID lid = sandbox::Network::ContactLID(kAlice);
    if (!learned_after) {
      // And a session that moves from its number to its LID.
      ASSERT_OK(account.device().LIDs()->PutLIDMapping({}, lid, kAliceJID));
      ASSERT_OK(account.network().SendText(Patient(), kAlice, "alice before"));
      ASSERT_TRUE(Eventually([&] { return texts.Now().size() == 1; })) << LogTail(account.logs());
    }

    account.network().NameByLID(kAlice);
    ASSERT_OK(account.network().SendText(Patient(), kAlice, "alice #0"));
    ASSERT_TRUE(Eventually([&] { return account.logs().Contains("Letting go of"); }))
        << LogTail(account.logs());
    const int logins = account.sandbox().session_count();
    if (learned_after) {
      ASSERT_OK(account.device().LIDs()->PutLIDMapping({}, lid, kAliceJID));
    }
    store_down = false;
    ASSERT_OK(account.network().SendText(Patient(), kAlice, "alice #1"));
    account.network().NameByNumber(kAlice);
    ASSERT_OK(account.network().SendText(Patient(), kAlice, "alice #2"));
    account.network().NameByLID(kAlice);
    ASSERT_OK(account.network().SendText(Patient(), kAlice, "alice #3"));
    EXPECT_EQ(account.sandbox().session_count(), logins) << "sent before the reconnection";

    EXPECT_TRUE(Eventually([&] { return ByContact(texts.Now())["alice"].size() >= 4; }))
        << LogTail(account.logs());
    EXPECT_TRUE(Eventually([&] { return account.network().unacknowledged(account.kDevice) == 0; }))
        << LogTail(account.logs());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ByContact(texts.Now())["alice"], (std::vector<int>{0, 1, 2, 3}))
        << LogTail(account.logs());
    EXPECT_TRUE(account.Events<events::UndecryptableMessage>().empty());
  }
}

// An owner whose handler throws for one of a contact's texts has stored nothing of it: the text
// comes again and is taken once, and the contact's later texts are taken after it, in order.
TEST(NetworkAccountTest, ATextWhoseHandlerThrowsComesAgainAndKeepsItsPlace) {
  for (const bool synchronous : {true, false}) {
    SCOPED_TRACE(synchronous ? "synchronous acknowledgements" : "async acknowledgements");
    TextsTaken texts;
    std::atomic<int> thrown{0};
    AccountSettings settings = BriefHand(synchronous);
    settings.prepare = [&](NetworkAccount& built) {
      built.client().core().timings.redelivery_wait = 200ms;
      built.client().core().AddEventHandlerWithSuccessStatus(
          [&, take = texts.Handler()](const Event& event) {
            if (TextOf(event) == "alice #1" && thrown++ == 0) {
              throw std::runtime_error("the owner's store threw");
            }
            return take(event);
          });
    };
    NetworkAccount account(settings);
    for (int i = 0; i < 4; ++i) {
      ASSERT_OK(account.network().SendText(Patient(), kAlice, fmt::format("alice #{}", i)));
    }
    EXPECT_TRUE(Eventually([&] { return texts.Now().size() >= 4; })) << LogTail(account.logs());
    EXPECT_TRUE(Eventually([&] { return account.network().unacknowledged(account.kDevice) == 0; }))
        << LogTail(account.logs());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ByContact(texts.Now())["alice"], (std::vector<int>{0, 1, 2, 3}));
    EXPECT_GE(thrown, 2);
    EXPECT_TRUE(account.logs().Contains("Event handler panicked while handling a Message"));
    EXPECT_TRUE(account.Events<events::UndecryptableMessage>().empty());
    EXPECT_EQ(account.sandbox().session_count(), 1);
  }
}

// The device's LID mappings as the store holds them, but that fail as a database that cannot be
// read or written does (kErrBusy) while asked to: the lookups by number and by LID, and the
// writes, apart.
class FailingLIDs final : public LIDStore {
 public:
  explicit FailingLIDs(std::shared_ptr<LIDStore> store) : store_(std::move(store)) {}

  std::atomic<bool> by_number{false};
  std::atomic<bool> by_lid{false};
  std::atomic<bool> writes{false};

  Result<JID> GetLIDForPN(const Context& ctx, const JID& pn) override {
    if (by_number) return Fail(sql::kErrBusy);
    return store_->GetLIDForPN(ctx, pn);
  }
  Result<std::map<JID, JID>> GetManyLIDsForPNs(const Context& ctx,
                                               const std::vector<JID>& pns) override {
    if (by_number) return Fail(sql::kErrBusy);
    return store_->GetManyLIDsForPNs(ctx, pns);
  }
  Result<JID> GetPNForLID(const Context& ctx, const JID& lid) override {
    if (by_lid) return Fail(sql::kErrBusy);
    return store_->GetPNForLID(ctx, lid);
  }
  Result<void> PutManyLIDMappings(const Context& ctx,
                                  const std::vector<LIDMapping>& mappings) override {
    if (writes) return Fail(sql::kErrBusy);
    return store_->PutManyLIDMappings(ctx, mappings);
  }
  Result<void> PutLIDMapping(const Context& ctx, const JID& lid, const JID& pn) override {
    if (writes) return Fail(sql::kErrBusy);
    return store_->PutLIDMapping(ctx, lid, pn);
  }

 private:
  const std::shared_ptr<LIDStore> store_;
};

// A contact's message that the service holds only as unavailable, then a text, both by its
// number, while the store cannot look up its LID; then, named by its LID from then on, the
// contact writes again while the lookup of its number fails too. Nothing is taken while its
// sender's other address cannot be told, and the last text waits for the first also once its own
// lookup works again before the first's does: once both work, the placeholder is reported once
// and asked of the phone, and the texts are taken in the order written, each once, none failing
// to decrypt.
TEST(NetworkAccountTest, ATextNamingItsSenderByLIDWaitsForOneByNumberWhoseLookupFailed) {
  for (const bool by_lid_first : {false, true}) {
    SCOPED_TRACE(by_lid_first ? "the lookup by LID works again first" : "both work again at once");
    TextsTaken texts;
    std::shared_ptr<FailingLIDs> lids;
    AccountSettings settings;
    settings.network.contact_lids = true;
    settings.options.messaging.synchronous_ack = true;
    settings.options.messaging.enable_decrypted_event_buffer = true;
    settings.prepare = [&](NetworkAccount& built) {
      built.client().core().timings.redelivery_wait = 200ms;
      built.client().core().AddEventHandlerWithSuccessStatus(texts.Handler());
      lids = std::make_shared<FailingLIDs>(built.device().LIDs());
      built.device().SetLIDStore(lids);
    };
    NetworkAccount account(settings);
    // The phone writes first, so that there is a session to encrypt requests to it with.
    ASSERT_OK(account.network().SendFromPhone(Patient(), Text("from the phone")));
    ASSERT_OK(account.network().SendText(Patient(), kAlice, "before"));
    ASSERT_TRUE(Eventually([&] { return texts.Now().size() == 2; })) << account.logs().Text();
    ASSERT_OK(account.device().LIDs()->PutLIDMapping({}, sandbox::Network::ContactLID(kAlice),
                                                     kAliceJID));

    lids->by_number = true;
    lids->by_lid = true;
    ASSERT_TRUE(account.session().Send(Placeholder("UNREAD1")));
    ASSERT_OK(account.network().SendText(Patient(), kAlice, "one"));
    ASSERT_TRUE(Eventually([&] { return account.client().messaging().redelivery().held() == 2; }))
        << account.logs().Text();
    account.network().NameByLID(kAlice);
    ASSERT_OK(account.network().SendText(Patient(), kAlice, "two"));
    std::this_thread::sleep_for(600ms);  // attempts at both
    if (by_lid_first) {
      lids->by_lid = false;
      std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(texts.Now(), (std::vector<std::string>{"from the phone", "before"}))
        << LogTail(account.logs());
    EXPECT_TRUE(account.Events<events::UndecryptableMessage>().empty());
    lids->by_number = false;
    lids->by_lid = false;
    EXPECT_TRUE(Eventually([&] { return texts.Now().size() >= 4; })) << LogTail(account.logs());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(texts.Now(), (std::vector<std::string>{"from the phone", "before", "one", "two"}));
    EXPECT_TRUE(Eventually([&] {
      return RequestedOfPhone(account).contains("UNREAD1") && AckedIds(account).contains("UNREAD1");
    })) << LogTail(account.logs());
    EXPECT_EQ(UnavailableEvents(account), (std::map<std::string, int>{{"UNREAD1", 1}}));
    EXPECT_EQ(account.Events<events::UndecryptableMessage>().size(), 1u);
    EXPECT_TRUE(Eventually([&] { return account.network().unacknowledged(account.kDevice) == 0; }))
        << LogTail(account.logs());
    EXPECT_EQ(account.client().messaging().redelivery().held(), 0u);
    EXPECT_EQ(account.sandbox().session_count(), 1);
  }
}

// A contact named by its LID alone has a text let go for the next login. Its next text names its
// number too, in its own attributes, while the store cannot keep the pair; then it writes under
// its number alone, which the store cannot tell to be the same sender. Only the hand has seen
// both addresses: the text under the number waits behind the two let go, and once the store
// writes again the login brings all three, in the order written, each once and none failing to
// decrypt.
TEST(NetworkAccountTest, ATextUnderAnAddressOnlyALetGoTextNamedWaitsBehindIt) {
  for (const bool synchronous : {true, false}) {
    SCOPED_TRACE(synchronous ? "synchronous acknowledgements" : "async acknowledgements");
    TextsTaken texts;
    std::atomic<bool> store_down{true};
    std::shared_ptr<FailingLIDs> lids;
    AccountSettings settings = FirstTextLetGo(synchronous, texts, store_down);
    settings.prepare = [&, owner = settings.prepare](NetworkAccount& built) {
      owner(built);
      lids = std::make_shared<FailingLIDs>(built.device().LIDs());
      built.device().SetLIDStore(lids);
    };
    NetworkAccount account(settings);
    account.network().NameByLID(kAlice);
    ASSERT_OK(account.network().SendText(Patient(), kAlice, "alice #0"));
    ASSERT_TRUE(Eventually([&] { return account.logs().Contains("Letting go of"); }))
        << LogTail(account.logs());
    const int logins = account.sandbox().session_count();
    store_down = false;

    lids->writes = true;
    account.network().NameByLID(kAlice, /*with_number=*/true);
    ASSERT_OK(account.network().SendText(Patient(), kAlice, "alice #1"));
    ASSERT_TRUE(Eventually([&] {
      return account.logs().Contains("Failed to store LID-PN mapping");
    })) << LogTail(account.logs());
    account.network().NameByNumber(kAlice);
    ASSERT_OK(account.network().SendText(Patient(), kAlice, "alice #2"));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(texts.Now().empty()) << LogTail(account.logs());
    EXPECT_EQ(account.sandbox().session_count(), logins) << "sent before the reconnection";
    lids->writes = false;

    EXPECT_TRUE(Eventually([&] { return texts.Now().size() >= 3; })) << LogTail(account.logs());
    EXPECT_TRUE(Eventually([&] { return account.network().unacknowledged(account.kDevice) == 0; }))
        << LogTail(account.logs());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ByContact(texts.Now())["alice"], (std::vector<int>{0, 1, 2}))
        << LogTail(account.logs());
    EXPECT_TRUE(account.Events<events::UndecryptableMessage>().empty());
    EXPECT_GT(account.sandbox().session_count(), logins);
  }
}

// A retry receipt from `from` for message `id`, bringing `keys`: what a device that could not
// decrypt the message sends, with the keys for a new session.
Node RetryWithKeys(const std::string& id, const JID& from, const sandbox::PublishedKeys& keys) {
  constexpr std::int64_t kTime = 1'700'000'000;
  return MakeNode(
      "receipt", {{"id", id}, {"from", from}, {"type", std::string("retry")}, {"t", kTime}},
      std::vector<Node>{
          MakeNode("retry",
                   {{"id", id}, {"t", kTime}, {"count", std::int64_t{2}}, {"v", std::string("1")}}),
          MakeNode("registration", {}, ToBytes(BigEndian<4>(keys.registration_id))),
          MakeNode("keys", {},
                   std::vector<Node>{MakeNode("type", {}, Bytes{kDjbKeyType}),
                                     MakeNode("identity", {}, ToBytes(keys.identity)),
                                     PreKeyToNode(keys.one_time.front()),
                                     PreKeyToNode(keys.signed_pre_key)})});
}

// Retry receipts for the client's texts that bring keys under identities new to it, as from a
// contact that reinstalled: answering one clears the identity stored for the device and reports
// the change, needing no network, so answers go on while the client is destroyed. The
// application's check holds each answer a little longer than the one before (longer each round),
// so that destruction meets answers at every step; what they touch must still stand (the
// sanitizer builds check this).
TEST(NetworkAccountTest, AClientDestroyedWhileRetryReceiptsOfANewIdentityAreAnsweredEndsCleanly) {
  constexpr int kReceipts = 8;
  const JID alice_phone{
      .user = std::string(kAlice), .device = 0, .server = std::string(kUserServer)};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::atomic<int> entered{0};
    AccountSettings settings;
    settings.options.messaging.pre_retry_callback = [&entered, round](
                                                        const Receipt&, const std::string&, int,
                                                        const WAWebProtobufsE2E::Message*) {
      std::this_thread::sleep_for(entered++ * round * 4ms);
      return true;
    };
    NetworkAccount account(settings);
    std::vector<std::string> ids;
    for (int i = 0; i < kReceipts; ++i) {
      WAWebProtobufsE2E::Message text = Text(fmt::format("to alice #{}", i));
      auto [response, sent] = account.client().messaging().SendMessage(Patient(), kAliceJID, text);
      ASSERT_OK(sent);
      ids.push_back(response.id);
    }
    for (const std::string& id : ids) {
      // Each under an identity of its own, so that every answer finds the stored one changed.
      sandbox::PeerDevice reinstalled(alice_phone);
      ASSERT_TRUE(account.session().Send(RetryWithKeys(id, alice_phone, reinstalled.Publish())));
    }
    ASSERT_TRUE(Eventually([&] { return entered > 0; })) << account.logs().Text();
    account.DestroyClient();
  }
}

}  // namespace
}  // namespace ostrel::tamsel
