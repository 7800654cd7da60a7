/*
 * Tests CommandEnv against the real process environment. Variables are set only for a test's
 * duration by a guard that restores them afterwards. The result is grouped by name, so a name
 * emitted twice shows up as two values.
 */
#include "sdk/sandbox/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace nuvrel::sdk::sandbox {
namespace {

// Sets `name` for the guard's life, then restores the old value or unsets it; `name_` keeps the
// caller's pointer, so the string must outlive the guard.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Groups values per name in order of appearance, so an inherited entry not replaced by its
// override would show as a second value.
std::map<std::string, std::vector<std::string>> ByName(const base::EnvList& env) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [name, value] : env) out[name].push_back(value);
  return out;
}

TEST(SandboxEnvTest, DropsCredentialsKeepsTheRestAndAppliesOverridesLast) {
  ScopedEnv anthropic("ANTHROPIC_API_KEY", "sk-secret");
  ScopedEnv nuvrel("NUVREL_API_TOKEN", "tok");
  ScopedEnv configured("MY_PROVIDER_TOKEN", "secret-2");
  ScopedEnv kept("NUVREL_TEST_KEPT", "yes");
  ScopedEnv replaced("NUVREL_TEST_REPLACED", "old");

  // The empty-named override must vanish, and the credential name OPENAI_API_KEY must survive
  // because the request sets it itself.
  const base::EnvList env = CommandEnv(
      {"MY_PROVIDER_TOKEN"},
      {{"NUVREL_TEST_REPLACED", "new"}, {"OPENAI_API_KEY", "explicit"}, {"", "nameless"}});
  const auto by_name = ByName(env);
  EXPECT_FALSE(by_name.contains("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(by_name.contains("NUVREL_API_TOKEN"));
  EXPECT_FALSE(by_name.contains("MY_PROVIDER_TOKEN"));
  EXPECT_FALSE(by_name.contains(""));
  ASSERT_TRUE(by_name.contains("PATH"));
  EXPECT_EQ(by_name.at("PATH").front(), std::getenv("PATH"));
  EXPECT_EQ(by_name.at("NUVREL_TEST_KEPT"), std::vector<std::string>{"yes"});
  // One entry per name, the override's value, after everything inherited.
  EXPECT_EQ(by_name.at("NUVREL_TEST_REPLACED"), std::vector<std::string>{"new"});
  EXPECT_EQ(by_name.at("OPENAI_API_KEY"), std::vector<std::string>{"explicit"});
  // Overrides come last in key order: "NUVREL_TEST_REPLACED" sorts before "OPENAI_API_KEY", so
  // they fill the last two places.
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[env.size() - 2].first, "NUVREL_TEST_REPLACED");
  EXPECT_EQ(env.back().first, "OPENAI_API_KEY");
}

TEST(SandboxEnvTest, EveryBuiltInNameIsWithheld) {
  std::vector<std::unique_ptr<ScopedEnv>> set;
  for (const std::string& name : DefaultCredentialEnv()) {
    // `c_str()` stays valid for the guard because DefaultCredentialEnv returns a static vector.
    set.push_back(std::make_unique<ScopedEnv>(name.c_str(), "secret"));
  }
  // Pins the list's length, so adding or removing a provider name must be matched here.
  EXPECT_EQ(DefaultCredentialEnv().size(), 12u);
  const auto by_name = ByName(CommandEnv({}, {}));
  for (const std::string& name : DefaultCredentialEnv())
    EXPECT_FALSE(by_name.contains(name)) << name;
}

}  // namespace
}  // namespace nuvrel::sdk::sandbox
