#pragma once

// What one snapshot, patch or recovery changes in the stored collection. Private to the
// processor's sources.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tamsel/appstate/processor.h"

namespace ostrel::tamsel::appstate {

struct Processor::Step {
  HashState state;
  std::vector<Mutation> mutations;
  std::vector<Bytes> removed;  // index MACs whose rows go, whatever their version

  // Keeps only the last value MAC set per index: the stored rows hold one MAC per index and
  // version, so a second SET of an index in one step replaces the first.
  void AddMAC(ByteView index_mac, ByteView value_mac) {
    DropAdded(index_mac);
    added_position_.emplace(std::string(AsText(index_mac)), added_.size());
    added_.push_back(
        AppStateMutationMAC{.index_mac = ToBytes(index_mac), .value_mac = ToBytes(value_mac)});
  }

  void RemoveMAC(ByteView index_mac) {
    removed.push_back(ToBytes(index_mac));
    DropAdded(index_mac);
  }

  // In the order of their SETs.
  std::vector<AppStateMutationMAC> Added() const {
    std::vector<AppStateMutationMAC> added;
    added.reserve(added_position_.size());
    for (const auto& mac : added_) {
      if (mac) added.push_back(*mac);
    }
    return added;
  }

 private:
  void DropAdded(ByteView index_mac) {
    const auto found = added_position_.find(std::string(AsText(index_mac)));
    if (found == added_position_.end()) return;
    added_[found->second].reset();
    added_position_.erase(found);
  }

  std::vector<std::optional<AppStateMutationMAC>> added_;
  std::unordered_map<std::string, std::size_t> added_position_;
};

// A record's index: a JSON array of strings.
Result<std::vector<std::string>> ParseIndex(std::string_view json);

}  // namespace ostrel::tamsel::appstate
