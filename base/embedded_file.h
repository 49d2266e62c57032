#pragma once

#include <span>
#include <string_view>

namespace ostrel {

// A file that the build put into the program (ostrel_embed in cmake/targets.cmake).
struct EmbeddedFile {
  std::string_view path;
  std::string_view content;
};

}  // namespace ostrel
