/*
 * Runs EventStreamController with several live listeners and checks what each one receives. The
 * controller hands its sink to the fixture at the first request, and the tests then call that sink
 * as a source of events. Each listener is a task that runs Handle on its own ListenerWriter, while
 * the test thread polls the writer's text until the expected frames arrive. The writers are locals
 * of a test, so the tasks are stopped before it returns.
 */
#include "gateway/http/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "base/tasks.h"
#include "testing/support/eventually.h"

namespace ostrel::gateway {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Keeps what a listener was sent; a held writer blocks in Flush, as a client that reads nothing.
class ListenerWriter final : public ResponseWriter {
 public:
  Headers& headers() override { return headers_; }
  void WriteHeader(int status) override { status_ = status; }
  Result<void> Write(std::string_view data) override {
    // Appends even while the writer is held, so the text already includes the frame whose Flush is
    // blocked.
    const std::lock_guard lock(mutex_);
    text_.append(data);
    return {};
  }
  Result<void> Flush() override {
    std::unique_lock lock(mutex_);
    // Only Hold(false) ends this wait, not the request's context, so a held writer must be
    // released before its task can finish.
    released_.wait(lock, [&] { return !held_; });
    return {};
  }
  int status() const override { return status_; }
  bool committed() const override { return true; }
  bool Reset() override { return false; }
  void Abort() override {}

  void Hold(bool held) {
    const std::lock_guard lock(mutex_);
    held_ = held;
    released_.notify_all();
  }
  std::string text() const {
    const std::lock_guard lock(mutex_);
    // A copy made under the lock, since the listener's task may append meanwhile.
    return text_;
  }
  int Count(std::string_view piece) const {
    const std::string all = text();
    int count = 0;
    for (std::size_t at = all.find(piece); at != std::string::npos; at = all.find(piece, at + 1)) {
      ++count;
    }
    return count;
  }

 private:
  Headers headers_;
  int status_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::string text_;
  bool held_ = false;
};

class EventStreamTest : public ::testing::Test {
 protected:
  // The default of 24h keeps pings out of the text, where a test compares consecutive frames.
  explicit EventStreamTest(Duration ping = 24h)
      : controller_([this](EventStreamController::Sink sink) { sink_ = std::move(sink); }, ping) {}

  void Listen(ListenerWriter& writer) {
    const std::size_t before = controller_.listener_count();
    listeners_.Spawn("listener", [this, &writer](const Context& ctx) {
      Request request{.method = "GET", .path = "/api/events", .context = ctx};
      controller_.Handle(request, writer);
    });
    // sink_ is empty before the first request and events reach connected listeners only, so a test
    // sends nothing until this wait has ended.
    ASSERT_TRUE(test::Eventually([&] { return controller_.listener_count() == before + 1; }));
  }

  EventStreamController::Sink sink_;
  EventStreamController controller_;
  TaskGroup listeners_;
};

TEST_F(EventStreamTest, StreamsIntegrationEventsAndListedDomainEventsToEveryListener) {
  ListenerWriter first;
  ListenerWriter second;
  Listen(first);
  Listen(second);
  EXPECT_EQ(first.headers().Get("Content-Type"), "text/event-stream");
  // A domain event that is not listed: it is dropped, which leaves two frames of the three events.
  sink_("channel.remote_pinned", true, R"({"name":"channel.remote_pinned"})");
  sink_("channel.message_received", true, R"({"name":"channel.message_received"})");
  sink_("integration.channel.connected", false, R"({"name":"integration.channel.connected"})");
  for (const ListenerWriter* writer : {&first, &second}) {
    EXPECT_TRUE(test::Eventually([&] { return writer->Count("data: ") == 2; }));
    EXPECT_THAT(writer->text(), ::testing::StartsWith(": connected\n\n"));
    EXPECT_THAT(writer->text(),
                HasSubstr("data: {\"name\":\"channel.message_received\"}\n\n"
                          "data: {\"name\":\"integration.channel.connected\"}\n\n"));
    EXPECT_THAT(writer->text(), Not(HasSubstr("remote_pinned")));
  }
  listeners_.Stop();
  EXPECT_EQ(controller_.listener_count(), 0u);
}

TEST_F(EventStreamTest, AListenerThatFallsBehindLosesEventsAndNobodyElseDoes) {
  ListenerWriter stalled;
  ListenerWriter prompt;
  Listen(stalled);
  Listen(prompt);
  stalled.Hold(true);
  for (int i = 0; i < 100; ++i) {
    sink_("integration.channel.sync_progress", false, fmt::format("{}", i));
    // Waiting for prompt after each event keeps its queue short, so only stalled can overflow.
    ASSERT_TRUE(test::Eventually([&] { return prompt.Count("data: ") == i + 1; }));
  }
  stalled.Hold(false);
  EXPECT_TRUE(test::Eventually([&] { return stalled.Count("data: ") >= 64; }));
  // 64 frames wait in the queue, and one more may already be written and blocked in Flush: 64 + 1
  // = 65.
  EXPECT_LE(stalled.Count("data: "), 65);
  listeners_.Stop();
}

class PingTest : public EventStreamTest {
 protected:
  PingTest() : EventStreamTest(20ms) {}
};

TEST_F(PingTest, PingsOnAFixedPeriod) {
  ListenerWriter writer;
  Listen(writer);
  EXPECT_TRUE(test::Eventually([&] { return writer.Count(": ping\n\n") >= 3; }));
  listeners_.Stop();
}

}  // namespace
}  // namespace ostrel::gateway
