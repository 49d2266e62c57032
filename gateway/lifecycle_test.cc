/*
 * Checks the order in which Lifecycle runs its hooks, and what happens when one fails. The
 * fixture's Add appends hooks that write each action to ran_ before they may fail, and failing_
 * names the one action to fail. A test adds hooks, calls Start and Stop, then compares ran_ with
 * the order it expects.
 */
#include "gateway/lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/assertions.h"
#include "testing/support/log_capture.h"

namespace ostrel::gateway {
namespace {

using ::testing::ElementsAre;

class LifecycleTest : public ::testing::Test {
 protected:
  // A hook that records its actions, and fails the ones named in `failing`.
  void Add(std::string name, bool with_start = true) {
    Lifecycle::Action start;
    if (with_start) {
      start = [this, name](const Context&) -> Result<void> {
        ran_.push_back("start " + name);
        // Read when the action runs, so a test may set failing_ after Add. The start returns its
        // error while the stop throws, which covers both ways an action can fail.
        if (failing_ == "start " + name) return Fail("{} would not start", name);
        return {};
      };
    }
    lifecycle_.Append({name, start, [this, name](const Context&) -> Result<void> {
                         ran_.push_back("stop " + name);
                         if (failing_ == "stop " + name) throw std::runtime_error("stuck");
                         return {};
                       }});
  }

  test::LogCapture log_;
  Lifecycle lifecycle_;
  std::vector<std::string> ran_;
  std::string failing_;
};

TEST_F(LifecycleTest, StartsInOrderAndStopsInReverse) {
  Add("store", false);
  Add("outbox");
  Add("http");
  ASSERT_OK(lifecycle_.Start({}));
  ASSERT_OK(lifecycle_.Stop({}));
  EXPECT_THAT(ran_,
              ElementsAre("start outbox", "start http", "stop http", "stop outbox", "stop store"));
}

TEST_F(LifecycleTest, AFailedStartStopsWhatHadStarted) {
  Add("store", false);
  Add("outbox");
  Add("http");
  failing_ = "start http";
  const auto started = lifecycle_.Start({});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "start http: http would not start");
  // http, whose start failed, is not stopped; store, which has no start, is.
  EXPECT_THAT(ran_, ElementsAre("start outbox", "start http", "stop outbox", "stop store"));
  ASSERT_OK(lifecycle_.Stop({}));  // Nothing is left to stop.
  EXPECT_EQ(ran_.size(), 4u);
}

TEST_F(LifecycleTest, StopGoesOnAfterAFailureAndBeginsNothingOnceItsBudgetIsSpent) {
  Add("store", false);
  Add("outbox");
  Add("http");
  failing_ = "stop http";
  ASSERT_OK(lifecycle_.Start({}));
  const auto stopped = lifecycle_.Stop({});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "stop http: stuck");
  // store comes last in the reverse order, so its stop shows that the failure of http did not end
  // the loop.
  EXPECT_THAT(ran_, ::testing::Contains("stop store"));

  Lifecycle spent;
  spent.Append({"http", nullptr, [](const Context&) -> Result<void> { return {}; }});
  ASSERT_OK(spent.Start({}));
  CancelScope ended;
  ended.Cancel();
  // No stop has run, so there is no earlier failure to report and the context's own error comes
  // back.
  EXPECT_TRUE(spent.Stop(ended.context()).error().Is(kErrCanceled));
}

}  // namespace
}  // namespace ostrel::gateway
