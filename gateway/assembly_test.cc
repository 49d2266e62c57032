#include "gateway/assembly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <set>

#include "base/json/value.h"
#include "testing/support/assertions.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

namespace ostrel::gateway {
namespace {

// Every "$ref" of the document, wherever it stands.
void CollectRefs(const json::Value& value, std::vector<std::string>& refs) {
  if (value.kind() == json::Kind::kArray) {
    for (const json::Value& item : value.items()) CollectRefs(item, refs);
  }
  if (value.kind() != json::Kind::kObject) return;
  for (const json::Member& member : value.members()) {
    if (member.key == "$ref" && member.value.kind() == json::Kind::kString) {
      refs.push_back(member.value.text());
    } else {
      CollectRefs(member.value, refs);
    }
  }
}

// The document that the assembled gateway serves holds together: every reference resolves, every
// operation has its own identifier and an error answer, and no path keeps the "/api" prefix.
TEST(AssemblyTest, ServesAnApiDocumentThatHoldsTogether) {
  test::LogCapture log;
  const test::TempDir dir;
  ::setenv("OSTREL_DATA_DIR", dir.path().c_str(), 1);
  ASSERT_OK_AND_ASSIGN(const auto gateway, Gateway::Assemble({}, [] {}));
  Request request{.method = "GET", .path = "/api/openapi.json"};
  RecordingResponseWriter writer;
  gateway->router().Serve(request, writer);
  ASSERT_EQ(writer.status(), 200);
  ASSERT_OK_AND_ASSIGN(const json::Value document, json::Parse(writer.body()));

  const json::Value& schemas = *document.Find("components")->Find("schemas");
  std::vector<std::string> refs;
  CollectRefs(document, refs);
  EXPECT_FALSE(refs.empty());
  for (const std::string& ref : refs) {
    ASSERT_TRUE(ref.starts_with("#/components/schemas/")) << ref;
    EXPECT_NE(schemas.Find(ref.substr(21)), nullptr) << ref;
  }

  std::set<std::string> operation_ids;
  for (const json::Member& path : document.Find("paths")->members()) {
    EXPECT_FALSE(path.key.starts_with("/api/")) << path.key;
    for (const json::Member& operation : path.value.members()) {
      EXPECT_TRUE(operation_ids.insert(operation.value.Find("operationId")->text()).second)
          << path.key;
      EXPECT_NE(operation.value.Find("responses")->Find("default"), nullptr) << path.key;
    }
  }
  EXPECT_TRUE(operation_ids.contains("Health"));
  EXPECT_TRUE(operation_ids.contains("ListenEvents"));
  EXPECT_EQ(schemas.Find("ServerEventName")->Find("enum")->items().size(), 19u);
  ::unsetenv("OSTREL_DATA_DIR");
}

}  // namespace
}  // namespace ostrel::gateway
