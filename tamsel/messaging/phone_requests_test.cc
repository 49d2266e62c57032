#include "tamsel/messaging/phone_requests.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/support/assertions.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel {
namespace {

MessageInfo Info(std::string id) {
  MessageInfo info;
  info.id = std::move(id);
  info.source.chat = NewJID("222", kUserServer);
  info.source.sender = NewJID("222", kUserServer);
  return info;
}

struct Sent {
  std::mutex mutex;
  std::vector<std::string> ids;
  PhoneRequests::SendPeerMessage Sender() {
    return [this](const Context&, WAWebProtobufsE2E::Message& message) -> Result<void> {
      const std::lock_guard lock(mutex);
      ids.push_back(message.protocolmessage()
                        .peerdataoperationrequestmessage()
                        .placeholdermessageresendrequest(0)
                        .messagekey()
                        .id());
      return {};
    };
  }
};

TEST(PhoneRequestsTest, DelayedRequestsAreOncePerMessageAndCancellable) {
  Sent sent;
  PhoneRequests requests(
      sent.Sender(), [] { return OwnAddresses{}; }, {.automatic_rerequest = true, .delay = 1ms}, {},
      Logger());
  requests.RequestLater(Info("A"));
  requests.RequestLater(Info("A"));
  ASSERT_OK(requests.WaitIdle({}));
  EXPECT_EQ(sent.ids, std::vector<std::string>{"A"});

  PhoneRequests slow(
      sent.Sender(), [] { return OwnAddresses{}; }, {.automatic_rerequest = true, .delay = 1h}, {},
      Logger());
  slow.RequestLater(Info("B"));
  slow.RequestLater(Info("C"));
  slow.Cancel("B");
  slow.CancelAll();
  ASSERT_OK(slow.WaitIdle({}));
  EXPECT_EQ(sent.ids, std::vector<std::string>{"A"});
}

TEST(PhoneRequestsTest, WithoutTheSettingOnlyImmediateRequestsGoOut) {
  Sent sent;
  PhoneRequests requests(
      sent.Sender(), [] { return OwnAddresses{}; }, {.delay = 1ms}, {}, Logger());
  requests.RequestLater(Info("A"));
  ASSERT_OK(requests.WaitIdle({}));
  EXPECT_TRUE(sent.ids.empty());
  requests.RequestNow({}, Info("B"));
  EXPECT_EQ(sent.ids, std::vector<std::string>{"B"});
  requests.RequestSoon(Info("C"));  // on a worker, with no delay and whatever the setting
  ASSERT_OK(requests.WaitIdle({}));
  EXPECT_EQ(sent.ids, (std::vector<std::string>{"B", "C"}));
}

}  // namespace
}  // namespace ostrel::tamsel
