/*
 * Checks how DecodeRequest fills a record from the body, query, headers and path, and which error
 * it gives when it cannot. Two record types drive the tests: one that mixes all four sources, and
 * one with no body field, for which the body must be left alone. Most cases start from WithBody
 * and change a header, the query or the reader; AppErrorOf then opens the resulting error. The
 * last test calls the validation rules directly, without a request.
 */
#include "gateway/http/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/core/errors.h"
#include "testing/support/assertions.h"

namespace ostrel::gateway {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Item type of the people list. A missing email passes because of omitempty, while a missing name
// fails, so one item can give zero, one or two validation errors.
struct Person {
  std::string full_name;
  std::string email;

  static constexpr auto JsonFields() {
    return json::Fields(
        "Person", json::Field("fullName", &Person::full_name).Name("FullName").Rules("required"),
        json::Field("email", &Person::email).Name("Email").Rules("omitempty,email"));
  }
};

// Fields without From come from the JSON body; the last three come from the query, a header and
// the path. The order in JsonFields matters to the tests, as validation errors are expected in
// that order.
struct SampleRequest {
  std::string channel_id;
  std::string caption;
  std::string media_url;
  std::int64_t count = 0;
  std::optional<std::vector<Person>> people;
  std::int64_t limit = 0;
  std::string owner_id;
  std::string id;

  static constexpr auto JsonFields() {
    return json::Fields(
        "SampleRequest",
        json::Field("channelId", &SampleRequest::channel_id)
            .Name("ChannelID")
            .Rules("required,uuid"),
        json::Field("caption", &SampleRequest::caption).Name("Caption").Rules("omitempty,max=5"),
        json::Field("mediaUrl", &SampleRequest::media_url).Name("MediaURL").Rules("omitempty,url"),
        json::Field("count", &SampleRequest::count).Name("Count").Rules("omitempty,min=0"),
        json::Field("people", &SampleRequest::people).Name("People").Rules("omitempty,min=1,dive"),
        json::Field("limit", &SampleRequest::limit)
            .Name("Limit")
            .From("query:limit")
            .Rules("omitempty,min=1,max=100"),
        json::Field("ownerId", &SampleRequest::owner_id)
            .Name("OwnerID")
            .From("header:X-Owner-Id")
            .Rules("omitempty,uuid"),
        json::Field("id", &SampleRequest::id).Name("ID").From("param:id"));
  }
};

// Has no body field, so DecodeRequest skips ParseBody and neither the content type nor the body's
// syntax can make it fail.
struct PathOnly {
  std::string id;
  static constexpr auto JsonFields() {
    return json::Fields(
        "PathOnly", json::Field("id", &PathOnly::id).Name("ID").From("param:id").Rules("required"));
  }
};

constexpr std::string_view kChannel = "0b6e1c2a-1111-4222-8333-444455556666";

// Sets the body directly and declares no length, so ParseBody passes its early check on the
// headers and judges the type only after ReadBody.
Request WithBody(std::string body) {
  Request request{.method = "POST", .path = "/x", .body = std::move(body)};
  request.headers.Set("Content-Type", "application/json");
  return request;
}

// The error must carry an AppError, as the pointer is dereferenced unchecked. The reference is for
// use while the error is alive.
const AppError& AppErrorOf(const Error& error) { return *FindAppError(error); }

TEST(DecodeRequestTest, FillsEachFieldFromItsSource) {
  // The doubled braces are fmt's escape for single ones. The word after the closing brace shows
  // that text following the object is tolerated, as ParseBody sets allow_trailing.
  Request request = WithBody(fmt::format(
      R"({{"channelId":"{}","people":[{{"FULLNAME":"Ada"}}],"Caption":"ignored"}} trailing)",
      kChannel));
  // With the key given twice the first value counts, so limit is 7 and not 9.
  request.raw_query = "limit=7&limit=9";
  // The field's source spells this X-Owner-Id; header names match in any letter case. The
  // upper-case value also has to pass the uuid rule.
  request.headers.Set("x-owner-id", "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
  request.path_values = {{"id", "a/b"}};
  ASSERT_OK_AND_ASSIGN(const SampleRequest decoded, DecodeRequest<SampleRequest>(request));
  EXPECT_EQ(decoded.channel_id, kChannel);
  EXPECT_EQ(decoded.caption, "");                     // top-level keys match exactly
  EXPECT_EQ(decoded.people->at(0).full_name, "Ada");  // item keys in any case
  EXPECT_EQ(decoded.limit, 7);
  EXPECT_EQ(decoded.owner_id, "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
  EXPECT_EQ(decoded.id, "a/b");
}

TEST(DecodeRequestTest, RefusesBodiesThatCannotBeRead) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The million brackets nest far beyond kMaxBodyDepth (64), so the parser has to refuse them
  // instead of following them down. In the channelId case both fields have the wrong type, but
  // only the first is reported, since decoding stops at the first body field that fails.
  const Case cases[] = {
      {"", "invalid request body: EOF"},
      {"[1]", "invalid request body: "},
      {"\"text\"", "invalid request body: "},
      {"{\"channelId\":", "invalid request body: "},
      {std::string(1'000'000, '['), "invalid request body: "},
      {R"({"channelId":5,"count":"x"})", "invalid field channelId: "},
      {R"({"count":1.5})", "invalid field count: "},
  };
  for (const Case& each : cases) {
    Request request = WithBody(each.body);
    const auto decoded = DecodeRequest<SampleRequest>(request);
    // Cut to 40 characters so that a failure does not print the million brackets.
    ASSERT_FALSE(decoded) << each.body.substr(0, 40);
    EXPECT_EQ(AppErrorOf(decoded.error()).code, "BAD_REQUEST");
    // Only the start is compared, as the rest is mostly the wording of the JSON reader.
    EXPECT_THAT(AppErrorOf(decoded.error()).message, StartsWith(each.message));
  }
  Request too_large = WithBody("");
  // The reader itself reports the excess, so no large body is needed. ParseBody replaces that
  // error with a message that gives the limit in MiB.
  too_large.body_reader = []() -> Result<std::string> { return Fail(kErrBodyTooLarge); };
  EXPECT_THAT(AppErrorOf(DecodeRequest<SampleRequest>(too_large).error()).message,
              HasSubstr("MiB"));
}

// A page in a browser may post text/plain, form or multipart bodies anywhere without asking: only
// a body declared JSON is read as one.
TEST(DecodeRequestTest, ReadsOnlyABodyDeclaredJson) {
  const std::string body = fmt::format(R"({{"channelId":"{}"}})", kChannel);
  struct Case {
    std::string_view type;  // empty: no Content-Type at all
    bool read;
  };
  // Parameters are cut off at the semicolon before comparing, so a charset of application/json
  // does not help text/plain. What remains must match as a whole, which rules out
  // application/jsonx, though spaces around it and letter case do not matter.
  const Case cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {" application/json ;charset=UTF-8", true},
      {"", false},
      {"text/plain", false},
      {"text/plain; charset=application/json", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
      {"application/jsonx", false},
  };
  for (const Case& each : cases) {
    Request request = WithBody(body);
    // WithBody has declared JSON already; without this the case with an empty type would still
    // carry it.
    request.headers.Remove("Content-Type");
    if (!each.type.empty()) request.headers.Set("Content-Type", each.type);
    const auto decoded = DecodeRequest<SampleRequest>(request);
    EXPECT_EQ(decoded.has_value(), each.read) << each.type;
    if (decoded) continue;
    EXPECT_EQ(AppErrorOf(decoded.error()).code, "BAD_REQUEST");
    // Both wordings, for an absent type and for a wrong one, name the type that is required.
    EXPECT_THAT(AppErrorOf(decoded.error()).message,
                AllOf(StartsWith("invalid request body: "), HasSubstr("application/json")));
  }
  // A body that declares its length, or comes in chunks, and another type is refused before a
  // byte of it is read.
  for (const auto& [field, value] :
       {std::pair{"Content-Length", "100000000"}, std::pair{"Transfer-Encoding", "chunked"}}) {
    // Set by the reader below, so it stays false only if the refusal came from the headers alone.
    bool read = false;
    Request declared{.method = "POST", .path = "/x"};
    declared.headers.Set("Content-Type", "text/plain");
    declared.headers.Set(field, value);
    declared.body_reader = [&read]() -> Result<std::string> {
      read = true;
      return std::string();
    };
    EXPECT_THAT(AppErrorOf(DecodeRequest<SampleRequest>(declared).error()).message,
                HasSubstr("text/plain"));
    EXPECT_FALSE(read) << field;
  }
  // Nothing to read is answered as such, whatever the type; a record without body fields reads
  // none.
  Request empty;
  // With no length, no chunks and no bytes, both type checks are skipped, and the parser's
  // complaint about the empty text is what comes back.
  EXPECT_EQ(AppErrorOf(DecodeRequest<SampleRequest>(empty).error()).message,
            "invalid request body: EOF");
  // Neither JSON nor declared as such, yet accepted, because no field of this record needs the
  // body.
  Request path_only{.body = "x", .path_values = {{"id", "7"}}};
  EXPECT_OK(DecodeRequest<PathOnly>(path_only));
}

TEST(DecodeRequestTest, ReadsNoBodyForARecordWithoutBodyFields) {
  // The type is declared as JSON here, so only skipping the parser can make this succeed.
  Request request = WithBody("not json at all");
  request.path_values = {{"id", "7"}};
  EXPECT_OK(DecodeRequest<PathOnly>(request));
}

TEST(DecodeRequestTest, ReportsEveryFailingFieldWithItsFirstFailingRule) {
  // The caption is six characters against max=5. The first person is valid without an email; the
  // second lacks a name and has a bad email, so it adds two errors. channelId is left out
  // altogether, to fail required.
  Request request = WithBody(R"({"caption":"😀😀😀😀😀😀","mediaUrl":"file:///","count":-1,)"
                             R"("people":[{"fullName":"A"},{"email":"nobody"}]})");
  // Converts to a number without trouble, so it is the rule max=100 that refuses it, not the
  // conversion.
  request.raw_query = "limit=101";
  // A UUID's digits without the dashes do not count as one.
  request.headers.Set("X-Owner-Id", "0b6e1c2a11114222833344445555666");
  const auto decoded = DecodeRequest<SampleRequest>(request);
  ASSERT_FALSE(decoded);
  const AppError& error = AppErrorOf(decoded.error());
  EXPECT_EQ(error.code, "VALIDATION_FAILED");
  EXPECT_EQ(error.message, "validation failed");
  // Compared as one exact text, so the order of errors and of keys is part of the contract.
  // "value" appears only for rules with a parameter, such as max=5. "field" holds the bare name,
  // while the message gives the path with the item's index, counted from zero: People[1] is the
  // second person.
  EXPECT_EQ(
      error.details.text,
      R"([{"field":"ChannelID","tag":"required","message":"Key: 'SampleRequest.ChannelID' Error:Field validation for 'ChannelID' failed on the 'required' tag"},)"
      R"({"field":"Caption","tag":"max","value":"5","message":"Key: 'SampleRequest.Caption' Error:Field validation for 'Caption' failed on the 'max' tag"},)"
      R"({"field":"MediaURL","tag":"url","message":"Key: 'SampleRequest.MediaURL' Error:Field validation for 'MediaURL' failed on the 'url' tag"},)"
      R"({"field":"Count","tag":"min","value":"0","message":"Key: 'SampleRequest.Count' Error:Field validation for 'Count' failed on the 'min' tag"},)"
      R"({"field":"FullName","tag":"required","message":"Key: 'SampleRequest.People[1].FullName' Error:Field validation for 'FullName' failed on the 'required' tag"},)"
      R"({"field":"Email","tag":"email","message":"Key: 'SampleRequest.People[1].Email' Error:Field validation for 'Email' failed on the 'email' tag"},)"
      R"({"field":"Limit","tag":"max","value":"100","message":"Key: 'SampleRequest.Limit' Error:Field validation for 'Limit' failed on the 'max' tag"},)"
      R"({"field":"OwnerID","tag":"uuid","message":"Key: 'SampleRequest.OwnerID' Error:Field validation for 'OwnerID' failed on the 'uuid' tag"}])");
}

TEST(DecodeRequestTest, UnconvertibleQueryValuesStayZero) {
  Request request = WithBody(fmt::format(R"({{"channelId":"{}"}})", kChannel));
  // ParseInt fails on this, so AssignText leaves the zero in place. omitempty then skips min=1 for
  // a zero, and the request passes.
  request.raw_query = "limit=abc";
  ASSERT_OK_AND_ASSIGN(const SampleRequest decoded, DecodeRequest<SampleRequest>(request));
  EXPECT_EQ(decoded.limit, 0);
}

TEST(RulesTest, HoldAsDocumented) {
  using validation::Check;
  using validation::SubjectOf;
  struct Case {
    std::string value;
    std::string rules;
    bool holds;
  };
  // Pairs on either side of a limit: 1024 characters pass max=1024 and 1025 do not. An empty value
  // passes uuid only thanks to omitempty, and oneof tells letter case apart while uuid does not.
  const Case cases[] = {
      {"data:image/png;base64,iVBORw0KGgo=", "url", true},
      {"HTTPS://EXAMPLE.COM/A.JPG", "url", true},
      {"example.com/a.jpg", "url", false},
      {"file:///", "url", false},
      {"file:///tmp/a.png", "url", true},
      {"mailto:", "url", false},
      {"a@b.co", "email", true},
      {"a@b", "email", false},
      {"a b@c.de", "email", false},
      {"WHATSAPP", "required,oneof=WHATSAPP", true},
      {"whatsapp", "required,oneof=WHATSAPP", false},
      {std::string(1024, 'x'), "max=1024", true},
      {std::string(1025, 'x'), "max=1024", false},
      {"", "omitempty,uuid", true},
      {"", "required", false},
      {"0B6E1C2A-1111-4222-8333-444455556666", "uuid", true},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(!Check(SubjectOf(each.value), each.rules).failed, each.holds)
        << each.value.substr(0, 40) << " " << each.rules;
  }
  // Each emoji takes four bytes in UTF-8, so this is 4096 bytes but 1024 characters; passing shows
  // that max counts characters.
  std::string emoji;
  for (int i = 0; i < 1024; ++i) emoji += "😀";
  EXPECT_FALSE(Check(SubjectOf(emoji), "max=1024").failed);
  // A list that is present but empty satisfies required and fails at min; an absent one already
  // fails at required. The first member of the failure is the rule's name.
  const std::optional<std::vector<std::string>> empty_list = std::vector<std::string>{};
  const std::optional<std::vector<std::string>> absent_list;
  EXPECT_EQ(Check(SubjectOf(empty_list), "required,min=1").failed->first, "min");
  EXPECT_EQ(Check(SubjectOf(absent_list), "required,min=1").failed->first, "required");
}

}  // namespace
}  // namespace ostrel::gateway
