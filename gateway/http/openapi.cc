/*
 * Builds the OpenAPI document from the metadata of the controllers and serves it beside a page
 * that displays it. For each documented route, the field list of its request is split into
 * parameters and body, and a sample body is made from the same fields and their rules. One schema
 * set is passed through all of this: operations add the records they use to it and refer to them
 * by name. Its components and name clashes are therefore read only after the last operation has
 * been built. The finished text is then handed to the docs routes, which serve it unchanged.
 */
#include "gateway/http/openapi.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "base/json/schema.h"
#include "base/log.h"
#include "base/text.h"
#include "gateway/http/respond.h"

namespace ostrel::gateway {
namespace {

using json::Member;
using json::Obj;
using json::Text;
using json::Value;

// The viewer is loaded from a public CDN, so it is pinned to one release and checked against the
// digest of that release's file in its npm package.
constexpr std::string_view kDocsPage = R"(<!doctype html>
<html>
  <head>
    <title>API Reference</title>
    <meta charset="utf-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1" />
  </head>
  <body>
    <script id="api-reference" data-url="/api/openapi.json"></script>
    <script
      src="https://cdn.jsdelivr.net/npm/@scalar/api-reference@1.82.1/dist/browser/standalone.js"
      integrity="sha384-3llXraiLKrfG/eL4517CCzYH4wdaQ+bXhZeTcZKnEyJUu2vwIdsFBOVMa3m5lD4h"
      crossorigin="anonymous"></script>
  </body>
</html>
)";

// OpenAPI requires a description on each response, so a status without a phrase of its own here
// still gets a general one.
std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    default:
      return "Success";
  }
}

// The result holds exactly one media type. Operation relies on that when it reaches for the first
// member to put the example next to the schema.
Value JsonContent(Value schema, std::string_view content_type = "application/json") {
  return Obj({{std::string(content_type), Obj({{"schema", std::move(schema)}})}});
}

// The parameter of `rule` ("max" in "omitempty,max=100") when the rules hold it.
std::optional<std::string_view> RuleParameter(std::string_view rules, std::string_view rule) {
  // Three outcomes must be told apart. In "omitempty,max=100", "max" gives "100", "omitempty"
  // gives an empty text because it is present without a parameter, and "min" gives nullopt. The
  // first match wins.
  for (const std::string_view each : Split(rules, ',')) {
    if (const auto halves = Cut(each, "="); halves && halves->first == rule) return halves->second;
    if (each == rule) return std::string_view();
  }
  return std::nullopt;
}

// Declared ahead because the two functions call each other: a record asks for values of its
// fields' types, and a type may itself be a record.
Value ExampleOfType(const json::TypeInfo& type, std::string_view rules);

// A body that passes the record's rules: each field's own example, else a value of its type that
// its rules accept. Optional fields without an example of their own are left out.
Value ExampleOfRecord(const json::RecordInfo& record,
                      const std::function<bool(const json::FieldInfo&)>& keep) {
  std::vector<Member> members;
  for (const json::FieldInfo& field : record.fields) {
    if (field.hidden || !keep(field) || field.type == nullptr) continue;
    // A field without rules counts as required; one with rules does only if "required" is among
    // them. What matters is that the rule is found, as its parameter is empty.
    const bool required = field.rules.empty() || RuleParameter(field.rules, "required");
    if (field.example.empty() && !required) continue;
    if (!field.example.empty()) {
      // Text stays text; any other example is written as the JSON it is.
      Result<Value> parsed = json::Parse(field.example);
      // An example "5" becomes the number 5 on an integer field but stays the text "5" on a string
      // field. An example that does not parse as JSON is written as text whatever the type.
      members.push_back({std::string(field.key), field.type->type != json::Type::kString && parsed
                                                     ? *std::move(parsed)
                                                     : Text(field.example)});
      continue;
    }
    members.push_back({std::string(field.key), ExampleOfType(*field.type, field.rules)});
  }
  return Obj(std::move(members));
}

// Picks a value by type and then by rule. Callers pass the rules of the field that holds the
// value, or an empty text when none apply.
Value ExampleOfType(const json::TypeInfo& type, std::string_view rules) {
  switch (type.type) {
    case json::Type::kBoolean:
      return Value::Bool(false);
    case json::Type::kInteger:
    case json::Type::kNumber: {
      const std::optional<std::string_view> min = RuleParameter(rules, "min");
      // With "min=5" the example is 5. Without a min, or with one that does not parse, it falls
      // through to 1 or 1.5.
      if (min && !min->empty()) {
        if (auto parsed = json::Parse(*min)) return *std::move(parsed);
      }
      return json::Parse(type.type == json::Type::kInteger ? "1" : "1.5").value_or(Value());
    }
    case json::Type::kArray: {
      // As many items as the rules ask for at least, and one otherwise.
      std::size_t count = 1;
      if (const auto min = RuleParameter(rules, "min"))
        count = ParseInt<std::size_t>(*min).value_or(1);
      std::vector<Value> items;
      // "min=2" gives two items, while "min=0" is raised to one so that the reader sees what an
      // item looks like. A list whose item type is unknown stays empty.
      for (std::size_t i = 0; type.items != nullptr && i < std::max<std::size_t>(count, 1); ++i) {
        // The rules belong to the list, so they are not passed on; otherwise a list's min would
        // also be applied to each item.
        items.push_back(ExampleOfType(*type.items, ""));
      }
      return json::List(std::move(items));
    }
    case json::Type::kRecord:
      // The filter by source applies only to the outermost record, so a nested record keeps all
      // its fields that are not hidden.
      return type.record == nullptr
                 ? Obj({})
                 : ExampleOfRecord(type.record(), [](const json::FieldInfo&) { return true; });
    case json::Type::kString: {
      // Explicit choices come before formats, since a text of the right format could still fall
      // outside the list. "oneof=asc desc" gives "asc".
      if (const auto oneof = RuleParameter(rules, "oneof"); oneof && !oneof->empty()) {
        return Text(Split(*oneof, ' ')[0]);
      }
      if (!type.choices.empty()) return Text(type.choices.front());
      if (RuleParameter(rules, "uuid") || type.format == "uuid") {
        return Text("3fa85f64-5717-4562-b3fc-2c963f66afa6");
      }
      if (RuleParameter(rules, "url")) return Text("https://example.com/media/file");
      if (RuleParameter(rules, "email")) return Text("ana@example.com");
      if (type.format == "date-time") return Text("2025-03-04T05:06:07Z");
      return Text("string");
    }
    default:
      return Obj({});
  }
}

// Describes one route and, as a side effect, adds the records it names to `schemas`. The returned
// value holds references to them, so it is complete only together with that set's components.
Value Operation(const ControllerMetadata& metadata, json::SchemaSet& schemas) {
  std::vector<Member> operation = {
      {"operationId", Text(metadata.operation_id)},
      {"summary", Text(metadata.description)},
      {"tags", json::Texts(metadata.tags)},
  };

  if (metadata.request != nullptr) {
    const json::RecordInfo& record = metadata.request();
    std::vector<Value> parameters;
    bool has_body = false;
    for (const json::FieldInfo& field : record.fields) {
      if (field.hidden) continue;
      // A field without a source is read from the JSON body, and a single such field is enough for
      // the route to get a request body.
      if (field.source.empty()) {
        has_body = true;
        continue;
      }
      // "param:id" splits into "param" and "id". Other sources, such as "header:X-Owner-Id", are
      // passed over and appear neither as parameters nor in the body.
      const auto halves = Cut(field.source, ":");
      if (!halves || (halves->first != "param" && halves->first != "query")) continue;
      const bool in_path = halves->first == "param";
      // OpenAPI demands that path parameters be required. A query parameter is required only when
      // "required" is its first rule, so "omitempty,max=100" makes it optional.
      const bool required = in_path || Split(field.rules, ',')[0] == "required";
      parameters.push_back(Obj({{"name", Text(halves->second)},
                                {"in", Text(in_path ? "path" : "query")},
                                {"required", Value::Bool(required)},
                                {"schema", schemas.FieldSchema(field)}}));
    }
    if (!parameters.empty()) operation.push_back({"parameters", json::List(std::move(parameters))});
    if (has_body) {
      // The schema and the example share this filter, so that both describe the same fields.
      const auto in_body = [](const json::FieldInfo& field) { return field.source.empty(); };
      Value content = JsonContent(schemas.RequestBody(record, in_body));
      content.members().front().value.members().push_back(
          {"example", ExampleOfRecord(record, in_body)});
      operation.push_back(
          {"requestBody", Obj({{"required", Value::Bool(true)}, {"content", std::move(content)}})});
    }
  }

  const int status = metadata.ResolvedStatus();
  Value success = Obj({{"description", Text(Reason(status))}});
  // There are three cases: a record is stored under the route's response name and referred to,
  // other types are described through SchemaOf, and a route without a response type may name a
  // schema that `extend` has added. When none applies, as for an answer without a body, the
  // response has only its description.
  if (metadata.response != nullptr) {
    Value body = metadata.response->type == json::Type::kRecord
                     ? schemas.NamedRecord(metadata.response_name, metadata.response->record())
                     : schemas.SchemaOf(*metadata.response);
    success.members().push_back(
        {"content", JsonContent(std::move(body), metadata.response_content_type)});
  } else if (!metadata.response_schema.empty()) {
    success.members().push_back(
        {"content", JsonContent(json::SchemaSet::Ref(metadata.response_schema),
                                metadata.response_content_type)});
  }
  std::string failure = "An error body.";
  if (!metadata.errors.empty()) {
    failure =
        fmt::format("An error body; this route answers the codes {}.", Join(metadata.errors, ", "));
  }
  Value error = Obj({{"description", Text(failure)},
                     {"content", JsonContent(json::SchemaSet::Ref("ErrorResponse"))}});
  if (!metadata.errors.empty())
    error.members().push_back({"x-error-codes", json::Texts(metadata.errors)});
  // In OpenAPI, "default" covers the statuses that have no entry of their own, so one error body
  // stands for all failures.
  operation.push_back({"responses", Obj({{fmt::format("{}", status), std::move(success)},
                                         {"default", std::move(error)}})});
  return Obj(std::move(operation));
}

}  // namespace

Result<std::string> BuildApiDocument(std::span<const ControllerPtr> controllers,
                                     const ApiDocumentInfo& info) {
  json::SchemaSet schemas;
  if (info.extend) info.extend(schemas);
  schemas.Add("ErrorCode",
              Obj({{"type", Text("string")}, {"enum", json::Texts(info.error_codes)}}));
  schemas.Add("ErrorResponse",
              Obj({{"type", Text("object")},
                   {"properties",
                    Obj({{"code", json::SchemaSet::Ref("ErrorCode")},
                         {"message", Obj({{"type", Text("string")}})},
                         {"details", Obj({{"description", Text("For VALIDATION_FAILED, the list of "
                                                               "failed fields.")}})}})},
                   {"required", json::List({Text("code"), Text("message")})}}));

  // The maps put the methods of one path under a single entry and sort both levels, so the output
  // does not depend on the order of the controllers. Two routes with the same path and method
  // would leave only the later one.
  std::map<std::string, std::map<std::string, Value>> paths;
  for (const ControllerPtr& controller : controllers) {
    const ControllerMetadata& metadata = controller->Metadata();
    if (metadata.undocumented) continue;
    // "/api/messaging/polls" is listed as "/messaging/polls", and the server URL "/api" further
    // down supplies the rest. The two must change together.
    const std::string path(TrimPrefix(metadata.FullPath(), "/api"));
    // OpenAPI writes its method keys in lower case, so "POST" becomes "post".
    paths[path][ToLower(metadata.method)] = Operation(metadata, schemas);
  }
  std::vector<Member> path_members;
  for (auto& [path, methods] : paths) {
    std::vector<Member> operations;
    for (auto& [method, operation] : methods) operations.push_back({method, std::move(operation)});
    path_members.push_back({path, Obj(std::move(operations))});
  }

  // This check has to follow the loop, because records are added while the operations are built.
  if (!schemas.clashes().empty()) {
    return Fail(Error(
        fmt::format("api document: two records are named {}", Join(schemas.clashes(), ", "))));
  }

  const Value document = Obj({{"openapi", Text("3.0.3")},
                              {"info", Obj({{"title", Text(info.title)},
                                            {"version", Text(info.version)},
                                            {"description", Text(info.description)}})},
                              // The paths leave out the prefix that every route shares.
                              {"servers", json::List({Obj({{"url", Text("/api")}})})},
                              {"paths", Obj(std::move(path_members))},
                              {"components", Obj({{"schemas", schemas.Components()}})}});
  return json::PrettyPrint(document) + "\n";
}

std::string_view DocsPage() { return kDocsPage; }

void RegisterDocsRoutes(HttpRouter& router, std::string document) {
  // The text is held through a shared pointer, so copies of the handler share one document instead
  // of each carrying its own.
  router.Mount("GET", "/api/openapi.json",
               [document = std::make_shared<const std::string>(std::move(document))](
                   Request&, ResponseWriter& writer) {
                 // Headers are set before WriteHeader, which begins the answer.
                 writer.headers().Set("Content-Type", "application/json");
                 writer.WriteHeader(200);
                 (void)writer.Write(*document);
               });
  // The page fetches "/api/openapi.json" by the address in its markup, so moving that route means
  // changing the page as well.
  router.Mount("GET", "/api/docs", [](Request&, ResponseWriter& writer) {
    writer.headers().Set("Content-Type", "text/html");
    writer.WriteHeader(200);
    (void)writer.Write(kDocsPage);
  });
  Log().Info("registered docs routes", {{"openapi", "/api/openapi.json"}, {"scalar", "/api/docs"}});
}

}  // namespace ostrel::gateway
