// The pieces of the command line: environment fall-backs, defaults, the
// provider defaults of the model flags, input resolution and the output of a
// headless result. The whole program runs in tests/e2e.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/test_fixture.h"
#include "internal/cli/cli.h"
#include "sdk/model/providers/codefree_settings.h"

namespace nuvrel::internal::cli {
namespace {

using app::gatewayapp::LocalStackConfig;
using app::gatewayapp::ModelConfig;
using base::testing_fs::ScopedEnv;

// Each case sets or unsets one variable and reads it with the default 4096. Surrounding blanks are
// trimmed, and reading stops at the first non-digit, so "8192abc" gives 8192. A lone sign or a
// leading letter falls back to the default. Both 64-bit limits are read exactly, while one past
// the maximum falls back to 4096 instead of wrapping.
TEST(EnvTest, IntegersFromTheirLeadingDigits) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 4096},
      {"", 4096},
      {"8192abc", 8192},
      {"  42 ", 42},
      {"-5x", -5},
      {"+7", 7},
      {"abc", 4096},
      {"-", 4096},
      {"x12", 4096},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 4096},
      {"99999999999999999999999", 4096},
  };
  // Each iteration builds its own ScopedEnv, so every case starts from its own value. A
  // std::nullopt value leaves the variable unset, which envInt treats the same as an empty one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("NUVREL_TEST_INT", c.value);
    EXPECT_EQ(envInt("NUVREL_TEST_INT", 4096), c.want);
  }
  // envOr trims "  v  " to "v". A value of only a space and a tab trims to empty, so it falls back
  // to "d" just as an unset variable would.
  ScopedEnv text("NUVREL_TEST_TEXT", "  v  ");
  EXPECT_EQ(envOr("NUVREL_TEST_TEXT", "d"), "v");
  ScopedEnv blank("NUVREL_TEST_TEXT", " \t");
  EXPECT_EQ(envOr("NUVREL_TEST_TEXT", "d"), "d");
}

// A trailing slash is ignored, so "/src/proj/" still yields "proj". The three inputs that have no
// last element all get the fixed key "workspace".
TEST(DefaultsTest, WorkspaceKey) {
  EXPECT_EQ(defaultWorkspaceKey("/src/proj"), "proj");
  EXPECT_EQ(defaultWorkspaceKey("/src/proj/"), "proj");
  for (const char* none : {"", "/", "."}) EXPECT_EQ(defaultWorkspaceKey(none), "workspace") << none;
}

// Only the model part is given. Providers with defaults come back lower-cased and trimmed, with
// their API and key variable filled in, while values the caller set ("api_key", "MY_KEY", a
// BaseURL) are kept. ollama's AuthType becomes "none" even when "bearer_token" was asked for.
// "Acme" with an explicit API keeps its spelling and gets no key variable. A blank model keeps
// only Alias and MaxOutputTok.
TEST(NormalizeConfigTest, ProviderDefaults) {
  struct Case {
    ModelConfig in;
    ModelConfig want;  // compared field by field below
    std::string label;
  };
  const std::vector<Case> cases = {
      {{.Model = "m"},
       {.Provider = "minimax",
        .API = "minimax",
        .Model = "m",
        .TokenEnv = "MINIMAX_API_KEY",
        .AuthType = "bearer_token"},
       "minimax/m"},
      {{.Provider = " MiniMax ", .Model = "m", .AuthType = "api_key"},
       {.Provider = "minimax",
        .API = "minimax",
        .Model = "m",
        .TokenEnv = "MINIMAX_API_KEY",
        .AuthType = "api_key"},
       "minimax/m"},
      {{.Provider = "OpenAI", .Model = "m", .TokenEnv = "MY_KEY"},
       {.Provider = "openai", .API = "openai", .Model = "m", .TokenEnv = "MY_KEY"},
       "openai/m"},
      {{.Provider = "ollama", .Model = "m", .AuthType = "bearer_token"},
       {.Provider = "ollama", .API = "ollama", .Model = "m", .AuthType = "none"},
       "ollama/m"},
      {{.Provider = "deepseek", .API = "openai_compatible", .Model = "m"},
       {.Provider = "deepseek",
        .API = "openai_compatible",
        .Model = "m",
        .TokenEnv = "DEEPSEEK_API_KEY"},
       "deepseek/m"},
      {{.Provider = "anthropic", .Model = "m", .BaseURL = "http://x"},
       {.Provider = "anthropic",
        .API = "anthropic",
        .Model = "m",
        .BaseURL = "http://x",
        .TokenEnv = "ANTHROPIC_API_KEY"},
       "anthropic/m"},
      {{.Provider = "Acme", .API = "openai_compatible", .Model = "m"},
       {.Provider = "Acme", .API = "openai_compatible", .Model = "m"},
       "Acme/m"},
      // Providers that /connect offers take their API and key variable from
      // the one table, so the command line reaches them as well.
      {{.Provider = "Gemini", .Model = "m"},
       {.Provider = "gemini", .API = "gemini", .Model = "m", .TokenEnv = "GEMINI_API_KEY"},
       "gemini/m"},
      {{.Provider = "openrouter", .Model = "m"},
       {.Provider = "openrouter",
        .API = "openrouter",
        .Model = "m",
        .TokenEnv = "OPENROUTER_API_KEY"},
       "openrouter/m"},
      {{.Provider = "volcengine", .API = "volcengine", .Model = "m"},
       {.Provider = "volcengine",
        .API = "volcengine",
        .Model = "m",
        .TokenEnv = "VOLCENGINE_API_KEY"},
       "volcengine/m"},
      {{.Alias = "a",
        .Provider = "openai",
        .API = "openai",
        .Model = " ",
        .BaseURL = "u",
        .Token = "t",
        .TokenEnv = "E",
        .AuthType = "api_key",
        .HeaderKey = "h",
        .MaxOutputTok = 4096},
       {.Alias = "a", .MaxOutputTok = 4096},
       "not configured"},
  };
  // Every field is compared on its own and renderModelText is checked against the label, so a
  // default filled into the wrong field breaks the case even when provider and API match.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = normalizeConfig(LocalStackConfig{.Model = c.in});
    ASSERT_TRUE(got) << got.error().Message();
    const ModelConfig& m = got->Model;
    EXPECT_EQ(m.Alias, c.want.Alias);
    EXPECT_EQ(m.Provider, c.want.Provider);
    EXPECT_EQ(m.API, c.want.API);
    EXPECT_EQ(m.Model, c.want.Model);
    EXPECT_EQ(m.BaseURL, c.want.BaseURL);
    EXPECT_EQ(m.Token, c.want.Token);
    EXPECT_EQ(m.TokenEnv, c.want.TokenEnv);
    EXPECT_EQ(m.AuthType, c.want.AuthType);
    EXPECT_EQ(m.HeaderKey, c.want.HeaderKey);
    EXPECT_EQ(m.MaxOutputTok, c.want.MaxOutputTok);
    EXPECT_EQ(renderModelText(*got), c.label);
  }
}

// " Foo" is refused both with the model "m" and with an empty model, so a blank model does not
// skip the API check. The message quotes the provider untrimmed and embeds apiTypeList, which must
// include openai_compatible.
TEST(NormalizeConfigTest, UnknownProviderNeedsAnAPIEvenWithoutAModel) {
  for (const char* model : {"m", ""}) {
    auto got = normalizeConfig(LocalStackConfig{.Model = {.Provider = " Foo", .Model = model}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "provider \" Foo\" requires --api (one of: " + apiTypeList() + ")");
    EXPECT_NE(got.error().Message().find("openai_compatible"), std::string::npos);
  }
}

// normalizeConfig itself rejects an API kind that no adapter speaks, and the message lists the
// same kinds as the provider error.
TEST(NormalizeConfigTest, AnUnknownAPIIsRefusedBeforeAnyTurn) {
  auto got = normalizeConfig(LocalStackConfig{.Model = {.Provider = "x", .API = "xyz", .Model = "m"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "unsupported -api \"xyz\" (one of: " + apiTypeList() + ")");
}

// CodeFree settings are shared across the process, so the test keeps a copy of the current ones,
// changes only DefaultBaseURL, and puts the saved copy back at the end.
TEST(NormalizeConfigTest, CodeFreeBaseURLFromItsServiceSettings) {
  namespace providers = sdk::model::providers;
  const providers::CodeFreeServiceSettings saved = providers::CodeFreeSettings();
  providers::CodeFreeServiceSettings settings = saved;
  settings.DefaultBaseURL = "";
  providers::SetCodeFreeSettings(settings);
  // While the service's default base URL is blank, the normalized BaseURL stays blank and AuthType
  // is set to "none".
  auto unset = normalizeConfig(LocalStackConfig{.Model = {.Provider = "codefree", .Model = "m"}});
  ASSERT_TRUE(unset);
  EXPECT_EQ(unset->Model.BaseURL, "") << "blank while the service's origin is unknown";
  EXPECT_EQ(unset->Model.AuthType, "none");

  settings.DefaultBaseURL = "https://codefree.example";
  providers::SetCodeFreeSettings(settings);
  // A base URL of only a space counts as unset and takes the service default. A URL the caller
  // gave is left untouched.
  auto filled = normalizeConfig(
      LocalStackConfig{.Model = {.Provider = "codefree", .Model = "m", .BaseURL = " "}});
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->Model.BaseURL, "https://codefree.example");
  auto kept = normalizeConfig(
      LocalStackConfig{.Model = {.Provider = "codefree", .Model = "m", .BaseURL = "https://mine"}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Model.BaseURL, "https://mine");
  providers::SetCodeFreeSettings(saved);
}

// The empty word and aliases such as "auto_review", "autoreview", "AUTO", "plan" and "full_access"
// all pass. " Manual " shows that the word is trimmed and case-folded. The typo "manul" fails with
// the word quoted as given.
TEST(PermissionModeTest, KnownWordsOnly) {
  for (const char* word : {"default", "", " Manual ", "manual", "auto-review", "auto_review",
                           "autoreview", "AUTO", "plan", "full_access", "full_control"}) {
    EXPECT_TRUE(validatePermissionMode(word)) << word;
  }
  auto typo = validatePermissionMode("manul");
  ASSERT_FALSE(typo);
  EXPECT_EQ(typo.error().Message(),
            "invalid permission mode \"manul\", expected default|manual|auto-review|full_control");
}

// A blank command yields no agents. Once the command is set, the agent is named "self" when
// NUVREL_ACP_SELF_AGENT_NAME is unset. The trimmed command runs as one string through "bash -lc",
// so shell syntax in the variable is interpreted. Description and workdir are trimmed, and no
// environment is added.
TEST(AssemblyFromEnvTest, TheSelfAgentCommand) {
  {
    ScopedEnv cmd("NUVREL_ACP_SELF_AGENT_CMD", " ");
    EXPECT_TRUE(assemblyFromEnv().Agents.empty());
  }
  ScopedEnv cmd("NUVREL_ACP_SELF_AGENT_CMD", " my-agent --acp ");
  ScopedEnv name("NUVREL_ACP_SELF_AGENT_NAME", std::nullopt);
  ScopedEnv desc("NUVREL_ACP_SELF_AGENT_DESC", " helper ");
  ScopedEnv dir("NUVREL_ACP_SELF_AGENT_WORKDIR", " /tmp ");
  const auto assembly = assemblyFromEnv();
  ASSERT_EQ(assembly.Agents.size(), 1u);
  const auto& agent = assembly.Agents[0];
  EXPECT_EQ(agent.Name, "self");
  EXPECT_EQ(agent.Description, "helper");
  EXPECT_EQ(agent.Command, "bash");
  EXPECT_EQ(agent.Args, (std::vector<std::string>{"-lc", "my-agent --acp"}));
  EXPECT_EQ(agent.WorkDir, "/tmp");
  EXPECT_TRUE(agent.Env.empty());
}

// A nonblank flag wins and the input is left alone. On a terminal with no flag there is no prompt
// and nothing is read. A blank flag on a pipe reads and trims the whole input. An all-blank pipe
// is an error. -interactive gives no prompt even when a flag is set.
TEST(InputTest, PromptFlagThenStandardInput) {
  struct Case {
    const char* name;
    std::string flag;
    std::string input;
    bool char_device;
    bool interactive;
    std::optional<std::string> want;
    std::string err;
    bool reads_input;
  };
  const std::vector<Case> cases = {
      {"flag", " hi ", "ignored", false, false, "hi", "", false},
      {"terminal, no flag", "", "ignored", true, false, std::nullopt, "", false},
      {"pipe", "  ", "  from pipe \n", false, false, "from pipe", "", true},
      {"empty pipe", "", " \n\t", false, false, std::nullopt, "stdin prompt is empty", true},
      {"interactive", "hi", "ignored", false, true, std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.input);
    auto got = resolveTurnInput(c.flag, in, c.char_device, c.interactive);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
    // tellg stays at 0 only while nothing has been taken from the stream. After a read, the
    // position has moved, or the stream hit its end and tellg reports -1, which differs from 0 as
    // well.
    EXPECT_EQ(in.tellg() != std::streampos(0), c.reads_input)
        << "standard input read or left alone";
  }
}

// Format words are trimmed and case-folded, and empty means "text". The error quotes the word as
// given, leading blank included.
TEST(OutputTest, FormatWords) {
  EXPECT_EQ(parseOutputFormat(""), "text");
  EXPECT_EQ(parseOutputFormat(" Text "), "text");
  EXPECT_EQ(parseOutputFormat("JSON"), "json");
  auto bad = parseOutputFormat(" xml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid format \" xml\", expected text|json");
}

// Text output is the answer unchanged plus a newline, and nothing at all for an empty answer. JSON
// output is one line that leaves out prompt_tokens when it is 0. It keeps `<`, `>` and `&` literal
// but escapes the quote, the newline and U+2028.
TEST(OutputTest, Results) {
  struct Case {
    const char* format;
    std::string output;
    std::int64_t tokens;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"text", "Hello <b>&", 7, "Hello <b>&\n"},
      {"text", "", 7, ""},
      {"json", "Hello <b>&", 7,
       R"({"session_id":"s-1","output":"Hello <b>&","prompt_tokens":7})"
       "\n"},
      {"json", "", 0,
       R"({"session_id":"s-1","output":""})"
       "\n"},
      {"json", "a\"\n\u2028", 0,
       R"({"session_id":"s-1","output":"a\"\n\u2028"})"
       "\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    ASSERT_TRUE(writeResult(out, c.format, "s-1", c.output, c.tokens));
    EXPECT_EQ(out.str(), c.want);
  }
  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  // Setting badbit makes the write fail, and writeResult must report that as an error rather than
  // succeed silently.
  EXPECT_FALSE(writeResult(broken, "text", "s", "x", 0)) << "a failed write is an error";
}

// On a terminal the answer cannot drive it, in either format; a pipe gets
// the answer's bytes.
TEST(OutputTest, ATerminalGetsNoEscapeSequences) {
  // The answer holds a sequence that starts with ESC and ends with BEL, then the two-byte UTF-8
  // form of a C1 control character, then plain "2J".
  const std::string answer = "a\x1b]52;c;cHduZWQ=\x07" "b\xc2\x9b" "2J";
  const struct {
    const char* format;
    bool terminal;
    std::string want;
  } cases[] = {
      {"text", true, "ab2J\n"},
      {"text", false, answer + "\n"},
      {"json", true, R"({"session_id":"s-1","output":"a\u001b]52;c;cHduZWQ=\u0007b2J"})" "\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    ASSERT_TRUE(writeResult(out, c.format, "s-1", answer, 0, c.terminal));
    EXPECT_EQ(out.str(), c.want) << c.format << " " << c.terminal;
  }
}

// /dev/null counts as a character device and a pipe does not.
TEST(IsTTYTest, CharacterDevicesOnly) {
  const int null = ::open("/dev/null", O_RDONLY);
  EXPECT_TRUE(isTTY(null));
  ::close(null);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(isTTY(pipe_fds[0]));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  // An invalid descriptor makes isTTY return false rather than raise an error.
  EXPECT_FALSE(isTTY(-1));
  EXPECT_FALSE(isTTY(pipe_fds[0])) << "a closed descriptor cannot be examined";
}

}  // namespace
}  // namespace nuvrel::internal::cli
