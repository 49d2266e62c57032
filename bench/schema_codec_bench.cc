// Decoding and encoding of a received end-to-end message: a reply with a quoted message, mentions
// and per-message metadata. The floor copies the same bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "tamsel/proto/codec.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace {

// Builds the one message that the benchmarks here work on. Its content is fixed, so decoding,
// encoding and copying all see the same bytes. The quoted message is itself a Message inside the
// context info, which makes the codec descend into the same type again.
WAWebProtobufsE2E::Message Reply() {
  WAWebProtobufsE2E::Message message;
  auto* text = message.mutable_extendedtextmessage();
  text->set_text(std::string(200, 'x'));
  auto* context = text->mutable_contextinfo();
  context->set_stanzaid("3EB0C0FFEE0123456789");
  context->set_participant("15551234567@s.whatsapp.net");
  for (int i = 0; i < 5; ++i)
    context->add_mentionedjid("1555000000" + std::to_string(i) + "@s.whatsapp.net");
  context->mutable_quotedmessage()->set_conversation(std::string(120, 'q'));
  auto* metadata = message.mutable_messagecontextinfo();
  metadata->set_messagesecret(std::string(32, 's'));
  metadata->mutable_devicelistmetadata()->set_sendertimestamp(1700000000);
  return message;
}

void BM_DecodeMessage(benchmark::State& state) {
  // The input comes from protobuf's own serialiser, outside the loop, so neither building nor
  // serialising the reply is timed.
  const std::string bytes = Reply().SerializeAsString();
  // One message serves every iteration, so its construction and destruction stay out of the
  // measured time.
  WAWebProtobufsE2E::Message message;
  for (auto _ : state) {
    auto result = ostrel::tamsel::DecodeInto(bytes, message);
    benchmark::DoNotOptimize(result);
  }
  // The total is the iterations times the encoded size, from which the library reports a rate that
  // can be set beside the floor's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeMessage);

void BM_EncodeMessage(benchmark::State& state) {
  const WAWebProtobufsE2E::Message message = Reply();
  for (auto _ : state) {
    auto bytes = ostrel::tamsel::Encode(message);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeMessage);

void BM_FloorCopyBytes(benchmark::State& state) {
  const std::string bytes = Reply().SerializeAsString();
  // Sized in advance, so the loop times the copy alone, with no allocation.
  std::string copy(bytes.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_FloorCopyBytes);

}  // namespace
