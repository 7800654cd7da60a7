/*
 * Tests typed-name resolution, reasoning-level checks, list cleaning and GatewayDriver's model
 * operations against a fake stack. modelStack wires the fake's function table to a mutable list of
 * stored choices and records each listing, use and delete under its lock. A case can therefore
 * check both what the driver asked of the stack and which display text the driver kept. Most cases
 * build a fresh stack and driver. Where a case changes choices or an error field after building
 * the driver, the next call sees the change, because each resolution lists the choices anew.
 */
#include "tui/gatewaydriver/model_controls.h"

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tui/gatewaydriver/driver_fakes_test.h"

namespace nuvrel::tui::gatewaydriver {
namespace {

using Strings = std::vector<std::string>;

// The stored models every case starts from: two ids sharing a beginning,
// an alias that begins the other id, an alias equal to another model's id,
// a choice named only by its alias, a repeat and a blank one.
std::vector<ModelChoice> storedChoices() {
  // The third choice's alias is also the second choice's id. It lets the tests show that an exact
  // id beats an alias, and that the prefix "gpt-5-" reaches both models.
  return {
      {.ID = "gpt-5", .Alias = "main"},
      {.ID = "gpt-5-mini", .Alias = "gpt"},
      {.ID = "deepseek/chat", .Alias = "gpt-5-mini"},
      {.ID = "  ", .Alias = " Local-Only "},
      {.ID = "deepseek/chat", .Alias = "chat"},
      {.ID = "", .Alias = "  "},
  };
}

// The fake stack with the stored models and a record of the model calls.
struct modelStack : recordingStack {
  // Only these four calls are replaced; every other stack call keeps the behaviour that
  // recordingStack gives it.
  modelStack() {
    table->ListModelChoicesFn = [this](const base::Context&,
                                       const Ref&) -> base::Result<std::vector<ModelChoice>> {
      std::lock_guard lock(mu);
      // The number of listings shows whether the stored choices were consulted at all; the ACP
      // test expects zero.
      ++listings;
      if (list_error) return std::unexpected(list_error);
      return choices;
    };
    // Only "gpt-5" and "o3" have a configuration. "gpt-5" has its own levels on a provider and
    // model with no catalog levels, and "o3" relies on the catalog alone.
    table->ModelConfigFn = [this](const std::string& alias) -> std::optional<ModelConfig> {
      if (alias == "gpt-5")
        return ModelConfig{.Provider = "local", .Model = "x", .ReasoningLevels = {"Low", " HIGH "}};
      if (alias == "o3") return ModelConfig{.Provider = "openai", .Model = "o3"};
      return std::nullopt;
    };
    table->UseModelFn = [this](const base::Context&, const Ref& ref, const std::string& alias,
                               const Strings& args) -> base::Status {
      std::lock_guard lock(mu);
      // Each use is recorded before the error is returned, so a failing switch still shows the
      // call that was made.
      uses.push_back({ref.SessionID, alias, args});
      if (use_error) return std::unexpected(use_error);
      return base::Ok();
    };
    table->DeleteModelFn = [this](const base::Context&, const Ref&,
                                  const std::string& alias) -> base::Status {
      std::lock_guard lock(mu);
      deletes.push_back(alias);
      if (delete_error) return std::unexpected(delete_error);
      return base::Ok();
    };
  }

  // The defaulted operator== lets a recorded call be compared whole with EXPECT_EQ.
  struct useCall {
    std::string session, alias;
    Strings args;
    friend bool operator==(const useCall&, const useCall&) = default;
  };

  std::vector<ModelChoice> choices = storedChoices();
  int listings = 0;
  std::vector<useCall> uses;
  Strings deletes;
  // Setting one of these makes the matching fake call fail with that error.
  base::Error list_error, use_error, delete_error;
};

// Runs every case on one driver, which also shows that resolution keeps no state between calls.
TEST(ModelAlias, ResolvesIdThenAliasThenBeginning) {
  struct Case {
    const char* typed;
    std::string want;  // the id, or the error
  };
  // "gp" begins both gpt ids, and "gpt-5-" begins the id gpt-5-mini and the alias of
  // deepseek/chat, so both are ambiguous. "deep" reaches deepseek/chat through two listings and
  // counts once. The unknown-alias message quotes the lower-cased key.
  const std::vector<Case> cases = {
      {"gpt-5", "gpt-5"},            // also the beginning of gpt-5-mini
      {"GPT-5-MINI", "gpt-5-mini"},  // an id in capitals; also deepseek/chat's alias
      {"gpt", "gpt-5-mini"},         // an alias that begins the other id
      {"  Main ", "gpt-5"},
      {"ma", "gpt-5"},
      {"deep", "deepseek/chat"},  // listed twice, one model
      {"local", "Local-Only"},    // the alias serves as id, in its own case
      {"gp", "tui/gatewaydriver: ambiguous model alias \"gp\""},
      {"GPT-5-", "tui/gatewaydriver: ambiguous model alias \"gpt-5-\""},
      {"Claude", "tui/gatewaydriver: unknown model alias \"claude\""},
      {" \t ", "tui/gatewaydriver: model alias is required"},
  };
  modelStack stack;
  auto driver = stack.driver();
  for (const Case& c : cases) {
    auto got = driver->resolveStoredModelAlias(base::Context(), c.typed);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.typed;
  }

  // Two aliases naming different models are ambiguous too.
  stack.choices.push_back({.ID = "other", .Alias = "main"});
  auto twice = driver->resolveStoredModelAlias(base::Context(), "main");
  EXPECT_EQ(errText(twice), "tui/gatewaydriver: ambiguous model alias \"main\"");

  // A listing error reaches the caller unchanged, even for a name that would otherwise resolve.
  stack.list_error = base::Error::New("gatewayapp: config is unreadable");
  auto failed = driver->resolveStoredModelAlias(base::Context(), "gpt-5");
  EXPECT_EQ(errText(failed), "gatewayapp: config is unreadable");
}

TEST(ModelAlias, ReasoningLevelsOfAStoredModel) {
  // The model's own levels first, then the catalog's for its provider and model.
  EXPECT_EQ(
      configuredModelReasoningLevels(
          {.Provider = "openai", .Model = "o3", .ReasoningLevels = {" XHIGH ", "-", "turbo"}}),
      (Strings{"xhigh", "turbo", "low", "medium", "high"}));
  // Without its own levels, this provider and model offer none at all.
  EXPECT_EQ(configuredModelReasoningLevels({.Provider = "local", .Model = "x"}), Strings{});

  modelStack stack;
  auto driver = stack.driver();
  struct Case {
    std::string alias, level;
    bool want;
  };
  // "medium" fails for gpt-5 because its provider and model add no catalog levels. "Medium" passes
  // for o3 only through the catalog. gpt-5-mini has no configuration, so it supports nothing.
  const std::vector<Case> cases = {
      {"gpt-5", "high", true}, {"gpt-5", " LOW ", true}, {"gpt-5", "medium", false},
      {"o3", "Medium", true},  {"o3", "max", false},     {"gpt-5-mini", "high", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(driver->modelAliasSupportsReasoningLevel(c.alias, c.level), c.want)
        << c.alias << " " << c.level;
  }
}

TEST(ModelAlias, DedupeKeepsTheFirstSpelling) {
  // The first spelling of a text survives, trimmed. Blanks and later spellings that differ only in
  // case are dropped.
  EXPECT_EQ(dedupeNonEmptyStrings({" Codex ", "", "codex", "  ", "claude", "CLAUDE"}),
            (Strings{"Codex", "claude"}));
  EXPECT_EQ(dedupeNonEmptyStrings({}), Strings{});
}

TEST(UseModel, LocalModelsAreResolvedAndCarryExactlyOneLevel) {
  struct Case {
    const char* name;
    std::string alias;
    Strings args;
    std::optional<modelStack::useCall> want_call;  // none: refused
    std::string want_error;
  };
  // Each expected call carries exactly one argument. A missing or blank level becomes {""}, and a
  // given level is only trimmed, keeping its case ("Low").
  const std::vector<Case> cases = {
      {"no level clears it", "gpt", {}, modelStack::useCall{"s-1", "gpt-5-mini", {""}}, ""},
      {"level trimmed", " GPT-5 ", {" high "}, modelStack::useCall{"s-1", "gpt-5", {"high"}}, ""},
      {"only the first argument",
       "gpt-5",
       {"Low", "extra"},
       modelStack::useCall{"s-1", "gpt-5", {"Low"}},
       ""},
      {"blank level clears it", "gpt-5", {"  "}, modelStack::useCall{"s-1", "gpt-5", {""}}, ""},
      {"level the model lacks",
       "main",
       {"max"},
       std::nullopt,
       "tui/gatewaydriver: model \"gpt-5\" does not support reasoning level \"max\""},
      {"model without configuration",
       "gpt",
       {"high"},
       std::nullopt,
       "tui/gatewaydriver: model \"gpt-5-mini\" does not support reasoning level \"high\""},
      {"unknown alias",
       "claude",
       {},
       std::nullopt,
       "tui/gatewaydriver: unknown model alias \"claude\""},
  };
  for (const Case& c : cases) {
    // A fresh stack for each case keeps the recorded uses at one call or none.
    modelStack stack;
    auto driver = stack.driver();
    const std::string before = driver->currentDisplays().Model;
    auto snap = driver->UseModel(base::Context(), c.alias, c.args);
    if (c.want_call) {
      ASSERT_TRUE(snap) << c.name << ": " << errText(snap);
      ASSERT_EQ(stack.uses.size(), 1u) << c.name;
      EXPECT_EQ(stack.uses[0], *c.want_call) << c.name;
      // On success the display shows the resolved id, not the typed name.
      EXPECT_EQ(driver->currentDisplays().Model, c.want_call->alias) << c.name;
      EXPECT_EQ(snap->SessionID, "s-1") << c.name;
    } else {
      EXPECT_EQ(errText(snap), c.want_error) << c.name;
      EXPECT_TRUE(stack.uses.empty()) << c.name;
      // On a refusal the display keeps the text it had before the call.
      EXPECT_EQ(driver->currentDisplays().Model, before) << c.name;
    }
  }
}

TEST(UseModel, AFailedSwitchKeepsTheModelText) {
  modelStack stack;
  auto driver = stack.driver();
  // The first switch sets the model text that the failed switch must leave alone.
  ASSERT_TRUE(driver->UseModel(base::Context(), "gpt-5", {}));
  stack.use_error = base::Error::New("gatewayapp: cannot switch model while 1 turn(s) are active");
  // "chat" resolves to deepseek/chat through its alias, so the failure comes from the stack itself
  // and not from resolution.
  auto snap = driver->UseModel(base::Context(), "chat", {});
  EXPECT_EQ(errText(snap), "gatewayapp: cannot switch model while 1 turn(s) are active");
  EXPECT_EQ(driver->currentDisplays().Model, "gpt-5");
}

// A session an external ACP agent controls.
base::Result<sdk::session::Session> startACPSession(const base::Context&, const std::string&,
                                                    const std::string&) {
  // The session the driver starts is marked as controlled by an ACP agent.
  sdk::session::Session s = sessionNamed("s-1");
  s.Controller.Kind = "acp";
  return s;
}

TEST(UseModel, AnExternalControllerGetsTheModelAsTyped) {
  struct Case {
    const char* name;
    std::string alias;
    Strings args;
    std::string answered_model;
    std::string want_model, want_effort, want_text;
  };
  // The name and level are trimmed before they reach the controller, and the extra argument "x" is
  // dropped. The display shows the controller's trimmed answer, or the typed name when that answer
  // is blank.
  const std::vector<Case> cases = {
      {"the controller's answer",
       " Sonnet ",
       {" High ", "x"},
       " claude-sonnet ",
       "Sonnet",
       "High",
       "claude-sonnet"},
      {"blank answer keeps what was typed", " opus ", {}, "  ", "opus", "", "opus"},
  };
  for (const Case& c : cases) {
    modelStack stack;
    std::vector<std::pair<std::string, std::string>> switched;
    // A status with a value marks the session as controlled, which sends UseModel down the
    // controller branch.
    stack.table->ACPControllerStatusFn =
        [](const base::Context&,
           const Ref&) -> base::Result<std::optional<sdk::controller::ControllerStatus>> {
      return sdk::controller::ControllerStatus{.Agent = "claude"};
    };
    stack.table->SetACPControllerModelFn =
        [&](const base::Context&, const Ref&, const std::string& model,
            const std::string& effort) -> base::Result<sdk::controller::ControllerStatus> {
      switched.push_back({model, effort});
      return sdk::controller::ControllerStatus{.Agent = "claude", .Model = c.answered_model};
    };
    stack.table->StartSessionFn = startACPSession;
    auto driver = stack.driver();
    auto snap = driver->UseModel(base::Context(), c.alias, c.args);
    ASSERT_TRUE(snap) << c.name << ": " << errText(snap);
    EXPECT_EQ(switched,
              (std::vector<std::pair<std::string, std::string>>{{c.want_model, c.want_effort}}))
        << c.name;
    // A listing count of zero proves the stored choices were never consulted for a controlled
    // session.
    EXPECT_EQ(stack.listings, 0) << c.name << ": the stored models were consulted";
    EXPECT_TRUE(stack.uses.empty()) << c.name;
    EXPECT_EQ(driver->currentDisplays().Model, c.want_text) << c.name;
  }

  modelStack failing;
  // When asking for the controller status fails, UseModel aborts before resolving anything, even
  // for a stored name like "gpt-5".
  failing.table->ACPControllerStatusFn =
      [](const base::Context&,
         const Ref&) -> base::Result<std::optional<sdk::controller::ControllerStatus>> {
    return std::unexpected(base::Error::New("acp: agent is not responding"));
  };
  failing.table->StartSessionFn = startACPSession;
  auto driver = failing.driver();
  EXPECT_EQ(errText(driver->UseModel(base::Context(), "gpt-5", {})),
            "acp: agent is not responding");
  EXPECT_TRUE(failing.uses.empty());
}

TEST(DeleteModel, TheModelTextFollowsWhatTheStackKept) {
  struct Case {
    const char* name;
    std::string stored_model;  // the session's model after the delete
    std::string new_default;
    std::string want_model, want_default;
  };
  // The expected texts show the current model following the session's stored model when it kept
  // one, and the new default otherwise. The new default's surrounding spaces are trimmed, and a
  // blank default leaves both texts empty.
  const std::vector<Case> cases = {
      {"the session keeps its model", "chat", " gpt-5 ", "chat", "gpt-5"},
      {"the new default", "", " gpt-5 ", "gpt-5", "gpt-5"},
      {"nothing left", "", "  ", "", ""},
  };
  for (const Case& c : cases) {
    modelStack stack;
    bool deleted = false;
    // Before the delete this returns "old", so the driver starts with a different default than the
    // one the delete leaves behind.
    stack.table->DefaultModelAliasFn = [&] { return deleted ? c.new_default : "old"; };
    stack.table->DeleteModelFn = [&](const base::Context&, const Ref&,
                                     const std::string& alias) -> base::Status {
      stack.deletes.push_back(alias);
      deleted = true;
      return base::Ok();
    };
    stack.table->SessionRuntimeStateFn = [&](const base::Context&,
                                             const Ref&) -> base::Result<SessionRuntimeState> {
      return SessionRuntimeState{.ModelAlias = deleted ? c.stored_model : "gpt-5-mini"};
    };
    auto d = NewGatewayDriver(base::Context(), stack.table, "", "", "flag-model");
    ASSERT_TRUE(d);
    auto driver = *d;
    // " GPT-5-MINI " resolves by exact id, so deepseek/chat, whose alias has the same text, is not
    // deleted.
    ASSERT_TRUE(driver->DeleteModel(base::Context(), " GPT-5-MINI ")) << c.name;
    EXPECT_EQ(stack.deletes, Strings{"gpt-5-mini"}) << c.name;
    EXPECT_EQ(driver->currentDisplays().Model, c.want_model) << c.name;
    EXPECT_EQ(driver->defaultDisplays().Model, c.want_default) << c.name;
  }
}

TEST(DeleteModel, AFailedDeleteChangesNoText) {
  modelStack stack;
  auto driver = stack.driver();
  ASSERT_TRUE(driver->UseModel(base::Context(), "gpt-5", {}));
  // The display texts are captured after a successful switch, so there is real text for the failed
  // deletes to keep.
  const auto before = std::pair(driver->currentDisplays(), driver->defaultDisplays());
  stack.delete_error = base::Error::New("gatewayapp: model is in use");
  // The first failure comes from the stack. The second comes from resolution, before any delete is
  // attempted.
  for (const auto& [alias, want] : std::vector<std::pair<std::string, std::string>>{
           {"gpt-5", "gatewayapp: model is in use"},
           {"nobody", "tui/gatewaydriver: unknown model alias \"nobody\""},
       }) {
    const base::Status deleted = driver->DeleteModel(base::Context(), alias);
    EXPECT_EQ(deleted ? "<no error>" : deleted.error().Message(), want) << alias;
  }
  EXPECT_EQ(std::pair(driver->currentDisplays(), driver->defaultDisplays()), before);
}

// The stack's default alias is read while the driver's lock is free: a
// reader of the display texts on another thread gets through meanwhile.
TEST(DeleteModel, ReadsTheDefaultAliasWithoutHoldingTheLock) {
  modelStack stack;
  std::shared_ptr<GatewayDriver> driver;
  std::optional<std::future<void>> reader;
  bool lock_free = false;
  // When this hook runs inside DeleteModel, it starts a reader of the display texts on another
  // thread and waits for it. If mu_ were held at this point, the reader would block and the wait
  // would time out, leaving lock_free false.
  stack.table->DefaultModelAliasFn = [&]() -> std::string {
    // The guards skip calls made while the driver is still being built and calls made before the
    // delete was recorded, and they start only one reader.
    if (driver && !stack.deletes.empty() && !reader) {
      reader = std::async(std::launch::async, [&] { (void)driver->currentDisplays(); });
      lock_free = reader->wait_for(10s) == std::future_status::ready;
    }
    return "gpt-5";
  };
  driver = stack.driver();
  ASSERT_TRUE(driver->DeleteModel(base::Context(), "chat"));
  // A reader must exist, which proves the hook actually ran inside DeleteModel.
  ASSERT_TRUE(reader);
  // The reader is waited for before the test ends, so it never outlives the driver and the locals
  // it captures.
  reader->wait();
  EXPECT_TRUE(lock_free) << "the lock was held while the stack was asked";
}

}  // namespace
}  // namespace nuvrel::tui::gatewaydriver
