#include "gateway/channel/channel_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "gateway/channel/errors.h"
#include "gateway/channel/module.h"
#include "gateway/core/polling.h"
#include "testing/fake_channel/fake_channel.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/log_capture.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel::gateway {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kOwner = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::string_view kStranger = "11111111-2222-4333-8444-555555555555";

struct Answer {
  int status;
  std::string body;
  json::Value json;
};

class ChannelRoutesTest : public ::testing::Test {
 protected:
  ChannelRoutesTest()
      : store_(test::Must(NewSqliteStore({}, dir_.path()))),
        notify_(50ms, 2s),
        unit_of_work_(store_->DB(), &notify_),
        events_(*store_, unit_of_work_),
        module_(*store_, events_, unit_of_work_, factory_, 200ms) {
    RegisterChannelErrorCodes();
    router_.RegisterControllers(module_.controllers());
  }

  Answer Call(std::string method, std::string target, std::string body = "",
              std::string_view owner = kOwner) {
    Request request{.method = std::move(method), .body = std::move(body)};
    const auto halves = Cut(target, "?");
    request.path = halves ? std::string(halves->first) : target;
    request.raw_query = halves ? std::string(halves->second) : "";
    if (!owner.empty()) request.headers.Set("X-Owner-Id", owner);
    RecordingResponseWriter writer;
    router_.Serve(request, writer);
    return {writer.status(), writer.body(), json::Parse(writer.body()).value_or(json::Value())};
  }

  std::string Create(std::string_view name) {
    const Answer created =
        Call("POST", "/api/channel/channels/whatsapp", fmt::format(R"({{"name":"{}"}})", name));
    EXPECT_EQ(created.status, 201) << created.body;
    return created.json.Find("id") ? created.json.Find("id")->text() : "";
  }

  std::string StoredStatus(const std::string& id) {
    return test::Must(module_.repository().Find({}, id))->status;
  }

  test::LogCapture log_;
  test::TempDir dir_;
  test::FakeChannelFactory factory_;
  std::unique_ptr<SqliteStore> store_;
  SqliteWalPollingStrategy notify_;
  SqliteUnitOfWork unit_of_work_;
  SqliteDomainEventRepository events_;
  ChannelModule module_;
  HttpRouter router_;
};

TEST_F(ChannelRoutesTest, CreatesListsFindsAndDeletesChannels) {
  const std::string id = Create("support");
  EXPECT_EQ(Call("POST", "/api/channel/channels/whatsapp", R"({"name":"support"})").status, 409);
  Create("sales");

  const Answer list = Call("GET", "/api/channel/channels?limit=1");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.json.Find("total")->text(), "2");
  ASSERT_EQ(list.json.Find("items")->items().size(), 1u);
  EXPECT_EQ(list.json.Find("items")->items()[0].Find("name")->text(), "sales");
  EXPECT_EQ(Call("GET", "/api/channel/channels?limit=101").status, 400);
  EXPECT_EQ(Call("GET", "/api/channel/channels", "", kStranger).json.Find("total")->text(), "0");

  const Answer found = Call("GET", "/api/channel/channels/" + id);
  EXPECT_EQ(found.status, 200);
  EXPECT_THAT(found.body, HasSubstr(R"("ownerRemoteId":"","credentials":{},"status":"CREATED")"));
  EXPECT_EQ(Call("GET", "/api/channel/channels/" + id, "", "").status, 200);
  EXPECT_EQ(Call("GET", "/api/channel/channels/" + id, "", kStranger).status, 404);
  EXPECT_EQ(Call("GET", "/api/channel/channels/not-a-uuid").status, 400);

  EXPECT_EQ(Call("DELETE", "/api/channel/channels/" + id, "", kStranger).status, 404);
  EXPECT_EQ(Call("DELETE", "/api/channel/channels/" + id).body,
            fmt::format(R"({{"id":"{}"}})", id) + "\n");
  EXPECT_EQ(Call("GET", "/api/channel/channels/" + id).json.Find("code")->text(),
            "INTEGRATION_NOT_FOUND");
  EXPECT_EQ(Create("support").empty(), false);  // a deleted channel's name is free again
}

TEST_F(ChannelRoutesTest, ParallelResolvesMakeOneChannel) {
  std::vector<std::thread> threads;
  std::vector<std::string> ids(20);
  std::atomic<int> created = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      const Answer answer = Call("GET", "/api/channel/channels/resolve?platform=WHATSAPP");
      ids[i] = answer.json.Find("id") ? answer.json.Find("id")->text() : answer.body;
      if (answer.body.contains(R"("created":true)")) ++created;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(created, 1);
  for (const std::string& id : ids) EXPECT_EQ(id, ids.front());
  EXPECT_THAT(Call("GET", "/api/channel/channels/resolve?platform=WHATSAPP").body,
              HasSubstr(R"("name":"whatsapp-7c9e6679")"));
  EXPECT_EQ(Call("GET", "/api/channel/channels/resolve?platform=whatsapp").status, 400);
}

TEST_F(ChannelRoutesTest, ConnectPairsANewAccountAndConnectsALinkedOne) {
  const std::string id = Create("pairing");
  const Answer paired = Call("POST", "/api/channel/channels/" + id + "/connect");
  EXPECT_EQ(paired.body,
            fmt::format(R"({{"id":"{}","state":"CONNECTING","qrCode":"code-1"}})", id) + "\n");
  EXPECT_EQ(StoredStatus(id), "CONNECTING");

  const Uuid uuid = *Uuid::Parse(id);
  auto live = factory_.Latest(uuid);
  live->linked = true;
  live->connects_at_once = false;
  EXPECT_THAT(Call("POST", "/api/channel/channels/" + id + "/connect").body,
              HasSubstr(R"("state":"CONNECTING"})"));
  EXPECT_THAT(live->calls(), ::testing::Contains("Connect"));
  live->Confirm();
  EXPECT_THAT(Call("POST", "/api/channel/channels/" + id + "/connect").body,
              HasSubstr(R"("state":"CONNECTED"})"));

  // Only a linked account connects without pairing; any other refusal is an error.
  const std::string other = Create("broken");
  ASSERT_OK(module_.registry().Register({}, *Uuid::Parse(other), {}));
  factory_.Latest(*Uuid::Parse(other))->FailNext("GetQRChannel", "store unreadable");
  EXPECT_EQ(Call("POST", "/api/channel/channels/" + other + "/connect").status, 500);
  EXPECT_THAT(factory_.Latest(*Uuid::Parse(other))->calls(),
              ::testing::Not(::testing::Contains("Connect")));
  EXPECT_EQ(StoredStatus(other), "CREATED");
}

TEST_F(ChannelRoutesTest, LogoutStoresDisconnectedAndPresenceNeedsALiveConnection) {
  const std::string id = Create("logout");
  EXPECT_EQ(Call("DELETE", "/api/channel/channels/" + id + "/logout").status, 400);
  EXPECT_EQ(Call("PUT", "/api/channel/channels/" + id + "/presence", R"({"presence":"AVAILABLE"})")
                .status,
            400);

  EXPECT_EQ(Call("POST", "/api/channel/channels/" + id + "/restart").status, 200);
  EXPECT_EQ(Call("PUT", "/api/channel/channels/" + id + "/presence", R"({"presence":"AVAILABLE"})")
                .status,
            204);
  EXPECT_EQ(Call("PUT", "/api/channel/channels/" + id + "/presence", R"({"presence":"COMPOSING"})")
                .status,
            500);

  const Answer out = Call("DELETE", "/api/channel/channels/" + id + "/logout");
  EXPECT_THAT(out.body, HasSubstr(R"("state":"DISCONNECTED")"));
  EXPECT_EQ(StoredStatus(id), "DISCONNECTED");
  EXPECT_EQ(module_.registry().Count(), 0u);
}

TEST_F(ChannelRoutesTest, ReconnectsTheChannelsThatWereActiveAndStillAre) {
  const std::string kept = Create("kept");
  const std::string gone = Create("gone");
  for (const std::string& id : {kept, gone}) {
    auto channel = *test::Must(module_.repository().Find({}, id));
    channel.SetConnected("5511999990000@s.whatsapp.net");
    ASSERT_OK(module_.repository().Save({}, channel));
  }
  module_.StartReconnecting();
  ASSERT_OK(module_.repository().Delete({}, gone));
  EXPECT_TRUE(test::Eventually([&] { return module_.registry().Count() == 1; }));
  EXPECT_NE(module_.registry().Get(*Uuid::Parse(kept)), nullptr);
  EXPECT_EQ(module_.registry().Get(*Uuid::Parse(gone)), nullptr);

  module_.Stop();
  EXPECT_EQ(module_.registry().Count(), 0u);
  EXPECT_TRUE(factory_.closed());
}

}  // namespace
}  // namespace ostrel::gateway
