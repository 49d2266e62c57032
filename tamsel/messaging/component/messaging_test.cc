#include "tamsel/messaging/component/messaging.h"

#include <gtest/gtest.h>

#include "tamsel/connection/errors.h"
#include "tamsel/messaging/test_devices.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel {
namespace {

using messaging_test::PhoneJID;

class MessagingTest : public messaging_test::DevicesTest {};

// The parts meet over a real client: a send asks the client for devices, which fails cleanly
// while it is not connected.
TEST_F(MessagingTest, ASendWhileDisconnectedFailsAtTheDeviceLookup) {
  std::shared_ptr<Device> device = Paired(PhoneJID("1", 1));
  Client client(device, Logger());
  Messaging messaging(client, {});
  WAWebProtobufsE2E::Message message;
  message.set_conversation("hello");
  auto [response, sent] = messaging.SendMessage({}, PhoneJID("2"), message);
  EXPECT_TRUE(test::FailsWith(sent, kErrNotConnected)) << test::ErrorText(sent);
  EXPECT_FALSE(response.id.empty());
  EXPECT_EQ(response.sender, PhoneJID("1", 1));
}

TEST_F(MessagingTest, DisappearingTimersOnlyInChatsThatHaveThem) {
  std::shared_ptr<Device> device = Paired(PhoneJID("1", 1));
  Client client(device, Logger());
  Messaging messaging(client, {});
  EXPECT_EQ(
      test::ErrorText(messaging.SetDisappearingTimer({}, NewJID("9", kNewsletterServer), 24h)),
      "can't set disappearing time in a newsletter chat");
  EXPECT_TRUE(test::FailsWith(messaging.SetDisappearingTimer({}, NewJID("1-2", kGroupServer), 24h),
                              kErrNotConnected));
}

}  // namespace
}  // namespace ostrel::tamsel
