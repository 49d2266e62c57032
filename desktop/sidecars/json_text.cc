/*
 * Turns text into a quoted JSON string, repairing its UTF-8 first since JSON must be valid UTF-8.
 */
#include "desktop/sidecars/json_text.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>

#include "base/text.h"

namespace ostrel::sidecars {

std::string JsonString(std::string_view text) {
  const std::string valid = RepairUtf8(text);
  return boost::json::serialize(boost::json::string_view(valid.data(), valid.size()));
}

}  // namespace ostrel::sidecars
