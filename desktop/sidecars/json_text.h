#pragma once

#include <string>
#include <string_view>

namespace ostrel::sidecars {

// `text` as a JSON string, quotes included.
std::string JsonString(std::string_view text);

}  // namespace ostrel::sidecars
