#include "tamsel/store/sql/lists.h"

#include "base/json/writer.h"

namespace ostrel::tamsel::sqlstore {

std::string JsonList(std::span<const std::string> texts) {
  std::string list = "[";
  for (const std::string& text : texts) {
    if (list.size() > 1) list += ',';
    json::AppendQuoted(list, text);
  }
  return list + ']';
}

std::string HexJsonList(std::span<const Bytes> values) {
  std::string list = "[";
  for (const Bytes& value : values) {
    if (list.size() > 1) list += ',';
    list += '"' + Hex(value) + '"';
  }
  return list + ']';
}

}  // namespace ostrel::tamsel::sqlstore
