#pragma once
// Test helpers of the CodeFree tests: environment and settings that restore
// themselves, a private HOME, and a test cipher for API keys.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/aes_cbc.h"
#include "base/encoding/base64.h"
#include "base/testing/temp_dir.h"
#include "sdk/model/providers/codefree_settings.h"

namespace nuvrel::sdk::model::providers::codefree_test {

inline constexpr char kTestCipherKey[] = "0123456789abcdefghijklmn";  // 24 bytes
inline constexpr char kTestCipherIV[] = "fedcba9876543210";           // 16 bytes
inline constexpr char kRedirectPath[] = "/login/redirect";

// The stored form of `plain` under the test cipher.
inline std::string EncryptAPIKey(std::string_view plain) {
  auto sealed = base::AesCbcEncrypt(kTestCipherKey, kTestCipherIV, plain);
  EXPECT_TRUE(sealed.has_value());
  return base::Base64StdEncode(sealed.value_or(""));
}

// Sets (or, with nullopt, unsets) environment variables until destroyed.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Apply(it->first, it->second);
  }

  void Set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    Apply(name, value);
  }

 private:
  static void Apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every CodeFree test starts from a private HOME, no CODEFREE_* variables,
// the test cipher and redirect page, and default hooks.
class CodeFreeTestBase : public ::testing::Test {
 protected:
  CodeFreeTestBase() {
    env_.Set("HOME", home_.path());
    for (const char* name : {kCodeFreeCredsPathEnv, kCodeFreeClientIDEnv, kCodeFreeClientSecretEnv,
                             kCodeFreeClientAuthMethodEnv, kCodeFreeClientVersionEnv}) {
      env_.Set(name, std::nullopt);
    }
    CodeFreeServiceSettings settings;
    settings.RedirectPath = kRedirectPath;
    settings.APIKeyCipherKey = kTestCipherKey;
    settings.APIKeyCipherIV = kTestCipherIV;
    saved_settings_ = SetCodeFreeSettings(settings);
    saved_hooks_ = SetCodeFreeHooks(SafeHooks());
  }

  // Hooks that never reach a real browser or the terminal.
  static CodeFreeHooks SafeHooks() {
    CodeFreeHooks hooks;
    hooks.BrowserOpener = [](const std::string& url) -> base::Status {
      ADD_FAILURE() << "a test tried to open a browser at " << url;
      return std::unexpected(base::Error::New("no browser in tests"));
    };
    hooks.URLPrinter = [](const std::string&) {};
    return hooks;
  }
  ~CodeFreeTestBase() override {
    SetCodeFreeHooks(saved_hooks_);
    SetCodeFreeSettings(saved_settings_);
  }

  void SetDefaultBaseURL(std::string url) {
    CodeFreeServiceSettings settings = CodeFreeSettings();
    settings.DefaultBaseURL = std::move(url);
    SetCodeFreeSettings(settings);
  }

  base::testkit::TempDir home_;
  ScopedEnv env_;

 private:
  CodeFreeServiceSettings saved_settings_;
  CodeFreeHooks saved_hooks_;
};

}  // namespace nuvrel::sdk::model::providers::codefree_test
