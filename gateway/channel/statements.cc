#include "gateway/channel/statements.h"

namespace ostrel::gateway {

std::string PlaceholderGroups(std::size_t rows, int per_row) {
  std::string text;
  int n = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    if (r > 0) text += ",";
    text += "(";
    for (int c = 0; c < per_row; ++c) {
      if (c > 0) text += ",";
      text += "?" + std::to_string(++n);
    }
    text += ")";
  }
  return text;
}

}  // namespace ostrel::gateway
