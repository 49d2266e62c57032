/*
 * Gives a connection status its fixed text and picks the name to show for a contact.
 */
#include "gateway/channel/port.h"

namespace ostrel::gateway {

std::string_view ToString(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::kDisconnected:
      return "DISCONNECTED";
    case ConnectionStatus::kConnecting:
      return "CONNECTING";
    case ConnectionStatus::kConnected:
      return "CONNECTED";
  }
  // Reached only by a value cast from outside the enumerators; it reads as disconnected.
  return "DISCONNECTED";
}

std::string IndividualContactInfo::DisplayName() const {
  for (const std::string* name : {&push_name, &full_name, &business_name}) {
    if (!name->empty()) return *name;
  }
  return first_name;
}

}  // namespace ostrel::gateway
