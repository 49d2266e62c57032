/*
 * Looks up chains and sessions for the cipher and keeps a record's states in order: the current
 * one apart, the archived ones behind it.
 */
#include "tamsel/signal/session_record.h"

namespace ostrel::signal {

Chain* SessionState::FindReceiverChain(const PublicKey& ratchet_key) {
  for (Chain& chain : receiver_chains) {
    if (chain.sender_ratchet_key == ratchet_key) return &chain;
  }
  return nullptr;
}

SessionRecord::SessionRecord(SessionState state, std::vector<SessionState> previous_states)
    : fresh_(false), state_(std::move(state)), previous_states_(std::move(previous_states)) {}

bool SessionRecord::HasState(int version, const PublicKey& base_key) const {
  auto matches = [&](const SessionState& state) {
    // An empty state has no base key, and an empty optional does not equal a key, so it does not
    // match.
    return state.session_version == version && state.sender_base_key == base_key;
  };
  if (matches(state_)) return true;
  for (const SessionState& state : previous_states_) {
    if (matches(state)) return true;
  }
  return false;
}

void SessionRecord::Promote(SessionState state) {
  if (state_.Usable()) {
    previous_states_.insert(previous_states_.begin(), std::move(state_));
    // With 40 archived, the insertion makes 41 and the resize drops the last, which is the oldest.
    if (previous_states_.size() > kMaxArchivedStates) previous_states_.resize(kMaxArchivedStates);
  }
  state_ = std::move(state);
  fresh_ = false;
}

}  // namespace ostrel::signal
