#pragma once

// What a channel's link to the service is: the one answer to "is this channel connected". It is
// moved by what the channel does (pair, connect, stop) and by the client's events, each told with
// the connection it came from, and it follows them in the order of the connections rather than in
// the order their events arrive: an event of a connection that has ended moves nothing, so a late
// login or end of an older connection never overrides what a newer one said, and "linked" always
// means logged in on the connection that is still in place.
//
// A plain value: its owner guards it.

#include <cstdint>

#include "gateway/channel/port.h"
#include "tamsel/connection/events.h"

namespace ostrel::gateway::whatsapp {

class Link {
 public:
  enum class State {
    kDown,      // nothing connects
    kPairing,   // a pairing shows codes, or links the device it scanned
    kDialling,  // a linked device connects, or its client tries again by itself
    kLinked,    // logged in, and the service answers
    kSilent,    // logged in, but the service has stopped answering the keep-alive
  };

  State state() const { return state_; }
  // CONNECTED only when linked, DISCONNECTED only when down, CONNECTING otherwise.
  ConnectionStatus Status() const;

  // The channel's own moves. `begun` is how many connections its client has begun so far (see
  // tamsel::Client::Connections): from now on their events move nothing.
  void Pair(std::uint64_t begun);
  void Stop(std::uint64_t begun);
  // A linked device starts to connect; false, and nothing changes, unless the link was down.
  bool Dial();

  // Moves the link as `event` of the client's connection `connection` tells, for a device that is
  // `paired` or not. Whether the event counts: false for an event of a connection that has ended,
  // or that the channel's moves have put behind it, and for one that says nothing of the link. A
  // pairing's failure counts when it puts the link down.
  bool Take(const tamsel::Event& event, std::uint64_t connection, bool paired);

 private:
  State state_ = State::kDown;
  // Connections up to this number are behind the channel's last move.
  std::uint64_t behind_ = 0;
  // The newest connection whose events have counted, and whether its end was among them.
  std::uint64_t newest_ = 0;
  bool newest_ended_ = false;
  // A connection whose service fell silent before it logged in, and has not answered since.
  std::uint64_t silent_before_login_ = 0;
};

}  // namespace ostrel::gateway::whatsapp
