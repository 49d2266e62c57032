#include "tamsel/types/participant_hash.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/bytes.h"
#include "base/digest.h"

namespace ostrel::tamsel {

std::string ParticipantListHashV2(const std::vector<JID>& devices) {
  std::vector<std::string> texts;
  texts.reserve(devices.size());
  for (const JID& device : devices) {
    texts.push_back(
        fmt::format("{}.{}:{}@{}", device.user, device.raw_agent, device.device, device.server));
  }
  std::ranges::sort(texts);
  std::string joined;
  for (const std::string& text : texts) joined += text;
  const ByteArray<32> digest = Sha256(joined);
  return "2:" + Base64(ByteView(digest).first(6), Base64Form::kRawStandard);
}

}  // namespace ostrel::tamsel
