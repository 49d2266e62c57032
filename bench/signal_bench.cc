// Our protocol code beside libsignal-protocol-c, in the same run: each pair of benchmarks does
// the same work with both, stores in memory for either. The floor is theirs: ours should take at
// most 1/0.9 of its time.
//
//   Stream: one side sends, the other receives: the symmetric ratchet only.
//   PingPong: the sides take turns, so that each message carries a Diffie-Hellman step.
//   Group: one sender key, encrypted and decrypted.

#include <benchmark/benchmark.h>

#include "bench/signal_device.h"
#include "tamsel/signal/group_cipher.h"
#include "tamsel/signal/memory_store.h"
#include "tamsel/signal/session_builder.h"
#include "tamsel/signal/session_cipher.h"
#include "testing/signal_peer/peer.h"
#include "testing/support/must.h"

namespace ostrel {
namespace {

using signal::Address;
using test::Must;

// Each address names the remote side: alice's sessions are looked up under kBob, and bob's under
// kAlice.
const Address kAlice{"alice", 1};
const Address kBob{"bob", 1};
const Bytes kPlaintext(200, 'x');

// A device that can also encrypt and decrypt. The session state lives in the inherited store and
// not in a cipher, so a cipher can be made for each call and still continue the same ratchet.
struct OurDevice : bench::SignalDevice {
  using SignalDevice::SignalDevice;

  // Needs a session with the recipient in the store, from a processed bundle or from a pre-key
  // message already decrypted.
  signal::CiphertextMessage Encrypt(const Address& to) {
    return Must(signal::SessionCipher(store, to).Encrypt({}, kPlaintext));
  }

  // The message type chooses the parser, because the two kinds have different layouts. Parsing
  // starts from the serialised bytes, as a receiver would, and so counts in the measured time.
  Bytes Decrypt(const Address& from, const signal::CiphertextMessage& message) {
    signal::SessionCipher cipher(store, from);
    if (message.type == signal::MessageType::kPreKey) {
      return Must(cipher.Decrypt({}, Must(signal::PreKeySignalMessage::Parse(message.serialized))));
    }
    return Must(cipher.Decrypt({}, Must(signal::SignalMessage::Parse(message.serialized))));
  }
};

// Two devices with a session that both have confirmed. The order of the steps matters: alice can
// encrypt only once she has processed bob's bundle, and bob can answer only once he has decrypted
// her first message.
struct OurPair {
  OurPair() {
    Must(signal::SessionBuilder(alice.store, kBob).Process({}, bob.Bundle()));
    bob.Decrypt(kAlice, alice.Encrypt(kBob));
    // Bob's answer shows alice that he has the session, so her later messages no longer carry the
    // pre-key part and the loops time ordinary messages.
    alice.Decrypt(kBob, bob.Encrypt(kAlice));
  }
  OurDevice alice{1};
  OurDevice bob{2};
};

// The same handshake as in OurPair, so that both implementations enter the timed loops in the same
// state.
struct TheirPair {
  TheirPair() {
    alice.ProcessBundle(kBob, bob.Bundle(std::nullopt));
    Must(bob.Decrypt(kAlice, alice.Encrypt(kBob, kPlaintext)));
    Must(alice.Decrypt(kBob, bob.Encrypt(kAlice, kPlaintext)));
  }
  signal_peer::Peer alice{1};
  signal_peer::Peer bob{2};
};

// Bob never answers inside the loop, so alice receives no new ratchet key and each message only
// moves the sending and receiving chains forward.
void OursStream(benchmark::State& state) {
  OurPair pair;
  for (auto _ : state) benchmark::DoNotOptimize(pair.bob.Decrypt(kAlice, pair.alice.Encrypt(kBob)));
}

void TheirsStream(benchmark::State& state) {
  TheirPair pair;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Must(pair.bob.Decrypt(kAlice, pair.alice.Encrypt(kBob, kPlaintext))));
  }
}

// One iteration is a round trip of two messages, so its time is not per message as in the stream.
void OursPingPong(benchmark::State& state) {
  OurPair pair;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pair.bob.Decrypt(kAlice, pair.alice.Encrypt(kBob)));
    benchmark::DoNotOptimize(pair.alice.Decrypt(kBob, pair.bob.Encrypt(kAlice)));
  }
}

void TheirsPingPong(benchmark::State& state) {
  TheirPair pair;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Must(pair.bob.Decrypt(kAlice, pair.alice.Encrypt(kBob, kPlaintext))));
    benchmark::DoNotOptimize(Must(pair.alice.Decrypt(kBob, pair.bob.Encrypt(kAlice, kPlaintext))));
  }
}

const signal::SenderKeyName kGroup{"group", kAlice};

void OursGroup(benchmark::State& state) {
  signal::MemoryStore alice(signal::KeyPair::Generate(), 1);
  signal::MemoryStore bob(signal::KeyPair::Generate(), 2);
  // The inner Create runs first: it gives alice her sender key and returns the message that hands
  // it to bob. Without that, bob's store would have no key to decrypt with.
  Must(signal::GroupSessionBuilder(bob).Process(
      {}, kGroup, Must(signal::GroupSessionBuilder(alice).Create({}, kGroup))));
  signal::GroupCipher sender(alice, kGroup);
  signal::GroupCipher receiver(bob, kGroup);
  for (auto _ : state) {
    const Bytes message = Must(sender.Encrypt({}, kPlaintext));
    benchmark::DoNotOptimize(
        Must(receiver.Decrypt({}, Must(signal::SenderKeyMessage::Parse(message)))));
  }
}

void TheirsGroup(benchmark::State& state) {
  signal_peer::Peer alice(1);
  signal_peer::Peer bob(2);
  bob.ProcessGroupSession(kGroup, alice.CreateGroupSession(kGroup));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Must(bob.GroupDecrypt(kGroup, alice.GroupEncrypt(kGroup, kPlaintext))));
  }
}

// Benchmarks run in the order of registration, so each of theirs comes directly before ours of the
// same kind.
BENCHMARK(TheirsStream);
BENCHMARK(OursStream);
BENCHMARK(TheirsPingPong);
BENCHMARK(OursPingPong);
BENCHMARK(TheirsGroup);
BENCHMARK(OursGroup);

}  // namespace
}  // namespace ostrel
