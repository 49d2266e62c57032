#include "tamsel/messaging/redelivery.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/tasks.h"
#include "tamsel/binary/attrs.h"
#include "testing/support/eventually.h"

namespace ostrel::tamsel {
namespace {

using test::Eventually;

// Messages of two senders, handled again on one thread as the node-handling thread would.
class RedeliveryTest : public ::testing::Test {
 protected:
  // Nothing runs on the node thread once the test is over.
  void TearDown() override { node_thread_.Stop(); }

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
  WorkerPool node_thread_{{}, "node thread", 1, 1024};
  Redelivery redelivery_{{.queue_on_node_thread =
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
                          .reconnect = [](std::uint64_t) { return false; },
                          .first_wait = [] { return Duration(50ms); }},
                         Logger()};
};

// A handling that throws keeps its message in hand, to be tried again, and leaves nothing behind
// that would swallow the messages left after it.
TEST_F(RedeliveryTest, AHandlingThatThrowsKeepsItsMessageAndLosesNoLaterOne) {
  int attempts = 0;
  on_handle_again = [&](const std::string& id) {
    if (id == "A1" && attempts++ == 0) throw std::runtime_error("boom");
  };
  const MessageInfo a1 = From("1", "A1"), b1 = From("2", "B1");
  OnNodeThread([&] { redelivery_.Left(NodeOf(a1), a1); });
  ASSERT_TRUE(Eventually([&] { return attempts > 0; }));
  OnNodeThread([&] { redelivery_.Left(NodeOf(b1), b1); });
  EXPECT_TRUE(Eventually([&] {
    const std::vector<std::string> handled = Handled();
    return std::ranges::count(handled, "A1") == 1 && std::ranges::count(handled, "B1") == 1;
  }));
  EXPECT_TRUE(Eventually([&] { return redelivery_.held() == 0; }));
}

}  // namespace
}  // namespace ostrel::tamsel
