/*
 * Tests ChannelMediator through handlers that write to a shared journal, so that order and
 * omissions show up as entries, and then the idle and nudge behaviour of SqliteWalPollingStrategy.
 * Direct dispatch and queued dispatch treat a failing handler differently, and each has its own
 * test. What is only logged is read back through LogCapture.
 */
#include "gateway/core/mediator.h"

#include <gtest/gtest.h>

#include <mutex>

#include "gateway/core/polling.h"
#include "testing/support/assertions.h"
#include "testing/support/log_capture.h"

namespace ostrel::gateway {
namespace {

// Records what it saw into a shared journal, and fails or throws when told to.
class Recorder final : public DomainEventHandler {
 public:
  enum class Then { kSucceed, kFail, kThrow };

  Recorder(std::string label, std::vector<std::string>& journal, Then then = Then::kSucceed)
      : label_(std::move(label)), journal_(journal), then_(then) {}

  std::string EventName() const override { return "channel.gateway_connected"; }
  Result<void> Handle(const Context&, const DomainEventPtr& event) override {
    // Written before the outcome is decided, so a handler that fails or throws still leaves its
    // entry.
    journal_.push_back(label_ + ":" + event->GetEventName());
    if (then_ == Then::kFail) return Fail("{} failed", label_);
    if (then_ == Then::kThrow) throw std::runtime_error("boom");
    return {};
  }

 private:
  std::string label_;
  // A reference: the journal must outlive the recorder, which is why the tests declare it ahead of
  // the mediator.
  std::vector<std::string>& journal_;
  Then then_;
};

// The default name is the one Recorder serves; with another name the event finds no handler.
DomainEventPtr Event(std::string name = "channel.gateway_connected") {
  return std::make_shared<RawDomainEvent>(NewDomainEvent(std::move(name), {}, "", json::RawJson{}));
}

TEST(ChannelMediator, DispatchRunsHandlersInOrderAndStopsAtTheFirstFailure) {
  std::vector<std::string> journal;
  ChannelMediator mediator;
  mediator.Register(std::make_shared<Recorder>("A", journal));
  mediator.Register(std::make_shared<Recorder>("B", journal));
  mediator.Register(std::make_shared<Recorder>("C", journal));
  mediator.RegisterCallback(
      [&](const Context&, const DomainEventPtr&) { journal.push_back("cb"); });

  ASSERT_OK(mediator.Dispatch({}, Event()));
  // No handler has this name, yet the callback runs, which accounts for the second "cb" below.
  ASSERT_OK(mediator.Dispatch({}, Event("channel.unhandled")));
  EXPECT_EQ(journal,
            (std::vector<std::string>{"A:channel.gateway_connected", "B:channel.gateway_connected",
                                      "C:channel.gateway_connected", "cb", "cb"}));

  journal.clear();
  ChannelMediator failing;
  failing.Register(std::make_shared<Recorder>("A", journal));
  failing.Register(std::make_shared<Recorder>("B", journal, Recorder::Then::kFail));
  failing.Register(std::make_shared<Recorder>("C", journal));
  failing.RegisterCallback([&](const Context&, const DomainEventPtr&) { journal.push_back("cb"); });
  EXPECT_EQ(failing.Dispatch({}, Event()).error().text(), "B failed");
  // The entries are those of A and B; neither C nor the callback ran after B failed.
  EXPECT_EQ(journal.size(), 2u);
}

TEST(ChannelMediator, ThrowingHandlersAndCallbacksDoNotEndTheProcess) {
  const test::LogCapture log;
  std::vector<std::string> journal;
  ChannelMediator mediator;
  mediator.Register(std::make_shared<Recorder>("A", journal, Recorder::Then::kThrow));
  EXPECT_EQ(mediator.Dispatch({}, Event()).error().text(), "handler panicked: boom");
  EXPECT_TRUE(log.Contains("internal mediator: handler panicked event=channel.gateway_connected"));

  ChannelMediator with_callback;
  // Not a std::exception, so this goes through the catch-all branch of CaughtText.
  with_callback.RegisterCallback([](const Context&, const DomainEventPtr&) { throw 7; });
  EXPECT_OK(with_callback.Dispatch({}, Event()));
  EXPECT_TRUE(log.Contains("internal mediator: callback panicked"));
}

TEST(ChannelMediator, PublishedEventsAreAllDispatchedBeforeStopReturns) {
  const test::LogCapture log;
  std::vector<std::string> journal;
  ChannelMediator mediator;
  mediator.Register(std::make_shared<Recorder>("A", journal, Recorder::Then::kFail));
  mediator.Register(std::make_shared<Recorder>("B", journal));
  int called_back = 0;
  mediator.RegisterCallback([&](const Context&, const DomainEventPtr&) { ++called_back; });

  CancelScope publisher;
  // Nothing takes from the queue yet; three events fit its capacity of 256, so Publish does not
  // wait.
  for (int i = 0; i < 3; ++i) ASSERT_OK(mediator.Publish(publisher.context(), Event()));
  publisher.Cancel();  // the publisher's end cuts nothing short
  mediator.Start({});
  // Called straight after Start, so the events may still be queued; Stop has to see all three
  // dispatched before it returns.
  mediator.Stop();

  // Three events times two handlers: B gets each event although A failed on it.
  EXPECT_EQ(journal.size(), 6u);  // a failing handler does not stop the next one
  EXPECT_EQ(called_back, 3);
  EXPECT_TRUE(
      log.Contains("domain event handler failed event=channel.gateway_connected error=A failed"));
  EXPECT_EQ(mediator.Publish({}, Event()).error().text(),
            "mediator is stopped, dropping event channel.gateway_connected");
}

TEST(SqliteWalPollingStrategy, DoublesWhileIdleAndResetsAtANudge) {
  SqliteWalPollingStrategy strategy(1ms, 8ms);
  std::vector<Duration> waits;
  for (int i = 0; i < 5; ++i) {
    // Read before each wait, so the list shows the interval about to be used: it doubles after a
    // wait that ran out and stays at the 8ms limit.
    waits.push_back(strategy.current());
    ASSERT_OK(strategy.Wait({}, ""));
  }
  EXPECT_EQ(waits, (std::vector<Duration>{1ms, 2ms, 4ms, 8ms, 8ms}));

  SqliteWalPollingStrategy slow(1h, 1h);
  for (int i = 0; i < 3; ++i) ASSERT_OK(slow.Notify({}, ""));
  ASSERT_OK(slow.Wait({}, ""));  // at once: the nudges count as one
  // The first Wait used up the nudge, so this one sleeps until its 5ms deadline. Had the three
  // nudges been counted singly, it would have returned at once with success.
  EXPECT_TRUE(slow.Wait(Context().WithTimeout(5ms), "").error().Is(kErrDeadlineExceeded));
  EXPECT_EQ(slow.current(), 1h);
}

}  // namespace
}  // namespace ostrel::gateway
