#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fields.h"
#include "gateway/http/message.h"

namespace ostrel::gateway {

// Wraps a handler in another.
using Middleware = std::function<Handler(Handler)>;

// How an endpoint describes itself: its route under "/api" and what the API document says of it.
struct ControllerMetadata {
  std::string context;  // "channel", "messaging" or empty
  std::string path;     // below the context, "/channels/{id}"
  std::string method;   // "GET"
  std::string operation_id;
  std::string description;  // the document's summary, also logged at registration
  std::vector<std::string> tags;
  std::vector<Middleware> middlewares;  // the route's own, first listed outermost
  // Public routes skip the router-wide middlewares (recovery, logging, authentication).
  bool is_public = false;
  int status = 0;                   // the success status; 0 means derived
  std::vector<std::string> errors;  // codes the route may answer with

  // For the API document: the request record (its path, query and body fields) and the success
  // body. A response schema of the document's own, such as a union, goes by name instead.
  const json::RecordInfo& (*request)() = nullptr;
  const json::TypeInfo* response = nullptr;
  // The component that documents a response record which several routes share, so that each
  // route's answer has a name of its own ("SendTextOutput"); the record's name when empty.
  std::string response_name;
  std::string response_schema;
  std::string response_content_type = "application/json";
  // Served, but left out of the API document (a test-only route).
  bool undocumented = false;

  bool HasResponseBody() const { return response != nullptr || !response_schema.empty(); }

  // "/api", then "/" and the context when there is one, then the path.
  std::string FullPath() const;
  // `status`, else 200 with a response body, else 204.
  int ResolvedStatus() const;
};

class Controller {
 public:
  virtual ~Controller() = default;
  virtual void Handle(Request& request, ResponseWriter& writer) = 0;
  virtual const ControllerMetadata& Metadata() const = 0;
};

using ControllerPtr = std::shared_ptr<Controller>;

// A controller made of its metadata and a handler: one row and one function per route.
ControllerPtr MakeController(ControllerMetadata metadata, Handler handler);

// Method-and-path patterns with "{name}" segments, where a literal segment wins over a parameter.
// A path that no pattern matches gets a plain 404; one that only other methods serve, a plain 405.
// Everything is registered during assembly; serving only reads, from any number of threads.
class HttpRouter {
 public:
  // Appends to the router-wide middlewares, which wrap every route that is not public.
  void Use(Middleware middleware);
  // Mounts each controller in order, under its own and the router-wide middlewares.
  void RegisterControllers(std::span<const ControllerPtr> controllers);
  // Mounts a handler as it is, with no middleware: for the documents.
  void Mount(std::string_view method, std::string_view full_path, Handler handler);

  // The multiplexer. It refers to the router, which must outlive it.
  Handler AsHandler() const;
  void Serve(Request& request, ResponseWriter& writer) const;

  // What was registered, in order, for the API document.
  const std::vector<ControllerPtr>& controllers() const { return controllers_; }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" for a parameter
    Handler handler;
  };

  std::vector<Middleware> middlewares_;
  std::vector<Route> routes_;
  std::vector<ControllerPtr> controllers_;
};

}  // namespace ostrel::gateway
