/*
 * Table-driven checks of the pure state helpers: the approval-mode cycle, the state-map rewrite
 * that drops the older sandbox-mode key, backend-word normalisation with its quoted error, the
 * sandbox section saved into config.json beside the other sections, the sandbox status with or
 * without a facade report, a session's runtime state read through a model registry, and the usage
 * target's window precedence. A last test shows that subagentRuntimeOf finds the sub-agent side
 * only on a runtime that also derives from SubagentRuntime. Fakes answer only what that test
 * calls. Each case table streams its name or input into the failure message.
 */
#include "app/gatewayapp/stack_state.h"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "gateway/core/approval.h"

namespace nuvrel::app::gatewayapp {
namespace {

using base::Json;

// Trimming and case are ignored before the comparison, so " MANUAL " still counts as manual. Any
// other word leads to manual, blank and unknown ones such as plan included.
TEST(StackState, NextSessionModeCycles) {
  struct Case {
    std::string mode, next;
  } cases[] = {
      {"manual", "auto-review"}, {" MANUAL ", "auto-review"},
      {"auto-review", "manual"}, {"", "manual"},
      {"plan", "manual"},
  };
  for (const Case& c : cases) EXPECT_EQ(nextSessionMode(c.mode), c.next) << c.mode;
}

// The older gateway.current_sandbox_mode key disappears and gateway.current_session_mode is added,
// while unrelated keys such as other survive. The caller's state still has both its keys
// afterwards, so the function works on a copy. A null Json becomes an object holding only the new
// key.
TEST(StackState, WithSessionModeReplacesTheSandboxKey) {
  const Json state = {{"gateway.current_sandbox_mode", "manual"}, {"other", 1}};
  const Json next = withSessionMode(state, "auto-review");
  EXPECT_EQ(next, (Json{{"other", 1}, {"gateway.current_session_mode", "auto-review"}}));
  EXPECT_EQ(state.size(), 2u) << "the caller's state is a copy";
  EXPECT_EQ(withSessionMode(Json(), "manual"), (Json{{"gateway.current_session_mode", "manual"}}));
}

// Accepted words are trimmed and lowered. Rejected ones are quoted in the error exactly as passed,
// so " docker " keeps its spaces in the message. host is not accepted as a backend word here.
TEST(StackState, SandboxBackendWords) {
  struct Case {
    std::string word, want, err;
  } cases[] = {
      {"", "auto", ""},
      {" Auto ", "auto", ""},
      {"bwrap", "bwrap", ""},
      {" Seatbelt\t", "seatbelt", ""},
      {"LANDLOCK", "landlock", ""},
      {"host", "", R"(gatewayapp: unknown sandbox backend "host")"},
      {" docker ", "", R"(gatewayapp: unknown sandbox backend " docker ")"},
  };
  for (const Case& c : cases) {
    auto got = normalizeSandboxBackend(c.word);
    // An empty err marks a case that must succeed; the error text is printed only if that
    // assertion fails.
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.word << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.word;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// The store's directory is made 0700 before the file is written. The save must then change only
// the sandbox section: the models default id and the one agent still load afterwards.
TEST(StackState, SandboxSectionSavedBesideTheOthers) {
  base::testkit::TempDir dir;
  auto store = NewAppConfigStore(dir.Join("state"));
  ASSERT_TRUE(base::MkdirAll(dir.Join("state"), 0700));
  ASSERT_TRUE(base::WriteFile(store->Path(), R"({
  "models": {"default_model_id": "openai@default/openai/gpt",
             "configs": [{"provider": "openai", "model": "gpt"}]},
  "agents": [{"name": "helper", "command": "helper-acp"}],
  "sandbox": {"requested_type": "auto"}
})",
                              0644));
  // Only RequestedType is set; the rest of SandboxConfig keeps its defaults.
  ASSERT_TRUE(saveSandboxConfig(store.get(), {.RequestedType = "bwrap"}));

  auto text = base::ReadFile(store->Path());
  ASSERT_TRUE(text);
  // The new value is checked in the raw file text as well as through Load, so the JSON on disk
  // itself carries it.
  EXPECT_THAT(*text, ::testing::HasSubstr(R"("requested_type": "bwrap")"));
  auto loaded = store->Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Models.DefaultID, "openai@default/openai/gpt");
  ASSERT_EQ(loaded->Agents.size(), 1u);
  // The file was first written 0644, but after the save it is 0600; the parent directory stays
  // 0700.
  auto file = base::Stat(store->Path());
  auto parent = base::Stat(dir.Join("state"));
  ASSERT_TRUE(file && parent);
  EXPECT_EQ(file->mode & 0777, 0600u);
  EXPECT_EQ(parent->mode & 0777, 0700u);

  // A null store yields a successful status and touches no file.
  EXPECT_TRUE(saveSandboxConfig(nullptr, {.RequestedType = "bwrap"})) << "no store: nothing to do";
}

// A blank request (trimmed first, so " " counts) becomes auto. Without a facade the resolved
// backend equals the request and the route is sandbox. A facade's resolved backend wins over the
// request. On the sandbox route the summary is the facade's resolved backend when it names one,
// else the word sandbox. A host fallback sets the route to host and trims the reason, and the
// summary reads host fallback. The resolved backend becomes host unless the facade names one, as
// landlock does in the last case.
TEST(StackState, SandboxStatusFill) {
  struct Case {
    std::string name;
    std::string requested;
    std::optional<sdk::sandbox::Status> facade;
    SandboxStatus want;
  } cases[] = {
      {"no facade, blank request", "", std::nullopt, {"auto", "auto", "sandbox", "", "sandbox"}},
      {"no facade", "bwrap", std::nullopt, {"bwrap", "bwrap", "sandbox", "", "sandbox"}},
      {"facade reports nothing",
       " ",
       sdk::sandbox::Status{},
       {"auto", "auto", "sandbox", "", "sandbox"}},
      {"facade resolved",
       "auto",
       sdk::sandbox::Status{.RequestedBackend = "auto", .ResolvedBackend = "bwrap"},
       {"auto", "bwrap", "sandbox", "", "bwrap"}},
      {"host fallback",
       "auto",
       sdk::sandbox::Status{.FallbackToHost = true, .FallbackReason = "  bwrap missing \n"},
       {"auto", "host", "host", "bwrap missing", "host fallback"}},
      {"fallback names its backend",
       "seatbelt",
       sdk::sandbox::Status{
           .RequestedBackend = "seatbelt", .ResolvedBackend = "landlock", .FallbackToHost = true},
       {"seatbelt", "landlock", "host", "", "host fallback"}},
  };
  for (const Case& c : cases) {
    // The optional case field becomes a pointer, with nullptr standing for a stack that has no
    // facade.
    const SandboxStatus got = sandboxStatusFrom(c.requested, c.facade ? &*c.facade : nullptr);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The registry has window 0 and holds one model; the returned id only shows that the upsert
// succeeded.
TEST(StackState, SessionRuntimeStateFromState) {
  auto registry = std::make_shared<modelLookup>(0);
  auto id = registry->upsert(true, {.Provider = "deepseek", .Model = "chat-model"});
  ASSERT_TRUE(id) << id.error().Message();

  // A blank default mode turns into auto-review. The stored alias is trimmed and looked up, giving
  // both the id and the alias. The effort is trimmed but keeps its case (" High " gives High). An
  // alias the registry lacks leaves both model fields blank. The older sandbox key fills
  // SessionMode and SandboxMode, trimmed. Non-text values count as absent, so the default mode
  // applies.
  struct Case {
    std::string name;
    Json state;
    std::string default_mode;
    SessionRuntimeState want;
  } cases[] = {
      {"empty state", Json(), "", {"", "", "", "auto-review", ""}},
      {"stack default mode", Json::object(), "manual", {"", "", "", "manual", ""}},
      {"model by alias",
       {{"gateway.current_model_alias", " deepseek/chat-model "},
        {"gateway.current_reasoning_effort", " High "}},
       "",
       {"deepseek@default/deepseek/chat-model", "deepseek/chat-model", "High", "auto-review", ""}},
      {"unknown model",
       {{"gateway.current_model_alias", "nope/x"}},
       "",
       {"", "", "", "auto-review", ""}},
      {"sandbox key as fall-back",
       {{"gateway.current_sandbox_mode", " manual "}},
       "",
       {"", "", "", "manual", "manual"}},
      {"only text counts",
       {{"gateway.current_model_alias", 7},
        {"gateway.current_reasoning_effort", true},
        {"gateway.current_sandbox_mode", Json::array({"manual"})}},
       "manual",
       {"", "", "", "manual", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sessionRuntimeStateFrom(c.state, registry.get(), c.default_mode), c.want) << c.name;
  }
  EXPECT_EQ(
      sessionRuntimeStateFrom({{"gateway.current_model_alias", "deepseek/chat-model"}}, nullptr, "")
          .ModelID,
      "")
      << "no registry, no model";
}

// registry has no window of its own. fallback starts at 64000, but each stored window also becomes
// the registry's, so after wide and wider its window is 50000. An alias with its own window uses
// it (wide gives 32000). A blank alias resolves to the default plain, which has none, so it falls
// to the registry's 50000. Where neither exists, the stack's 200000 is used, and an unknown alias
// is kept as given.
TEST(StackState, UsageTargetWindowPrecedence) {
  auto registry = std::make_shared<modelLookup>(0);
  ASSERT_TRUE(registry->upsert(true, {.Provider = "openai", .Model = "plain"}));
  auto fallback = std::make_shared<modelLookup>(64000);
  ASSERT_TRUE(fallback->upsert(true, {.Provider = "openai", .Model = "plain"}));
  // A stored window also becomes the registry's; the model's own still comes first.
  ASSERT_TRUE(fallback->upsert(
      false, {.Provider = "openai", .Model = "wide", .ContextWindowTokens = 32000}));
  ASSERT_TRUE(fallback->upsert(
      false, {.Provider = "openai", .Model = "wider", .ContextWindowTokens = 50000}));

  struct Case {
    std::string name;
    const modelLookup* registry;
    std::string alias;
    std::string want_alias;
    std::int64_t want_window;
  } cases[] = {
      {"no model window, no registry window", registry.get(), "openai/plain", "openai/plain",
       200000},
      {"blank alias takes the default", registry.get(), "  ", "openai/plain", 200000},
      {"the model's window", fallback.get(), " openai/wide ", "openai/wide", 32000},
      {"the registry's window", fallback.get(), "", "openai/plain", 50000},
      {"unknown alias", registry.get(), "nope/x", "nope/x", 200000},
      {"no registry", nullptr, "", "", 200000},
  };
  for (const Case& c : cases) {
    const usageTarget got = sessionUsageTarget(c.registry, c.alias, 200000);
    EXPECT_EQ(got.Alias, c.want_alias) << c.name;
    EXPECT_EQ(got.Window, c.want_window) << c.name;
  }
  // With no registry and a stack window of 0 there is no positive window, so the result is 0.
  EXPECT_EQ(sessionUsageTarget(nullptr, "", 0).Window, 0);
}

// A runtime with only the base operations, both failing; the dynamic cast in subagentRuntimeOf
// finds no sub-agent side on it.
class PlainRuntime : public sdk::runtime::Runtime {
 public:
  base::Result<sdk::runtime::RunResult> Run(const base::Context&,
                                            const sdk::runtime::RunRequest&) override {
    return std::unexpected(base::Error::New("not used"));
  }
  base::Result<sdk::runtime::RunState> RunState(const base::Context&,
                                                const sdk::session::SessionRef&) override {
    return std::unexpected(base::Error::New("not used"));
  }
};

// Derives from both interfaces so the cast succeeds. Only the start call carries data: it echoes
// the agent name as the snapshot title.
class FakeSubagents : public PlainRuntime, public SubagentRuntime {
 public:
  base::Result<sdk::task::Snapshot> StartSubagentWithOptions(const base::Context&,
                                                             const sdk::session::SessionRef&,
                                                             std::string_view agent,
                                                             std::string_view, std::string_view,
                                                             const StartSubagentOptions&) override {
    sdk::task::Snapshot s;
    s.Title = std::string(agent);
    return s;
  }
  base::Result<sdk::task::Snapshot> ContinueSubagentByHandle(const base::Context&,
                                                             const sdk::session::SessionRef&,
                                                             std::string_view, std::string_view,
                                                             base::Duration) override {
    return std::unexpected(base::Error::New("task: unknown handle"));
  }
  base::Result<sdk::task::Snapshot> WaitSubagentTask(const base::Context&,
                                                     const sdk::session::SessionRef&,
                                                     std::string_view, base::Duration) override {
    return sdk::task::Snapshot{};
  }
};

// A null runtime and one without the sub-agent interface fail with the same text. The start call
// through the returned object then reaches the fake's own method, as the echoed title shows.
TEST(StackState, SubagentCapability) {
  for (const std::shared_ptr<sdk::runtime::Runtime>& runtime :
       {std::shared_ptr<sdk::runtime::Runtime>(),
        std::shared_ptr<sdk::runtime::Runtime>(std::make_shared<PlainRuntime>())}) {
    auto got = subagentRuntimeOf(runtime);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "gatewayapp: runtime is unavailable");
  }
  auto got = subagentRuntimeOf(std::make_shared<FakeSubagents>());
  ASSERT_TRUE(got) << got.error().Message();
  auto snapshot =
      (*got)->StartSubagentWithOptions(base::Context::Background(), {}, "reviewer", "p", "s", {});
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->Title, "reviewer");
}

}  // namespace
}  // namespace nuvrel::app::gatewayapp
