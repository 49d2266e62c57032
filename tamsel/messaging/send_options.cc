#include "tamsel/messaging/send_options.h"

namespace ostrel::tamsel {

std::vector<LogAttribute> MessageDebugTimings::LogAttributes() const {
  struct Phase {
    std::string_view key;
    Duration MessageDebugTimings::* field;
    bool always;
  };
  static constexpr Phase kPhases[] = {
      {"lid_fetch", &MessageDebugTimings::lid_fetch, false},
      {"queue", &MessageDebugTimings::queue, true},
      {"marshal", &MessageDebugTimings::marshal, true},
      {"get_participants", &MessageDebugTimings::get_participants, false},
      {"get_devices", &MessageDebugTimings::get_devices, true},
      {"group_encrypt", &MessageDebugTimings::group_encrypt, false},
      {"peer_encrypt", &MessageDebugTimings::peer_encrypt, true},
      {"send", &MessageDebugTimings::send, true},
      {"resp", &MessageDebugTimings::resp, true},
      {"retry", &MessageDebugTimings::retry, false},
  };
  std::vector<LogAttribute> attributes;
  for (const Phase& phase : kPhases) {
    const Duration value = this->*phase.field;
    if (phase.always || value != Duration::zero()) attributes.emplace_back(phase.key, value);
  }
  return attributes;
}

}  // namespace ostrel::tamsel
