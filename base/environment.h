#pragma once

#include <cstdlib>
#include <string>

namespace ostrel {

// The value of an environment variable, or `fallback` if it is unset or empty.
inline std::string GetEnv(const char* name, std::string fallback = "") {
  const char* const value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return value;
}

}  // namespace ostrel
