// The cost of one model round as the session grows: a turn of several tool
// rounds on sessions of 10, 1,000 and 10,000 stored events, through the
// runtime, the chat agent and the OpenAI-compatible adapter behind its retry
// wrapper (the production stack), answered by an in-process HTTP client. Each
// round builds the request the model sees; what it should cost is the round's
// own new messages, not the whole history again.
//
// Reported per round: the rounds per second, and the heap allocations and
// bytes a round asked for (counted by alloc_counter.h),
// averaged over the whole turn and, as "later_round_*", from one model call
// to the next, without the turn's start. The request body itself grows with
// the history, so "body_bytes" shows the size every round must at least write.
//
//   cmake --preset bench && cmake --build --preset bench --target nuvrel_round_bench
//   build/bench/bench/nuvrel_round_bench

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "base/json/json.h"
#include "bench/alloc_counter.h"
#include "bench/memory_sessions.h"
#include "sdk/model/model.h"
#include "sdk/model/providers/config.h"
#include "sdk/model/providers/factory.h"
#include "sdk/policy/policy.h"
#include "sdk/runtime/agents/chat/chat.h"
#include "sdk/runtime/agents/chat/events.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/session/service.h"

namespace {

using nuvrel::base::Json;
namespace base = nuvrel::base;
namespace chat = nuvrel::sdk::runtime::agents::chat;
namespace model = nuvrel::sdk::model;
namespace policy = nuvrel::sdk::policy;
namespace providers = nuvrel::sdk::model::providers;
namespace runtime = nuvrel::sdk::runtime;
namespace session = nuvrel::sdk::session;
namespace tool = nuvrel::sdk::tool;
namespace local = nuvrel::sdk::runtime::local;

// Tool rounds of the measured turn; one more round gives the final answer.
constexpr int kToolRounds = 8;

std::string completion(const Json& message, const char* finish) {
  return base::MustMarshal(Json{
      {"id", "bench"},
      {"object", "chat.completion"},
      {"model", "m"},
      {"choices", Json::array({{{"index", 0}, {"finish_reason", finish}, {"message", message}}})},
      {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 1}, {"total_tokens", 8}}}});
}

// Answers kToolRounds rounds with one READ call each, then with a text; sums
// the request bodies it was sent.
class ScriptedClient final : public providers::HttpClient {
 public:
  base::Result<base::Response> Do(const base::Context&, const base::Request& req) override {
    body_bytes_ += req.body.size();
    const int round = round_++;
    // From one call to the next: what a later round costs, the turn's own
    // start-up left out.
    const std::uint64_t allocs = nuvrel::bench::Allocations();
    const std::uint64_t bytes = nuvrel::bench::AllocatedBytes();
    if (round > 0) {
      later_allocs_ += allocs - last_allocs_;
      later_bytes_ += bytes - last_bytes_;
      ++later_rounds_;
    }
    std::string body;
    if (round < kToolRounds) {
      const Json call = {{"id", "call-" + std::to_string(round)},
                         {"type", "function"},
                         {"function", {{"name", "READ"}, {"arguments", R"({"path":"notes.md"})"}}}};
      body = completion({{"role", "assistant"}, {"content", ""}, {"tool_calls", {call}}},
                        "tool_calls");
    } else {
      body = completion({{"role", "assistant"}, {"content", "Done."}}, "stop");
    }
    last_allocs_ = nuvrel::bench::Allocations();
    last_bytes_ = nuvrel::bench::AllocatedBytes();
    return base::Response{.status = 200, .body = std::move(body)};
  }
  base::Status Stream(const base::Context&, const base::Request&, const base::OnHead&,
                      const base::OnChunk&) override {
    return std::unexpected(base::Error::New("bench: no streaming"));
  }

  void startTurn() { round_ = 0; }
  std::uint64_t bodyBytes() const { return body_bytes_; }
  double laterAllocs() const { return static_cast<double>(later_allocs_) / later_rounds_; }
  double laterBytes() const { return static_cast<double>(later_bytes_) / later_rounds_; }

 private:
  int round_ = 0;
  std::uint64_t body_bytes_ = 0;
  std::uint64_t last_allocs_ = 0;
  std::uint64_t last_bytes_ = 0;
  std::uint64_t later_allocs_ = 0;
  std::uint64_t later_bytes_ = 0;
  std::uint64_t later_rounds_ = 0;
};

// A file read: a few hundred bytes of text, as the model gets it.
const std::string& fileText() {
  static const std::string text = [] {
    std::string out;
    for (int i = 0; i < 8; ++i) out += "line " + std::to_string(i) + " of the notes file\n";
    return out;
  }();
  return text;
}

tool::Result readResult(const std::string& id) {
  return tool::Result{.ID = id,
                      .Name = "READ",
                      .Content = {model::Part{.Kind = model::kPartText,
                                              .Text = model::TextPart{.Text = fileText()}}},
                      .Meta = Json{{"path", "notes.md"}, {"bytes", fileText().size()}}};
}

class ReadTool final : public tool::Tool {
 public:
  base::Result<tool::Result> Call(const base::Context&, const tool::Call& call) override {
    return readResult(call.ID);
  }
  tool::Definition Definition() const override {
    return {.Name = "READ", .Description = "Reads a file."};
  }
};

// The stored history, made of the events the agent itself stores: a user
// message, a READ call, its result and the answer, over and over.
std::vector<session::Event> History(std::int64_t n) {
  std::vector<session::Event> out;
  for (std::int64_t i = 0; static_cast<std::int64_t>(out.size()) < n; ++i) {
    const std::string id = "h-call-" + std::to_string(i);
    const model::ToolCall call{.ID = id, .Name = "READ", .Args = R"({"path":"notes.md"})"};
    const model::Response asks{.Message = model::MessageFromAssistantParts("", "", {call}),
                               .TurnComplete = true,
                               .FinishReason = model::kFinishReasonToolCalls};
    const model::Response answers{
        .Message = model::MessageFromAssistantParts("It holds the notes.", "", {}),
        .TurnComplete = true,
        .FinishReason = model::kFinishReasonStop};
    session::Event user{.Type = session::kEventTypeUser,
                        .Message = model::NewTextMessage(model::kRoleUser,
                                                         "What is in the notes file?")};
    out.push_back(std::move(user));
    for (auto& e : chat::modelToolCallEvents(asks, {call})) out.push_back(std::move(e));
    const tool::Result result = readResult(id);
    const model::Message message = chat::toolResultMessage(call, result);
    out.push_back(chat::toolResultEvent(call, result, &message));
    out.push_back(chat::modelResponseEvent(answers));
  }
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void BM_ModelRound(benchmark::State& state) {
  const session::Session s = nuvrel::bench::BenchSession();
  auto sessions = std::make_shared<nuvrel::bench::MemorySessions>(s);
  const std::vector<session::Event> history = History(state.range(0));
  for (const auto& e : history) (void)sessions->AppendEvent(base::Context(), {.Event = e});

  auto client = std::make_shared<ScriptedClient>();
  providers::Factory factory;
  (void)factory.Register({.Alias = "m",
                          .API = std::string(providers::kAPITypeOpenAICompatible),
                          .Model = "m",
                          .BaseURL = "http://127.0.0.1:9/v1",
                          .HTTPClient = client,
                          .Auth = {.Type = "none"}});
  auto llm = factory.NewByAlias("m");
  if (!llm) {
    state.SkipWithError(llm.error().Message().c_str());
    return;
  }
  auto registry = policy::NewMemory({std::make_shared<policy::NamedMode>("auto-review", nullptr)});
  auto rt = local::New({.Sessions = sessions,
                        .AgentFactory = std::make_shared<chat::Factory>(),
                        .Policies = *registry});

  std::uint64_t allocs = 0;
  std::uint64_t bytes = 0;
  const std::uint64_t body0 = client->bodyBytes();
  for (auto _ : state) {
    client->startTurn();
    runtime::RunRequest request{.SessionRef = s.Ref(), .Input = "Next step, please."};
    request.AgentSpec = {
        .Name = "main", .Model = *llm, .Tools = {std::make_shared<ReadTool>()}};
    const std::uint64_t a0 = nuvrel::bench::Allocations();
    const std::uint64_t b0 = nuvrel::bench::AllocatedBytes();
    auto run = (*rt)->Run(base::Context(), request);
    bool ok = static_cast<bool>(run);
    if (run) {
      run->Handle->Events()([&](session::Event, base::Error err) {
        if (err) ok = false;
        return true;
      });
    }
    allocs += nuvrel::bench::Allocations() - a0;
    bytes += nuvrel::bench::AllocatedBytes() - b0;
    if (!ok) state.SkipWithError("turn failed");
    state.PauseTiming();
    sessions->Truncate(history.size());
    state.ResumeTiming();
  }
  const double rounds = static_cast<double>(state.iterations()) * (kToolRounds + 1);
  state.SetItemsProcessed(static_cast<std::int64_t>(rounds));
  state.counters["allocs_per_round"] = static_cast<double>(allocs) / rounds;
  state.counters["bytes_per_round"] = static_cast<double>(bytes) / rounds;
  state.counters["later_round_allocs"] = client->laterAllocs();
  state.counters["later_round_bytes"] = client->laterBytes();
  state.counters["body_bytes"] = static_cast<double>(client->bodyBytes() - body0) / rounds;
}
BENCHMARK(BM_ModelRound)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
