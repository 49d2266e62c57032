#include "gateway/channel/port.h"

namespace ostrel::gateway {

const std::string& IndividualContactInfo::DisplayName() const {
  if (!push_name.empty()) return push_name;
  if (!full_name.empty()) return full_name;
  if (!business_name.empty()) return business_name;
  return first_name;
}

}  // namespace ostrel::gateway
