// Reading a streamed answer: bytes in, one handler call per event.

#include <benchmark/benchmark.h>

#include <string>

#include "sdk/model/providers/http_errors.h"

namespace {

// The body is 2000 chat-delta events, each a data line and a blank line, then [DONE]; at 64-byte
// slices most events span several Feed calls, at 16384 many share one.
void BM_SSEReader(benchmark::State& state) {
  std::string body;
  for (int i = 0; i < 2000; ++i) {
    body += R"(data: {"choices":[{"index":0,"delta":{"content":"token )" + std::to_string(i) +
            R"("}}]})" + "\n\n";
  }
  body += "data: [DONE]\n\n";
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    int events = 0;
    nuvrel::sdk::model::providers::SSEReader reader([&](std::string_view) {
      ++events;
      return nuvrel::base::Ok();
    });
    for (std::size_t i = 0; i < body.size(); i += chunk) {
      // A false result from Feed stops feeding early; substr clips the last slice to whatever
      // remains of the body.
      if (!reader.Feed(std::string_view(body).substr(i, chunk))) break;
    }
    benchmark::DoNotOptimize(reader.Finish());
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(body.size()) * state.iterations());
}
BENCHMARK(BM_SSEReader)->Arg(64)->Arg(16384);

}  // namespace
