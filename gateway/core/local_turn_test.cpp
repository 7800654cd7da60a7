// One streamed turn through the real pieces: the gateway, the turn resolver,
// the local runtime, the chat agent and the OpenAI-compatible adapter, with
// the model answering server-sent events from a loopback server.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "base/testing/test_server.h"
#include "gateway/core/gateway.h"
#include "gateway/core/local_test_support.h"
#include "gateway/core/resolver.h"
#include "sdk/runtime/agents/chat/chat.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/session/file/store.h"

namespace nuvrel::gateway::core {
namespace {

namespace session = sdk::session;
using base::testkit::ScriptStep;

// Frames one JSON chunk as a server-sent event: Sse("{}") gives "data: {}\n\n".
std::string Sse(std::string_view json) {
  return "data: " + std::string(json) + "\n\n";
}

// The assembly resolver, and the chat agent built from what it resolved with
// the turn's request options: the local runtime runs ready agents only.
class ChatAgentResolver : public TurnResolver {
 public:
  explicit ChatAgentResolver(std::shared_ptr<AssemblyResolver> inner) : inner_(std::move(inner)) {}
  base::Result<ResolvedTurn> ResolveTurn(const base::Context& ctx,
                                         const BeginTurnRequest& request) override {
    // Errors from the assembly resolver pass through unchanged.
    auto resolved = inner_->ResolveTurn(ctx, request);
    if (!resolved) return resolved;
    sdk::runtime::AgentSpec spec = resolved->RunRequest.AgentSpec;
    // The agent spec's request is the turn's request filled with the defaults the default policy
    // resolves for this turn.
    spec.Request = request.Request.WithDefaults(defaultRequestPolicy().ResolveTurnRequest(request));
    // The agent is built here and put in RunRequest.Agent, so the runtime receives a ready agent.
    auto agent = sdk::runtime::agents::chat::Factory().NewAgent(ctx, spec);
    if (!agent) return std::unexpected(agent.error());
    resolved->RunRequest.Agent = *agent;
    return resolved;
  }

 private:
  std::shared_ptr<AssemblyResolver> inner_;
};

TEST(LocalTurnTest, AStreamedTurnGivesANarrativeAndUsage) {
  base::testkit::TestServer server;
  // Two writes: "Hel", then "lo" with finish_reason stop, a usage-only chunk with empty choices,
  // and [DONE]. The checks expect "Hello" streamed and usage 11/2/13.
  server.Script(
      "POST", "/v1/chat/completions",
      {ScriptStep::Send(Sse(R"({"choices":[{"delta":{"role":"assistant","content":"Hel"}}]})")),
       ScriptStep::Send(
           Sse(R"({"choices":[{"delta":{"content":"lo"},"finish_reason":"stop"}]})") +
           Sse(R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":2,"total_tokens":13}})") +
           "data: [DONE]\n\n")},
      200, "text/event-stream");

  base::testkit::TempDir dir;
  auto sessions = session::file::NewService(session::file::NewStore(dir.Join("sessions")));
  ASSERT_TRUE(
      sessions->StartSession({}, {.AppName = "nuvrel", .UserID = "u", .PreferredSessionID = "s1"}));
  auto local = sdk::runtime::local::New(
      {.Sessions = sessions,
       .AgentFactory = std::make_shared<sdk::runtime::agents::chat::Factory>()});
  ASSERT_TRUE(local) << local.error().Message();
  // The script answers at /v1/chat/completions, so the base URL the lookup gives the adapter
  // carries "/v1".
  auto resolver = NewAssemblyResolver(
      {.Sessions = sessions,
       .DefaultModelAlias = "acme/gpt-test",
       .ModelLookup = std::make_shared<testfakes::ProviderLookup>(server.BaseURL() + "/v1")});
  ASSERT_TRUE(resolver);
  auto gw = New({.Sessions = sessions,
                 .Runtime = *local,
                 .Resolver = std::make_shared<ChatAgentResolver>(*resolver)});
  ASSERT_TRUE(gw);

  auto begun = (*gw)->BeginTurn(
      {}, {.SessionRef = {.SessionID = "s1"}, .Input = "say hello", .Surface = "tui"});
  ASSERT_TRUE(begun) << begun.error().Message();
  std::vector<EventEnvelope> got;
  // 20 s deadline; an expired context, not a closed queue, would end the loop with ctx.Done()
  // true.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(20));
  while (auto envelope = begun->Handle->Events().Pop(ctx)) got.push_back(std::move(*envelope));
  ASSERT_FALSE(ctx.Done()) << "the queue must close when the turn ends";
  cancel();

  std::string streamed;
  std::optional<NarrativePayload> final_answer;
  std::optional<UsageSnapshot> usage;
  for (const EventEnvelope& e : got) {
    ASSERT_FALSE(e.Err) << e.Err->Message;
    // The first handle this gateway issues is "handle-1".
    EXPECT_EQ(e.Event.HandleID, "handle-1");
    // Keeps the last usage seen, which comes from the usage-only chunk.
    if (e.Event.Usage) usage = e.Event.Usage;
    // Non-final assistant deltas are joined into streamed; the final narrative is kept apart and
    // must repeat the whole text.
    if (!e.Event.Narrative || e.Event.Narrative->Role != "assistant") continue;
    if (e.Event.Narrative->Final) {
      final_answer = e.Event.Narrative;
    } else {
      streamed += e.Event.Narrative->Text;
    }
  }
  EXPECT_EQ(streamed, "Hello") << "the chunks of the stream";
  ASSERT_TRUE(final_answer);
  EXPECT_EQ(final_answer->Text, "Hello");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->PromptTokens, 11);
  EXPECT_EQ(usage->CompletionTokens, 2);
  EXPECT_EQ(usage->TotalTokens, 13);

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Exactly one request reached the server, and its body asked for a streamed reply.
  EXPECT_NE(requests[0].body.find(R"("stream":true)"), std::string::npos) << requests[0].body;
}

}  // namespace
}  // namespace nuvrel::gateway::core
