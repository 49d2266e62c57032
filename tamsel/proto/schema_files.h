#pragma once

#include <span>
#include <string_view>

namespace ostrel::tamsel {

struct SchemaFile {
  std::string_view path;  // relative to tamsel/proto, as the files import one another
  const void* descriptor_table;
};

// Every schema file, in no particular order. Linking tamsel_proto links all of them, so every
// schema is registered with the run time's generated pool before main, imports first, and any of
// its types can be found there by full name.
std::span<const SchemaFile> SchemaFiles();

}  // namespace ostrel::tamsel
