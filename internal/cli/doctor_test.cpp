// The doctor mode through the command line's entry, over a temporary home
// and store.

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"
#include "base/testing/temp_dir.h"
#include "base/text/text.h"
#include "internal/cli/cli.h"
#include "sdk/sandbox/internal/fsboundary/outside_scratch.h"

namespace nuvrel::internal::cli {
namespace {

using base::testing_fs::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class DoctorModeTest : public ::testing::Test {
 protected:
  struct Output {
    std::string out, err, error;
  };

  Output Run(std::vector<std::string> args) {
    std::istringstream in;
    std::ostringstream out, err;
    auto status = run(base::Context::Background(), args, in, out, err);
    return {out.str(), err.str(), status ? "" : status.error().Message()};
  }

  base::testkit::TempDir dir_;
  // A store outside the temporary directory, which the program refuses.
  sdk::sandbox::internal::fsboundary::testing::OutsideScratchDir private_{"cli-doctor-"};
  const std::string store_ = private_.Join("store&x");
  ScopedEnv home_{"HOME", dir_.Join("home")};
  ScopedEnv store_env_{"NUVREL_STORE_DIR", store_};
  ScopedEnv api_token_{"NUVREL_API_TOKEN", std::nullopt};
  ScopedEnv minimax_{"MINIMAX_API_KEY", std::nullopt};
  ScopedEnv openai_{"OPENAI_API_KEY", std::nullopt};
};

TEST_F(DoctorModeTest, TextHasTheKeyedLinesInOrder) {
  const Output o = Run({"doctor"});
  ASSERT_EQ(o.error, "");
  const std::vector<std::string> lines = base::Split(base::TrimSuffix(o.out, "\n"), "\n");
  ASSERT_GE(lines.size(), 25u) << o.out;
  const char* keys[] = {"go_version",
                        "platform",
                        "store_dir",
                        "config_path",
                        "config_permissions_secure",
                        "config_dir_mode",
                        "config_file_mode",
                        "session_id",
                        "session_mode",
                        "active_model_alias",
                        "active_provider",
                        "active_model",
                        "missing_api_key",
                        "token_source",
                        "persisted_plaintext_token",
                        "sandbox_requested_backend",
                        "sandbox_resolved_backend",
                        "sandbox_route",
                        "sandbox_fallback_reason",
                        "sandbox_security_summary",
                        "host_execution",
                        "full_access_mode",
                        "has_active_turn",
                        "active_turn_count",
                        "active_turn_sessions"};
  for (std::size_t i = 0; i < 25; ++i)
    EXPECT_THAT(lines[i], StartsWith(std::string(keys[i]) + ": "));
  for (std::size_t i = 25; i < lines.size(); ++i) EXPECT_THAT(lines[i], StartsWith("warning: "));
  EXPECT_EQ(lines[7], "session_id: -");
}

TEST_F(DoctorModeTest, JsonIsOneCompactObject) {
  const Output o = Run({"-doctor", "-format", "json"});
  ASSERT_EQ(o.error, "");
  EXPECT_THAT(o.out, StartsWith("{\"go_version\":"));
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << "one line";
  EXPECT_THAT(o.out, Not(HasSubstr("full_access_mode")));
  EXPECT_THAT(o.out, HasSubstr("store\\u0026x"));
}

TEST_F(DoctorModeTest, ModelAndKeyCases) {
  const Output minimax = Run({"doctor", "-model", "foo"});
  ASSERT_EQ(minimax.error, "");
  EXPECT_THAT(minimax.out, HasSubstr("active_provider: minimax\n"));
  EXPECT_THAT(minimax.out, HasSubstr("token_source: env:MINIMAX_API_KEY\n"));
  EXPECT_THAT(minimax.out, HasSubstr("missing_api_key: true\n"));
  EXPECT_THAT(minimax.out, HasSubstr("warning: active model configuration is missing an API key"));

  const Output ollama =
      Run({"doctor", "-provider", "ollama", "-auth-type", "bearer_token", "-model", "x"});
  ASSERT_EQ(ollama.error, "");
  EXPECT_THAT(ollama.out, HasSubstr("missing_api_key: false\n"));

  const Output manual = Run({"doctor", "-permission-mode", "manual"});
  EXPECT_THAT(manual.out, HasSubstr("session_mode: manual\n"));

  EXPECT_EQ(Run({"doctor", "acp"}).error, "unknown arguments: [acp]");
  EXPECT_EQ(Run({"-doctor", "-format", "xml"}).error,
            R"(invalid format "xml", expected text|json)");
}

TEST_F(DoctorModeTest, FirstRunFindingsAreReportedNotFatal) {
  const Output none = Run({"doctor"});
  ASSERT_EQ(none.error, "");
  EXPECT_THAT(none.out, HasSubstr("warning: no model configured: pass -provider and -model, or "
                                  "use /connect in the terminal UI"));

  const Output missing = Run({"doctor", "-session", "s-nonexist", "-model", "foo"});
  ASSERT_EQ(missing.error, "");
  EXPECT_THAT(missing.out, HasSubstr("session_id: s-nonexist\n"));
  EXPECT_THAT(missing.out, HasSubstr("warning: session \"s-nonexist\" cannot be read"));

  // Flags before the word count as after it.
  const Output before = Run({"-model", "foo", "doctor", "-format", "json"});
  ASSERT_EQ(before.error, "");
  EXPECT_THAT(before.out, HasSubstr("\"active_model\":\"foo\""));

  EXPECT_THAT(Run({"doctor", "-provider", "x", "-api", "xyz", "-model", "m"}).error,
              StartsWith("unsupported -api \"xyz\""));
}

TEST_F(DoctorModeTest, TokenValuesNeverAppear) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string env_name, env_value;
    std::string config;
    std::string source;
  } cases[] = {
      // A provider with no token variable of its own: the token is the run's.
      {"flag",
       {"-provider", "ollama", "-model", "x", "-token", "sk-flag-secret"},
       "",
       "",
       "",
       "memory"},
      {"NUVREL_API_TOKEN",
       {"-provider", "ollama", "-model", "x"},
       "NUVREL_API_TOKEN",
       "sk-api-secret",
       "",
       "env:NUVREL_API_TOKEN"},
      // The run authenticates with the flag's token, not the variable's.
      {"flag over the provider's variable",
       {"-provider", "openai", "-model", "m", "-token", "sk-flag-secret"},
       "OPENAI_API_KEY",
       "sk-var-secret",
       "",
       "memory"},
      {"NUVREL_API_TOKEN over the provider's variable",
       {"-model", "foo"},
       "NUVREL_API_TOKEN",
       "sk-api-secret",
       "",
       "env:NUVREL_API_TOKEN"},
      {"provider variable",
       {"-model", "foo"},
       "MINIMAX_API_KEY",
       "sk-var-secret",
       "",
       "env:MINIMAX_API_KEY"},
      {"plain text in config.json",
       {},
       "",
       "",
       R"({"models": {"default_model_id": "openai@default/openai/gpt",
          "configs": [{"provider": "openai", "model": "gpt", "token": "sk-file-secret"}]}})",
       "plaintext_config"},
  };
  for (const Case& c : cases) {
    std::optional<ScopedEnv> env;
    if (!c.env_name.empty()) env.emplace(c.env_name, c.env_value);
    if (!c.config.empty()) {
      ASSERT_TRUE(base::MkdirAll(store_, 0700));
      ASSERT_TRUE(base::WriteFile(store_ + "/config.json", c.config, 0600));
    }
    for (const std::string format : {"text", "json"}) {
      std::vector<std::string> args = {"doctor", "-format", format};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const Output o = Run(args);
      ASSERT_EQ(o.error, "") << c.name;
      EXPECT_THAT(o.out, Not(HasSubstr("-secret"))) << c.name << " " << format;
      EXPECT_THAT(o.err, Not(HasSubstr("-secret"))) << c.name << " " << format;
      EXPECT_THAT(o.out, HasSubstr(format == "json" ? "\"token_source\":\"" + c.source + "\""
                                                    : "token_source: " + c.source + "\n"))
          << c.name << " " << format;
    }
    if (!c.config.empty()) {
      ASSERT_TRUE(base::RemoveAll(store_));
    }
  }
}

}  // namespace
}  // namespace nuvrel::internal::cli
