/*
 * Writes one complete HTTP/1.1 request as text, sends it on a fresh loopback connection and picks
 * string members out of the JSON that comes back.
 */
#include "testing/support/gateway_api.h"

#include <fmt/format.h>

#include "base/json/value.h"

namespace ostrel::test {

Result<RawResponse> CallApi(std::uint16_t port, std::string_view method, std::string_view path,
                            std::string_view body, std::string_view owner) {
  const std::string owner_field = owner.empty() ? "" : fmt::format("X-Owner-Id: {}\r\n", owner);
  // Nothing here asks for the connection to be closed, so the reader relies on the answer's own
  // framing. Content-Length counts bytes: a body of "{}" announces 2.
  return Exchange(port, fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\n{}"
                                    "Content-Type: application/json\r\n"
                                    "Content-Length: {}\r\n\r\n{}",
                                    method, path, owner_field, body.size(), body));
}

std::string StringField(const RawResponse& response, std::string_view key) {
  const auto body = json::Parse(response.body);
  const json::Value* value = body ? body->Find(key) : nullptr;
  return value != nullptr && value->kind() == json::Kind::kString ? std::string(value->text())
                                                                  : std::string();
}

}  // namespace ostrel::test
