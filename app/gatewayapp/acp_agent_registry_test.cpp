// Registering, installing, listing and unregistering external ACP agents on
// real stacks, with npm replaced by a script that records what it was given.

#include "app/gatewayapp/acp_agent_registry.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/gatewayapp/agent_assembly.h"
#include "app/gatewayapp/services.h"
#include "app/gatewayapp/stack.h"
#include "app/gatewayapp/stack_testing.h"
#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"
#include "base/proc/test_helpers.h"
#include "base/testing/deadline.h"
#include "base/text/text.h"

namespace nuvrel::app::gatewayapp {
namespace {

using base::testing_fs::ScopedEnv;
using stacktest::ErrText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Records its arguments and environment beside itself, then creates the
// program of the package under --prefix; with FAKE_NPM_SLEEP it prints a line,
// writes its pid to npm-printed and sleeps instead, with FAKE_NPM_NO_BIN it
// creates nothing.
constexpr char kFakeNpm[] = R"(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$@" > "$dir/npm-args"
env > "$dir/npm-env"
if [ -n "$FAKE_NPM_SLEEP" ]; then echo "fetching packages"; echo $$ > "$dir/npm-printed"; exec sleep 300; fi
prefix=$3
pkg=${4%@latest}
mkdir -p "$prefix/node_modules/.bin"
[ -n "$FAKE_NPM_NO_BIN" ] || { printf '#!/bin/sh\n' > "$prefix/node_modules/.bin/${pkg##*/}"; chmod 755 "$prefix/node_modules/.bin/${pkg##*/}"; }
echo "added 1 package"
)";

// Puts the fake npm first on PATH and sets a model token, a provider key and an API token, so
// tests can check that none of those values reach npm's environment or config.json. The
// directories dir_ and store_, along with MustStack and StackConfig, come from StackFixture.
class ACPAgentRegistryTest : public stacktest::StackFixture {
 protected:
  // The script is written with mode 0755 so the shell can execute it as npm; a failure here shows
  // up as a test failure rather than an abort.
  ACPAgentRegistryTest() {
    EXPECT_TRUE(base::MkdirAll(bin_, 0755));
    EXPECT_TRUE(base::WriteFile(bin_ + "/npm", kFakeNpm, 0755));
  }

  // An empty API token, and a model token read from MY_MODEL_TOKEN, whose value sk-model-secret is
  // set by the fixture so leaks of it can be searched for.
  LocalStackConfig Config() const {
    LocalStackConfig config = StackConfig("");
    config.Model.TokenEnv = "MY_MODEL_TOKEN";
    return config;
  }

  // A missing config.json reads as "{}", so contains("agents") is false rather than a parse error
  // when nothing was ever saved.
  nlohmann::json SavedFile() {
    return nlohmann::json::parse(base::ReadFile(store_ + "/config.json").value_or("{}"));
  }

  // Sorted so the check does not depend on the registry's order, unlike AssemblyNames, which keeps
  // the assembly's order.
  std::vector<std::string> RegistryNames(Stack& stack) {
    std::vector<std::string> names;
    for (const auto& agent : stack.engine()->ACPAgents()->List(base::Context::Background())) {
      names.push_back(agent.Name);
    }
    std::ranges::sort(names);
    return names;
  }

  std::vector<std::string> AssemblyNames(Stack& stack) {
    std::vector<std::string> names;
    for (const auto& agent : stack.runtimeConfig().Assembly.Agents) names.push_back(agent.Name);
    return names;
  }

  // bin_ is declared before path_, so it is already built when path_ prepends it to PATH; members
  // initialise in declaration order.
  const std::string bin_ = dir_.Join("bin");
  ScopedEnv path_{"PATH", bin_ + ":" + std::string(std::getenv("PATH"))};
  ScopedEnv model_token_{"MY_MODEL_TOKEN", "sk-model-secret"};
  ScopedEnv provider_key_{"OPENAI_API_KEY", "sk-provider-secret"};
  ScopedEnv api_token_{"NUVREL_API_TOKEN", "sk-api-token-secret"};
};

// Every case must fail before anything is written. " Sandbox" is trimmed but keeps its case in the
// message. "approval" is not a reserved name, but it is not a built-in either. copilot has no npm
// package, so the install is refused before npm runs.
TEST_F(ACPAgentRegistryTest, RegistrationEdgeCases) {
  struct Case {
    std::string name;
    bool install;
    std::string error;  // empty: succeeds
  };
  const std::vector<Case> cases = {
      {"help", false, R"(gatewayapp: ACP agent "help" conflicts with an existing slash command)"},
      {" Sandbox", false,
       R"(gatewayapp: ACP agent "Sandbox" conflicts with an existing slash command)"},
      {"approval", false, R"(gatewayapp: unknown builtin ACP agent "approval")"},
      {"copilot", true, R"(gatewayapp: ACP agent "copilot" does not support local npm install)"},
  };
  auto stack = MustStack(Config());
  ASSERT_TRUE(stack);
  for (const auto& c : cases) {
    auto st = stack->RegisterBuiltinACPAgentWithOptions(base::Context::Background(), c.name,
                                                        {.Install = c.install});
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error);
  }
  // Neither a saved file nor npm's argument record may exist after all four failures.
  EXPECT_FALSE(base::Stat(store_ + "/config.json")) << "a failed registration saved something";
  EXPECT_FALSE(base::Stat(bin_ + "/npm-args")) << "copilot reached npm";
}

// Registration merges into an existing config.json rather than replacing it. "Codex " is trimmed
// and lower-cased, and registering the same name again through Agents() leaves a single entry.
TEST_F(ACPAgentRegistryTest, RegisteringSavesExactEntryAndReplacesIt) {
  // Another writer's sections must survive registration untouched.
  ASSERT_TRUE(base::MkdirAll(store_, 0700));
  ASSERT_TRUE(base::WriteFile(store_ + "/config.json",
                              R"({"sandbox":{"requested_type":"host","readable_roots":["/opt"]},)"
                              R"("agent_providers":[{"id":"p","kind":"k"}]})",
                              0600));
  auto stack = MustStack(Config());
  ASSERT_TRUE(stack);
  const nlohmann::json before = SavedFile();

  ASSERT_TRUE(stack->RegisterBuiltinACPAgent("Codex ")) << "first";
  ASSERT_TRUE(stack->Agents().Register("codex")) << "again";

  nlohmann::json file = SavedFile();
  EXPECT_EQ(file["agents"], nlohmann::json::parse(R"([{"name":"codex",)"
                                                  R"("description":"OpenAI Codex ACP agent",)"
                                                  R"("command":"npx",)"
                                                  R"("args":["-y","@zed-industries/codex-acp"],)"
                                                  R"("builtin":true}])"));
  EXPECT_EQ(file["sandbox"], before["sandbox"]);
  EXPECT_EQ(file["agent_providers"], before["agent_providers"]);
  // Registration keeps the file at 0600 and its directory at 0700.
  auto info = base::Stat(store_ + "/config.json");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(store_)->mode & 0777, 0700u);

  // The saved agent reached the runtime's registry and both assemblies.
  EXPECT_THAT(RegistryNames(*stack), ElementsAre("codex", "self"));
  // Assembly order is kept here: the self agent first, then the registered agent.
  EXPECT_THAT(AssemblyNames(*stack), ElementsAre("self", "codex"));

  // Unregistering trims and folds case. Removing the last entry drops the "agents" key entirely, a
  // second attempt reports the lower-cased name, and a blank name is refused before any lookup.
  ASSERT_TRUE(stack->UnregisterACPAgent(" CODEX"));
  EXPECT_THAT(RegistryNames(*stack), ElementsAre("self"));
  EXPECT_FALSE(SavedFile().contains("agents"));
  auto again = stack->UnregisterACPAgent("Codex");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), R"(gatewayapp: ACP agent "codex" is not registered)");
  auto blank = stack->UnregisterACPAgent("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "gatewayapp: agent name is required");
}

// With Install, npm runs as "install --prefix <store>/acp-agents/npm <package>@latest", with its
// cache under that root. The saved command is the installed program's path, with no npx arguments.
TEST_F(ACPAgentRegistryTest, InstallRunsNpmWithoutCredentialsAndSavesTheProgram) {
  auto stack = MustStack(Config());
  ASSERT_TRUE(stack);
  ASSERT_TRUE(stack->RegisterBuiltinACPAgentWithOptions(base::Context::Background(), "codex",
                                                        {.Install = true}));
  const std::string root = store_ + "/acp-agents/npm";
  EXPECT_EQ(base::Stat(root)->mode & 0777, 0700u);
  nlohmann::json agents = SavedFile()["agents"];
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0]["command"], root + "/node_modules/.bin/codex-acp");
  EXPECT_FALSE(agents[0].contains("args"));

  const std::string args = base::ReadFile(bin_ + "/npm-args").value_or("");
  EXPECT_EQ(args, "install\n--prefix\n" + root + "\n@zed-industries/codex-acp@latest\n");
  const std::string env = base::ReadFile(bin_ + "/npm-env").value_or("");
  EXPECT_THAT(env, HasSubstr("npm_config_cache=" + root + "/npm-cache\n"));
  EXPECT_THAT(env, HasSubstr("PATH="));
  // The secret values themselves are searched for, not the variable names, so any copy of a
  // credential is caught.
  for (const char* secret : {"sk-model-secret", "sk-provider-secret", "sk-api-token-secret"}) {
    EXPECT_THAT(env, Not(HasSubstr(secret)));
  }

  // The listed command line is the installed program's, with no token in it.
  bool found = false;
  for (const auto& info : stack->ListACPAgents()) {
    if (info.Name != "codex") continue;
    found = true;
    EXPECT_EQ(info.Command, root + "/node_modules/.bin/codex-acp");
  }
  EXPECT_TRUE(found);
}

// Three install failures: npm succeeds but creates no program, the caller cancels mid-install, or
// npm cannot be found. None of them may add an "agents" entry.
TEST_F(ACPAgentRegistryTest, FailedInstallsSaveNothing) {
  auto stack = MustStack(Config());
  ASSERT_TRUE(stack);

  {  // npm succeeded but left no program behind
    // The script exits normally but creates no program, so the error names the path where the
    // program was expected.
    ScopedEnv no_bin("FAKE_NPM_NO_BIN", "1");
    auto st = stack->RegisterBuiltinACPAgentWithOptions(base::Context::Background(), "claude",
                                                        {.Install = true});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(),
                HasSubstr(R"(gatewayapp: install ACP agent "claude" did not produce )" + store_ +
                          "/acp-agents/npm/node_modules/.bin/claude-agent-acp: "));
  }
  {  // the caller gave up while npm ran: its output still reaches the user
    // The script prints a line, records its pid and then sleeps, so it never finishes on its own.
    // The helper thread cancels only after that pid's stdout pipe is drained, which guarantees
    // "fetching packages" was read before the cancel. It waits at most 60 seconds.
    ScopedEnv sleep("FAKE_NPM_SLEEP", "1");
    // The caller gives up once the program has read the line npm printed.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread canceller([&, cancel = cancel] {
      base::testkit::WaitUntil(
          [&] {
            const std::string pid =
                base::TrimSpace(base::ReadFile(bin_ + "/npm-printed").value_or(""));
            return !pid.empty() && base::testing_proc::StdoutPipeDrained(pid);
          },
          std::chrono::seconds(60));
      cancel();
    });
    auto st = stack->RegisterBuiltinACPAgentWithOptions(ctx, "codex", {.Install = true});
    canceller.join();
    ASSERT_FALSE(st);
    // The error is both a Canceled error and an ACPAgentInstallError payload. Its message is the
    // cause, then npm's captured output on the next line.
    EXPECT_TRUE(base::Is(st.error(), base::Canceled)) << st.error().Message();
    EXPECT_EQ(st.error().Message(),
              "gatewayapp: install ACP agent \"codex\": context canceled\nfetching packages");
    const auto* payload = base::As<ACPAgentInstallError>(st.error());
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->CommandString(), "npm install --prefix " + store_ +
                                            "/acp-agents/npm @zed-industries/codex-acp@latest");
  }
  {  // no npm at all
    // PATH points at a directory with no npm in it, so the install stops before running anything.
    ScopedEnv no_path("PATH", dir_.Join("empty"));
    auto st = stack->RegisterBuiltinACPAgentWithOptions(base::Context::Background(), "codex",
                                                        {.Install = true});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "gatewayapp: install ACP agent \"codex\": npm is required");
  }
  EXPECT_FALSE(SavedFile().contains("agents"));
}

// Agents from the caller's assembly, "Helper" and "SELF", can be registered by any spelling. They
// are saved under the lower-cased name, marked builtin, and in the order registered. Listing keeps
// the runtime's spelling, as in "Helper".
TEST_F(ACPAgentRegistryTest, RuntimeAgentsAndSelfAreSavedWithoutTheToken) {
  LocalStackConfig config = Config();
  config.Assembly.Agents.push_back({.Name = "Helper",
                                    .Description = "runtime only",
                                    .Command = "helper-bin",
                                    .Args = {"--acp"}});
  config.Assembly.Agents.push_back({.Name = "SELF", .Command = "custom-self"});
  auto stack = MustStack(config);
  ASSERT_TRUE(stack);

  ASSERT_TRUE(stack->RegisterBuiltinACPAgent("helper"));
  ASSERT_TRUE(stack->RegisterBuiltinACPAgent("self"));
  const std::string text = base::ReadFile(store_ + "/config.json").value_or("");
  EXPECT_THAT(text, Not(HasSubstr("NUVREL_API_TOKEN")));
  EXPECT_THAT(text, Not(HasSubstr("secret")));
  nlohmann::json agents = SavedFile()["agents"];
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0]["name"], "helper");
  EXPECT_EQ(agents[0]["builtin"], true);
  EXPECT_EQ(agents[1]["name"], "self");

  // Any spelling of self is hidden; the rest are sorted by lower-cased name.
  ASSERT_TRUE(stack->RegisterBuiltinACPAgent("gemini"));
  EXPECT_EQ(stack->ListACPAgents(),
            (std::vector<ACPAgentInfo>{{"gemini", "Gemini ACP agent", "gemini --acp"},
                                       {"Helper", "runtime only", "helper-bin --acp"}}));

  // Unregistering a caller's agent drops it until the next start.
  ASSERT_TRUE(stack->UnregisterACPAgent("helper"));
  // SELF stays because it came from the caller's config; helper leaves the live registry even
  // though the caller supplied it.
  EXPECT_THAT(RegistryNames(*stack), ElementsAre("SELF", "gemini"));
}

// The run token given to StackConfig reaches the self agent only through its kSelfAgentTokenEnv
// environment entry. It never appears in its arguments, in config.json, or in the displayed
// command line, which shows the variable name followed by "…".
TEST_F(ACPAgentRegistryTest, SelfAgentIsRebuiltWithTheTokenOnlyInItsEnvironment) {
  auto stack = MustStack(StackConfig("sk-run-secret"));
  ASSERT_TRUE(stack);
  ASSERT_TRUE(stack->RegisterBuiltinACPAgent("self"));
  EXPECT_THAT(base::ReadFile(store_ + "/config.json").value_or(""),
              Not(HasSubstr("sk-run-secret")));
  const auto assembly = stack->runtimeConfig().Assembly;
  ASSERT_EQ(assembly.Agents.size(), 1u);
  const auto& self = assembly.Agents[0];
  EXPECT_EQ(self.Env.at(kSelfAgentTokenEnv), "sk-run-secret");
  EXPECT_THAT(self.Args, Not(::testing::Contains("-token")));
  EXPECT_THAT(acpAgentCommandLine(self), HasSubstr("env NUVREL_API_TOKEN=… "));
  EXPECT_THAT(acpAgentCommandLine(self), Not(HasSubstr("sk-run-secret")));
}

// A config.json the runtime cannot load is written directly. Registering gemini appends to the
// file and then fails on the "broken" entry, while the runtime config and registry keep their
// earlier state.
TEST_F(ACPAgentRegistryTest, RuntimeRejectingTheListKeepsTheSavedFile) {
  auto stack = MustStack(Config());
  ASSERT_TRUE(stack);
  // An entry the runtime cannot start, written behind the stack's back.
  ASSERT_TRUE(base::MkdirAll(store_, 0700));
  ASSERT_TRUE(base::WriteFile(store_ + "/config.json",
                              R"({"agents":[{"name":"broken","command":""}]})", 0600));
  const auto before = stack->runtimeConfig();

  auto st = stack->RegisterBuiltinACPAgent("gemini");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(sdk/subagent/acp: command is required for agent "broken")");
  EXPECT_EQ(SavedFile()["agents"].size(), 2u) << "config.json keeps the change";
  EXPECT_EQ(stack->runtimeConfig().Assembly.Agents.size(), before.Assembly.Agents.size());
  EXPECT_EQ(stack->runtimeConfig().BaseAssembly.Agents.size(), before.BaseAssembly.Agents.size());
  EXPECT_THAT(RegistryNames(*stack), ElementsAre("self"));
}

// Add options follow table order. npx agents get "(npx)" and their command line, and the others
// get their description. Only the two npm-capable agents are installable, with paths built from
// the store dir "/s". ListBuiltinACPAgents comes back sorted by name.
TEST(ACPAgentTables, ListsAndOptions) {
  EXPECT_EQ(ListBuiltinACPAgentAddOptions(),
            (std::vector<ACPAgentAddOption>{
                {"codex", "codex (npx)", "npx -y @zed-industries/codex-acp"},
                {"claude", "claude (npx)", "npx -y @agentclientprotocol/claude-agent-acp"},
                {"copilot", "copilot", "GitHub Copilot ACP agent"},
                {"gemini", "gemini", "Gemini ACP agent"}}));
  EXPECT_EQ(ListInstallableACPAgentOptions("/s"),
            (std::vector<ACPAgentAddOption>{
                {"codex", "codex (npm install)",
                 "npm install --prefix /s/acp-agents/npm @zed-industries/codex-acp@latest"},
                {"claude", "claude (npm install)",
                 "npm install --prefix /s/acp-agents/npm "
                 "@agentclientprotocol/claude-agent-acp@latest"}}));
  std::vector<std::string> names;
  for (const auto& info : ListBuiltinACPAgents()) names.push_back(info.Name);
  EXPECT_THAT(names, ElementsAre("claude", "codex", "copilot", "gemini"));
  EXPECT_TRUE(reservedSlashCommandName(" Compact "));
  EXPECT_FALSE(reservedSlashCommandName("approval"));

  // A default payload still formats: the agent name falls back to "unknown", the cause to
  // "failed", and the command is empty.
  ACPAgentInstallError empty;
  EXPECT_EQ(empty.Error(), "gatewayapp: install ACP agent \"unknown\": failed");
  EXPECT_EQ(empty.CommandString(), "");
}

// A default-constructed Stack has no runtime. Its controller status succeeds with no value, while
// every setter, and an AgentService built on no stack, fails with the same message.
TEST_F(ACPAgentRegistryTest, ControllerOperations) {
  const base::Context ctx = base::Context::Background();
  const sdk::session::SessionRef ref{.AppName = "nuvrel", .UserID = "u", .SessionID = "s1"};
  Stack bare;  // no runtime
  auto status = bare.ACPControllerStatus(ctx, ref);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->has_value());
  for (auto st : {bare.SetACPControllerMode(ctx, ref, "plan"),
                  bare.SetACPControllerModel(ctx, ref, "m", "high"),
                  AgentService(nullptr).SetControllerMode(ctx, ref, "plan")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "gatewayapp: runtime engine unavailable");
  }

  // A session without a controller: not found, and changes are refused.
  auto stack = MustStack(Config());
  ASSERT_TRUE(stack);
  status = stack->Agents().ControllerStatus(ctx, ref);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_FALSE(status->has_value());
  EXPECT_FALSE(stack->SetACPControllerMode(ctx, ref, "plan"));
}

// With no stack, registration fails and the registered list is empty, but the four add options
// still come from the built-in table.
TEST(ACPAgentTables, AbsentStackFacade) {
  AgentService agents(nullptr);
  EXPECT_EQ(agents.Register("codex").error().Message(), "gatewayapp: app config store unavailable");
  EXPECT_TRUE(agents.List().empty());
  EXPECT_EQ(agents.ListBuiltinAddOptions().size(), 4u);
}

}  // namespace
}  // namespace nuvrel::app::gatewayapp
