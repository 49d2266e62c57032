#include "gateway/http/router.h"

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "gateway/http/respond.h"

namespace ostrel::gateway {
namespace {

bool IsParameter(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> segments;
  for (const std::string_view piece : Split(TrimPrefix(path, "/"), '/')) {
    segments.emplace_back(piece);
  }
  return segments;
}

class FunctionController final : public Controller {
 public:
  FunctionController(ControllerMetadata metadata, Handler handler)
      : metadata_(std::move(metadata)), handler_(std::move(handler)) {}

  void Handle(Request& request, ResponseWriter& writer) override { handler_(request, writer); }
  const ControllerMetadata& Metadata() const override { return metadata_; }

 private:
  const ControllerMetadata metadata_;
  const Handler handler_;
};

}  // namespace

std::string ControllerMetadata::FullPath() const {
  return context.empty() ? "/api" + path : "/api/" + context + path;
}

int ControllerMetadata::ResolvedStatus() const {
  if (status != 0) return status;
  return HasResponseBody() ? 200 : 204;
}

ControllerPtr MakeController(ControllerMetadata metadata, Handler handler) {
  return std::make_shared<FunctionController>(std::move(metadata), std::move(handler));
}

void HttpRouter::Use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }

void HttpRouter::RegisterControllers(std::span<const ControllerPtr> controllers) {
  for (const ControllerPtr& controller : controllers) {
    const ControllerMetadata& metadata = controller->Metadata();
    Handler handler = [controller](Request& request, ResponseWriter& writer) {
      controller->Handle(request, writer);
    };
    for (auto it = metadata.middlewares.rbegin(); it != metadata.middlewares.rend(); ++it) {
      handler = (*it)(std::move(handler));
    }
    if (!metadata.is_public) {
      for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) {
        handler = (*it)(std::move(handler));
      }
    }
    const std::string full_path = metadata.FullPath();
    routes_.push_back({metadata.method, SplitPath(full_path), std::move(handler)});
    controllers_.push_back(controller);
    Log().Info(
        "registered route",
        {{"method", metadata.method}, {"path", full_path}, {"description", metadata.description}});
  }
}

void HttpRouter::Mount(std::string_view method, std::string_view full_path, Handler handler) {
  routes_.push_back({std::string(method), SplitPath(full_path), std::move(handler)});
}

Handler HttpRouter::AsHandler() const {
  return [this](Request& request, ResponseWriter& writer) { Serve(request, writer); };
}

void HttpRouter::Serve(Request& request, ResponseWriter& writer) const {
  std::vector<std::string> segments;
  for (const std::string& raw : SplitPath(request.path)) {
    const std::optional<std::string> decoded = PercentDecode(raw);
    if (!decoded) {
      RespondPlainText(writer, 400, "400 Bad Request");
      return;
    }
    segments.push_back(*decoded);
  }

  // Of two patterns that match, the one with a literal where the other has a parameter, at the
  // first place where they differ, wins.
  const auto more_specific = [](const Route* a, const Route* b) {
    for (std::size_t i = 0; i < a->segments.size(); ++i) {
      const bool a_literal = !IsParameter(a->segments[i]);
      const bool b_literal = !IsParameter(b->segments[i]);
      if (a_literal != b_literal) return a_literal;
    }
    return false;
  };

  const Route* best = nullptr;
  std::vector<std::string> allowed;
  for (const Route& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < segments.size() && matches; ++i) {
      matches = IsParameter(route.segments[i]) || route.segments[i] == segments[i];
    }
    if (!matches) continue;
    const bool method_matches =
        route.method == request.method || (route.method == "GET" && request.method == "HEAD");
    if (!method_matches) {
      allowed.push_back(route.method);
      continue;
    }
    if (best == nullptr || more_specific(&route, best)) best = &route;
  }

  if (best == nullptr) {
    if (allowed.empty()) {
      RespondPlainText(writer, 404, "404 page not found\n");
      return;
    }
    std::ranges::sort(allowed);
    const auto [first, last] = std::ranges::unique(allowed);
    allowed.erase(first, last);
    writer.headers().Set("Allow", Join(allowed, ", "));
    RespondPlainText(writer, 405, "Method Not Allowed\n");
    return;
  }

  request.path_values.clear();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& segment = best->segments[i];
    if (IsParameter(segment)) {
      request.path_values.emplace_back(segment.substr(1, segment.size() - 2), segments[i]);
    }
  }
  best->handler(request, writer);
}

}  // namespace ostrel::gateway
