#pragma once

// Requests to the gateway's HTTP API (or the stand-in service's) as the test programs make them,
// and the string fields of their JSON answers.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "testing/support/raw_http.h"

namespace ostrel::test {

// The owner that the README's quick start names.
inline constexpr std::string_view kQuickStartOwner = "11111111-1111-4111-8111-111111111111";

// One request with a JSON body (may be empty) on a connection of its own, as `owner`; with no
// "X-Owner-Id" when `owner` is empty.
Result<RawResponse> CallApi(std::uint16_t port, std::string_view method, std::string_view path,
                            std::string_view body = "", std::string_view owner = kQuickStartOwner);

// The text of the answer's string member `key`; empty when it has none or is no JSON object.
std::string StringField(const RawResponse& response, std::string_view key);

}  // namespace ostrel::test
