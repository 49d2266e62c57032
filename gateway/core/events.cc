/*
 * Derives event identifiers from encoded envelopes and makes C++ type names readable for messages.
 */
#include "gateway/core/events.h"

#include <cxxabi.h>

#include <cstdlib>

#include "base/digest.h"

namespace ostrel::gateway {

const Uuid& EventIdNamespace() {
  static const Uuid name_space = *Uuid::Parse("a3bb189e-8bf9-3888-9912-ace4e6543002");
  return name_space;
}

Uuid HashEventId(const Result<std::string>& body) {
  if (!body) return Uuid::Random();
  return Uuid::FromName(EventIdNamespace(), Sha256(*body));
}

std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* const readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && readable != nullptr ? readable : type.name();
  // The demangler allocates its result with malloc, so the name is copied before this; freeing
  // null is harmless.
  std::free(readable);
  return name;
}

}  // namespace ostrel::gateway
