// The JSON codec on the records it meets in practice: the server decodes a
// request body of about 100 bytes per message, the sender encodes one.

#include <string>

#include <benchmark/benchmark.h>

#include "wire/message.h"

namespace {

// A typical message: 100 bytes of JSON, plain text with one escaped quote.
const MessageEvent kEvent{"jorv", "Lunch at noon in the large room on the \"third\" floor; bring a cup."};

// Longer text with non-ASCII letters and characters the encoder escapes.
const MessageEvent kMixedEvent{
    "\xC3\xA9lo\xC3\xAFse",
    "R\xC3\xA9union \xC3\xA0 midi <salle 3> & caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80 "
    "\"apportez\" vos tasses\n"};

void BM_EncodeMessageEvent(benchmark::State& state) {
  for (auto _ : state) {
    std::string json = encodeJson(kEvent);
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(encodeJson(kEvent).size()));
}
BENCHMARK(BM_EncodeMessageEvent);

void BM_DecodeMessageEvent(benchmark::State& state) {
  const std::string json = encodeJson(kEvent);
  state.SetLabel(std::to_string(json.size()).append(" bytes"));
  for (auto _ : state) {
    MessageEvent event;
    benchmark::DoNotOptimize(decodeJson(json, event));
    benchmark::DoNotOptimize(event);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json.size()));
}
BENCHMARK(BM_DecodeMessageEvent);

void BM_EncodeMixedMessageEvent(benchmark::State& state) {
  for (auto _ : state) {
    std::string json = encodeJson(kMixedEvent);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_EncodeMixedMessageEvent);

void BM_DecodeMixedMessageEvent(benchmark::State& state) {
  const std::string json = encodeJson(kMixedEvent);
  state.SetLabel(std::to_string(json.size()).append(" bytes"));
  for (auto _ : state) {
    MessageEvent event;
    benchmark::DoNotOptimize(decodeJson(json, event));
    benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(BM_DecodeMixedMessageEvent);

// A large body, to show the decoder's throughput per byte.
void BM_DecodeLargeMessage(benchmark::State& state) {
  const std::string json = encodeJson(MessageEvent{"jorv", std::string(state.range(0), 'x')});
  for (auto _ : state) {
    MessageEvent event;
    benchmark::DoNotOptimize(decodeJson(json, event));
    benchmark::DoNotOptimize(event);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json.size()));
}
BENCHMARK(BM_DecodeLargeMessage)->Arg(1 << 20);

}  // namespace
