/*
 * Turns a /connect request into a stored model configuration and offers completions for each step
 * of the connect wizard. Connect trims the request, moves a key written as a variable reference
 * into TokenEnv, and fills the base URL and endpoint from the provider template. It then
 * validates, unless the stack already holds auth for the same provider and base URL, and fills the
 * remaining defaults. Before saving it signs in to CodeFree if needed, builds a ModelConfig and
 * hands it to stack_, then selects the new model for the current session and records its id under
 * mu_. completeConnectArgs reads the wizard step from a command prefix and sends it to that step's
 * completer; the base URL and model completers ask the same driver's stack about configured auth
 * and models.
 */
#include "tui/gatewaydriver/connect.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/model/providers/codefree_login.h"
#include "sdk/model/providers/config.h"
#include "sdk/model/providers/token_env.h"
#include "tui/driver/connect_endpoints.h"
#include "tui/gatewaydriver/gateway_driver.h"
#include "tui/gatewaydriver/text_fields.h"

namespace nuvrel::tui::gatewaydriver {

using base::ToLower;
using base::TrimSpace;
namespace providers = sdk::model::providers;

namespace {

// Each wizard step's completion command is one of these prefixes followed by text; for the base
// URL step that text is the provider name, and for the later steps it goes through
// parseConnectWizardPayload.
constexpr std::string_view kBaseURLPrefix = "connect-baseurl:";
constexpr std::string_view kTimeoutPrefix = "connect-timeout:";
constexpr std::string_view kAPIKeyPrefix = "connect-apikey:";
constexpr std::string_view kModelPrefix = "connect-model:";
constexpr std::string_view kContextPrefix = "connect-context:";
constexpr std::string_view kMaxOutputPrefix = "connect-maxout:";
constexpr std::string_view kReasoningLevelsPrefix = "connect-reasoning-levels:";

// Whether `url` names a scheme and a host, the way a request would read it.
bool parsesWithSchemeAndHost(const std::string& url) {
  // Without "//" there is no authority, so no host.
  if (url.find("://") == std::string::npos) return false;
  // The handle is owned here so that curl_url_cleanup runs on every return path, including the
  // early failures below.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so only the URL's shape is checked, not
  // whether curl itself could fetch it.
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  // Both the scheme and the host must be present and non-empty; curl_url_get allocates each
  // string, and it is freed before the result is acted on.
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST}) {
    char* value = nullptr;
    if (curl_url_get(u.get(), part, &value, 0) != CURLUE_OK || value == nullptr) return false;
    const bool empty = value[0] == '\0';
    curl_free(value);
    if (empty) return false;
  }
  return true;
}

// The request's time-out; 60 s for none, and the longest a duration holds
// for a figure too large to count in nanoseconds.
base::Duration connectTimeout(std::int64_t seconds) {
  // Zero or a negative figure means the caller gave no time-out.
  if (seconds <= 0) return kDefaultConnectTimeout;
  // kMost is the most whole seconds base::Duration can hold, so clamping keeps the conversion from
  // overflowing; a figure of INT64_MAX seconds becomes kMost.
  constexpr std::int64_t kMost =
      std::chrono::duration_cast<std::chrono::seconds>(base::Duration::max()).count();
  return std::chrono::seconds(std::min(seconds, kMost));
}

// The address an error shows as an example: the provider's own, or for a
// server of the user's one such server might have.
std::string exampleBaseURL(const providerTemplate& tmpl) {
  return tmpl.DefaultBaseURL.empty() ? "http://127.0.0.1:8000/v1" : tmpl.DefaultBaseURL;
}

}  // namespace

// Reads a variable reference typed where a key goes: "env:NAME" with the prefix in any case, or
// "$NAME", both trimmed. " ENV: MY_KEY " gives "MY_KEY", while plain text or a prefix with no name
// gives nullopt, so that text is kept as a key.
std::optional<std::string> parseTokenEnvSpec(std::string_view text) {
  const std::string t = TrimSpace(text);
  std::string name;
  if (t.size() >= 4 && base::EqualFold(std::string_view(t).substr(0, 4), "env:")) {
    name = TrimSpace(std::string_view(t).substr(4));
  } else if (t.starts_with('$')) {
    name = TrimSpace(std::string_view(t).substr(1));
  }
  if (name.empty()) return std::nullopt;
  return name;
}

std::string defaultTokenEnvName(std::string_view provider) {
  return providers::ProviderTokenEnv(provider);
}

// The token plan's variable is chosen either by provider name or by the token plan's CN base URL,
// so a key for that address is looked up under the same variable whichever provider was picked.
std::string defaultTokenEnvNameForConnect(std::string_view provider, std::string_view base_url) {
  if (isXiaomiTokenPlanProvider(provider) || isXiaomiTokenPlanBaseURL(base_url)) {
    return defaultTokenEnvName(kXiaomiTokenPlanProvider);
  }
  return defaultTokenEnvName(provider);
}

// Matching is case-insensitive after trimming; any other text, empty included, falls back to the
// API key type.
std::string authTypeFromString(std::string_view text) {
  const std::string t = ToLower(TrimSpace(text));
  if (t == "none") return std::string(providers::kAuthTypeNone);
  if (t == "oauth" || t == "oauth_token") return std::string(providers::kAuthTypeOAuthToken);
  if (t == "bearer" || t == "bearer_token") return std::string(providers::kAuthTypeBearerToken);
  return std::string(providers::kAuthTypeAPIKey);
}

// Only "minimax" defaults to a bearer token; every other provider defaults to an API key.
std::string defaultConnectAuthType(std::string_view provider) {
  if (ToLower(TrimSpace(provider)) == "minimax") {
    return std::string(providers::kAuthTypeBearerToken);
  }
  return std::string(providers::kAuthTypeAPIKey);
}

bool isXiaomiTokenPlanProvider(std::string_view provider) {
  return ToLower(TrimSpace(provider)) == kXiaomiTokenPlanProvider;
}

// Both sides pass through normalizedConnectBaseURL, so the comparison is between normalized forms.
bool isXiaomiTokenPlanBaseURL(std::string_view base_url) {
  return normalizedConnectBaseURL(base_url) ==
         normalizedConnectBaseURL(driver::kXiaomiTokenPlanCNBaseURL);
}

// Checks run in order (model, base URL shape, credential) and the first failure is returned; an
// empty base URL passes this check.
base::Status validateConnectConfig(const providerTemplate& tmpl,
                                   const driver::ConnectConfig& config) {
  if (base::IsBlank(config.Model)) {
    return std::unexpected(
        base::Error::New("model is required; use /connect and choose or type a model name"));
  }
  const std::string base_url = TrimSpace(config.BaseURL);
  if (!base_url.empty() && !parsesWithSchemeAndHost(base_url)) {
    return std::unexpected(
        base::Errorf("base URL is invalid; use a full URL such as %s", exampleBaseURL(tmpl)));
  }
  // Templates marked NoAuth skip this check; either a key or a variable name satisfies it.
  if (!tmpl.NoAuth && base::IsBlank(config.APIKey) && base::IsBlank(config.TokenEnv)) {
    std::string variable = defaultTokenEnvNameForConnect(tmpl.Provider, base_url);
    // Placeholder for the message when the provider has no variable of its own.
    if (variable.empty()) variable = "YOUR_API_KEY";
    return std::unexpected(
        base::Errorf("API key is missing; paste a key or enter env:%s in /connect", variable));
  }
  return base::Ok();
}

// ---------------------------------------------------------------------------
// Connect

bool GatewayDriver::hasReusableConnectAuth(const base::Context& ctx, std::string_view provider,
                                           std::string_view base_url) const {
  // An empty normalized URL never matches anything; a failed listing also counts as no reusable
  // auth.
  const std::string want_url = normalizedConnectBaseURL(base_url);
  if (want_url.empty()) return false;
  const std::optional<sdk::session::Session> session = currentSession();
  // Without a current session the choices are listed for an empty SessionRef.
  auto choices =
      stack_->ListModelChoices(ctx, session ? session->Ref() : sdk::session::SessionRef{});
  if (!choices) return false;
  const std::string want_provider = TrimSpace(provider);
  // A match needs the same provider, ignoring case and spaces, and the same normalized base URL.
  for (const ModelChoice& choice : *choices) {
    if (base::EqualFold(TrimSpace(choice.Provider), want_provider) &&
        normalizedConnectBaseURL(choice.BaseURL) == want_url) {
      return true;
    }
  }
  return false;
}

base::Result<driver::StatusSnapshot> GatewayDriver::Connect(const base::Context& ctx,
                                                            const driver::ConnectConfig& config) {
  // An unknown provider is rejected before anything is trimmed, signed in or stored.
  const std::optional<providerTemplate> tmpl = findProviderTemplate(config.Provider);
  if (!tmpl) {
    return std::unexpected(
        base::Errorf("provider %q is not supported", TrimSpace(config.Provider)));
  }
  driver::ConnectConfig request = config;
  // The provider is replaced by the template's own spelling, so later comparisons such as the
  // CodeFree check see that spelling.
  request.Provider = TrimSpace(tmpl->Provider);
  request.Model = TrimSpace(request.Model);
  request.BaseURL = TrimSpace(request.BaseURL);
  request.APIKey = TrimSpace(request.APIKey);
  request.TokenEnv = TrimSpace(request.TokenEnv);
  request.EndpointID = TrimSpace(request.EndpointID);
  // A key typed as env:NAME becomes the variable name and the key is cleared, which later makes
  // PersistToken false.
  if (std::optional<std::string> variable = parseTokenEnvSpec(request.APIKey)) {
    request.TokenEnv = std::move(*variable);
    request.APIKey.clear();
  }
  // Never stored, never repeated: such a word is most likely the key.
  if (!request.TokenEnv.empty() && !driver::IsTokenEnvName(request.TokenEnv)) {
    return std::unexpected(base::Error::New(driver::kTokenEnvNameRule));
  }
  if (request.BaseURL.empty()) request.BaseURL = tmpl->DefaultBaseURL;
  // Any address guessed for the user's own server would be someone else's,
  // and the key would go there.
  if (request.BaseURL.empty() && tmpl->OwnServer) {
    return std::unexpected(base::Errorf(
        "base URL is required for %s; type the full base URL of your server, such as %s",
        tmpl->Provider, exampleBaseURL(*tmpl)));
  }
  // The endpoint matched to the base URL fills EndpointID only when the caller gave none, and its
  // API, if set, overrides the template's.
  const std::optional<connectEndpoint> endpoint = connectEndpointForBaseURL(request.BaseURL, *tmpl);
  if (request.EndpointID.empty() && endpoint) request.EndpointID = endpoint->ID;

  // A provider and base URL already stored lend their credentials to a new
  // model, so what is missing here may be supplied by the stack.
  if (base::Status valid = validateConnectConfig(*tmpl, request);
      !valid && !hasReusableConnectAuth(ctx, request.Provider, request.BaseURL)) {
    return std::unexpected(valid.error());
  }

  // Defaults fill only fields left at zero, negative or empty; a ContextWindowTokens of 0 takes
  // the default, while 32000 is kept.
  const connectDefaults defaults = connectDefaultsForConfig(request);
  if (request.ContextWindowTokens <= 0) request.ContextWindowTokens = defaults.ContextWindowTokens;
  if (request.MaxOutputTokens <= 0) request.MaxOutputTokens = defaults.MaxOutputTokens;
  if (request.ReasoningLevels.empty()) request.ReasoningLevels = defaults.ReasoningLevels;
  if (base::IsBlank(request.ReasoningEffort)) {
    request.ReasoningEffort = defaults.DefaultReasoningEffort;
  }

  std::string api = tmpl->API;
  if (endpoint && !base::IsBlank(endpoint->API)) api = TrimSpace(endpoint->API);

  // CodeFree needs a sign-in before the model is saved; a failed login returns early without
  // touching the stack.
  if (request.Provider == kCodeFreeProvider) {
    auto login = providers::CodeFreeEnsureAuth(
        ctx, {.BaseURL = request.BaseURL, .LoginTimeout = kCodeFreeLoginWait, .OpenBrowser = true});
    if (!login) return std::unexpected(login.error());
  }

  std::string auth = base::IsBlank(request.AuthType) ? defaultConnectAuthType(request.Provider)
                                                     : authTypeFromString(request.AuthType);
  // A NoAuth template overrides any auth type the request asked for.
  if (tmpl->NoAuth) auth = std::string(providers::kAuthTypeNone);

  // The trimmed effort is saved both as the current effort and as the model's default.
  const std::string effort = TrimSpace(request.ReasoningEffort);
  const ModelConfig model{
      .Provider = request.Provider,
      .EndpointID = request.EndpointID,
      .API = api,
      .Model = request.Model,
      .BaseURL = request.BaseURL,
      .Token = request.APIKey,
      .TokenEnv = request.TokenEnv,
      // A key read from a variable stays in the variable: only its name is saved.
      .PersistToken = !request.APIKey.empty() && request.TokenEnv.empty(),
      .AuthType = auth,
      .ContextWindowTokens = request.ContextWindowTokens,
      .ReasoningEffort = effort,
      .DefaultReasoningEffort = effort,
      .ReasoningLevels = normalizeReasoningLevels(request.ReasoningLevels),
      .MaxOutputTok = request.MaxOutputTokens,
      .Timeout = connectTimeout(request.TimeoutSeconds),
  };
  // An empty id returned here skips both the session selection and the stored model text below.
  auto id = stack_->Connect(model);
  if (!id) return std::unexpected(id.error());

  // No level: the session's earlier level belonged to another model.
  if (const std::optional<sdk::session::Session> session = currentSession();
      session && !id->empty()) {
    if (base::Status used = stack_->UseModel(ctx, session->Ref(), *id, {}); !used) {
      return std::unexpected(used.error());
    }
  }
  if (!id->empty()) {
    // mu_ guards the model text fields; both the default and the current text take the new id.
    std::lock_guard lock(mu_);
    default_model_text_ = *id;
    model_text_ = *id;
  }
  // The result is a fresh status snapshot taken after the model was stored and selected.
  return Status(ctx);
}

// ---------------------------------------------------------------------------
// The wizard's steps

base::Result<std::vector<driver::SlashArgCandidate>> completeConnectArgs(
    const base::Context& ctx, const GatewayDriver* driver, std::string_view command,
    std::string_view query, int limit) {
  using Rows = std::vector<driver::SlashArgCandidate>;
  // The bare command lists providers; every other step is chosen by its prefix.
  if (command == "connect") return completeConnectProviders(query, limit);
  // After this prefix comes the provider name itself, not a wizard payload.
  if (command.starts_with(kBaseURLPrefix)) {
    return completeConnectBaseURL(ctx, driver, command.substr(kBaseURLPrefix.size()), query, limit);
  }
  if (command.starts_with(kTimeoutPrefix)) return completeConnectTimeout(query, limit);
  // The key is typed freely; nothing to offer.
  if (command.starts_with(kAPIKeyPrefix)) return Rows();
  if (command.starts_with(kModelPrefix)) {
    return completeConnectModels(ctx, driver, query, limit,
                                 parseConnectWizardPayload(command.substr(kModelPrefix.size())));
  }
  if (command.starts_with(kContextPrefix)) {
    return completeConnectContext(query, limit,
                                  parseConnectWizardPayload(command.substr(kContextPrefix.size())));
  }
  if (command.starts_with(kMaxOutputPrefix)) {
    return completeConnectMaxOutput(
        query, limit, parseConnectWizardPayload(command.substr(kMaxOutputPrefix.size())));
  }
  if (command.starts_with(kReasoningLevelsPrefix)) {
    return completeConnectReasoningLevels(
        query, limit, parseConnectWizardPayload(command.substr(kReasoningLevelsPrefix.size())));
  }
  // An unrecognized command yields an empty list rather than an error.
  return Rows();
}

std::vector<driver::SlashArgCandidate> completeConnectBaseURL(const base::Context& ctx,
                                                              const GatewayDriver* driver,
                                                              std::string_view provider,
                                                              std::string_view query, int limit) {
  const std::optional<providerTemplate> tmpl = findProviderTemplate(provider);
  // An unknown provider gives no rows.
  if (!tmpl) return {};
  std::vector<driver::SlashArgCandidate> rows = connectEndpointCandidates(*tmpl);
  // Without a driver the rows stay unmarked, since there is no stack to ask about stored
  // credentials.
  if (driver != nullptr) {
    for (driver::SlashArgCandidate& row : rows) {
      // Rows whose address already has credentials are marked NoAuth, and "configured auth" is
      // appended to their detail, joined with " · " after any existing detail.
      if (!driver->hasReusableConnectAuth(ctx, tmpl->Provider, row.Value)) continue;
      row.NoAuth = true;
      row.Detail = base::Join(compactNonEmpty({row.Detail, "configured auth"}), " · ");
    }
  }
  // Filtering by query and the row limit are applied only after the rows are marked.
  return filterSlashArgCandidates(std::move(rows), query, limit);
}

base::Result<std::vector<driver::SlashArgCandidate>> completeConnectModels(
    const base::Context& ctx, const GatewayDriver* driver, std::string_view query, int limit,
    const connectWizardPayload& payload) {
  const std::optional<providerTemplate> tmpl = findProviderTemplate(payload.Provider);
  if (!tmpl) return std::vector<driver::SlashArgCandidate>();
  // CodeFree sign-in happens before any model is listed, and its failure is returned as an error
  // instead of an empty list.
  if (tmpl->Provider == kCodeFreeProvider) {
    std::string base_url = TrimSpace(payload.BaseURL);
    if (base_url.empty()) base_url = tmpl->DefaultBaseURL;
    auto signed_in = providers::CodeFreeEnsureModelSelectionAuth(
        ctx, {.BaseURL = base_url, .LoginTimeout = kCodeFreeLoginWait, .OpenBrowser = true});
    if (!signed_in) return std::unexpected(signed_in.error());
  }

  // The template's fallback models come first, and models from the stack are appended only when
  // ListProviderModelsFn is set.
  std::vector<std::string> ids = fallbackConnectModels(*tmpl);
  if (driver != nullptr && driver->stack()->ListProviderModelsFn) {
    for (std::string& configured : driver->stack()->ListProviderModels(tmpl->Provider)) {
      ids.push_back(std::move(configured));
    }
  }
  const std::string q = ToLower(TrimSpace(query));
  std::vector<driver::SlashArgCandidate> rows;
  for (connectModelChoice& choice : buildConnectModelChoices(tmpl->Provider, ids)) {
    // The limit counts matched rows only; a limit of zero or less means no cap.
    if (limit > 0 && rows.size() >= static_cast<std::size_t>(limit)) break;
    // The query matches case-insensitively anywhere in the name, display and detail joined by
    // spaces, so "mini" matches a name such as "gpt-4o-mini".
    if (!q.empty() && ToLower(choice.Name + " " + choice.Display + " " + choice.Detail).find(q) ==
                          std::string::npos) {
      continue;
    }
    // Configured names come from the user's file: shown safely, inserted exactly.
    rows.push_back({.Value = std::move(choice.Name),
                    .Display = menuText(choice.Display),
                    .Detail = menuText(choice.Detail)});
  }
  return rows;
}

}  // namespace nuvrel::tui::gatewaydriver
