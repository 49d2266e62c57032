#pragma once

#include <string>
#include <vector>

#include "tamsel/types/jid.h"

namespace ostrel::tamsel {

// The hash of a device list that a send reports and the service compares with its own: "2:" and
// 8 Base64 characters. The order of `devices` does not matter; every device counts.
std::string ParticipantListHashV2(const std::vector<JID>& devices);

}  // namespace ostrel::tamsel
