/*
 * Builds documents from small routes declared here, parses the text back and checks it piece by
 * piece. The request record mixes fields from the path, the query, a header and the body, so that
 * one route exercises each way a field can be treated. Further tests cover how answers are named
 * when routes share a record, and the two routes that serve the document and its viewer. The
 * controllers' handlers are never run: only their metadata and field lists matter.
 */
#include "gateway/http/openapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "gateway/http/route.h"
#include "testing/support/assertions.h"
#include "testing/support/must.h"

namespace ostrel::gateway {
namespace {

using ::testing::ElementsAre;

// The name in the field list, "PollOption", is the one under which the schema must appear, not the
// name of the C++ type.
struct Option {
  std::string option_name;
  static constexpr auto JsonFields() {
    return json::Fields(
        "PollOption",
        json::Field("optionName", &Option::option_name).Name("OptionName").Rules("required"));
  }
};

// `id` and `limit` become parameters, `owner_id` is hidden and must not show up, and the last two
// fields form the body. Only `poll_name` has an example of its own, so the sample for `options`
// has to be derived from its rules.
struct PollRequest {
  std::string id;
  std::int64_t limit = 0;
  std::string owner_id;
  std::string poll_name;
  std::optional<std::vector<Option>> options;

  static constexpr auto JsonFields() {
    return json::Fields(
        "SendPollRequest",
        json::Field("id", &PollRequest::id).Name("ID").From("param:id").Rules("required,uuid"),
        json::Field("limit", &PollRequest::limit)
            .Name("Limit")
            .From("query:limit")
            .Rules("omitempty,max=100"),
        json::Field("ownerId", &PollRequest::owner_id)
            .Name("OwnerID")
            .From("header:X-Owner-Id")
            .Hidden(),
        json::Field("pollName", &PollRequest::poll_name)
            .Name("PollName")
            .Rules("required,max=255")
            .Example("Lunch?"),
        json::Field("options", &PollRequest::options)
            .Name("Options")
            .Rules("required,min=2,max=12,dive"));
  }
};

struct PollOutput {
  std::string message_id;
  std::int64_t timestamp = 0;
  static constexpr auto JsonFields() {
    return json::Fields("SendPollOutput", json::Field("messageId", &PollOutput::message_id),
                        json::Field("timestamp", &PollOutput::timestamp));
  }
};

// Walks down nested objects by key and throws, naming the key, when one is absent, so a test fails
// with a clear message instead of following a null pointer. The result points into `value`, which
// must outlive it.
const json::Value& At(const json::Value& value, std::initializer_list<std::string_view> path) {
  const json::Value* here = &value;
  for (const std::string_view key : path) {
    here = here->Find(key);
    if (here == nullptr) throw std::runtime_error(fmt::format("no {}", key));
  }
  return *here;
}

std::vector<std::string> TextsOf(const json::Value& list) {
  std::vector<std::string> texts;
  for (const json::Value& item : list.items()) texts.push_back(item.text());
  return texts;
}

TEST(ApiDocumentTest, DescribesEachDocumentedRouteFromItsFieldLists) {
  // The second route differs in being undocumented; the check for a single path further down shows
  // that it was left out.
  const ControllerPtr controllers[] = {
      JsonController<PollRequest, PollOutput>(
          {.context = "messaging",
           .path = "/polls/{id}",
           .method = "POST",
           .operation_id = "SendPoll",
           .description = "Send a poll",
           .tags = {"Messaging"},
           .status = 201,
           .errors = {"INTEGRATION_NOT_FOUND", "VALIDATION_FAILED"}},
          [](const Context&, const PollRequest&) -> Result<PollOutput> { return PollOutput{}; }),
      JsonController<PollRequest, void>(
          {.path = "/hidden", .method = "POST", .undocumented = true},
          [](const Context&, const PollRequest&) -> Result<void> { return {}; }),
  };
  ASSERT_OK_AND_ASSIGN(
      const std::string text,
      BuildApiDocument(controllers, {.description = "d", .error_codes = {"NOT_FOUND", "PANIC"}}));
  ASSERT_OK_AND_ASSIGN(const json::Value document, json::Parse(text));
  // Checked on the raw text, since the indentation would be lost once it is parsed.
  EXPECT_TRUE(text.starts_with("{\n  \"openapi\": \"3.0.3\",\n"));
  EXPECT_EQ(At(document, {"info", "title"}).text(), "Gateway API");
  // Where the paths are: each route is the server's URL followed by its path.
  ASSERT_EQ(At(document, {"servers"}).items().size(), 1u);
  EXPECT_EQ(At(document, {"servers"}).items()[0].Find("url")->text(), "/api");
  EXPECT_EQ(At(document, {"paths"}).members().size(), 1u);

  // The context and the path are joined, without the "/api" prefix, and the method is in lower
  // case.
  const json::Value& operation = At(document, {"paths", "/messaging/polls/{id}", "post"});
  EXPECT_EQ(At(operation, {"operationId"}).text(), "SendPoll");
  EXPECT_EQ(At(operation, {"summary"}).text(), "Send a poll");
  const auto& parameters = At(operation, {"parameters"}).items();
  ASSERT_EQ(parameters.size(), 2u);  // the header stays out
  EXPECT_EQ(At(parameters[0], {"in"}).text(), "path");
  EXPECT_EQ(At(parameters[0], {"schema", "format"}).text(), "uuid");
  // The rules of `limit` begin with "omitempty", so the query parameter is optional.
  EXPECT_EQ(At(parameters[1], {"required"}).boolean(), false);

  const json::Value& body = At(operation, {"requestBody", "content", "application/json", "schema"});
  // `id` is required too, but it belongs to the path, so it must not appear among the body's
  // required fields.
  EXPECT_THAT(TextsOf(At(body, {"required"})), ElementsAre("pollName", "options"));
  EXPECT_EQ(At(body, {"properties", "pollName", "maxLength"}).text(), "255");
  EXPECT_EQ(At(body, {"properties", "pollName", "example"}).text(), "Lunch?");
  // The same kind of rule means different things by type: "max" on a text limits its length, while
  // "min" on a list sets its number of items.
  EXPECT_EQ(At(body, {"properties", "options", "minItems"}).text(), "2");
  EXPECT_EQ(body.Find("properties")->Find("options")->Find("nullable"), nullptr);  // null fails
  EXPECT_EQ(At(body, {"properties", "options", "items", "$ref"}).text(),
            "#/components/schemas/PollOption");
  EXPECT_EQ(body.Find("properties")->Find("id"), nullptr);
  // The example body holds what a request needs: the field's own example, and as many options
  // as the rules ask for at least.
  const json::Value& example =
      At(operation, {"requestBody", "content", "application/json", "example"});
  // Writing the example back as compact JSON lets one comparison cover its keys, their order and
  // its values. "min=2" gives two options, and each has the plain text "string" because its only
  // rule is "required".
  json::Writer written;
  written.Write(example);
  EXPECT_EQ(test::Must(std::move(written).Finish()),
            R"({"pollName":"Lunch?","options":[{"optionName":"string"},{"optionName":"string"}]})");

  EXPECT_EQ(
      At(operation, {"responses", "201", "content", "application/json", "schema", "$ref"}).text(),
      "#/components/schemas/SendPollOutput");
  EXPECT_THAT(TextsOf(At(operation, {"responses", "default", "x-error-codes"})),
              ElementsAre("INTEGRATION_NOT_FOUND", "VALIDATION_FAILED"));

  const json::Value& schemas = At(document, {"components", "schemas"});
  std::vector<std::string> names;
  for (const json::Member& member : schemas.members()) names.push_back(member.key);
  // The two error schemas are there for any document, "PollOption" is reached through the body and
  // "SendPollOutput" through the answer. "SendPollRequest" must be absent, as the request body is
  // written in place. ElementsAre also fixes the order.
  EXPECT_THAT(names, ElementsAre("ErrorCode", "ErrorResponse", "PollOption", "SendPollOutput"));
  EXPECT_THAT(TextsOf(At(schemas, {"ErrorCode", "enum"})), ElementsAre("NOT_FOUND", "PANIC"));
}

// Another record that calls itself "SendPollOutput".
struct OtherOutput {
  bool success = false;
  static constexpr auto JsonFields() {
    return json::Fields("SendPollOutput", json::Field("success", &OtherOutput::success));
  }
};

TEST(ApiDocumentTest, ASharedAnswerIsNamedForEachRouteAndTwoRecordsMayNotShareAName) {
  // Makes routes that differ only in operation and answer name. An empty `response_name` leaves
  // the record to be documented under its own name.
  const auto route = [](std::string operation, std::string response_name) {
    return JsonController<PollRequest, PollOutput>(
        {.path = "/" + operation,
         .method = "POST",
         .operation_id = operation,
         .response_name = std::move(response_name)},
        [](const Context&, const PollRequest&) -> Result<PollOutput> { return PollOutput{}; });
  };
  // One record under three names is no clash: each name gets a full copy of the schema, and the
  // third falls back to "SendPollOutput".
  const ControllerPtr shared[] = {route("a", "AOutput"), route("b", "BOutput"), route("c", "")};
  ASSERT_OK_AND_ASSIGN(const std::string text, BuildApiDocument(shared, {}));
  ASSERT_OK_AND_ASSIGN(const json::Value document, json::Parse(text));
  const json::Value& schemas = At(document, {"components", "schemas"});
  for (const std::string_view name : {"AOutput", "BOutput", "SendPollOutput"}) {
    EXPECT_EQ(At(schemas, {name, "properties", "timestamp", "type"}).text(), "integer") << name;
  }
  // The route sets no status, so its success answer is expected under 200.
  EXPECT_EQ(At(document, {"paths", "/b", "post", "responses", "200", "content", "application/json",
                          "schema", "$ref"})
                .text(),
            "#/components/schemas/BOutput");

  // Here both answers go by "SendPollOutput" but have different fields. A reference to that name
  // could mean only one of them, so the build must fail and name it.
  const ControllerPtr clashing[] = {
      route("a", ""),
      JsonController<PollRequest, OtherOutput>(
          {.path = "/other", .method = "POST", .operation_id = "Other"},
          [](const Context&, const PollRequest&) -> Result<OtherOutput> { return OtherOutput{}; }),
  };
  const Result<std::string> refused = BuildApiDocument(clashing, {});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), ::testing::HasSubstr("SendPollOutput"));
}

TEST(ApiDocumentTest, ServesTheDocumentAndAPinnedViewer) {
  HttpRouter router;
  // The document is a stand-alone text here, which shows that the route passes on what it was
  // given without parsing or rebuilding it.
  RegisterDocsRoutes(router, "{}\n");
  Request request{.method = "GET", .path = "/api/openapi.json"};
  RecordingResponseWriter document;
  router.Serve(request, document);
  EXPECT_EQ(document.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(document.body(), "{}\n");

  request.path = "/api/docs";
  // A new writer is used for the second request so that the first answer's headers and body cannot
  // satisfy these checks.
  RecordingResponseWriter page;
  router.Serve(request, page);
  EXPECT_EQ(page.headers().Get("Content-Type"), "text/html");
  EXPECT_THAT(page.body(), ::testing::HasSubstr("integrity=\"sha384-"));
  EXPECT_THAT(page.body(), ::testing::HasSubstr("api-reference@1.82.1/"));
}

}  // namespace
}  // namespace ostrel::gateway
