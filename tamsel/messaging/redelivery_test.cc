#include "tamsel/messaging/redelivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/tasks.h"
#include "tamsel/binary/attrs.h"
#include "testing/support/eventually.h"

namespace ostrel::tamsel {
namespace {

using test::Eventually;

// Messages handled again on one thread, as the node-handling thread would; what the hooks do is
// each test's, set before Start.
class RedeliveryTest : public ::testing::Test {
 protected:
  void TearDown() override { End(); }

  // Nothing runs on the node thread or in the hooks from now on. A test whose hooks use its own
  // locals calls it before they go.
  void End() {
    node_thread_.Stop();
    redelivery_.reset();
  }

  void Start(Redelivery::Limits limits) {
    redelivery_ = std::make_unique<Redelivery>(
        Redelivery::Hooks{.queue_on_node_thread =
                              [this](std::function<void(const Context&)> work) {
                                return node_thread_.Submit(std::move(work));
                              },
                          .handle_again =
                              [this](const Context&, const Node& node, bool) {
                                const std::string id = AttrUtility(node.attrs).OptionalString("id");
                                on_handle_again(id);
                                const std::lock_guard lock(mutex_);
                                handled_.push_back(id);
                              },
                          .owner_disconnects = [] { return std::uint64_t{0}; },
                          .reconnect = [this](std::uint64_t) { return on_reconnect(); },
                          .first_wait = [] { return Duration(20ms); }},
        Logger(), limits);
  }

  static MessageInfo From(std::string_view user, std::string id) {
    MessageInfo info;
    info.id = std::move(id);
    info.source.sender = JID{.user = std::string(user), .server = std::string(kUserServer)};
    return info;
  }
  static Node NodeOf(const MessageInfo& info) { return MakeNode("message", {{"id", info.id}}); }

  // Runs on the node thread, as a node handler would.
  void OnNodeThread(std::function<void()> work) {
    ASSERT_TRUE(node_thread_.Submit([work = std::move(work)](const Context&) { work(); }));
  }

  std::vector<std::string> Handled() {
    const std::lock_guard lock(mutex_);
    return handled_;
  }

  std::mutex mutex_;
  std::vector<std::string> handled_;  // guarded by mutex_
  std::function<void(const std::string& id)> on_handle_again = [](const std::string&) {};
  std::function<bool()> on_reconnect = [] { return false; };
  WorkerPool node_thread_{{}, "node thread", 1, 1024};
  std::unique_ptr<Redelivery> redelivery_;
};

// A handling that throws keeps its message in hand, to be tried again, and leaves nothing behind
// that would swallow the messages left after it.
TEST_F(RedeliveryTest, AHandlingThatThrowsKeepsItsMessageAndLosesNoLaterOne) {
  std::atomic<int> attempts{0};
  on_handle_again = [&](const std::string& id) {
    if (id == "A1" && attempts++ == 0) throw std::runtime_error("boom");
  };
  Start({});
  const MessageInfo a1 = From("1", "A1"), b1 = From("2", "B1");
  OnNodeThread([&] { redelivery_->Left(NodeOf(a1), a1, LeftBecause::kRefused); });
  ASSERT_TRUE(Eventually([&] { return attempts > 0; }));
  OnNodeThread([&] { redelivery_->Left(NodeOf(b1), b1, LeftBecause::kRefused); });
  EXPECT_TRUE(Eventually([&] {
    const std::vector<std::string> handled = Handled();
    return std::ranges::count(handled, "A1") == 1 && std::ranges::count(handled, "B1") == 1;
  }));
  EXPECT_TRUE(Eventually([&] { return redelivery_->held() == 0; }));
}

// A message that keeps being left is let go for a reconnection, once here: the login that follows
// brings it again, and past that one it stays in hand. A login that the owner made counts the
// reconnections anew, so that the message is let go and reconnected for again.
TEST_F(RedeliveryTest, ALoginOfTheOwnersCountsTheReconnectionsAnew) {
  const MessageInfo a1 = From("1", "A1");
  // Also from the reconnection's thread, where a failure could not be asserted.
  const auto deliver = [&] {
    (void)node_thread_.Submit(
        [this, a1](const Context&) { redelivery_->Left(NodeOf(a1), a1, LeftBecause::kRefused); });
  };
  std::atomic<int> reconnections{0};
  on_handle_again = [&](const std::string&) {
    redelivery_->Left(NodeOf(a1), a1, LeftBecause::kRefused);
  };
  on_reconnect = [&] {
    ++reconnections;
    // The connection is reset, which runs no disconnect hook, and the login that follows brings
    // the message again.
    redelivery_->LoggedIn();
    deliver();
    return true;
  };
  Start(
      {.give_up_after = 100ms, .max_reconnects = 1, .max_wait = 50ms, .max_reconnect_wait = 50ms});
  deliver();
  ASSERT_TRUE(Eventually([&] { return reconnections == 1; }));
  std::this_thread::sleep_for(500ms);  // past the give-up time a few times over
  EXPECT_EQ(reconnections, 1) << "no reconnection past the limit";
  EXPECT_EQ(redelivery_->held(), 1u) << "kept in hand instead";

  redelivery_->Forget();
  redelivery_->LoggedIn();  // the owner's
  deliver();
  EXPECT_TRUE(Eventually([&] { return reconnections >= 2; }));
  End();  // the hooks use this block's locals
}

// The owner's disconnection between the reconnection asked for here and its login makes that login
// the owner's: the reconnections are counted anew. A reconnection refused later leaves one asked
// for earlier still to come.
TEST_F(RedeliveryTest, TheLoginAfterTheOwnersDisconnectionCountsTheReconnectionsAnew) {
  const MessageInfo a1 = From("1", "A1");
  std::atomic<int> asked{0};
  on_handle_again = [&](const std::string&) {
    redelivery_->Left(NodeOf(a1), a1, LeftBecause::kRefused);
  };
  // No login follows by itself. The second is refused.
  on_reconnect = [&] { return ++asked != 2; };
  Start(
      {.give_up_after = 100ms, .max_reconnects = 2, .max_wait = 50ms, .max_reconnect_wait = 50ms});
  OnNodeThread([&] { redelivery_->Left(NodeOf(a1), a1, LeftBecause::kRefused); });
  ASSERT_TRUE(Eventually([&] { return asked == 2; }));  // once the first had no login in time
  ASSERT_TRUE(Eventually([&] { return redelivery_->reconnections() == 1; }));
  redelivery_->LoggedIn();  // the first one's, late
  EXPECT_EQ(redelivery_->reconnections(), 1) << "still counted";

  OnNodeThread([&] { redelivery_->Left(NodeOf(a1), a1, LeftBecause::kRefused); });
  ASSERT_TRUE(Eventually([&] { return asked == 3; }));
  EXPECT_EQ(redelivery_->reconnections(), 2);
  redelivery_->Forget();    // the owner disconnects before that login
  redelivery_->LoggedIn();  // and connects again
  EXPECT_EQ(redelivery_->reconnections(), 0);
  End();  // the hooks use this block's locals
}

// A reconnection refused while the owner disconnects leaves that disconnection's mark: the login
// that follows is the owner's, not the one asked for before, and counts the reconnections anew.
TEST_F(RedeliveryTest, ARefusedReconnectionLeavesTheOwnersDisconnectionItsMark) {
  const MessageInfo a1 = From("1", "A1");
  std::atomic<int> asked{0};
  on_handle_again = [&](const std::string&) {
    redelivery_->Left(NodeOf(a1), a1, LeftBecause::kRefused);
  };
  on_reconnect = [&] {
    if (++asked == 1) return true;  // no login follows
    redelivery_->Forget();          // the owner disconnects meanwhile
    return false;
  };
  Start(
      {.give_up_after = 100ms, .max_reconnects = 2, .max_wait = 50ms, .max_reconnect_wait = 50ms});
  OnNodeThread([&] { redelivery_->Left(NodeOf(a1), a1, LeftBecause::kRefused); });
  ASSERT_TRUE(Eventually([&] { return asked == 2; }));
  ASSERT_TRUE(Eventually([&] { return redelivery_->reconnections() == 1; }));
  redelivery_->LoggedIn();  // the owner's
  EXPECT_EQ(redelivery_->reconnections(), 0);
  End();  // the hooks use this block's locals
}

}  // namespace
}  // namespace ostrel::tamsel
