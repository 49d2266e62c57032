#pragma once

// Lists as one statement parameter: a JSON array that SQL unpacks with json_each, as in
// "their_id IN (SELECT value FROM json_each(?2))". A list of any length then takes one parameter,
// so no list can pass the engine's limit of parameters per statement, and every value is bound,
// never spliced into the SQL.

#include <span>
#include <string>

#include "base/bytes.h"

namespace ostrel::tamsel::sqlstore {

std::string JsonList(std::span<const std::string> texts);
// Bytes as hexadecimal texts, for "IN (SELECT unhex(value) FROM json_each(?N))".
std::string HexJsonList(std::span<const Bytes> values);

}  // namespace ostrel::tamsel::sqlstore
