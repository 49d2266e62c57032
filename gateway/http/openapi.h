#pragma once

// The API document, generated at start from the routes and the field lists they name, so that it
// describes exactly what is served.

#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/schema.h"
#include "base/json/value.h"
#include "gateway/http/router.h"

namespace ostrel::gateway {

struct ApiDocumentInfo {
  std::string title = "Gateway API";
  std::string version = "1.0.0";
  std::string description;
  // Every code that an error body may carry: the enumeration "ErrorCode".
  std::vector<std::string> error_codes;
  // Adds the schemas that routes name in `response_schema`, such as the event stream's union.
  std::function<void(json::SchemaSet&)> extend;
};

// An OpenAPI 3.0.3 document, pretty-printed: one operation per documented route, its path below
// "/api", its path and query parameters, its JSON body, its success answer and an error answer
// that lists the route's codes; with every schema that these reach and those that `info` adds.
// Fails when two different records would be documented under one name.
Result<std::string> BuildApiDocument(std::span<const ControllerPtr> controllers,
                                     const ApiDocumentInfo& info);

// The page that renders the document in a browser, with a pinned viewer of known digest.
std::string_view DocsPage();

// Mounts GET /api/openapi.json and GET /api/docs, outside every middleware.
void RegisterDocsRoutes(HttpRouter& router, std::string document);

}  // namespace ostrel::gateway
