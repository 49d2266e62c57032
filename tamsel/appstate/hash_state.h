#pragma once

// The state of one collection between steps, and its update by the mutations of one step.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "tamsel/appstate/lthash/lthash.h"
#include "waServerSync/WAServerSync.pb.h"

namespace ostrel::tamsel::appstate {

using Mutations = google::protobuf::RepeatedPtrField<WAServerSync::SyncdMutation>;

// Version 0 with a zero hash is the state of a collection never synchronised.
struct HashState {
  std::uint64_t version = 0;
  lthash::LTHash::Hash hash{};

  bool IsZero() const { return *this == HashState{}; }
  friend bool operator==(const HashState&, const HashState&) = default;
};

// The value MAC that the record at `index_mac` had before the mutation at `position`, or nothing
// when it had none.
using PreviousValueLookup =
    std::function<Result<std::optional<Bytes>>(ByteView index_mac, std::size_t position)>;

// Warnings do not stop the update; an error does, and leaves the hash as it was.
struct HashUpdate {
  std::vector<Error> warnings;
  std::optional<Error> error;
};

// Adds the value MAC of every SET and removes the previous value of every mutated index, as
// `previous` reports it. A REMOVE of an index without a previous value is a warning.
// The version is the caller's to set.
HashUpdate UpdateHash(HashState& state, const Mutations& mutations,
                      const PreviousValueLookup& previous);

// The warnings as one text: the messages in square brackets, separated by blanks.
std::string FormatWarnings(const std::vector<Error>& warnings);

}  // namespace ostrel::tamsel::appstate
