/*
 * Tests for building the self agent and the agent assembly. The SelfAgentTest fixture clears the
 * four self-agent variables through ScopedEnv members for each test, and its Settings() returns a
 * fixed configuration with padded values so trimming can be checked. The tests cover argument
 * order and where the token goes, the custom-command override, the fallback of SelfAgentCommand,
 * the first-name-wins merge of base, self and saved agents, and the conversions between saved and
 * launch forms, including credential withholding.
 */
#include "app/gatewayapp/agent_assembly.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/test_fixture.h"
#include "base/proc/executable.h"

namespace nuvrel::app::gatewayapp {
namespace {

using base::testing_fs::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using PluginAgent = sdk::plugin::AgentConfig;

// The self-agent variables cleared for one test, so the machine's own
// settings never leak in.
class SelfAgentTest : public ::testing::Test {
 protected:
  ScopedEnv cmd_{kSelfAgentCmdEnv, std::nullopt};
  ScopedEnv name_{kSelfAgentNameEnv, std::nullopt};
  ScopedEnv desc_{kSelfAgentDescEnv, std::nullopt};
  ScopedEnv workdir_{kSelfAgentWorkDirEnv, std::nullopt};

  // Provider " deepseek " and Token "  sk-secret  " are padded to show that both get trimmed.
  // PermissionMode is left empty, and Alias, API, AuthType, HeaderKey and MaxOutputTok are unset,
  // so none of their flags should appear.
  static SelfAgentSettings Settings() {
    return SelfAgentSettings{
        .AppName = "nuvrel",
        .UserID = "local-user",
        .StoreDir = "/home/u/.nuvrel",
        .WorkspaceKey = "workspace",
        .WorkspaceCWD = "/w",
        .ContextWindow = 128000,
        .Model = ModelConfig{.Provider = " deepseek ",
                             .Model = "chat",
                             .BaseURL = "https://proxy.example.com/v1",
                             .Token = "  sk-secret  ",
                             .TokenEnv = "DEEPSEEK_API_KEY"},
    };
  }
};

TEST_F(SelfAgentTest, RerunsThisProgramWithTheTokenOnlyInItsEnvironment) {
  const PluginAgent self = DefaultSelfACPAgent(Settings());
  EXPECT_EQ(self.Name, "self");
  EXPECT_EQ(self.Description, "Nuvrel self ACP agent");
  auto exe = base::Executable();
  // A fatal assert: the Command check below is meaningful only when the running executable's path
  // is known.
  ASSERT_TRUE(exe);
  EXPECT_EQ(self.Command, *exe);
  // After "-permission-mode" comes "". The model flags follow in table order, limited to the set
  // fields, and end with the context window. There is no "-max-output-tokens" because MaxOutputTok
  // is 0.
  EXPECT_THAT(self.Args,
              ElementsAre("acp", "-app", "nuvrel", "-user", "local-user", "-store-dir",
                          "/home/u/.nuvrel", "-workspace-key", "workspace", "-workspace-cwd", "/w",
                          "-permission-mode", "", "-provider", "deepseek", "-model", "chat",
                          "-base-url", "https://proxy.example.com/v1", "-token-env",
                          "DEEPSEEK_API_KEY", "-context-window", "128000"));
  EXPECT_EQ(self.Env, (std::map<std::string, std::string>{{"NUVREL_API_TOKEN", "sk-secret"}}));
  // Checks every argument for the raw token text, not just the argument positions already compared
  // above.
  for (const std::string& arg : self.Args) EXPECT_EQ(arg.find("sk-secret"), std::string::npos);
  EXPECT_EQ(self.WorkDir, "");

  SelfAgentSettings no_token = Settings();
  // A blank token must leave the environment map empty, not set NUVREL_API_TOKEN to "".
  no_token.Model.Token = " ";
  no_token.PermissionMode = " Manual ";
  const PluginAgent plain = DefaultSelfACPAgent(no_token);
  EXPECT_THAT(plain.Env, IsEmpty());
  // Index 12 is the value after "-permission-mode": the fixed prefix runs from "acp" at 0 to the
  // flag at 11. " Manual " arrives trimmed.
  EXPECT_EQ(plain.Args[12], "Manual");
}

TEST_F(SelfAgentTest, RuntimeArguments) {
  const ModelConfig model{.Alias = " ds/chat ",
                          .Provider = "deepseek",
                          .API = "deepseek",
                          .Model = "chat",
                          .BaseURL = " ",
                          .Token = "never",
                          .TokenEnv = "K",
                          .AuthType = "api_key",
                          .HeaderKey = "x-key",
                          .MaxOutputTok = 8192};
  // Alias " ds/chat " is trimmed and the blank BaseURL gives no flag. Token "never" is absent, and
  // the window of 0 is dropped while MaxOutputTok 8192 is kept.
  EXPECT_THAT(SelfRuntimeArgs(model, 0),
              ElementsAre("-model-alias", "ds/chat", "-provider", "deepseek", "-api", "deepseek",
                          "-model", "chat", "-token-env", "K", "-auth-type", "api_key",
                          "-header-key", "x-key", "-max-output-tokens", "8192"));
  // An empty model with a negative window produces no arguments at all.
  EXPECT_THAT(SelfRuntimeArgs(ModelConfig{}, -1), IsEmpty());
}

TEST_F(SelfAgentTest, CustomCommand) {
  // This local ScopedEnv overrides the fixture's cleared value. The padded text reaches `-lc`
  // trimmed, and although Settings() has a token, the result has no Env.
  ScopedEnv cmd(kSelfAgentCmdEnv, "  my-agent --stdio  ");
  PluginAgent self = DefaultSelfACPAgent(Settings());
  EXPECT_EQ(self, (PluginAgent{.Name = "self",
                               .Description = "Nuvrel self ACP agent",
                               .Command = "bash",
                               .Args = {"-lc", "my-agent --stdio"}}));

  // Name, description and working directory are read only in the custom-command branch. Each is
  // trimmed, and a set name replaces "self".
  ScopedEnv name(kSelfAgentNameEnv, " Mine ");
  ScopedEnv desc(kSelfAgentDescEnv, " My agent ");
  ScopedEnv workdir(kSelfAgentWorkDirEnv, " /srv ");
  self = DefaultSelfACPAgent(Settings());
  EXPECT_EQ(self, (PluginAgent{.Name = "Mine",
                               .Description = "My agent",
                               .Command = "bash",
                               .Args = {"-lc", "my-agent --stdio"},
                               .WorkDir = "/srv"}));
}

TEST(SelfAgentCommand, FallsBackToTheStartName) {
  // A plain string converts to a successful Result and is returned as is.
  EXPECT_EQ(SelfAgentCommand(std::string("/opt/nuvrel"), "nuvrel"), "/opt/nuvrel");
  // A blank path falls back to the start name.
  EXPECT_EQ(SelfAgentCommand(std::string(" "), "/start/nuvrel"), "/start/nuvrel");
  // A failed lookup also falls back to the start name.
  EXPECT_EQ(SelfAgentCommand(std::unexpected(base::Error::New("no /proc")), "/start/nuvrel"),
            "/start/nuvrel");
}

TEST(AgentAssembly, FirstAgentOfANameWins) {
  sdk::plugin::ResolvedAssembly base;
  // "Helper", "helper" and the blank-named agent all stay in the output, because base agents are
  // never filtered.
  base.Agents = {PluginAgent{.Name = "Helper", .Command = "h1"},
                 PluginAgent{.Name = "helper", .Command = "h2"}, PluginAgent{.Name = " "}};
  base.Skills = {sdk::plugin::SkillBundle{.Plugin = "p", .Root = "/skills"}};
  base.Modes = {sdk::plugin::ModeConfig{.ID = "plan"}};
  // A copy kept to show afterwards that the merge did not touch `base`.
  const sdk::plugin::ResolvedAssembly before = base;
  const PluginAgent self{.Name = "self", .Command = "/bin/nuvrel", .Args = {"acp"}};
  // Expected outcome per entry: " HELPER " is hidden by the base, "Self" by self, the blank name
  // is dropped, " Extra " is kept after normalisation, and "extra" is hidden by it.
  const std::vector<AgentConfig> saved = {
      {.Name = " HELPER ", .Command = "hidden"},
      {.Name = "Self", .Command = "hidden"},
      {.Name = "  ", .Command = "dropped"},
      {.Name = " Extra ",
       .Command = " run ",
       .Args = {" a "},
       .Env = {{" K ", " v "}},
       .WorkDir = " /x ",
       .Builtin = true},
      {.Name = "extra", .Command = "hidden"},
  };
  const sdk::plugin::ResolvedAssembly got = WithConfiguredACPAgents(saved, base, self);
  EXPECT_EQ(base, before) << "the base is copied, not changed";
  EXPECT_EQ(got.Skills, base.Skills);
  EXPECT_EQ(got.Modes, base.Modes);
  // The kept entry shows the normalisation. Its name is lower-cased and trimmed, and Command,
  // WorkDir and the Env key are trimmed. Args and the Env value keep their spaces, and Builtin is
  // gone. WithheldEnv is empty because no credential names are passed.
  EXPECT_THAT(got.Agents, ElementsAre(base.Agents[0], base.Agents[1], base.Agents[2], self,
                                      PluginAgent{.Name = "extra",
                                                  .Command = "run",
                                                  .Args = {" a "},
                                                  .Env = {{"K", " v "}},
                                                  .WorkDir = "/x"}));

  // A caller's agent named like self hides the self agent.
  base.Agents = {PluginAgent{.Name = "SELF", .Command = "callers-own"}};
  // With self hidden by "SELF", the saved " HELPER " entry now fits, as "helper". "Self" is still
  // hidden, this time by the base agent.
  EXPECT_THAT(WithConfiguredACPAgents(saved, base, self).Agents,
              ElementsAre(base.Agents[0], PluginAgent{.Name = "helper", .Command = "hidden"},
                          PluginAgent{.Name = "extra",
                                      .Command = "run",
                                      .Args = {" a "},
                                      .Env = {{"K", " v "}},
                                      .WorkDir = "/x"}));
}

TEST(AgentAssembly, Conversions) {
  // Padded fields plus an Env entry with a blank key, to show what normalisation trims and drops.
  const PluginAgent launch{.Name = " Codex ",
                           .Description = " d ",
                           .Command = " npx ",
                           .Args = {" -y ", "@zed-industries/codex-acp"},
                           .Env = {{" A ", " 1 "}, {" ", "x"}},
                           .WorkDir = " /w "};
  const AgentConfig entry = PluginAgentToConfig(true, launch);
  // The name is lower-cased as well as trimmed.
  EXPECT_EQ(entry.Name, "codex");
  EXPECT_EQ(entry.Description, "d");
  EXPECT_EQ(entry.Command, "npx");
  EXPECT_THAT(entry.Args, ElementsAre(" -y ", "@zed-industries/codex-acp"));
  // The blank key is dropped. The value " 1 " keeps its spaces.
  EXPECT_EQ(entry.Env, (std::map<std::string, std::string>{{"A", " 1 "}}));
  EXPECT_EQ(entry.WorkDir, "/w");
  EXPECT_TRUE(entry.Builtin);
  // Going back to the launch form loses Builtin. With no credential names given, nothing is
  // withheld.
  EXPECT_EQ(AgentConfigToPlugin(entry), (PluginAgent{.Name = "codex",
                                                     .Description = "d",
                                                     .Command = "npx",
                                                     .Args = {" -y ", "@zed-industries/codex-acp"},
                                                     .Env = {{"A", " 1 "}},
                                                     .WorkDir = "/w"}));

  // Credential variables are withheld unless the entry sets or passes them.
  AgentConfig named = entry;
  named.PassEnv = {" OPENAI_API_KEY "};
  // OPENAI_API_KEY is passed through PassEnv and "A" is set in Env. " GEMINI_API_KEY" is trimmed
  // and withheld, and the blank name yields nothing.
  EXPECT_THAT(
      AgentConfigToPlugin(named, {"OPENAI_API_KEY", "A", " GEMINI_API_KEY", ""}).WithheldEnv,
      ElementsAre("GEMINI_API_KEY"));
}

}  // namespace
}  // namespace nuvrel::app::gatewayapp
