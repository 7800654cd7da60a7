// The encoder and decoder every stored document and wire payload goes through.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "base/json/json.h"

namespace {

using nuvrel::base::Json;

// A document shaped like a session with `events` assistant answers.
Json SessionLike(int events) {
  Json doc = Json::object();
  doc["kind"] = "nuvrel.sdk.session";
  doc["version"] = 1;
  Json list = Json::array();
  for (int i = 0; i < events; ++i) {
    Json e = Json::object();
    e["id"] = "event-" + std::to_string(i);
    e["type"] = "assistant";
    e["time"] = "2026-12-14T08:00:00.123456789Z";
    e["text"] = "Here is <some> text & a line\nwith unicode é and more words to encode.";
    e["tokens"] = i * 17;
    e["ratio"] = 0.125 * i;
    list.push_back(std::move(e));
  }
  doc["events"] = std::move(list);
  return doc;
}

void BM_MarshalIndent(benchmark::State& state) {
  const Json doc = SessionLike(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = nuvrel::base::MarshalIndent(doc);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_MarshalIndent)->Arg(100)->Arg(1000)->Arg(2000)->Arg(10000);

void BM_Parse(benchmark::State& state) {
  const std::string text = *nuvrel::base::MarshalIndent(SessionLike(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto parsed = nuvrel::base::Parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_Parse)->Arg(100)->Arg(2000);

}  // namespace

namespace {

// One object with `keys` members on one line: the cost should grow with the
// text, not with the square of the member count.
void BM_ParseWideObject(benchmark::State& state) {
  std::string text = "{";
  for (int64_t i = 0; i < state.range(0); ++i) {
    if (i > 0) text += ',';
    text += "\"key-" + std::to_string(i) + "\":" + std::to_string(i);
  }
  text += '}';
  for (auto _ : state) {
    auto parsed = nuvrel::base::Parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ParseWideObject)->Arg(10'000)->Arg(50'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
