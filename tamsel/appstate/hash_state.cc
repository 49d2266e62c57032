#include "tamsel/appstate/hash_state.h"

#include <fmt/format.h>

#include "tamsel/appstate/keys.h"
#include "waServerSync/WAServerSync.pb.h"

namespace ostrel::tamsel::appstate {

HashUpdate UpdateHash(HashState& state, const Mutations& mutations,
                      const PreviousValueLookup& previous) {
  HashUpdate update;
  std::vector<ByteView> added;
  // The lookups' answers, kept alive for the views in `removed`.
  std::vector<Bytes> previous_values;
  previous_values.reserve(static_cast<std::size_t>(mutations.size()));
  for (int position = 0; position < mutations.size(); ++position) {
    const WAServerSync::SyncdMutation& mutation = mutations[position];
    if (mutation.operation() == kOperationSet) {
      auto value_mac = ValueMACOf(mutation);
      if (!value_mac) {
        update.error = value_mac.error();
        return update;
      }
      added.push_back(*value_mac);
    }
    const ByteView index_mac = mutation.record().index().blob();
    auto value = previous(index_mac, static_cast<std::size_t>(position));
    if (!value) {
      update.error = value.error().Wrap("failed to get value MAC of previous SET operation");
      return update;
    }
    if (*value) {
      previous_values.push_back(std::move(**value));
    } else if (mutation.operation() == kOperationRemove) {
      update.warnings.emplace_back(
          kErrMissingPreviousSetValueOperation,
          fmt::format("{} for {}", kErrMissingPreviousSetValueOperation.text(),
                      UpperHex(index_mac)));
    }
  }
  const std::vector<ByteView> removed(previous_values.begin(), previous_values.end());
  lthash::kWAPatchIntegrity.SubtractThenAddInPlace(state.hash, removed, added);
  return update;
}

std::string FormatWarnings(const std::vector<Error>& warnings) {
  std::vector<std::string> texts;
  texts.reserve(warnings.size());
  for (const Error& warning : warnings) texts.push_back(warning.text());
  return fmt::format("[{}]", fmt::join(texts, " "));
}

}  // namespace ostrel::tamsel::appstate
