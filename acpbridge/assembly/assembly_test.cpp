/*
 * Checks ProvidersFromAssembly end to end: how modes and config options are trimmed, defaulted and
 * dropped, the order of validation errors when a choice is set, the exact JSON an option renders
 * to, and how long a choice lasts. The ProvidersTest suite runs each of its tests twice. One run
 * uses a file-backed session service in a temporary directory; the other has no service, so
 * choices stay in provider memory. Sessions are named by id only, so the providers' own app and
 * user names complete each reference.
 */
#include "acpbridge/assembly/assembly.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp/agent.h"
#include "base/json/json.h"
#include "base/testing/temp_dir.h"
#include "sdk/session/file/store.h"

namespace nuvrel::acpbridge::assembly {
namespace {

namespace schema = acp::schema;
using base::Json;
using sdk::plugin::ConfigOption;
using sdk::plugin::ModeConfig;
using sdk::plugin::ResolvedAssembly;

// One background context shared by every call in these tests.
const base::Context ctx = base::Context::Background();

// Collects the offered mode ids in order so a case can compare the whole list directly.
std::vector<std::string> modeIDs(const schema::SessionModeState& state) {
  std::vector<std::string> out;
  for (const auto& mode : state.AvailableModes) out.push_back(mode.ID);
  return out;
}

// Only the id is set; the provider fills the empty app and user names with its own.
sdk::session::Session sessionNamed(const std::string& id) {
  sdk::session::Session session;
  session.SessionID = id;
  return session;
}

// Each case builds an in-memory provider and reads the current mode before anything is set, so the
// value read is the chosen default.
TEST(ModeProviderTest, KeptModesAndTheDefault) {
  struct Case {
    const char* name;
    std::vector<ModeConfig> modes;
    std::vector<std::string> want_ids;
    std::string want_default;
  };
  // " Default " is trimmed to "Default" and wins over the earlier "plan" because its lowercase
  // form is "default". In the third case "DEFAULT" replaces the earlier "default".
  const std::vector<Case> cases = {
      {"a mode named default in any case wins",
       {{.ID = "plan"}, {.ID = " Default "}, {.ID = "code"}},
       {"plan", "Default", "code"},
       "Default"},
      {"the first mode otherwise", {{.ID = "plan"}, {.ID = "code"}}, {"plan", "code"}, "plan"},
      {"the last default wins",
       {{.ID = "default"}, {.ID = "x"}, {.ID = "DEFAULT"}},
       {"default", "x", "DEFAULT"},
       "DEFAULT"},
      {"a mode without id is dropped",
       {{.ID = "  ", .Name = "ghost"}, {.ID = "code"}},
       {"code"},
       "code"},
  };
  for (const Case& c : cases) {
    // A null session service keeps choices in memory.
    auto modes =
        ProvidersFromAssembly(ResolvedAssembly{.Modes = c.modes}, nullptr, "app", "u").Modes;
    ASSERT_NE(modes, nullptr) << c.name;
    auto state = modes->SessionModes(ctx, sessionNamed("s-1"));
    ASSERT_TRUE(state && state->has_value()) << c.name;
    EXPECT_EQ(modeIDs(**state), c.want_ids) << c.name;
    EXPECT_EQ((*state)->CurrentModeID, c.want_default) << c.name;
  }
}

// " code " with a blank name becomes "code" named "code"; "plan" has no description, which reads
// as an empty string.
TEST(ModeProviderTest, NamesAndDescriptionsAreTrimmedAndAnEmptyNameIsTheID) {
  auto modes =
      ProvidersFromAssembly(
          ResolvedAssembly{.Modes = {{.ID = " code ", .Name = "  ", .Description = " writes "},
                                     {.ID = "plan", .Name = " Planning "}}},
          nullptr, "app", "u")
          .Modes;
  auto state = modes->SessionModes(ctx, sessionNamed("s-1"));
  ASSERT_TRUE(state && state->has_value());
  EXPECT_EQ((*state)->AvailableModes, (std::vector<schema::SessionMode>{
                                          {.ID = "code", .Name = "code", .Description = "writes"},
                                          {.ID = "plan", .Name = "Planning", .Description = ""}}));
}

// An assembly with no entries gives null providers. One whose only mode id is blank and whose only
// config option has no choices gives providers that exist but offer nothing and refuse every
// change.
TEST(ModeProviderTest, AbsentOrEmptyProviders) {
  EXPECT_EQ(ProvidersFromAssembly(ResolvedAssembly{}, nullptr, "app", "u").Modes, nullptr);
  EXPECT_EQ(ProvidersFromAssembly(ResolvedAssembly{}, nullptr, "app", "u").Config, nullptr);

  auto providers = ProvidersFromAssembly(
      ResolvedAssembly{.Modes = {{.ID = " "}}, .Configs = {{.ID = "model"}}}, nullptr, "app", "u");
  ASSERT_NE(providers.Modes, nullptr);
  ASSERT_NE(providers.Config, nullptr);
  auto state = providers.Modes->SessionModes(ctx, sessionNamed("s-1"));
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->has_value());
  auto set = providers.Modes->SetSessionMode(ctx, {.SessionID = "s-1", .ModeID = "x"});
  ASSERT_FALSE(set);
  EXPECT_TRUE(base::Is(set.error(), acp::ErrCapabilityUnsupported));

  auto options = providers.Config->SessionConfigOptions(ctx, sessionNamed("s-1"));
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->empty());
  auto set_config = providers.Config->SetSessionConfigOption(
      ctx, {.SessionID = "s-1", .ConfigID = "model", .Type = "", .Value = Json("a")});
  ASSERT_FALSE(set_config);
  EXPECT_TRUE(base::Is(set_config.error(), acp::ErrCapabilityUnsupported));
}

// Each request of `cases` (with `request` and `want_error`) fails with its text.
template <typename Cases, typename Call>
void expectErrors(const Cases& cases, const Call& call) {
  // ASSERT_FALSE inside this helper returns from the helper only, so a case that succeeds by
  // mistake skips the remaining cases but not the rest of the calling test.
  for (const auto& c : cases) {
    auto result = call(c.request);
    ASSERT_FALSE(result) << c.want_error;
    EXPECT_EQ(result.error().Message(), c.want_error);
  }
}

// "empty" has no choices and is dropped. " effort " keeps its choices, takes its name from its id
// and its default from its first choice, "low". "model" has an explicit default "b".
const ResolvedAssembly kAssembly{
    .Modes = {{.ID = "Default"}, {.ID = "plan"}},
    .Configs = {{.ID = "empty", .Name = "No choices"},
                {.ID = " effort ",
                 .Name = "",
                 .Description = " How hard ",
                 .Category = " thought_level ",
                 .DefaultValue = "",
                 .Options = {{.Value = " low ", .Name = ""},
                             {.Value = "high", .Name = "High", .Description = " hard "}}},
                {.ID = "model",
                 .Name = "Model",
                 .DefaultValue = "b",
                 .Options = {{.Value = "a"}, {.Value = "b"}}}},
};

// Each behaviour with the choice kept in the session's state and in memory.
class ProvidersTest : public ::testing::TestWithParam<bool> {
 protected:
  // For the session-service run, both sessions are started under "app" and "u". The providers are
  // given " app " and " u ", so their trimming is what makes the references match.
  void SetUp() override {
    if (GetParam()) {
      sessions_ = sdk::session::file::NewService(sdk::session::file::NewStore(dir_.path()));
      for (const char* id : {"s-1", "s-2"}) {
        auto started = sessions_->StartSession(
            ctx, {.AppName = "app", .UserID = "u", .PreferredSessionID = id});
        ASSERT_TRUE(started) << started.error().Message();
      }
    }
    providers_ = ProvidersFromAssembly(kAssembly, sessions_, " app ", " u ");
  }

  std::string currentValue(const std::vector<schema::SessionConfigOption>& options,
                           const std::string& id) {
    for (const auto& option : options) {
      if (option.ID == id) return option.CurrentValue->get<std::string>();
    }
    return "<none>";
  }

  base::testkit::TempDir dir_;
  std::shared_ptr<sdk::session::Service> sessions_;
  Providers providers_;
};

// Setting a mode trims its inputs but matches ids exactly, and a failed set leaves the default
// "Default" in place.
TEST_P(ProvidersTest, SetModeIsCaseSensitiveAndValidated) {
  auto& modes = *providers_.Modes;
  struct Case {
    schema::SetSessionModeRequest request;
    const char* want_error;
  };
  // "default" and "PLAN" fail even though they differ from "Default" and "plan" only in case.
  const std::vector<Case> cases = {
      {{.SessionID = " ", .ModeID = "plan"}, "acpbridge/assembly: session id is required"},
      {{.SessionID = "s-1", .ModeID = " "}, "acpbridge/assembly: mode id is required"},
      {{.SessionID = "s-1", .ModeID = "default"},
       R"(acpbridge/assembly: mode "default" not found)"},
      {{.SessionID = "s-1", .ModeID = "PLAN"}, R"(acpbridge/assembly: mode "PLAN" not found)"},
  };
  expectErrors(cases, [&](const auto& request) { return modes.SetSessionMode(ctx, request); });
  auto before = modes.SessionModes(ctx, sessionNamed("s-1"));
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)->CurrentModeID, "Default");

  // The padded session and mode ids are trimmed, so this sets "plan" for s-1.
  ASSERT_TRUE(modes.SetSessionMode(ctx, {.SessionID = " s-1 ", .ModeID = " plan "}));
  auto after = modes.SessionModes(ctx, sessionNamed("s-1"));
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ((*after)->CurrentModeID, "plan");
  // With a session service the mode can also be read directly from the session state, under the
  // key the provider writes.
  if (sessions_) {
    auto state =
        sessions_->SnapshotState(ctx, {.AppName = "app", .UserID = "u", .SessionID = "s-1"});
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["plugin.current_mode_id"], "plan");
  }
}

// Only two options render, since "empty" was dropped. The expected JSON shows the fallbacks:
// "effort" is named by its id, its current value "low" comes from its first choice, and the choice
// "low" is named by its value. Model's empty description and category do not appear in its JSON.
TEST_P(ProvidersTest, ConfigOptionsAreNormalisedAndRendered) {
  auto options = providers_.Config->SessionConfigOptions(ctx, sessionNamed("s-1"));
  ASSERT_TRUE(options) << options.error().Message();
  std::vector<std::string> bytes;
  for (const auto& option : *options)
    bytes.push_back(base::Marshal(schema::ToJson(option)).value());
  EXPECT_EQ(
      bytes,
      (std::vector<std::string>{
          R"({"type":"select","id":"effort","name":"effort","description":"How hard","category":"thought_level","currentValue":"low","options":[{"value":"low","name":"low"},{"value":"high","name":"High","description":"hard"}]})",
          R"({"type":"select","id":"model","name":"Model","currentValue":"b","options":[{"value":"a","name":"a"},{"value":"b","name":"b"}]})"}));
}

// Each failing request shows which check runs first. A final valid set then shows that trimming
// applies and that the request's type field plays no part.
TEST_P(ProvidersTest, SetConfigOptionChecksInOrder) {
  auto& config = *providers_.Config;
  struct Case {
    schema::SetSessionConfigOptionRequest request;
    const char* want_error;
  };
  // "empty" is reported as not found because it was dropped, and "A" is rejected because choice
  // values are matched case-sensitively.
  const std::vector<Case> cases = {
      {{.SessionID = "", .ConfigID = "model", .Type = "", .Value = Json("a")},
       "acpbridge/assembly: session id is required"},
      {{.SessionID = "s-1", .ConfigID = " ", .Type = "", .Value = Json("a")},
       "acpbridge/assembly: config id is required"},
      // The type is checked before the id is looked up.
      {{.SessionID = "s-1", .ConfigID = "missing", .Type = "", .Value = Json(5)},
       R"(acpbridge/assembly: config value for "missing" must be a string)"},
      {{.SessionID = "s-1", .ConfigID = "model", .Type = "", .Value = {}},
       R"(acpbridge/assembly: config value for "model" must be a string)"},
      {{.SessionID = "s-1", .ConfigID = "missing", .Type = "", .Value = Json("a")},
       R"(acpbridge/assembly: config "missing" not found)"},
      {{.SessionID = "s-1", .ConfigID = "empty", .Type = "", .Value = Json("a")},
       R"(acpbridge/assembly: config "empty" not found)"},
      {{.SessionID = "s-1", .ConfigID = "model", .Type = "", .Value = Json("A")},
       R"(acpbridge/assembly: invalid value "A" for config "model")"},
  };
  expectErrors(cases,
               [&](const auto& request) { return config.SetSessionConfigOption(ctx, request); });

  // The type "boolean" is ignored, and " model " and " a " are trimmed, so model becomes "a".
  auto set = config.SetSessionConfigOption(
      ctx, {.SessionID = "s-1", .ConfigID = " model ", .Type = "boolean", .Value = Json(" a ")});
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(currentValue(set->ConfigOptions, "model"), "a");
  // The response lists every option, so effort appears with its untouched default "low".
  EXPECT_EQ(currentValue(set->ConfigOptions, "effort"), "low");
  auto read = config.SessionConfigOptions(ctx, sessionNamed("s-1"));
  ASSERT_TRUE(read);
  EXPECT_EQ(currentValue(*read, "model"), "a");
  // Another session keeps the default.
  auto other = config.SessionConfigOptions(ctx, sessionNamed("s-2"));
  ASSERT_TRUE(other);
  EXPECT_EQ(currentValue(*other, "model"), "b");
}

// Sets choices through one pair of providers, then builds a second pair from the same assembly and
// store to check whether the choices are still there.
TEST_P(ProvidersTest, ChoicesLastAsLongAsTheirStore) {
  ASSERT_TRUE(providers_.Modes->SetSessionMode(ctx, {.SessionID = "s-1", .ModeID = "plan"}));
  ASSERT_TRUE(providers_.Config->SetSessionConfigOption(
      ctx, {.SessionID = "s-1", .ConfigID = "model", .Type = "", .Value = Json("a")}));

  // The unpadded names here resolve to the same session references as the padded ones given in
  // SetUp.
  Providers fresh = ProvidersFromAssembly(kAssembly, sessions_, "app", "u");
  auto modes = fresh.Modes->SessionModes(ctx, sessionNamed("s-1"));
  auto options = fresh.Config->SessionConfigOptions(ctx, sessionNamed("s-1"));
  ASSERT_TRUE(modes && options);
  // A session service keeps them; memory goes with the provider.
  EXPECT_EQ((*modes)->CurrentModeID, sessions_ ? "plan" : "Default");
  EXPECT_EQ(currentValue(*options, "model"), sessions_ ? "a" : "b");
}

// Names the two runs after where the choices are kept.
INSTANTIATE_TEST_SUITE_P(Store, ProvidersTest, ::testing::Values(true, false),
                         [](const auto& info) {
                           return info.param ? "SessionService" : "InMemory";
                         });

// Writes a config value that is not among model's choices straight into the session state, then
// checks that the provider renders model's default instead.
TEST(ConfigProviderTest, AStaleStoredValueShowsTheDefault) {
  base::testkit::TempDir dir;
  auto sessions = sdk::session::file::NewService(sdk::session::file::NewStore(dir.path()));
  ASSERT_TRUE(
      sessions->StartSession(ctx, {.AppName = "app", .UserID = "u", .PreferredSessionID = "s-1"}));
  ASSERT_TRUE(sessions->UpdateState(
      ctx, {.AppName = "app", .UserID = "u", .SessionID = "s-1"},
      [](const Json&) -> base::Result<Json> {
        return base::Parse(R"({"plugin.current_config_values":{"model":"retired"}})");
      }));
  auto config = ProvidersFromAssembly(kAssembly, sessions, "app", "u").Config;
  sdk::session::Session session = sessionNamed("s-1");
  auto options = config->SessionConfigOptions(ctx, session);
  ASSERT_TRUE(options) << options.error().Message();
  ASSERT_EQ(options->size(), 2u);
  // Index 1 is model, because "empty" was dropped and effort comes first. "retired" is not one of
  // model's choices, so the default "b" shows.
  EXPECT_EQ((*options)[1].CurrentValue.Get(), Json("b"));
}

}  // namespace
}  // namespace nuvrel::acpbridge::assembly
