// Any bytes: parsing must fail cleanly or give a document whose compact form reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/fields.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = Parse(text);
  if (!value) return 0;
  const auto compact = Compact(text);
  if (!compact) std::abort();
  const auto again = Compact(*compact);
  if (!again || *again != *compact) std::abort();
  return 0;
}
