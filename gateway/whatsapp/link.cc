#include "gateway/whatsapp/link.h"

#include <algorithm>

namespace ostrel::gateway::whatsapp {

ConnectionStatus Link::Status() const {
  switch (state_) {
    case State::kLinked:
      return ConnectionStatus::kConnected;
    case State::kDown:
      return ConnectionStatus::kDisconnected;
    case State::kPairing:
    case State::kDialling:
    case State::kSilent:
      break;
  }
  return ConnectionStatus::kConnecting;
}

void Link::Pair(std::uint64_t begun) {
  behind_ = std::max(behind_, begun);
  state_ = State::kPairing;
}

void Link::Stop(std::uint64_t begun) {
  behind_ = std::max(behind_, begun);
  state_ = State::kDown;
}

bool Link::Dial() {
  if (state_ != State::kDown) return false;
  state_ = State::kDialling;
  return true;
}

bool Link::Take(const tamsel::Event& event, std::uint64_t connection, bool paired) {
  namespace ev = tamsel::events;
  // A pairing that failed for good ends with nothing linked, also after its connection's end;
  // unless the channel or a newer connection has moved on.
  if (std::holds_alternative<ev::PairError>(event)) {
    if (paired || state_ == State::kDown || connection <= behind_ || connection < newest_) {
      return false;
    }
    newest_ = connection;
    newest_ended_ = true;
    state_ = State::kDown;
    return true;
  }
  // A logout is the device's end, whichever connection told it.
  if (std::holds_alternative<ev::LoggedOut>(event)) {
    newest_ = std::max(newest_, connection);
    newest_ended_ = true;
    state_ = State::kDown;
    return true;
  }
  const bool logged_in = std::holds_alternative<ev::Connected>(event);
  const bool lost = std::holds_alternative<ev::Disconnected>(event);
  const bool silent = std::holds_alternative<ev::KeepAliveTimeout>(event);
  const bool answers = std::holds_alternative<ev::KeepAliveRestored>(event);
  // A refusal for the service's own trouble ends in the client's next try.
  const auto* refused = std::get_if<ev::ConnectFailure>(&event);
  const bool retried =
      refused != nullptr && (refused->reason.code == 500 || refused->reason.code == 503);
  // A replaced session, a refused login, a ban: the client does not try again.
  const bool refused_for_good = !retried && tamsel::PermanentDisconnectDescription(event);
  if (!logged_in && !lost && !silent && !answers && !retried && !refused_for_good) return false;

  const bool over =
      connection <= behind_ || connection < newest_ || (connection == newest_ && newest_ended_);
  if (over) return false;
  if (silent || answers) {
    // Of a connection that has not logged in yet (its keep-alive runs from the handshake on), the
    // silence is kept for its login, which then finds the service silent.
    if (connection > newest_) {
      if (silent) silent_before_login_ = connection;
      if (answers && silent_before_login_ == connection) silent_before_login_ = 0;
      return false;
    }
    // Of the connection that logged in, the only one that can be linked.
    if (connection != newest_) return false;
    if (silent && state_ == State::kLinked) state_ = State::kSilent;
    if (answers && state_ == State::kSilent) state_ = State::kLinked;
    return true;
  }
  if (retried) return true;
  newest_ = connection;
  newest_ended_ = !logged_in;
  if (logged_in) {
    state_ = connection == silent_before_login_ ? State::kSilent : State::kLinked;
  } else if (lost) {
    // The client tries again by itself, for a linked device only; a pairing that lost its
    // connection is over, since the codes it shows can no longer be scanned.
    state_ = paired ? State::kDialling : State::kDown;
  } else {
    state_ = State::kDown;
  }
  return true;
}

}  // namespace ostrel::gateway::whatsapp
