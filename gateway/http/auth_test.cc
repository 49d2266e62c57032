/*
 * Runs requests through the middleware against a real database in a temporary directory and checks
 * what the handler receives. The fixture seeds one session with an owner, one without and one
 * expired, all timed by a fake clock. Pass reduces each run to one string, either the owner header
 * that the handler saw or the status and body of the answer. Cookie extraction is tested on its
 * own, without a database.
 */
#include "gateway/http/auth.h"

#include <gtest/gtest.h>

#include "gateway/core/errors.h"
#include "testing/support/assertions.h"
#include "testing/support/fake_clock.h"
#include "testing/support/log_capture.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel::gateway {
namespace {

constexpr std::string_view kOwner = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

class AuthTest : public ::testing::Test {
 protected:
  AuthTest() : db_(test::Must(sql::Pool::Open({}, {{.path = dir_ / "ostrel.db"}}))) {
    test::Must(db_->Exec({},
                         "CREATE TABLE authentication_sessions (token TEXT UNIQUE, "
                         "expires_at INTEGER, active_owner_id TEXT)"));
    const std::int64_t now = clock_.Now().UnixMillis();
    // Both ?2 and ?3 are used twice, so the ownerless session lives as long as the first; the last
    // one expires exactly at now, which must already count as over.
    test::Must(db_->Exec({},
                         "INSERT INTO authentication_sessions VALUES (?1, ?2, ?3), "
                         "(?4, ?2, NULL), (?5, ?6, ?3)",
                         "live+token", now + 60'000, kOwner, "ownerless", "expired", now));
  }

  // What the handler behind the middleware saw of "X-Owner-Id", or the answer it got instead.
  std::string Pass(std::string api_key, Request request) {
    std::string seen = "(not reached)";
    const Handler handler = NewAuthMiddleware(std::move(api_key), *db_, clock_)(
        [&](Request& passed, ResponseWriter&) { seen = passed.headers.Get("X-Owner-Id"); });
    RecordingResponseWriter writer;
    handler(request, writer);
    if (writer.status() != 0) return fmt::format("{} {}", writer.status(), writer.body());
    return seen;
  }

  static Request WithCookie(std::string_view value) {
    Request request{.method = "GET", .path = "/api/events"};
    request.headers.Set("Cookie", fmt::format("other=1; better-auth.session_token={}", value));
    // A value of the client's own tells a replaced header from one left alone.
    request.headers.Add("X-Owner-Id", "client-chosen");
    return request;
  }

  // Declared before db_, so that the directory exists when the pool opens and outlives it.
  test::TempDir dir_;
  test::FakeClock clock_;
  std::unique_ptr<sql::Pool> db_;
};

TEST_F(AuthTest, ASessionCookieFillsTheOwner) {
  test::LogCapture log;
  EXPECT_EQ(Pass("", WithCookie("live%2Btoken.c2lnbmF0dXJl")), kOwner);
  EXPECT_EQ(Pass("", WithCookie("live+token")), "client-chosen");  // "+" unescapes to a blank
  EXPECT_EQ(Pass("", WithCookie("\"live%2Btoken\"")), kOwner);
  EXPECT_EQ(Pass("", WithCookie("ownerless")), "client-chosen");
  EXPECT_EQ(Pass("", WithCookie("expired")), "client-chosen");
  EXPECT_EQ(Pass("", WithCookie(".live")), "client-chosen");
  EXPECT_TRUE(log.Contains("session middleware: resolved ownerId=" + std::string(kOwner)));
  EXPECT_TRUE(log.Contains("session middleware: DB query failed"));
  EXPECT_FALSE(log.Contains("live%2Btoken"));
}

TEST_F(AuthTest, AGlobalKeyIsRequiredWhenSet) {
  Request request{.method = "GET", .path = "/api/events"};
  EXPECT_EQ(Pass("", request), "");
  EXPECT_EQ(Pass("s3cret", request),
            "401 {\"code\":\"UNAUTHORIZED\",\"message\":\"apikey header is required\"}\n");
  // One character short of the key; the answer changes from required to invalid, so the header
  // name matched regardless of case.
  request.headers.Set("ApiKey", "s3cre");
  EXPECT_EQ(Pass("s3cret", request),
            "401 {\"code\":\"UNAUTHORIZED\",\"message\":\"invalid API key\"}\n");
  request.headers.Set("apikey", "s3cret");
  EXPECT_EQ(Pass("s3cret", request), "");
}

TEST(ExtractCookieTest, FallsBackToTheRawHeaderForValuesTheRulesRefuse) {
  Request request;
  // The rules refuse the backslash in the first b, so the later b=2 wins; alone, x\y comes from
  // the raw header.
  request.headers.Set("Cookie", "a=1; b=x\\y; b=2");
  EXPECT_EQ(ExtractCookie(request, "a"), "1");
  EXPECT_EQ(ExtractCookie(request, "b"), "2");
  request.headers.Set("Cookie", "b=x\\y");
  EXPECT_EQ(ExtractCookie(request, "b"), "x\\y");
  EXPECT_EQ(ExtractCookie(request, "c"), "");
}

}  // namespace
}  // namespace ostrel::gateway
