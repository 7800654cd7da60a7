/*
 * Tests the turn resolver against a real file-backed session store and fake model lookups, with
 * session "s1" started for every test. Each case writes the whole session state, builds a fresh
 * resolver from a shared base configuration, and inspects the run request or its metadata. The
 * cases cover alias choice, approval mode normalization, reasoning effort precedence, assembly
 * modes and options, the runtime override merge rules, the tool augmenter, error mapping, and the
 * alias list. A final test swaps lookups while readers resolve turns, to show that lookup and
 * default alias change together.
 */
#include "gateway/core/resolver.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/testing/temp_dir.h"
#include "gateway/core/errors.h"
#include "gateway/core/test_fakes.h"
#include "sdk/session/file/store.h"

namespace nuvrel::gateway::core {
namespace {

using base::Json;
namespace session = sdk::session;
namespace plugin = sdk::plugin;

// A tool whose only observable trait is its definition name, which lets tests compare tool order;
// calling it returns an empty result.
class NamedTool : public sdk::tool::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  base::Result<sdk::tool::Result> Call(const base::Context&, const sdk::tool::Call&) override {
    return sdk::tool::Result{};
  }
  sdk::tool::Definition Definition() const override { return {.Name = name_}; }

 private:
  std::string name_;
};

// Names are collected in order, so both content and ordering of the tool list can be compared.
std::vector<std::string> ToolNames(const std::vector<std::shared_ptr<sdk::tool::Tool>>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->Definition().Name);
  return out;
}

// Builds a mode with the given id and optional overrides.
plugin::ModeConfig Mode(std::string id, plugin::RuntimeOverrides overrides = {}) {
  return {.ID = std::move(id), .Runtime = std::move(overrides)};
}

// A resolver over the real file store; session "s1" exists and its state is
// set per case.
class ResolverTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory and store. A failure to start "s1" is recorded
  // without stopping construction.
  ResolverTest()
      : sessions_(session::file::NewService(session::file::NewStore(dir_.Join("sessions")))),
        lookup_(std::make_shared<testfakes::RecordingLookup>()) {
    auto s = sessions_->StartSession(
        ctx_, {.AppName = "nuvrel", .UserID = "u", .PreferredSessionID = "s1"});
    EXPECT_TRUE(s);
  }

  // The default alias has blanks around it, so the tests also show that it is trimmed to
  // "fallback".
  AssemblyResolverConfig Config() {
    return {.Sessions = sessions_, .DefaultModelAlias = " fallback ", .ModelLookup = lookup_};
  }

  // A failed construction is recorded and yields null.
  std::shared_ptr<AssemblyResolver> Make(AssemblyResolverConfig config) {
    auto r = NewAssemblyResolver(std::move(config));
    EXPECT_TRUE(r);
    return r.value_or(nullptr);
  }

  // The whole state of s1 is replaced, so no case leaks keys into the next.
  void SetState(const Json& state) {
    ASSERT_TRUE(sessions_->ReplaceState(ctx_, {.SessionID = "s1"}, state));
  }

  // The run metadata of a turn on s1.
  Json Metadata(AssemblyResolver& r,
                const BeginTurnRequest& request = {.SessionRef = {.SessionID = "s1"}}) {
    // On failure, an empty Json is returned so that later comparisons fail instead of crashing.
    auto turn = r.ResolveTurn(ctx_, request);
    EXPECT_TRUE(turn) << (turn ? "" : turn.error().Message());
    if (!turn) return Json();
    return turn->RunRequest.AgentSpec.Metadata.Get();
  }

  base::testkit::TempDir dir_;
  base::Context ctx_;
  std::shared_ptr<session::Service> sessions_;
  std::shared_ptr<testfakes::RecordingLookup> lookup_;
};

TEST_F(ResolverTest, ConstructionDefaults) {
  // An empty configuration has no model lookup.
  auto missing = NewAssemblyResolver({});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "gateway: model lookup is required");

  AssemblyResolverConfig config = Config();
  config.AgentName = "   ";
  auto r = Make(config);
  // An empty request has a blank session id, so no state is read and the turn succeeds without a
  // session.
  auto turn = r->ResolveTurn(ctx_, {});
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->RunRequest.AgentSpec.Name, "main");
}

TEST_F(ResolverTest, FillsTheRunRequest) {
  AssemblyResolverConfig config = Config();
  config.AgentName = " coder ";
  config.ContextWindow = 128000;
  config.Tools = {std::make_shared<NamedTool>("READ"), std::make_shared<NamedTool>("BASH")};
  auto r = Make(config);
  // Surface, Metadata and Request are set only to show that none of them reach the run request.
  const BeginTurnRequest request{
      .SessionRef = {.AppName = " nuvrel ", .SessionID = "s1"},
      .Input = "  hi  ",
      .ContentParts = {{.Type = "text", .Text = "part"}},
      .Surface = "headless",
      .Metadata = Json{{"ignored", true}},
      .Request = {.Stream = true},
  };
  auto turn = r->ResolveTurn(ctx_, request);
  ASSERT_TRUE(turn) << turn.error().Message();
  const sdk::runtime::RunRequest& run = turn->RunRequest;
  EXPECT_EQ(run.SessionRef, request.SessionRef);
  // The input is passed through with its blanks.
  EXPECT_EQ(run.Input, "  hi  ");
  ASSERT_EQ(run.ContentParts.size(), 1u);
  EXPECT_EQ(run.ContentParts[0].Text, "part");
  EXPECT_FALSE(run.Request.Stream.has_value()) << "the gateway sets the request options";
  EXPECT_EQ(run.ApprovalRequester, nullptr);
  EXPECT_EQ(run.AgentSpec.Name, "coder");
  ASSERT_NE(run.AgentSpec.Model, nullptr);
  // With no hint and no stored alias, the trimmed default alias decides.
  EXPECT_EQ(run.AgentSpec.Model->Name(), "fallback");
  EXPECT_EQ(ToolNames(run.AgentSpec.Tools), (std::vector<std::string>{"READ", "BASH"}));
  // Exactly one model resolution happens, and it receives the configured context window.
  EXPECT_EQ(lookup_->Windows(), (std::vector<std::int64_t>{128000}));
  // With no assembly, no base metadata and no efforts, the metadata is just the session's approval
  // mode, auto-review by default.
  EXPECT_EQ(base::MustMarshal(run.AgentSpec.Metadata.Get()), R"({"policy_mode":"auto-review"})");
}

TEST_F(ResolverTest, ModelAliasChoice) {
  // The catalog accepts "known" as an alias and fails to resolve "mystery", which lets the cases
  // separate alias checking from resolution.
  auto catalog = std::make_shared<testfakes::CatalogLookup>(std::vector<std::string>{"known"});
  catalog->unknown = {"mystery"};
  struct Case {
    const char* name;
    std::shared_ptr<testfakes::RecordingLookup> lookup;
    Json state;
    std::string session_id;
    std::string hint;
    const char* want_alias;
  };
  const Case cases[] = {
      {"blank session id: empty state, default alias", lookup_,
       Json{{"gateway.current_model_alias", "stored"}}, " ", "", "fallback"},
      {"the state's alias", lookup_, Json{{"gateway.current_model_alias", " stored "}}, "s1", "",
       "stored"},
      {"a hint wins", lookup_, Json{{"gateway.current_model_alias", "stored"}}, "s1", " hinted ",
       "hinted"},
      {"an alias the lookup does not have is dropped", catalog,
       Json{{"gateway.current_model_alias", "stored"}}, "s1", "", "fallback"},
      {"an alias the lookup has is kept", catalog, Json{{"gateway.current_model_alias", "known"}},
       "s1", "", "known"},
      {"a hint is not checked", catalog, Json::object(), "s1", "mystery", "mystery"},
      {"a state alias that is no text", lookup_, Json{{"gateway.current_model_alias", 7}}, "s1", "",
       "fallback"},
  };
  // Every case builds its own resolver over the state just written.
  for (const Case& c : cases) {
    SetState(c.state);
    AssemblyResolverConfig config = Config();
    config.ModelLookup = c.lookup;
    auto r = Make(config);
    auto turn =
        r->ResolveTurn(ctx_, {.SessionRef = {.SessionID = c.session_id}, .ModelHint = c.hint});
    // The last alias the lookup was asked to resolve shows the choice; it is recorded even in the
    // case where resolution then fails.
    EXPECT_EQ(c.lookup->Aliases().back(), c.want_alias) << c.name;
    if (std::string(c.want_alias) == "mystery") {
      ASSERT_FALSE(turn) << c.name;
      EXPECT_EQ(turn.error().Message(), "unknown model mystery") << "the lookup's error, unchanged";
    } else {
      ASSERT_TRUE(turn) << c.name;
      // A second turn confirms that the metadata keeps the default approval mode in every
      // successful case.
      EXPECT_EQ(Metadata(*r, {.SessionRef = {.SessionID = c.session_id}})["policy_mode"],
                "auto-review")
          << c.name;
    }
  }
}

TEST_F(ResolverTest, ApprovalModeOfTheSession) {
  struct Case {
    const char* name;
    Json state;
    const char* default_mode;
    const char* want;
  };
  // The cases show case and blanks folded, "auto_review" accepted, the older sandbox key used only
  // without the newer one, and unknown words or numbers read as auto-review.
  const Case cases[] = {
      {"no mode key", Json::object(), "", "auto-review"},
      {"Manual with blanks", Json{{"gateway.current_session_mode", " Manual "}}, "", "manual"},
      {"only the older key", Json{{"gateway.current_sandbox_mode", "manual"}}, "", "manual"},
      {"the newer key wins",
       Json{{"gateway.current_session_mode", "auto-review"},
            {"gateway.current_sandbox_mode", "manual"}},
       "", "auto-review"},
      {"auto_review", Json{{"gateway.current_session_mode", "auto_review"}}, "", "auto-review"},
      {"full_control", Json{{"gateway.current_session_mode", "full_control"}}, "", "auto-review"},
      {"a number", Json{{"gateway.current_session_mode", 3}}, "", "auto-review"},
      {"the default mode for a state without a mode", Json::object(), " MANUAL", "manual"},
      {"a stored mode beats the default", Json{{"gateway.current_session_mode", "auto-review"}},
       "manual", "auto-review"},
      {"an unknown stored word is auto-review, not the default",
       Json{{"gateway.current_sandbox_mode", "full_control"}}, "manual", "auto-review"},
  };
  for (const Case& c : cases) {
    SetState(c.state);
    AssemblyResolverConfig config = Config();
    // The raw default text goes in; the constructor normalizes it, so " MANUAL" becomes manual.
    config.DefaultApprovalMode = c.default_mode;
    // Base metadata naming a mode never decides: the session's mode does.
    config.BaseMetadata =
        Json{{"policy_mode", std::string(c.want) == "manual" ? "auto-review" : "manual"}};
    auto r = Make(config);
    EXPECT_EQ(Metadata(*r)["policy_mode"], c.want) << c.name;
    EXPECT_EQ(r->CurrentSessionMode(c.state), c.want) << c.name;
    // The free function given the raw default must agree with the resolver's answer.
    EXPECT_EQ(CurrentApprovalMode(c.state, c.default_mode), c.want) << c.name;
  }
  // Without a default, an empty state reads as auto-review.
  EXPECT_EQ(CurrentSessionMode(Json()), "auto-review");
  EXPECT_EQ(CurrentSessionMode(Json(), "manual"), "manual");
}

TEST_F(ResolverTest, ReasoningEffortPrecedence) {
  // A default mode whose effort " low " is trimmed when applied, used where a mode's effort should
  // count.
  const plugin::ResolvedAssembly with_low_mode{
      .Modes = {Mode("default", {.Reasoning = {.Effort = " low "}})}};
  struct Case {
    const char* name;
    Json state;
    plugin::ResolvedAssembly assembly;
    const char* model_effort;
    const char* model_default;
    Json base;
    Json want;  // null: no key
  };
  const Case cases[] = {
      {"the session's effort first", Json{{"gateway.current_reasoning_effort", " high "}},
       with_low_mode, "mid", "dflt", Json(), "high"},
      {"then a mode's", Json::object(), with_low_mode, "mid", "dflt", Json(), "low"},
      {"then the model's", Json::object(), {}, "mid", "dflt", Json(), "mid"},
      {"then the model's default", Json::object(), {}, " ", "dflt", Json(), "dflt"},
      {"all blank: no key", Json::object(), {}, "", "", Json(), Json()},
      {"all blank: the base metadata's stays",
       Json::object(),
       {},
       "",
       "",
       Json{{"reasoning_effort", "base"}},
       "base"},
  };
  for (const Case& c : cases) {
    SetState(c.state);
    // The recording lookup returns these efforts in its resolution, standing for the model's
    // effort and its default.
    lookup_->effort = c.model_effort;
    lookup_->default_effort = c.model_default;
    AssemblyResolverConfig config = Config();
    config.Assembly = c.assembly;
    config.BaseMetadata = c.base;
    auto r = Make(config);
    const Json metadata = Metadata(*r);
    if (c.want.is_null()) {
      EXPECT_FALSE(metadata.contains("reasoning_effort")) << c.name;
    } else {
      EXPECT_EQ(metadata["reasoning_effort"], c.want) << c.name;
    }
  }
}

TEST_F(ResolverTest, ModesAndConfigurationChoices) {
  // The "prompt" option's default "unknown" is no choice and its blank choice is skipped, so
  // "first" applies. The option with a blank id is ignored, so its manual policy mode never
  // applies.
  const plugin::ResolvedAssembly assembly{
      .Modes = {Mode(" plan ", {.SystemPrompt = " plan first "}),
                Mode("DEFAULT", {.SystemPrompt = "default prompt"})},
      .Configs = {
          {.ID = " effort ",
           .DefaultValue = "b",
           .Options = {{.Value = "a", .Runtime = {.Reasoning = {.BudgetTokens = 100}}},
                       {.Value = " b ", .Runtime = {.Reasoning = {.BudgetTokens = 200}}}}},
          {.ID = "prompt",
           .DefaultValue = "unknown",
           .Options = {{.Value = "  "},
                       {.Value = "first", .Runtime = {.SystemPrompt = "from option"}}}},
          {.ID = "  ", .Options = {{.Value = "x", .Runtime = {.PolicyMode = "manual"}}}},
      }};
  struct Case {
    const char* name;
    Json state;
    std::string mode_name;
    Json want;  // subset of the metadata
  };
  // With nothing named or stored, mode "DEFAULT" sets its prompt first, then option "first"
  // replaces it with "from option", and "effort" uses default "b" for a budget of 200.
  const Case cases[] = {
      {"defaults: the mode named default, each option's default or first choice", Json::object(),
       "", Json{{"system_prompt", "from option"}, {"reasoning_budget_tokens", 200}}},
      {"the session's option value when it is a choice",
       Json{{"plugin.current_config_values", {{"effort", " a "}}}}, "",
       Json{{"reasoning_budget_tokens", 100}}},
      {"a value that is no choice falls to the default",
       Json{{"plugin.current_config_values", {{"effort", "zzz"}}}}, "",
       Json{{"reasoning_budget_tokens", 200}}},
  };
  for (const Case& c : cases) {
    SetState(c.state);
    AssemblyResolverConfig config = Config();
    config.Assembly = assembly;
    auto r = Make(config);
    const Json metadata =
        Metadata(*r, {.SessionRef = {.SessionID = "s1"}, .ModeName = c.mode_name});
    // Only the listed keys are compared; other metadata is ignored.
    for (const auto& [key, value] : c.want.items()) {
      EXPECT_EQ(metadata[key], value) << c.name << ": " << key;
    }
  }

  // Mode choice: the request's name, else the session's, else the default.
  Json metadata = Json::object();
  // An explicit request mode name selects "plan" over the default mode.
  ASSERT_TRUE(applyAssemblySelections(metadata, "plan", Json::object(), {.Modes = assembly.Modes}));
  EXPECT_EQ(metadata["system_prompt"], "plan first");
  metadata = Json::object();
  // A stored mode id with blanks still finds the " plan " mode.
  ASSERT_TRUE(applyAssemblySelections(metadata, "", Json{{"plugin.current_mode_id", " plan "}},
                                      {.Modes = assembly.Modes}));
  EXPECT_EQ(metadata["system_prompt"], "plan first");
  metadata = Json::object();
  // Without a mode named default, the first mode whose id is not blank is used.
  ASSERT_TRUE(applyAssemblySelections(
      metadata, "", Json::object(), {.Modes = {Mode(" "), Mode("second", {.SystemPrompt = "2"})}}));
  EXPECT_EQ(metadata["system_prompt"], "2") << "without a default mode, the first with an id";

  // An unknown mode fails only where the assembly has modes or options.
  SetState(Json::object());
  AssemblyResolverConfig config = Config();
  config.Assembly = assembly;
  auto r = Make(config);
  // The name is trimmed before lookup and appears as "ghost" in the message.
  auto unknown = r->ResolveTurn(ctx_, {.SessionRef = {.SessionID = "s1"}, .ModeName = " ghost "});
  ASSERT_FALSE(unknown);
  const Error* record = base::As<Error>(unknown.error());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Code, "mode_not_found");
  EXPECT_EQ(record->Kind, "validation");
  EXPECT_TRUE(record->UserVisible);
  EXPECT_EQ(record->Message, "gateway: unknown mode \"ghost\"");
  // A resolver with no assembly ignores the mode name, so "ghost" succeeds.
  auto plain = Make(Config());
  EXPECT_TRUE(plain->ResolveTurn(ctx_, {.SessionRef = {.SessionID = "s1"}, .ModeName = "ghost"}));
  metadata = Json::object();
  EXPECT_FALSE(applyAssemblySelections(metadata, "ghost", Json::object(),
                                       {.Configs = {{.ID = "o", .Options = {{.Value = "v"}}}}}))
      << "options alone make the mode name count";
}

TEST(OverridesTest, RootListsMergeAndTextsReplace) {
  Json metadata{{"policy_extra_read_roots", Json::array({" /a", "/b", 5})},
                {"policy_extra_write_roots", "not a list"},
                {"policy_mode", "manual"}};
  // The blank policy mode and the negative budget must leave metadata alone, while the prompt and
  // effort overwrite.
  applyRuntimeOverrides(metadata, {.PolicyMode = "  ",
                                   .SystemPrompt = " sp ",
                                   .Reasoning = {.BudgetTokens = -1, .Effort = "max"},
                                   .ExtraReadRoots = {"/b", "", "/c", "/A"},
                                   .ExtraWriteRoots = {" /w "}});
  // Existing text items are kept and trimmed, the number 5 and the blank addition are dropped, a
  // second "/b" is dropped, and "/A" stays beside "/a".
  EXPECT_EQ(metadata["policy_extra_read_roots"], Json::array({"/a", "/b", "/c", "/A"}));
  // An existing value that is not a list is replaced by the additions alone.
  EXPECT_EQ(metadata["policy_extra_write_roots"], Json::array({"/w"}));
  EXPECT_EQ(metadata["policy_mode"], "manual") << "a blank override changes nothing";
  EXPECT_EQ(metadata["system_prompt"], "sp");
  EXPECT_EQ(metadata["reasoning_effort"], "max");
  EXPECT_FALSE(metadata.contains("reasoning_budget_tokens"));
}

TEST_F(ResolverTest, ToolAugmenterHasTheLastWord) {
  SetState(Json{{"k", "v"}});
  Json seen_state;
  AssemblyResolverConfig config = Config();
  config.Tools = {std::make_shared<NamedTool>("READ")};
  config.BaseMetadata = Json{{"keep", 1}};
  // The capture records exactly which state the augmenter was handed.
  config.ToolAugmenter = [&](const base::Context&,
                             const ToolAugmentContext& actx) -> base::Result<ToolAugmentation> {
    seen_state = actx.State.Get();
    return ToolAugmentation{
        .Tools = {std::make_shared<NamedTool>("MCP")},
        .Metadata = Json{{"   ", "dropped"}, {" x", "kept with its blank"}, {"policy_mode", "aug"}},
    };
  };
  auto r = Make(config);
  auto turn = r->ResolveTurn(ctx_, {.SessionRef = {.SessionID = "s1"}});
  ASSERT_TRUE(turn);
  EXPECT_EQ(ToolNames(turn->RunRequest.AgentSpec.Tools), (std::vector<std::string>{"READ", "MCP"}));
  // Keys are sorted for a stable comparison. The blank key is dropped, " x" keeps its leading
  // blank, policy_mode takes the augmenter's value, and base key "keep" survives.
  EXPECT_EQ(base::MustMarshal(base::SortKeys(turn->RunRequest.AgentSpec.Metadata.Get())),
            R"({" x":"kept with its blank","keep":1,"policy_mode":"aug"})");
  EXPECT_EQ(base::MustMarshal(seen_state), R"({"k":"v"})");

  // An empty state reaches the augmenter as none; its error passes unchanged.
  const base::Error boom = base::Error::New("augmenter down");
  config.ToolAugmenter = [&](const base::Context&,
                             const ToolAugmentContext& actx) -> base::Result<ToolAugmentation> {
    seen_state = actx.State.Get();
    return std::unexpected(boom);
  };
  auto failing = Make(config);
  // A blank session id gives an empty state, which the augmenter sees as null.
  auto failed = failing->ResolveTurn(ctx_, {.SessionRef = {.SessionID = ""}});
  ASSERT_FALSE(failed);
  // The augmenter's error is returned as the very same error, not wrapped.
  EXPECT_TRUE(failed.error().SameAs(boom));
  EXPECT_TRUE(seen_state.is_null());
}

TEST_F(ResolverTest, StateReadErrorsAreMapped) {
  auto r = Make(Config());
  // An id with no stored session makes the state read fail.
  auto turn = r->ResolveTurn(ctx_, {.SessionRef = {.SessionID = "nope"}});
  ASSERT_FALSE(turn);
  const Error* record = base::As<Error>(turn.error());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Code, "session_not_found");
  EXPECT_TRUE(lookup_->Aliases().empty()) << "no model is resolved after a failed state read";
  // The other two entry points fail on the same state read.
  EXPECT_FALSE(r->ResolveApprovalModel(ctx_, {.SessionID = "nope"}));
  EXPECT_FALSE(r->ListModelAliases(ctx_, {.SessionID = "nope"}));
}

TEST_F(ResolverTest, ApprovalModelAndAliasList) {
  SetState(Json{{"gateway.current_model_alias", " Fast "}});
  // The catalog lists "Fast" and "fast" to show duplicates being dropped when case is ignored.
  auto catalog =
      std::make_shared<testfakes::CatalogLookup>(std::vector<std::string>{"Fast", "fast", "slow"});
  AssemblyResolverConfig config = Config();
  config.ModelLookup = catalog;
  config.DefaultModelAlias = "slow";
  auto r = Make(config);
  auto aliases = r->ListModelAliases(ctx_, {.SessionID = "s1"});
  ASSERT_TRUE(aliases);
  // The session's trimmed alias comes first, the catalog's duplicates and "slow" follow, and the
  // default "slow" collapses into the earlier entry.
  EXPECT_EQ(*aliases, (std::vector<std::string>{"Fast", "slow"}));

  auto model = r->ResolveApprovalModel(ctx_, {.SessionID = "s1"});
  ASSERT_TRUE(model);
  EXPECT_EQ((*model)->Name(), "Fast");
  // Once "Fast" resolves to an error, the approval model fails with the lookup's message.
  catalog->unknown = {"Fast"};
  auto failed = r->ResolveApprovalModel(ctx_, {.SessionID = "s1"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "unknown model Fast");

  // Without the capabilities: the state alias unchecked, then the default.
  auto plain = Make(Config());
  // The recording lookup has neither capability, so the stored alias is listed unchecked, followed
  // by the default.
  EXPECT_EQ(*plain->ListModelAliases(ctx_, {.SessionID = "s1"}),
            (std::vector<std::string>{"Fast", "fallback"}));
  // Entries are trimmed, the blank is dropped, and "A" and the second "a" fall to the first "a".
  EXPECT_EQ(dedupeOrderedStrings({" a", "A", "", "b ", "a"}), (std::vector<std::string>{"a", "b"}));
}

// Each lookup accepts only its own default alias, so a resolution that pairs
// one lookup with the other's alias shows up as an error.
class PairedLookup : public ModelLookup {
 public:
  explicit PairedLookup(std::string alias) : alias_(std::move(alias)) {}
  base::Result<ModelResolution> ResolveModel(const base::Context&, std::string_view alias,
                                             std::int64_t) override {
    // Any alias except its own fails, so a lookup paired with the other lookup's alias shows up as
    // an error.
    if (alias != alias_) return std::unexpected(base::Error::New("mixed pair"));
    return ModelResolution{.Model = std::make_shared<testfakes::NamedLLM>(alias_)};
  }

 private:
  std::string alias_;
};

TEST_F(ResolverTest, SetModelLookupSwapsLookupAndAliasAsOneUnit) {
  auto a = std::make_shared<PairedLookup>("alias-a");
  auto b = std::make_shared<PairedLookup>("alias-b");
  // There is no session service, so every turn reads an empty state and the default alias decides.
  auto r = Make({.DefaultModelAlias = "alias-a", .ModelLookup = a});
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::atomic<int> resolved{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    // Four readers resolve turns continuously while the main thread swaps pairs.
    readers.emplace_back([&] {
      while (!stop.load()) {
        // A blank session id reads no state: the default alias decides.
        auto turn = r->ResolveTurn(base::Context(), {});
        // Any failed turn means a lookup was used with the other lookup's alias.
        if (!turn) ++mixed;
        ++resolved;
      }
    });
  }
  // The loop makes 2000 swaps, alternating b then a; the last iteration, 1999, is odd, so pair a
  // is installed last.
  for (int i = 0; i < 2000; ++i) {
    if (i % 2 == 0) {
      r->SetModelLookup(b, " alias-b ");
    } else {
      r->SetModelLookup(a, "alias-a");
    }
  }
  r->SetModelLookup(nullptr, "alias-zzz");  // ignored
  while (resolved.load() < 200) std::this_thread::yield();
  stop = true;
  for (std::thread& t : readers) t.join();
  // No reader ever saw a lookup paired with the other's alias.
  EXPECT_EQ(mixed.load(), 0);
  auto last = r->ResolveTurn(base::Context(), {});
  ASSERT_TRUE(last);
  // Pair a stays, because the null lookup set after the loop changed nothing.
  EXPECT_EQ(last->RunRequest.AgentSpec.Model->Name(), "alias-a");
}

}  // namespace
}  // namespace nuvrel::gateway::core
