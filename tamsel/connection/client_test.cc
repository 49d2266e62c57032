/*
 * Runs a client against a sandbox service started for each test, and checks it from three sides:
 * the events it dispatches, the lines it logs, and the nodes and counters the sandbox records. The
 * fixture owns the sandbox, the event log, the log capture and the pre-key store, and NewClient
 * aims a client at whichever sandbox is current, so a test that swaps the sandbox does so before
 * it makes the client. The client and the sandbox work on threads of their own, so a test first
 * waits for an event, a session or a node and then asserts. Handlers, timings and clocks that must
 * affect the login are set before Connect.
 */
#include "tamsel/connection/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tamsel/binary/attrs.h"
#include "tamsel/connection/media_conn.h"
#include "tamsel/connection/prekeys.h"
#include "tamsel/socket/frame_socket.h"
#include "tamsel/store/noop_store.h"
#include "testing/sandbox/sandbox.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/fake_clock.h"
#include "testing/support/log_capture.h"
#include "testing/support/must.h"
#include "testing/support/proxy_process.h"

namespace ostrel::tamsel {
namespace {

using sandbox::Sandbox;
using sandbox::Session;

// Pre-keys in memory; every other store refuses.
class MemoryPreKeys : public NoopStore {
 public:
  MemoryPreKeys() : NoopStore(Error("not kept in this test")) {}

  // Makes fresh keys on each call and keeps none of them. Ids go on from the last one marked as
  // uploaded: at first a count of 3 gives ids 1, 2 and 3, and once 3 is marked the next call
  // starts at 4. Two calls with no mark between them give the same ids with different key pairs.
  Result<std::vector<PreKey>> GetOrGenPreKeys(const Context&, std::uint32_t count) override {
    const std::lock_guard lock(mutex_);
    std::vector<PreKey> keys;
    keys.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i)
      keys.push_back({.pair = NewKeyPair(), .key_id = uploaded_ + i + 1});
    return keys;
  }
  // Replaces the mark instead of adding to it: the argument is the highest id uploaded, not the
  // size of the batch.
  Result<void> MarkPreKeysAsUploaded(const Context&, std::uint32_t up_to_id) override {
    const std::lock_guard lock(mutex_);
    uploaded_ = up_to_id;
    return {};
  }
  // The highest uploaded id doubles as the count, which holds because ids start at 1 and leave no
  // gaps.
  Result<int> UploadedPreKeyCount(const Context&) override {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(uploaded_);
  }

 private:
  // Needed because the client may use the store from its own threads while a test reads the count.
  std::mutex mutex_;
  std::uint32_t uploaded_ = 0;
};

// Saves and deletes nothing, successfully.
class NullContainer : public DeviceContainer {
 public:
  Result<void> PutDevice(const Context&, Device&) override { return {}; }
  // Reports success without a trace, so tests look at the device's own Deleted() to learn whether
  // it was erased.
  Result<void> DeleteDevice(const Context&, Device&) override { return {}; }
};

// Keeps every event, for tests to wait on.
class EventLog {
 public:
  // Stores a copy, so a record can still be read long after its dispatch has ended.
  void Add(const Event& event) {
    const std::lock_guard lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  // Lets a test that loops over cases start each one with an empty log. Without it, WaitFor in the
  // second case would return at once with an event of the first.
  void Clear() {
    const std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Gives the count at this moment and does not wait. A zero means something only after the test
  // has waited for a point by which the event would have come.
  template <typename Record>
  int Count() const {
    const std::lock_guard lock(mutex_);
    int count = 0;
    for (const Event& event : events_) count += std::holds_alternative<Record>(event) ? 1 : 0;
    return count;
  }
  // Returns a copy of the nth event of type Record since the last Clear, counting from 1. Events
  // logged before the call count as well, so there is no race between an event and the start of
  // the wait. Other types are skipped: after Connected, Disconnected, Connected, asking for the
  // second Connected finds the third entry.
  template <typename Record>
  Record WaitFor(int nth = 1) const {
    std::unique_lock lock(mutex_);
    std::optional<Record> found;
    const Context ctx = Context().WithTimeout(test::kPatience);
    test::Must(ctx.Wait(changed_, lock, [&] {
      // Starts from zero at each wake-up because the whole log is scanned again; a count kept
      // between scans would count the early events twice.
      int seen = 0;
      for (const Event& event : events_) {
        // The null test comes first, so that an event of another type does not advance the count.
        if (const auto* record = std::get_if<Record>(&event); record && ++seen == nth) {
          found = *record;
          return true;
        }
      }
      return false;
    }));
    return *found;
  }

 private:
  // Mutable, as is the condition variable, because the const methods Count and WaitFor have to
  // lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  std::vector<Event> events_;
};

// Clients are locals of the test bodies, so they are destroyed before the fixture's members. The
// handler that NewClient registers depends on this, since it writes to events_ through a captured
// this. Among the members, the sandbox is declared last and so goes first.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { sandbox_ = test::Must(Sandbox::Start(certificates_)); }

  // Returns a client that is set up but not connected, so that the caller can still change its
  // timings, clock and handlers. The address and root key are read from sandbox_ during this call;
  // a sandbox put in place later does not reach this client. With paired false the device gets no
  // identity, which LogoutOfUnpairedClientSendsNothing uses.
  std::unique_ptr<Client> NewClient(bool paired = true) {
    auto device = Device::New({}, std::make_shared<NullContainer>(), nullptr);
    if (paired)
      device->SetIdentity(
          {.id = JID{.user = "4917012345", .device = 3, .server = "s.whatsapp.net"}});
    // One store serves all the clients of a test, so a second client continues the ids where the
    // first one left off.
    device->SetAllStores(prekeys_);
    auto client = std::make_unique<Client>(device, logs_.logger());
    client->service.url = sandbox_->url();
    // The sandbox signs its certificates under a root of its own, so the client has to check them
    // against that root; with another key the handshake fails, as ServerChainIsChecked shows.
    client->service.cert_root_key = sandbox_->root_key();
    // A small step keeps reconnections quick, and DropsRetryAtGrowingDelays reads its multiples in
    // the log: 0s, 1ms, 2ms.
    client->timings.reconnect_step = 1ms;
    client->timings.resend_wait = test::kPatience;
    client->AddEventHandler([this](const Event& event) { events_.Add(event); });
    return client;
  }

  // Sessions are numbered from 0 in the order the current sandbox opens them, across all clients
  // that dial it. An upgrade it refuses opens no session and takes no number.
  std::shared_ptr<Session> WaitSession(int index) {
    return test::Must(sandbox_->WaitSession(Context().WithTimeout(test::kPatience), index));
  }

  // Also finds a node that arrived before the call. Tests depend on that: the logout test looks
  // for its request after Logout has already returned.
  Node WaitNode(const std::shared_ptr<Session>& session, std::function<bool(const Node&)> match) {
    return test::Must(session->WaitFor(Context().WithTimeout(test::kPatience), match));
  }

  sandbox::CertificateOptions certificates_;
  test::LogCapture logs_;
  std::shared_ptr<MemoryPreKeys> prekeys_ = std::make_shared<MemoryPreKeys>();
  EventLog events_;
  std::unique_ptr<Sandbox> sandbox_;
};

bool IsIQ(const Node& node, std::string_view xmlns) {
  return node.tag == "iq" && AttrGetter(node).OptionalString("xmlns") == xmlns;
}

TEST_F(ClientTest, LoginUploadsPreKeysAndDispatchesConnected) {
  auto client = NewClient();
  ASSERT_OK(client->Connect());
  events_.WaitFor<events::Connected>();
  EXPECT_TRUE(client->IsLoggedIn());
  EXPECT_TRUE(client->WaitForConnection(test::kPatience));
  // Both sides must agree: the sandbox counts the keys it holds, and the store has 812 as its
  // highest uploaded id because a new store hands out ids from 1.
  EXPECT_EQ(sandbox_->server_prekey_count(), 812);
  EXPECT_EQ(*prekeys_->UploadedPreKeyCount({}), 812);
  auto session = WaitSession(0);
  const Node passive = WaitNode(session, [](const Node& n) { return IsIQ(n, "passive"); });
  EXPECT_EQ(passive.GetChildren().at(0).tag, "active");
  // A second Connect on a live connection is refused; it does not replace the connection.
  EXPECT_TRUE(test::FailsWith(client->Connect(), kErrAlreadyConnected));
}

TEST_F(ClientTest, InfoQueryAnswersAndErrors) {
  auto client = NewClient();
  ASSERT_OK(client->Connect());
  events_.WaitFor<events::Connected>();
  sandbox_->Handle("iq:test", [](Session& session, const Node& node) {
    // The type attribute picks the reply. Both replies carry code 404 and differ in their text
    // alone, so the test can show that the text matters too.
    const std::string what = AttrGetter(node).OptionalString("type");
    if (what == "get") session.Send(sandbox::IQError(node, 404, "item-not-found"));
    if (what == "set") session.Send(sandbox::IQError(node, 404, "other"));
  });
  const Result<Node> not_found =
      client->SendIQ({}, {.xmlns = "test", .type = "get", .to = kServerJID});
  EXPECT_TRUE(test::FailsWith(not_found, kErrIQNotFound));
  EXPECT_EQ(test::ErrorText(not_found), "info query returned status 404: item-not-found");
  // An ASSERT, because the next check dereferences this pointer.
  ASSERT_NE(not_found.error().As<IQError>(), nullptr);
  EXPECT_EQ(not_found.error().As<IQError>()->raw_node->tag, "iq");
  const Result<Node> other = client->SendIQ({}, {.xmlns = "test", .type = "set", .to = kServerJID});
  EXPECT_TRUE(test::FailsWith(other, kErrIQ));
  // Code 404 with a text other than item-not-found is still an IQ error, but not the not-found
  // one.
  EXPECT_FALSE(other.error().Is(kErrIQNotFound));
  // Unanswered: the time-out, and the waiter is gone.
  sandbox_->Handle("iq:silent", [](Session&, const Node&) {});
  EXPECT_TRUE(test::FailsWith(
      client->SendIQ({}, {.xmlns = "silent", .type = "get", .to = kServerJID, .timeout = 20ms}),
      kErrIQTimedOut));
}

// Each case spoils one thing in a chain where the root signs the intermediate, the intermediate
// signs the leaf, and the leaf must hold the key the server used in the handshake. The error text
// shows which check stopped the login.
TEST_F(ClientTest, ServerChainIsChecked) {
  const struct {
    std::string_view name;
    sandbox::CertificateOptions certificates;
    bool wrong_root;
    std::string_view error;
  } cases[] = {
      {"wrong root", {}, true, "failed to verify intermediate cert signature"},
      {"expired leaf", {.not_after_offset = -1min}, false, "certificate expired"},
      {"not yet valid", {.not_before_offset = 1min}, false, "certificate not valid yet"},
      {"leaf for another key",
       {.leaf_for_other_key = true},
       false,
       "cert key doesn't match decrypted static"},
      {"leaf signed by the root",
       {.leaf_signed_by_root = true},
       false,
       "failed to verify leaf cert signature"},
      {"intermediate issuer",
       {.intermediate_issuer_serial = 1},
       false,
       "unexpected intermediate issuer serial 1 (expected 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Swapped before NewClient, which copies the address and the root key of the sandbox it finds.
    sandbox_ = test::Must(Sandbox::Start(c.certificates));
    auto client = NewClient();
    // The sandbox's chain stays intact here; the client merely expects a different signer, a key
    // pair made on the spot.
    if (c.wrong_root) client->service.cert_root_key = NewKeyPair().pub;
    const Result<void> connected = client->Connect();
    ASSERT_FALSE(connected);
    EXPECT_TRUE(connected.error().text().starts_with(
        "noise handshake failed: failed to verify server cert: "))
        << connected.error().text();
    EXPECT_TRUE(connected.error().text().contains(c.error)) << connected.error().text();
    // A failed handshake must not leave behind a socket that counts as a connection.
    EXPECT_FALSE(client->IsConnected());
  }
}

// Which certificate was out of its time, and the times, as the handshake reports them.
TEST_F(ClientTest, ACertificateOutOfItsTimeIsNamedWithTheTimes) {
  const Time issued = Time::FromUnix(1'893'456'000);  // 2030-01-01 00:00:00 UTC
  // In the first case the intermediate's validity starts an hour before the issue time, so an
  // issue at 2030-01-01 00:00 is reported as 2029-12-31 23:00, and the 250,000,000 nanoseconds of
  // the current time are printed as .25. In the second the leaf ends at issue plus 1h, 01:00, and
  // the client's clock reads issue plus 12h, 12:00; the intermediate passes at that time, so the
  // leaf is the one named.
  const struct {
    std::string_view name;
    sandbox::CertificateOptions certificates;
    Time now;
    std::string_view error;
  } cases[] = {
      {"intermediate not valid yet",
       {.issued_at = issued},
       Time::FromUnix(1'588'334'400, 250'000'000),
       "noise handshake failed: failed to verify server cert: intermediate cert certificate not "
       "valid yet (current time 2020-05-01 12:00:00.25 +0000 UTC is before 2029-12-31 23:00:00 "
       "+0000 UTC)"},
      {"leaf expired",
       {.issued_at = issued, .leaf_not_after_offset = 1h},
       issued + 12h,
       "noise handshake failed: failed to verify server cert: leaf cert cert certificate expired "
       "(current time 2030-01-01 12:00:00 +0000 UTC is after 2030-01-01 01:00:00 +0000 UTC)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox_ = test::Must(Sandbox::Start(c.certificates));
    // Declared before the client so that it is destroyed after it: the client holds a bare pointer
    // to it.
    test::FakeClock clock(c.now);
    auto client = NewClient();
    // Set before Connect, because the handshake judges the certificates by this clock.
    client->clock = &clock;
    EXPECT_EQ(test::ErrorText(client->Connect()), c.error);
  }
}

TEST_F(ClientTest, DropsRetryAtGrowingDelays) {
  auto client = NewClient();
  ASSERT_OK(client->Connect());
  events_.WaitFor<events::Connected>();
  // Set up before the close. The first retry waits 0s and could otherwise get through before the
  // refusals are in place.
  sandbox_->RefuseUpgrades(503, 2);
  WaitSession(0)->Close(0);
  events_.WaitFor<events::Disconnected>();
  events_.WaitFor<events::Connected>(2);
  // The first login makes one attempt; the retries after 0s and 1ms are refused, and the one after
  // 2ms gets in: four in all.
  EXPECT_EQ(sandbox_->connection_attempts(), 4);
  EXPECT_TRUE(logs_.Contains("Automatically reconnecting after 0s"));
  EXPECT_TRUE(logs_.Contains("Automatically reconnecting after 1ms"));
  EXPECT_TRUE(logs_.Contains("Automatically reconnecting after 2ms"));
  // The login reset the delay.
  WaitSession(1)->Close(0);
  events_.WaitFor<events::Connected>(3);
  // One for each of the two closed sessions. The refused attempts in between told of no further
  // disconnection.
  EXPECT_EQ(events_.Count<events::Disconnected>(), 2);
}

TEST_F(ClientTest, DisconnectIsQuietAndFinal) {
  auto client = NewClient();
  ASSERT_OK(client->Connect());
  events_.WaitFor<events::Connected>();
  auto session = WaitSession(0);
  client->Disconnect();
  EXPECT_FALSE(client->IsConnected());
  EXPECT_FALSE(client->WaitForConnection(1s));
  // The service's side must have seen the close before the counts below say anything; taken
  // earlier, a zero could just be too early.
  ASSERT_TRUE(test::Eventually([&] { return !session->IsOpen(); }));
  EXPECT_EQ(events_.Count<events::Disconnected>(), 0);
  EXPECT_EQ(sandbox_->session_count(), 1);
}

TEST_F(ClientTest, ResetConnectionReconnectsOnce) {
  auto client = NewClient();
  ASSERT_OK(client->Connect());
  events_.WaitFor<events::Connected>();
  client->ResetConnection();
  events_.WaitFor<events::Connected>(2);
  // Unlike Disconnect, a reset is told as a lost connection and is followed by a new one.
  EXPECT_EQ(events_.Count<events::Disconnected>(), 1);
}

TEST_F(ClientTest, SilentPingsForceAReconnect) {
  auto client = NewClient();
  // A round lasts at most about 3ms of interval plus 5ms of deadline, so the two time-outs awaited
  // below, some 16ms, fit well within the 30ms after which the client gives the connection up.
  client->timings.keep_alive_interval_min = 1ms;
  client->timings.keep_alive_interval_max = 3ms;
  client->timings.keep_alive_response_deadline = 5ms;
  client->timings.keep_alive_max_fail_time = 30ms;
  sandbox_->Handle("iq:w:p", [](Session& session, const Node& node) {
    if (session.index() > 0) session.Send(sandbox::IQResult(node));  // the first one is silent
  });
  ASSERT_OK(client->Connect());
  const auto first = events_.WaitFor<events::KeepAliveTimeout>(1);
  const auto second = events_.WaitFor<events::KeepAliveTimeout>(2);
  EXPECT_EQ(first.error_count, 1);
  EXPECT_EQ(second.error_count, 2);
  // No ping was answered between the two time-outs, so the time of the last success stands still
  // while the error count rises.
  EXPECT_EQ(first.last_success, second.last_success);
  WaitSession(1);
  EXPECT_TRUE(logs_.Contains("Forcing reconnect due to keepalive failure"));
}

// The service stops answering pings but then sends something else: whatever it sends ends the
// silence, told once, though no ping is ever answered.
TEST_F(ClientTest, AnyFrameOfTheServiceEndsASilence) {
  auto client = NewClient();
  client->timings.keep_alive_interval_min = 20ms;
  client->timings.keep_alive_interval_max = 30ms;
  client->timings.keep_alive_response_deadline = 10ms;
  sandbox_->Handle("iq:w:p", [](Session&, const Node&) {});  // never answered
  ASSERT_OK(client->Connect());
  events_.WaitFor<events::Connected>();
  ASSERT_TRUE(test::Eventually([&] { return client->Silenced().stop_requested(); }));
  // A baseline instead of zero: frames that arrived around the login may already have ended an
  // earlier silence.
  const int restored = events_.Count<events::KeepAliveRestored>();
  ASSERT_TRUE(WaitSession(0)->Send(MakeNode("ib", {})));
  events_.WaitFor<events::KeepAliveRestored>(restored + 1);
  // The pings still go unanswered: the silence that follows is not ended by anything.
  ASSERT_TRUE(test::Eventually([&] { return client->Silenced().stop_requested(); }));
  // Read once a second silence has set in, so a restoration told twice for the one frame would
  // show here as restored + 2.
  EXPECT_EQ(events_.Count<events::KeepAliveRestored>(), restored + 1);
}

TEST_F(ClientTest, InterruptedQueryIsResentOnce) {
  auto client = NewClient();
  ASSERT_OK(client->Connect());
  events_.WaitFor<events::Connected>();
  // Atomic because the sandbox's handler raises it while the test's own thread reads it.
  std::atomic<int> seen{0};
  // The first session drops the connection in place of an answer; the second session answers.
  // SendIQ must return that answer as if nothing had happened.
  sandbox_->Handle("iq:test", [&](Session& session, const Node& node) {
    ++seen;
    if (session.index() == 0) {
      session.Close(0);
    } else {
      session.Send(sandbox::IQResult(node));
    }
  });
  const Result<Node> answer =
      client->SendIQ({}, {.xmlns = "test", .type = "get", .to = kServerJID});
  ASSERT_OK(answer);
  // Two means the query was sent once and resent once; a further resend would raise the count.
  EXPECT_EQ(seen.load(), 2);
  const Node first = WaitNode(WaitSession(0), [](const Node& n) { return IsIQ(n, "test"); });
  const Node second = WaitNode(WaitSession(1), [](const Node& n) { return IsIQ(n, "test"); });
  // Equal XML means equal attributes, the id among them: the same query went out again, not a new
  // one.
  EXPECT_EQ(first.XMLString(), second.XMLString());
}

TEST_F(ClientTest, AuthErrorsEndTheQueryWithoutResend) {
  auto client = NewClient();
  ASSERT_OK(client->Connect());
  events_.WaitFor<events::Connected>();
  // A 401 stream error, unlike the bare close in InterruptedQueryIsResentOnce, gives the client no
  // connection to resend on, so the query must fail instead of waiting for one.
  sandbox_->Handle("iq:test", [](Session& session, const Node&) {
    session.Send(MakeNode("stream:error", {{"code", std::string("401")}}));
  });
  const Result<Node> answer =
      client->SendIQ({}, {.xmlns = "test", .type = "get", .to = kServerJID});
  EXPECT_TRUE(test::FailsWith(answer, kErrIQDisconnected));
  EXPECT_EQ(test::ErrorText(answer), "websocket disconnected before info query returned response");
}

// The service ends a session with a node and closes at once: the node decides.
TEST_F(ClientTest, ReplacedOrRemovedWithImmediateCloseNeverReconnects) {
  const struct {
    std::string_view name;
    Node node;
  } cases[] = {
      {"replaced",
       MakeNode("stream:error", {},
                std::vector<Node>{MakeNode("conflict", {{"type", std::string("replaced")}})})},
      {"device removed", MakeNode("stream:error", {{"code", std::string("401")}},
                                  std::vector<Node>{MakeNode(
                                      "conflict", {{"type", std::string("device_removed")}})})},
      {"logged out at login", MakeNode("failure", {{"reason", std::string("401")}})},
  };
  // The end is quiet whichever side closes first: the service's close after its node, or the
  // client's own once it has handled the node.
  auto count_expected_ends = [&] {
    // Works on one copy of the log, so the positions found stay valid while the client goes on
    // logging.
    const std::string text = logs_.Text();
    int count = 0;
    for (const std::string_view line :
         {"OnDisconnect() called, but it was expected, so not emitting event",
          "OnDisconnect() called after manual disconnection",
          "Ignoring OnDisconnect on different socket"}) {
      // The search resumes one character past the last hit; from the same position it would find
      // that hit again without end.
      for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++count;
    }
    return count;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox counts its attempts from zero, which lets the check below expect exactly one.
    sandbox_ = test::Must(Sandbox::Start());
    // This hook takes the place of the usual login reply: no success is sent, and the node and the
    // close are all the client gets.
    sandbox_->OnLogin([&](Session& session) {
      session.Send(c.node);
      session.Close(0);
    });
    events_.Clear();
    // The log capture keeps the text of earlier cases, so the end of this one shows up as a rise
    // above this number.
    const int ends_before = count_expected_ends();
    // A slow handler of the logout is told while the device is still stored: the erase waits
    // for it, so that a crash between the two never leaves a logout untold.
    std::atomic<int> erased_when_told = -1;
    // Made after erased_when_told and so destroyed before it, which keeps the handler below from
    // writing to a variable that is gone.
    auto client = NewClient();
    client->AddEventHandler([&](const Event& event) {
      if (!std::holds_alternative<events::LoggedOut>(event)) return;
      // Holds the handler long enough for an erase that did not wait for it to be noticed on the
      // next line.
      std::this_thread::sleep_for(50ms);
      erased_when_told = client->Store()->Deleted() ? 1 : 0;
    });
    ASSERT_OK(client->Connect());
    // Waits until the client has logged the end of the connection. Before that, no disconnection
    // and a single attempt would prove nothing.
    ASSERT_TRUE(test::Eventually([&] { return count_expected_ends() > ends_before; }))
        << logs_.Text();
    EXPECT_EQ(events_.Count<events::Disconnected>(), 0);
    EXPECT_EQ(sandbox_->connection_attempts(), 1);
    // A failure at login and a removed device both count as a logout: the device is erased and
    // cannot connect again. A replaced session is told as StreamReplaced instead.
    if (c.node.tag == "failure" || c.name == "device removed") {
      EXPECT_TRUE(events_.WaitFor<events::LoggedOut>().reason.IsLoggedOut());
      EXPECT_TRUE(test::Eventually([&] { return client->Store()->Deleted(); }));
      // The device is erased by now, so the handler has finished: 0 means it still saw the device
      // stored, 1 that the erase came first, and -1 that it had not yet reported.
      EXPECT_EQ(erased_when_told, 0);
      EXPECT_TRUE(test::FailsWith(client->Connect(), kErrDeviceDeleted));
    } else {
      events_.WaitFor<events::StreamReplaced>();
    }
  }
}

// A 515 is answered with a new connection and tells of no disconnection. When that connection
// cannot be made at first, the client keeps trying, as after any connection lost; if the
// connection that the 515 ended was logged in, that is a disconnection, told once.
TEST_F(ClientTest, StreamError515ReconnectsWithoutDisconnected) {
  struct Case {
    int refused;
    bool logged_in_first;
  };
  for (const Case c : {Case{0, false}, Case{2, false}, Case{0, true}, Case{2, true}}) {
    SCOPED_TRACE(fmt::format("{} upgrades refused, {}", c.refused,
                             c.logged_in_first ? "logged in first" : "before the login"));
    sandbox_ = test::Must(Sandbox::Start());
    events_.Clear();
    sandbox_->OnLogin([&](Session& session) {
      // The first session ends in a 515, with or without a success before it; later sessions log
      // in normally.
      if (session.index() == 0) {
        if (c.logged_in_first) session.Send(MakeNode("success"));
        // Set before the 515 goes out, since the client may dial again as soon as it has read it.
        if (c.refused > 0) sandbox_->RefuseUpgrades(503, c.refused);
        session.Send(MakeNode("stream:error", {{"code", std::string("515")}}));
      } else {
        session.Send(MakeNode("success"));
      }
    });
    auto client = NewClient();
    ASSERT_OK(client->Connect());
    events_.WaitFor<events::Connected>();
    // With a login on the first session, the Connected awaited above may be that one's, so this
    // also waits until the second session exists and the client is logged in. The zero wait makes
    // each try a plain check.
    ASSERT_TRUE(test::Eventually(
        [&] { return sandbox_->session_count() == 2 && client->WaitForConnection(0s); }));
    // The first attempt, the refused ones and the one that gets in: with two refusals, 4. Refused
    // upgrades open no session, so the next count stays at 2.
    EXPECT_EQ(sandbox_->connection_attempts(), 2 + c.refused);
    EXPECT_EQ(sandbox_->session_count(), 2);
    EXPECT_EQ(events_.Count<events::Disconnected>(), c.logged_in_first && c.refused > 0 ? 1 : 0);
  }
}

// Each event of a connection's fate carries its connection's number. A login whose connection
// ends while the client still does its post-login work is not told as connected: only the next
// connection's login is.
TEST_F(ClientTest, OnlyALoginWhoseConnectionIsStillInPlaceIsToldConnected) {
  // Holds back the sandbox's replies to pre-key queries. Each login asks one, so its post-login
  // work stops there until the release.
  auto held = sandbox_->Hold("iq:encrypt");
  auto client = NewClient();
  std::mutex mutex;
  std::vector<std::pair<std::string, std::uint64_t>> told;  // guarded by mutex
  client->AddConnectionEventHandler([&](const Event& event, std::uint64_t connection) {
    if (std::holds_alternative<events::Connected>(event) ||
        std::holds_alternative<events::Disconnected>(event)) {
      const std::lock_guard lock(mutex);
      told.emplace_back(EventName(event), connection);
    }
    return Handled::kTaken;
  });
  ASSERT_OK(client->Connect());
  const Context patience = Context().WithTimeout(test::kPatience);
  // Once the first query is held, the login has been accepted but not yet told. Closing the
  // session before this point would test a connection that never logged in.
  ASSERT_OK(held->Wait(patience, 1));
  WaitSession(0)->Close(0);
  ASSERT_OK(held->Wait(patience, 2));  // the next login asks as well
  held->Release();
  events_.WaitFor<events::Connected>();
  // The first login's work goes on past the second's; it would tell by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(client->Connections(), 2u);
  const std::lock_guard lock(mutex);
  // Connection 1 ends while its work is held, so it is told as disconnected without ever having
  // been told as connected. Connection 2 is still in place at the release and is told. A late
  // Connected of the first login would be an extra entry with number 1.
  EXPECT_EQ(told, (std::vector<std::pair<std::string, std::uint64_t>>{{"Disconnected", 1},
                                                                      {"Connected", 2}}));
}

TEST_F(ClientTest, NodesStayInOrderBehindASlowHandler) {
  constexpr int kNodes = 5000;
  std::mutex mutex;
  std::vector<int> order;
  OneShot<bool> release;
  auto client = NewClient();
  client->SetNodeHandler("message", [&](const Context&, const Node& node) {
    // Nothing has been recorded during the first call, so that call blocks and the other nodes
    // pile up behind it.
    if (order.empty()) (void)release.Wait(Context().WithTimeout(test::kPatience));
    const std::lock_guard lock(mutex);
    order.push_back(AttrGetter(node).OptionalInt("n"));
  });
  ASSERT_OK(client->Connect());
  events_.WaitFor<events::Connected>();
  auto session = WaitSession(0);
  for (int i = 0; i < kNodes; ++i) session->Send(MakeNode("message", {{"n", std::int64_t{i}}}));
  // Wait until all have arrived behind the blocked first handler: each that found the queue of
  // 2,048 full says so.
  constexpr int kOverflowing = kNodes - 1 - 2048;
  const auto warnings = [&] {
    return logs_.Count("Handler queue is full, message ordering is no longer guaranteed");
  };
  // Of 5,000 nodes, one sits in the blocked handler and 2,048 fit in the queue, which leaves 2,951
  // that must each have logged the warning. Releasing earlier would let the queue drain and the
  // overflow might not happen.
  ASSERT_TRUE(test::Eventually([&] { return warnings() >= kOverflowing; }));
  release.Set(true);
  ASSERT_TRUE(test::Eventually([&] {
    const std::lock_guard lock(mutex);
    return static_cast<int>(order.size()) == kNodes;
  }));
  // Order holds even for the nodes that found the queue full, in spite of what the warning says.
  for (int i = 0; i < kNodes; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
  // One more is allowed because the first node may itself still have been in the queue when it
  // filled, leaving room for one fewer behind it.
  EXPECT_LE(warnings(), kOverflowing + 1);
}

TEST_F(ClientTest, AStuckHandlerIsLeftBehindAfterItsTicks) {
  OneShot<bool> release;
  std::atomic<int> second{0};
  auto client = NewClient();
  // Three ticks of 1ms: after about 3ms the client stops waiting for the handler and takes the
  // next node.
  client->timings.handler_tick = 1ms;
  client->timings.handler_ticks_before_moving_on = 3;
  client->timings.slow_handler_warning = 1ms;
  client->SetNodeHandler("message", [&](const Context&, const Node& node) {
    if (AttrGetter(node).OptionalString("n") == "1") {
      (void)release.Wait(Context().WithTimeout(test::kPatience));
    } else {
      ++second;
    }
  });
  ASSERT_OK(client->Connect());
  events_.WaitFor<events::Connected>();
  auto session = WaitSession(0);
  session->Send(MakeNode("message", {{"n", std::string("1")}}));
  session->Send(MakeNode("message", {{"n", std::string("2")}}));
  // The first handler is still blocked at this point, so the second node can have been handled
  // only by passing it.
  ASSERT_TRUE(test::Eventually([&] { return second.load() == 1; }));
  EXPECT_TRUE(logs_.Contains("Node handling is taking long for <message n=\"1\"/>"));
  EXPECT_TRUE(logs_.Contains("Continuing handling of <message n=\"1\"/> in background"));
  release.Set(true);
  // The handler left behind still reports its duration when it returns, which it can do only after
  // the release above.
  ASSERT_TRUE(test::Eventually([&] { return logs_.Contains("Node handling took"); }));
}

TEST_F(ClientTest, BadFramesAreDroppedAndTheNextArrives) {
  std::atomic<int> seen{0};
  auto client = NewClient();
  client->SetNodeHandler("message", [&](const Context&, const Node&) { ++seen; });
  ASSERT_OK(client->Connect());
  events_.WaitFor<events::Connected>();
  auto session = WaitSession(0);
  // The three bad frames fail at successive stages: decryption, decompression, decoding. The good
  // node goes last on the same session, so its arrival shows that the earlier ones were dealt with
  // and did not spoil the reading of later frames.
  session->SendGarbage();
  session->SendPayload(Bytes{2, 1, 2, 3});     // flagged compressed, not zlib
  session->SendPayload(Bytes{0, 0xff, 0xff});  // not a node
  session->Send(MakeNode("message"));
  ASSERT_TRUE(test::Eventually([&] { return seen.load() == 1; }));
  EXPECT_TRUE(logs_.Contains("Failed to decrypt frame"));
  EXPECT_TRUE(logs_.Contains("Failed to decompress frame"));
  EXPECT_TRUE(logs_.Contains("Failed to decode node in frame"));
  EXPECT_TRUE(client->IsConnected());
}

// A node too large for the connection fails at once, alone: the service decrypts every node sent
// after it, as it did those before.
TEST_F(ClientTest, ANodeTooLargeForTheConnectionFailsAloneAndTheNextArrives) {
  auto client = NewClient();
  ASSERT_OK(client->Connect());
  events_.WaitFor<events::Connected>();
  auto session = WaitSession(0);
  // One attribute of kFrameMaxSize characters fills the limit alone, so the rest of the node takes
  // it over.
  const Result<void> huge =
      client->SendNode({}, MakeNode("message", {{"id", std::string(kFrameMaxSize, 'x')}}));
  EXPECT_TRUE(test::FailsWith(huge, kErrFrameTooLarge));
  ASSERT_OK(client->SendNode({}, MakeNode("message", {{"id", std::string("after")}})));
  EXPECT_OK(session->WaitFor(Context().WithTimeout(test::kPatience), [](const Node& node) {
    return node.tag == "message" && AttrGetter(node).OptionalString("id") == "after";
  }));
  EXPECT_EQ(session->bad_frames(), 0);
  EXPECT_TRUE(client->IsConnected());
}

TEST_F(ClientTest, InitialFailureRetriesInBackgroundOnlyForServerErrors) {
  sandbox_->RefuseUpgrades(503, 1);
  auto client = NewClient();
  client->initial_auto_reconnect = true;
  // Connect succeeds although the first attempt is refused with 503: the failure is told as a
  // Disconnected event, and the retry runs in the background.
  ASSERT_OK(client->Connect());
  events_.WaitFor<events::Disconnected>();
  events_.WaitFor<events::Connected>();

  // A 401 is the service's refusal, not a server error, so here Connect itself fails even with the
  // same option set.
  sandbox_->RefuseUpgrades(401, 1);
  auto other = NewClient();
  other->initial_auto_reconnect = true;
  EXPECT_FALSE(other->Connect());
}

TEST_F(ClientTest, DestroyingInAnyStateIsPrompt) {
  {  // while a reconnection waits
    auto client = NewClient();
    // An hour per step turns a destructor that waits for the delay into an obvious hang. The wait
    // is still pending when the block ends.
    client->timings.reconnect_step = 1h;
    ASSERT_OK(client->Connect());
    events_.WaitFor<events::Connected>();
    // The first attempt after a link that logged in waits 0s: make it fail, so that the second
    // waits an hour.
    sandbox_->OnLogin([](Session& session) { session.Close(0); });
    WaitSession(0)->Close(0);
    events_.WaitFor<events::Disconnected>();
    // Session 1 is the immediate retry, which the login hook closes. The numbering runs on through
    // the blocks below, which get sessions 2 and 3 from the same sandbox.
    WaitSession(1);
    ASSERT_TRUE(
        test::Eventually([&] { return logs_.Contains("Automatically reconnecting after 1h"); }));
  }
  {  // while a handshake waits for an answer that never comes
    sandbox_->OnLogin([](Session&) {});
    auto client = NewClient();
    // Connect runs on a thread of its own so that Disconnect can interrupt it from here; if it did
    // not, the join would hang.
    std::thread connecting([&] { (void)client->Connect(); });
    WaitSession(2);
    client->Disconnect();
    connecting.join();
  }
  {  // connected, with a request in flight
    sandbox_->Handle("iq:silent", [](Session&, const Node&) {});
    auto client = NewClient();
    ASSERT_OK(client->Connect());
    // With no_retry the query ends with its connection. Otherwise it could wait for another one to
    // resend on, and the join below would have to wait too.
    std::thread asking([&] {
      (void)client->SendIQ({},
                           {.xmlns = "silent", .type = "get", .to = kServerJID, .no_retry = true});
    });
    // The silent login hook from the block above is still set, so no Connected event is to be
    // expected. The query's arrival at the service is the sign that the request is in flight.
    WaitNode(WaitSession(3), [](const Node& n) { return IsIQ(n, "silent"); });
    client->Disconnect();
    asking.join();
  }
}

TEST_F(ClientTest, LogoutTellsTheServiceAndDeletesTheDevice) {
  auto client = NewClient();
  // Read before the logout, which erases the device that holds it.
  const JID own = client->Store()->GetJID();
  ASSERT_OK(client->Connect());
  events_.WaitFor<events::Connected>();
  ASSERT_OK(client->Logout(Context().WithTimeout(test::kPatience)));
  const Node request = WaitNode(WaitSession(0), [](const Node& n) { return IsIQ(n, "md"); });
  const Node& remove = request.GetChildByTag({"remove-companion-device"});
  EXPECT_EQ(AttrGetter(remove).OptionalJIDOrEmpty("jid"), own);
  EXPECT_EQ(AttrGetter(remove).OptionalString("reason"), "user_initiated");
  EXPECT_TRUE(client->Store()->Deleted());
  EXPECT_FALSE(client->IsConnected());
  EXPECT_TRUE(test::FailsWith(client->Connect(), kErrDeviceDeleted));
}

TEST_F(ClientTest, MessengerModeDialsItsOwnEndpointAndCannotLogOut) {
  auto client = NewClient();
  const std::string sandbox_url = client->service.url;
  client->service.url = "wss://127.0.0.1:1/ws/chat";  // nothing listens there
  // The configured address must win over service.url, which leads nowhere, so a successful login
  // proves that it was used.
  client->messenger_config = MessengerConfig{
      .user_agent = "agent", .base_url = "https://messenger.example", .websocket_url = sandbox_url};
  ASSERT_OK(client->Connect());
  events_.WaitFor<events::Connected>();
  EXPECT_EQ(test::ErrorText(client->Logout(Context().WithTimeout(test::kPatience))),
            "can't logout with Messenger credentials");
  // The refusal comes before anything is erased, so the pairing is kept.
  EXPECT_FALSE(client->Store()->Deleted());
}

TEST_F(ClientTest, LogsInThroughRealProxies) {
  for (const bool socks : {false, true}) {
    SCOPED_TRACE(socks ? "SOCKS5" : "HTTP");
    const auto proxy =
        test::Must(socks ? test::ProxyProcess::StartSocks5() : test::ProxyProcess::StartHttp());
    // Makes the second pass wait for its own login, not for the one through the first proxy.
    events_.Clear();
    auto client = NewClient();
    ASSERT_OK(client->SetProxyAddress(proxy->url()));
    ASSERT_OK(client->Connect());
    events_.WaitFor<events::Connected>();
    // A ping answered after the login shows that the proxy carries ordinary traffic too, not just
    // the handshake.
    ASSERT_OK(client->SendIQ({}, {.xmlns = "w:p", .type = "get", .to = kServerJID}));
  }
}

TEST_F(ClientTest, ProxyOptionsChooseWhatUsesTheProxy) {
  const struct {
    SetProxyOptions options;
    // The expected use of the proxy for an upgrade before pairing, an upgrade of a paired device,
    // and media. For example, only_login keeps it for the first and the last but not for a paired
    // device.
    bool prelogin, paired, media;
  } cases[] = {
      {{}, true, true, true},
      {{.only_login = true}, true, false, true},
      {{.no_websocket = true}, false, false, true},
      {{.no_websocket = true, .no_media = true}, false, false, false},
  };
  for (const auto& c : cases) {
    auto client = NewClient();
    // Nothing has to listen at this address, since the test reads the dial settings and does not
    // connect.
    ASSERT_OK(client->SetProxyAddress("socks5://127.0.0.1:1080", c.options));
    EXPECT_EQ(!client->UpgradeDialSettings(false).proxy.empty(), c.prelogin);
    EXPECT_EQ(!client->UpgradeDialSettings(true).proxy.empty(), c.paired);
    EXPECT_EQ(!client->MediaDialSettings().proxy.empty(), c.media);
    // An empty address takes the proxy away again.
    ASSERT_OK(client->SetProxyAddress(""));
    EXPECT_TRUE(client->UpgradeDialSettings(true).proxy.empty());
  }
}

TEST_F(ClientTest, DispatchStopsAtAFailingHandler) {
  auto client = NewClient();
  // Drops the fixture's logging handler, so that calls and results come from the handlers added
  // here alone.
  client->RemoveEventHandlers();
  std::vector<int> calls;
  const std::uint32_t first = client->AddEventHandler([&](const Event&) { calls.push_back(1); });
  client->AddEventHandlerWithSuccessStatus([&](const Event&) {
    calls.push_back(2);
    return false;
  });
  client->AddEventHandler([&](const Event&) { calls.push_back(3); });
  // True even though the second handler returned false: a failing handler stops the ones after it,
  // but that is not what this result reports.
  EXPECT_TRUE(client->DispatchEvent(events::Connected{}));
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));

  calls.clear();
  EXPECT_TRUE(client->RemoveEventHandler(first));
  // The id went with the first removal, so a repeat finds nothing and says so.
  EXPECT_FALSE(client->RemoveEventHandler(first));
  EXPECT_TRUE(client->DispatchEvent(events::Connected{}));
  EXPECT_EQ(calls, (std::vector<int>{2}));

  client->RemoveEventHandlers();
  client->AddEventHandler([&](const Event&) { throw std::runtime_error("boom"); });
  client->AddEventHandler([&](const Event&) { calls.push_back(4); });
  // A throwing handler may have kept nothing of the event: it is to come again.
  EXPECT_EQ(client->Dispatch(events::Connected{}), Handled::kNotStored);
  // Still the 2 from before: the throwing handler is first in line, so the one that would add 4 is
  // not called.
  EXPECT_EQ(calls, (std::vector<int>{2}));
  // The stack of the dispatch follows the failure.
  EXPECT_TRUE(logs_.Contains("Event handler panicked while handling a Connected: boom\n"));
}

TEST_F(ClientTest, LogoutOfUnpairedClientSendsNothing) {
  auto client = NewClient(false);
  // An empty context is enough, as a client without an identity is refused before it has anything
  // to wait for.
  EXPECT_TRUE(test::FailsWith(client->Logout({}), kErrNotLoggedIn));
  EXPECT_EQ(test::ErrorText(client->SetProxyAddress("ftp://proxy")),
            "unsupported proxy scheme \"ftp\"");
  // An address that does not parse fails with the parser's error alone, never the address.
  const std::string bad = test::ErrorText(client->SetProxyAddress("http://user:secret@[bad"));
  EXPECT_FALSE(bad.empty());
  EXPECT_FALSE(bad.contains("secret")) << bad;
}

TEST_F(ClientTest, TheUnifiedSessionIdIsWithinAWeek) {
  auto client = NewClient();
  ASSERT_OK(client->Connect());
  events_.WaitFor<events::Connected>();
  auto session = WaitSession(0);
  client->SendUnifiedSession();
  const Node ib = WaitNode(session, [](const Node& n) { return n.tag == "ib"; });
  const std::string id = AttrGetter(ib.GetChildByTag({"unified_session"})).OptionalString("id");
  EXPECT_FALSE(id.empty());
  // 7 days of 86,400,000 milliseconds make 604,800,000; the id has to stay below that.
  EXPECT_LT(std::stoll(id), 604'800'000LL);
}

// Counts what the session has received so far, without waiting, so the caller must know that the
// nodes in question have arrived.
int CountNodes(const std::shared_ptr<Session>& session,
               const std::function<bool(const Node&)>& match) {
  int count = 0;
  for (const Node& node : session->Received()) count += match(node) ? 1 : 0;
  return count;
}

TEST_F(ClientTest, PreKeyUploadsSkipLikelyRaces) {
  // Starts at the real time because the handshake checks the sandbox's certificates by this clock,
  // and a made-up time could fall outside their validity.
  test::FakeClock clock(SystemClock().Now());
  auto client = NewClient();
  client->clock = &clock;
  ASSERT_OK(client->Connect());
  events_.WaitFor<events::Connected>();
  auto session = WaitSession(0);
  auto count_queries = [&] {
    return CountNodes(session, [](const Node& n) {
      return IsIQ(n, "encrypt") && n.GetOptionalChildByTag({"count"}).second;
    });
  };
  const Context ctx = Context().WithTimeout(test::kPatience);

  clock.Advance(5min);
  // Five minutes after the upload made at login, the client still asks the service for its count
  // before uploading. With 50 keys there it cancels, and the count stays as set.
  sandbox_->set_server_prekey_count(50);
  UploadPreKeys(*client, ctx, false);
  EXPECT_EQ(sandbox_->server_prekey_count(), 50);
  EXPECT_TRUE(logs_.Contains("Canceling prekey upload request due to likely race condition"));

  // One key fewer is enough for the upload to go ahead: 49 plus a batch of 50 makes 99.
  sandbox_->set_server_prekey_count(49);
  UploadPreKeys(*client, ctx, false);
  EXPECT_EQ(sandbox_->server_prekey_count(), 99);

  // With the last upload 11 minutes back, the client uploads without asking: 99 becomes 149 while
  // the number of count queries stays the same.
  clock.Advance(11min);
  const int asked = count_queries();
  UploadPreKeys(*client, ctx, false);
  EXPECT_EQ(sandbox_->server_prekey_count(), 149);
  EXPECT_EQ(count_queries(), asked);
}

TEST_F(ClientTest, MediaConnectionIsCachedForItsLifetime) {
  test::FakeClock clock(SystemClock().Now());
  auto client = NewClient();
  client->clock = &clock;
  ASSERT_OK(client->Connect());
  events_.WaitFor<events::Connected>();
  auto session = WaitSession(0);
  auto queries = [&] { return CountNodes(session, [](const Node& n) { return IsIQ(n, "w:m"); }); };
  MediaConnections media(*client);
  const Context ctx = Context().WithTimeout(test::kPatience);
  const Result<MediaConn> first = media.Refresh(ctx, false);
  ASSERT_OK(first);
  EXPECT_EQ(first->hosts.at(0).hostname, "127.0.0.1");
  EXPECT_EQ(first->ttl, 300);
  ASSERT_OK(media.Refresh(ctx, false));
  // Two refreshes but one query: the second was served from the cache.
  EXPECT_EQ(queries(), 1);
  // True forces a new query even though the cached connection is still good.
  ASSERT_OK(media.Refresh(ctx, true));
  EXPECT_EQ(queries(), 2);
  // One second past the lifetime of 300, so an unforced refresh has to ask again.
  clock.Advance(301s);
  ASSERT_OK(media.Refresh(ctx, false));
  EXPECT_EQ(queries(), 3);
  EXPECT_FALSE(logs_.Contains("sandbox-media-auth"));  // the token is masked in logged nodes

  // This reply leaves out auth_ttl, so it cannot be parsed.
  sandbox_->Handle("iq:w:m", [](Session& s, const Node& node) {
    s.Send(
        sandbox::IQResult(node, std::vector<Node>{MakeNode("media_conn",
                                                           {{"auth", std::string("a")},
                                                            {"ttl", std::string("1")},
                                                            {"max_buckets", std::string("1")}},
                                                           std::vector<Node>{MakeNode("host")})}));
  });
  EXPECT_EQ(test::ErrorText(media.Refresh(ctx, true)),
            "failed to parse media connections: [didn't find required attribute 'auth_ttl']");
  EXPECT_FALSE(media.Refresh(ctx, false));  // nothing was cached
  // The three from before, the forced one that failed to parse, and the unforced one after it. The
  // failure also keeps the earlier connection from being served, though its 300 seconds have not
  // passed on the fake clock.
  EXPECT_EQ(queries(), 5);
}

TEST_F(ClientTest, FetchedBundlesFailPerDevice) {
  auto client = NewClient();
  ASSERT_OK(client->Connect());
  events_.WaitFor<events::Connected>();
  // Three devices of one user, one for each outcome: a full bundle, an error in the reply, and no
  // mention in the reply at all.
  const JID good{.user = "1", .device = 1, .server = "s.whatsapp.net"};
  const JID bad{.user = "1", .device = 2, .server = "s.whatsapp.net"};
  const JID missing{.user = "1", .device = 3, .server = "s.whatsapp.net"};
  const KeyPair identity = NewKeyPair();
  const PreKey signed_key = CreateSignedPreKey(identity, 4);
  // Installed after the login, whose own pre-key queries use the same namespace and need the
  // sandbox's normal replies.
  sandbox_->Handle("iq:encrypt", [&](Session& s, const Node& node) {
    std::vector<Node> users{
        MakeNode("user", {{"jid", good}},
                 std::vector<Node>{MakeNode("registration", {}, Bytes{0, 0, 0, 5}),
                                   MakeNode("identity", {}, ToBytes(identity.pub)),
                                   PreKeyToNode(signed_key)}),
        MakeNode("user", {{"jid", bad}},
                 std::vector<Node>{MakeNode("error", {{"code", std::string("406")}})}),
    };
    s.Send(sandbox::IQResult(node, std::vector<Node>{MakeNode("list", {}, std::move(users))}));
  });
  const auto bundles =
      FetchPreKeysNoError(*client, Context().WithTimeout(test::kPatience), {good, bad, missing});
  ASSERT_TRUE(bundles.has_value());
  // The failed and the unmentioned device are left out of the map without failing the call; the
  // failure appears in the log.
  ASSERT_EQ(bundles->size(), 1u);
  // The four bytes 0, 0, 0, 5 are read with the highest first, which gives 5.
  EXPECT_EQ(bundles->at(good).registration_id, 5u);
  EXPECT_EQ(bundles->at(good).device_id, 1);
  EXPECT_TRUE(
      logs_.Contains("Failed to fetch prekey for 1:2@s.whatsapp.net: got error getting prekeys"));
  // An empty list of devices gives no map at all, unlike a list in which some devices failed.
  EXPECT_FALSE(FetchPreKeysNoError(*client, {}, {}).has_value());
}

}  // namespace
}  // namespace ostrel::tamsel
