// The JSON-RPC peer over a pipe pair: session updates from Notify to the
// notification handler, Call round trips, and bursts of large message chunks.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "acp/jsonrpc/conn.h"
#include "base/context/context.h"

namespace {

namespace jsonrpc = nuvrel::acp::jsonrpc;
using nuvrel::base::Context;
using nuvrel::base::Json;

std::unique_ptr<jsonrpc::Conn> NewConn(int read_fd, int write_fd) {
  auto reader = jsonrpc::FdReader::New(read_fd, /*owned=*/true, "in");
  if (!reader) std::abort();
  return std::make_unique<jsonrpc::Conn>(
      std::shared_ptr<jsonrpc::Reader>(std::move(*reader)),
      std::make_shared<jsonrpc::FdWriter>(write_fd, /*owned=*/true, "out"));
}

// Two connections joined by two pipes, each served on its own thread: the
// client sends, the agent answers requests and counts notifications.
class Link {
 public:
  Link() {
    int to_agent[2], to_client[2];
    if (::pipe2(to_agent, O_CLOEXEC) != 0 || ::pipe2(to_client, O_CLOEXEC) != 0) std::abort();
    client = NewConn(to_client[0], to_agent[1]);
    agent = NewConn(to_agent[0], to_client[1]);
    auto [ctx, cancel] = nuvrel::base::WithCancel(Context());
    cancel_ = cancel;
    client_loop_ = std::thread([this, ctx = ctx] { (void)client->Serve(ctx, nullptr, nullptr); });
    agent_loop_ = std::thread([this, ctx = ctx] {
      (void)agent->Serve(
          ctx,
          [](const Context&, const jsonrpc::Message&) {
            return std::expected<jsonrpc::PostWriteResult, jsonrpc::RPCError>(
                jsonrpc::PostWriteResult{.Payload = R"({"stopReason":"end_turn"})"});
          },
          [this](const Context&, const jsonrpc::Message& m) {
            bytes_ += m.Params.size();
            std::lock_guard lk(mu_);
            ++handled_;
            cv_.notify_one();
          });
    });
  }
  ~Link() {
    cancel_();
    client_loop_.join();
    agent_loop_.join();
  }

  // Waits until the agent has handled `n` notifications in all.
  void AwaitHandled(int64_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return handled_ >= n; });
  }

  std::unique_ptr<jsonrpc::Conn> client;
  std::unique_ptr<jsonrpc::Conn> agent;

 private:
  std::function<void()> cancel_;
  std::thread client_loop_, agent_loop_;
  std::atomic<size_t> bytes_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t handled_ = 0;
};

Json ChunkUpdate(size_t text_bytes) {
  return {{"sessionId", "sess-0123456789abcdef"},
          {"update",
           {{"sessionUpdate", "agent_message_chunk"},
            {"content", {{"type", "text"}, {"text", std::string(text_bytes, 'a')}}}}}};
}

// One iteration: a burst of `burst` session/update notifications, timed until
// the last one has reached the handler.
void RunBursts(benchmark::State& state, size_t text_bytes, int64_t burst) {
  Link link;
  const Json update = ChunkUpdate(text_bytes);
  const size_t line = jsonrpc::MustMarshalRaw(&update).size() + 50;
  int64_t sent = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < burst; ++i) {
      if (!link.client->Notify("session/update", update)) state.SkipWithError("notify failed");
    }
    sent += burst;
    link.AwaitHandled(sent);
  }
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * static_cast<int64_t>(line));
  state.counters["line_bytes"] = static_cast<double>(line);
  state.counters["read_buffer_peak"] = static_cast<double>(link.agent->ReadBufferPeak());
}

// ~300-byte updates, as a streamed answer sends them token by token.
void BM_NotifySmallUpdates(benchmark::State& state) {
  RunBursts(state, 160, 1000);
}
BENCHMARK(BM_NotifySmallUpdates)->UseRealTime()->Unit(benchmark::kMillisecond);

// Bursts of 10,000 agent_message_chunk updates of 16 KiB each.
void BM_NotifyLargeChunkBursts(benchmark::State& state) {
  RunBursts(state, 16 * 1024, 10000);
}
BENCHMARK(BM_NotifyLargeChunkBursts)->UseRealTime()->Unit(benchmark::kMillisecond);

Json PromptParams() {
  return {{"sessionId", "sess-0123456789abcdef"},
          {"prompt", Json::array({{{"type", "text"}, {"text", "hello"}}})}};
}

// One caller: each round trip is four thread hand-offs (the agent's loop, its
// request thread, the client's loop, the caller).
void BM_CallRoundTrip(benchmark::State& state) {
  Link link;
  const Json params = PromptParams();
  for (auto _ : state) {
    auto result = link.client->Call(Context(), "session/prompt", params);
    if (!result) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallRoundTrip)->UseRealTime();

// Several callers sharing one connection, as an agent's concurrent prompts do.
void BM_CallRoundTripShared(benchmark::State& state) {
  static Link* link = nullptr;
  if (state.thread_index() == 0) link = new Link;  // the loop starts after this, in every thread
  const Json params = PromptParams();
  for (auto _ : state) {
    auto result = link->client->Call(Context(), "session/prompt", params);
    if (!result) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete link;  // every thread has left the loop by now
    link = nullptr;
  }
}
BENCHMARK(BM_CallRoundTripShared)->Threads(4)->UseRealTime();

}  // namespace
