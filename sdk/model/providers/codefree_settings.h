#pragma once
// Where the CodeFree code meets the world outside the process: the values the
// CodeFree service fixes, kept together in one place, the environment
// variables it reads, and the seams tests replace (loopback flow, browser,
// control client, clock).

#include <functional>
#include <memory>
#include <string>

#include "base/errors/errors.h"
#include "base/time/time.h"
#include "sdk/model/providers/config.h"

namespace nuvrel::sdk::model::providers {

inline constexpr char kCodeFreeCredsPathEnv[] = "CODEFREE_OAUTH_CREDS_PATH";
inline constexpr char kCodeFreeClientIDEnv[] = "CODEFREE_OAUTH_CLIENT_ID";
inline constexpr char kCodeFreeClientSecretEnv[] = "CODEFREE_OAUTH_CLIENT_SECRET";
inline constexpr char kCodeFreeClientAuthMethodEnv[] = "CODEFREE_OAUTH_CLIENT_AUTH_METHOD";
inline constexpr char kCodeFreeClientVersionEnv[] = "CODEFREE_CLIENT_VERSION";

// Values the CodeFree service defines. Credentials and keys are not compiled
// in: a value left empty is unknown to this build, and whatever needs it
// reports that it is not configured.
struct CodeFreeServiceSettings {
  // The service's HTTPS origin, used when neither the caller nor the
  // credential file names a base URL.
  std::string DefaultBaseURL{};
  // Path of the service's OAuth redirect page under the base URL ("/login/...").
  std::string RedirectPath{};
  // OAuth client id when neither the caller nor the environment names one.
  std::string DefaultClientID = "907513264048qmdkztpa";
  // The fixed Authorization value of chat requests; no header when empty.
  std::string ChatAuthorization = "Igtusm buhrziwi";
  // AES-192 key (24 bytes) and CBC IV (16 bytes) with which the service
  // encrypts the API keys it hands out.
  std::string APIKeyCipherKey{};
  std::string APIKeyCipherIV{};
};

// The settings in force for the whole process.
CodeFreeServiceSettings CodeFreeSettings();
// Replaces them for the whole process; returns the previous ones.
CodeFreeServiceSettings SetCodeFreeSettings(CodeFreeServiceSettings settings);

class CodeFreeLoginFlowSession;

// The seams through which the CodeFree code reaches the outside. An empty
// function takes the default.
struct CodeFreeHooks {
  // Starts the loopback callback server of one login.
  std::function<base::Result<std::shared_ptr<CodeFreeLoginFlowSession>>(const std::string& host,
                                                                        int port)>
      LoginFlowFactory{};
  // Opens the authorization URL in the user's browser.
  std::function<base::Status(const std::string& url)> BrowserOpener{};
  // Shows the authorization URL when no browser could be opened and no
  // receiver was given.
  std::function<void(const std::string& url)> URLPrinter{};
  // The client of token and API-key requests whose configuration names none.
  std::function<std::shared_ptr<HttpClient>()> ControlHTTPClientFactory{};
  // The current time: expiry decisions and the stored timestamps.
  std::function<base::Time()> Now{};
};

// The hooks in force, with every empty function filled by its default.
CodeFreeHooks CurrentCodeFreeHooks();
// Replaces the hooks for the whole process; returns the previous ones.
CodeFreeHooks SetCodeFreeHooks(CodeFreeHooks hooks);

// The trimmed value of an environment variable; empty when unset.
std::string CodeFreeEnv(const char* name);

}  // namespace nuvrel::sdk::model::providers
