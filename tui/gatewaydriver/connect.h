#pragma once
// The rules a /connect request is read by: where the key comes from (typed,
// or a variable named with "env:NAME" or "$NAME"), which variable and which
// authentication kind each provider uses by default, the Xiaomi MiMo
// token-plan endpoint, and the checks a request must pass before anything is
// stored. GatewayDriver::Connect and the wizard's steps use them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "tui/driver/driver.h"
#include "tui/gatewaydriver/connect_catalog.h"

namespace nuvrel::tui::gatewaydriver {

class GatewayDriver;

// How long the CodeFree browser login may keep Connect or the model step waiting.
inline constexpr std::chrono::seconds kCodeFreeLoginWait{300};
// A request's time-out when it gives none.
inline constexpr std::chrono::seconds kDefaultConnectTimeout{60};

// The variable a key field names: "env:NAME" (prefix in any case) or
// "$NAME", blanks around allowed; nothing when no name follows.
std::optional<std::string> parseTokenEnvSpec(std::string_view text);

// The provider's usual key variable; empty for one that has none.
std::string defaultTokenEnvName(std::string_view provider);
// Also the token-plan variable for a connection to the token-plan endpoint.
std::string defaultTokenEnvNameForConnect(std::string_view provider, std::string_view base_url);

// "none", "oauth_token", "bearer_token", else "api_key".
std::string authTypeFromString(std::string_view text);
// "bearer_token" for MiniMax, "api_key" for the others.
std::string defaultConnectAuthType(std::string_view provider);

bool isXiaomiTokenPlanProvider(std::string_view provider);
bool isXiaomiTokenPlanBaseURL(std::string_view base_url);

// The first check the request fails: no model, a base URL without scheme
// and host, or no key for a provider that needs one. The messages are shown
// as they are, so they carry no package name.
base::Status validateConnectConfig(const providerTemplate& tmpl,
                                   const driver::ConnectConfig& config);

// The rows of one /connect wizard step. `command` and `query` arrive
// lower-cased and trimmed; only the model step can fail. `driver` may be null.
base::Result<std::vector<driver::SlashArgCandidate>> completeConnectArgs(
    const base::Context& ctx, const GatewayDriver* driver, std::string_view command,
    std::string_view query, int limit);

// Endpoint or base-URL rows of the provider; rows whose base URL already has
// stored credentials for it are marked as needing no key.
std::vector<driver::SlashArgCandidate> completeConnectBaseURL(const base::Context& ctx,
                                                              const GatewayDriver* driver,
                                                              std::string_view provider,
                                                              std::string_view query, int limit);

// Model rows for the payload's provider: the catalog's or suggested models
// and the models already configured. For CodeFree the stored login is
// ensured first, which may wait for a browser login until `ctx` ends.
base::Result<std::vector<driver::SlashArgCandidate>> completeConnectModels(
    const base::Context& ctx, const GatewayDriver* driver, std::string_view query, int limit,
    const connectWizardPayload& payload);

}  // namespace nuvrel::tui::gatewaydriver
