/*
 * Defines the /connect wizard as eight ordered steps, each with a hint, a completion command built
 * from earlier answers, and a rule for skipping it. Answers are a string map keyed by step key;
 * confirmStep normalizes the provider and sets or clears marker keys (no-auth, reuse-auth,
 * known-model) that later skip rules read. Finished answers become either a typed /connect line or
 * a ConnectConfig. The file also picks the token environment variable to suggest for a provider
 * and endpoint, validates integer answers, and masks the key in a typed /connect line.
 */
#include "tui/bridge/connect_wizard.h"

#include <map>
#include <set>

#include "base/encoding/url.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/model/providers/token_env.h"
#include "tui/bridge/slash_commands.h"
#include "tui/bridge/slash_text.h"
#include "tui/driver/connect_endpoints.h"

namespace nuvrel::tui::tuiapp {

namespace {

// Only these providers get the endpoint choice, and only the two compatible providers get a free
// base URL step; both sets are checked against the lowered, trimmed provider.
const std::set<std::string, std::less<>> kEndpointStepProviders = {"volcengine", "xiaomi"};
const std::set<std::string, std::less<>> kBaseURLStepProviders = {"openai-compatible",
                                                                  "anthropic-compatible"};

std::string lowerTrim(std::string_view s) {
  return base::ToLower(base::TrimSpace(s));
}

// The base URL as the endpoint table keys it: trimmed, no trailing "/",
// lower-cased.
std::string endpointKey(std::string_view baseURL) {
  return base::ToLower(base::TrimRight(base::TrimSpace(baseURL), "/"));
}

const std::map<std::string, std::string, std::less<>>& knownEndpointTokenEnv() {
  // Keys are provider, "|", then endpointKey of the URL. This exact-URL table is tried before the
  // host-only match, and both volcengine endpoints map to one variable.
  static const std::map<std::string, std::string, std::less<>> table = {
      {"xiaomi|" + endpointKey(driver::kXiaomiAPICNBaseURL), "XIAOMI_API_KEY"},
      {"xiaomi|" + endpointKey(driver::kXiaomiTokenPlanCNBaseURL), "MIMO_TOKEN_PLAN_API_KEY"},
      {"volcengine|" + endpointKey(driver::kVolcengineStandardBaseURL), "VOLCENGINE_API_KEY"},
      {"volcengine|" + endpointKey(driver::kVolcengineCodingPlanBaseURL), "VOLCENGINE_API_KEY"},
  };
  return table;
}

// The host of a URL with a scheme ("scheme://[user@]host[:port]/..."), or
// empty when the text has no scheme.
std::string urlHost(std::string_view raw) {
  const std::string s = base::TrimSpace(raw);
  const auto sep = s.find("://");
  // Without "://", or with nothing before it, the text has no scheme and yields "".
  if (sep == std::string::npos || sep == 0) return "";
  // The scheme must start with a letter and continue with letters, digits, '+', '-' or '.';
  // anything else means no scheme.
  for (std::size_t i = 0; i < sep; ++i) {
    const char c = s[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' ||
                               c == '-' || c == '.'));
    if (!ok) return "";
  }
  std::string_view authority = std::string_view(s).substr(sep + 3);
  // The authority ends at the first '/', '?' or '#', and user info up to the last '@' is removed.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // A bracketed IPv6 literal comes back without its brackets; with no closing bracket, the rest of
  // the authority is kept.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    return std::string(
        authority.substr(1, close == std::string_view::npos ? authority.npos : close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

std::string hostOf(std::string_view baseURL) {
  // Text without a scheme falls back to everything up to the first '/', after one leading "//" is
  // dropped and the text lowered; "H/v1" gives "h".
  if (std::string host = lowerTrim(urlHost(baseURL)); !host.empty()) return host;
  std::string_view rest = baseURL;
  const std::string trimmed = base::TrimSpace(rest);
  rest = trimmed;
  if (rest.starts_with("//")) rest.remove_prefix(2);
  return lowerTrim(rest.substr(0, rest.find('/')));
}

// A missing answer reads as empty.
std::string answer(const WizardAnswers& a, const std::string& key) {
  const auto it = a.find(key);
  return it == a.end() ? "" : it->second;
}

bool marked(const WizardAnswers& a, const std::string& key) {
  // Markers hold "true" when set and are erased otherwise, so absence means false.
  return answer(a, key) == "true";
}

// "-" stands for an empty answer, as on a typed /connect line.
std::string valueOf(const WizardAnswers& a, const std::string& key) {
  std::string v = base::TrimSpace(answer(a, key));
  return v == "-" ? "" : v;
}

std::int64_t intOf(const WizardAnswers& a, const std::string& key) {
  return parseConnectInt(valueOf(a, key));
}

WizardStepDef step(std::string key, std::string label, std::string hint,
                   std::function<std::string(const WizardAnswers&)> command,
                   std::function<bool(const WizardAnswers&)> skip = {}) {
  WizardStepDef s;
  s.Key = std::move(key);
  s.HintLabel = std::move(label);
  s.FreeformHint = std::move(hint);
  s.CompletionCommand = std::move(command);
  // A missing skip rule becomes never-skip, so ShouldSkip can always be called.
  s.ShouldSkip = skip ? std::move(skip) : [](const WizardAnswers&) { return false; };
  return s;
}

std::function<std::string(const WizardAnswers&)> withProvider(std::string prefix) {
  // For example "connect-baseurl:" plus provider "xiaomi" gives "connect-baseurl:xiaomi", read
  // from the answers at the time the command is built.
  return [prefix = std::move(prefix)](const WizardAnswers& a) {
    return prefix + answer(a, "provider");
  };
}

std::function<std::string(const WizardAnswers&)> withPayload(std::string prefix) {
  return [prefix = std::move(prefix)](const WizardAnswers& a) {
    return prefix + buildConnectWizardPayload(a);
  };
}

bool knownModel(const WizardAnswers& a) {
  // confirmStep sets this only when a listed model other than the custom entry was picked. The
  // last three steps are then skipped, presumably because their values are already known.
  return marked(a, kWizardKnownModel);
}

void confirmStep(const std::string& key, const std::string& value,
                 const driver::SlashArgCandidate* selected, WizardAnswers& a) {
  const auto setMarker = [&a](const char* marker, bool on) {
    if (on) {
      a[marker] = "true";
    } else {
      a.erase(marker);
    }
  };
  if (key == "provider") {
    // Choosing a provider clears both auth markers, so a marker from an earlier choice cannot skip
    // the key step for the new provider.
    a["provider"] = lowerTrim(value);
    a.erase(kWizardReuseAuth);
    a.erase(kWizardNoAuth);
    if (selected != nullptr && selected->NoAuth) a[kWizardNoAuth] = "true";
  } else if (key == "endpoint") {
    // The chosen endpoint is stored under "baseurl", the one key later steps, the payload and the
    // typed line all read. A NoAuth candidate here means the endpoint's existing auth is reused.
    a["baseurl"] = base::TrimSpace(value);
    setMarker(kWizardReuseAuth, selected != nullptr && selected->NoAuth);
  } else if (key == "baseurl") {
    setMarker(kWizardReuseAuth, selected != nullptr && selected->NoAuth);
  } else if (key == "model") {
    // Only a selected candidate counts; a typed name, or the custom entry compared ignoring case,
    // clears the marker so the numeric steps are asked.
    const std::string v = selected == nullptr ? "" : base::TrimSpace(selected->Value);
    setMarker(kWizardKnownModel, !v.empty() && base::ToLower(v) != kCustomModelValue);
  }
}

std::string buildExecLine(const WizardAnswers& a) {
  // Fields are provider, model, base URL, timeout, key, context window, max output and levels.
  // Empty optional fields become "-" through orDash, so the dashed fields keep their positions.
  return joinNonEmpty(
      {"/connect", answer(a, "provider"), answer(a, "model"), orDash(answer(a, "baseurl")),
       std::to_string(kConnectTimeoutSeconds), orDash(answer(a, "apikey")),
       orDash(answer(a, "context_window_tokens")), orDash(answer(a, "max_output_tokens")),
       orDash(answer(a, "reasoning_levels"))},
      " ");
}

}  // namespace

WizardDef connectWizard() {
  WizardDef w;
  w.Command = "connect";
  w.DisplayLine = "/connect";
  // Order matters: later code patches Steps[3], [5] and [6] by index.
  w.Steps = {
      step("provider", "/connect provider",
           "/connect provider: choose a provider; compatible endpoints may ask for a custom base "
           "URL",
           [](const WizardAnswers&) { return std::string("connect"); }),
      step("endpoint", "/connect endpoint",
           "/connect endpoint: choose a provider endpoint, or paste a custom base URL",
           withProvider("connect-baseurl:"),
           [](const WizardAnswers& a) {
             return !connectWizardProviderHasEndpointStep(answer(a, "provider"));
           }),
      step("baseurl", "/connect base_url",
           "/connect base_url: type or paste the full base URL of your own server",
           withProvider("connect-baseurl:"),
           [](const WizardAnswers& a) {
             return !connectWizardProviderHasBaseURLStep(answer(a, "provider"));
           }),
      step("apikey", "/connect api_key", "", withProvider("connect-apikey:"),
           [](const WizardAnswers& a) {
             // The key step is skipped for providers needing no auth, or when the chosen endpoint
             // reuses existing auth.
             return marked(a, kWizardNoAuth) || marked(a, kWizardReuseAuth);
           }),
      step("model", "/connect model",
           "/connect model: choose a suggested model or type a custom model name and press enter",
           withPayload("connect-model:")),
      step("context_window_tokens", "/connect context_window_tokens",
           "/connect context_window_tokens: type integer and press enter",
           withPayload("connect-context:"), knownModel),
      step("max_output_tokens", "/connect max_output_tokens",
           "/connect max_output_tokens: type integer and press enter",
           withPayload("connect-maxout:"), knownModel),
      step("reasoning_levels", "/connect reasoning_levels(csv)",
           "/connect reasoning_levels(csv): e.g. low,medium (use - for empty)",
           withPayload("connect-reasoning-levels:"), knownModel),
  };
  // Index 3 is apikey, and 5 and 6 are context_window_tokens and max_output_tokens; reordering the
  // list above requires changing these indices.
  WizardStepDef& apikey = w.Steps[3];
  apikey.HideInput = true;
  // The hint is computed from current answers so it names the variable for the chosen provider and
  // endpoint.
  apikey.FreeformHintFunc = [](const WizardAnswers& a) {
    return "/connect api_key: paste a key, or type env:" + connectWizardTokenEnvHint(a) +
           " to use an environment variable";
  };
  w.Steps[5].Validate = ValidateInt;
  w.Steps[6].Validate = ValidateInt;
  w.BuildExecLine = buildExecLine;
  w.OnStepConfirm = confirmStep;
  w.BuildConnectConfig = connectConfigFromAnswers;
  return w;
}

std::string connectWizardTokenEnvHint(const WizardAnswers& a) {
  const std::string provider = lowerTrim(answer(a, "provider"));
  const std::string base = endpointKey(answer(a, "baseurl"));
  const auto& known = knownEndpointTokenEnv();
  // Lookup order: exact provider-and-URL table, then host match, then the provider's default from
  // the SDK, then the placeholder "YOUR_API_KEY".
  if (const auto it = known.find(provider + "|" + base); it != known.end()) return it->second;
  if (std::string env = connectWizardTokenEnvForKnownEndpoint(provider, base); !env.empty()) {
    return env;
  }
  if (std::string env = sdk::model::providers::ProviderTokenEnv(provider); !env.empty()) return env;
  return "YOUR_API_KEY";
}

std::string connectWizardTokenEnvForKnownEndpoint(std::string_view providerIn,
                                                  std::string_view baseURL) {
  const std::string provider = lowerTrim(providerIn);
  // Only the host is compared, so any path on these hosts matches; an unparsable base URL gives ""
  // and the caller moves on.
  const std::string host = hostOf(baseURL);
  if (host.empty()) return "";
  if (provider == "xiaomi" && host == urlHost(driver::kXiaomiAPICNBaseURL)) return "XIAOMI_API_KEY";
  if (provider == "xiaomi" && host == urlHost(driver::kXiaomiTokenPlanCNBaseURL)) {
    return "MIMO_TOKEN_PLAN_API_KEY";
  }
  if (provider == "volcengine" && host == urlHost(driver::kVolcengineStandardBaseURL)) {
    return "VOLCENGINE_API_KEY";
  }
  return "";
}

bool connectWizardProviderHasEndpointStep(std::string_view provider) {
  return kEndpointStepProviders.contains(lowerTrim(provider));
}

bool connectWizardProviderHasBaseURLStep(std::string_view provider) {
  return kBaseURLStepProviders.contains(lowerTrim(provider));
}

std::string buildConnectWizardPayload(const WizardAnswers& a) {
  // The payload is provider|base URL|timeout||model, with an empty fourth field; the URL and model
  // are escaped, the provider only trimmed.
  return base::TrimSpace(answer(a, "provider")) + "|" +
         base::QueryEscape(base::TrimSpace(answer(a, "baseurl"))) + "|" +
         std::to_string(kConnectTimeoutSeconds) + "||" +
         base::QueryEscape(base::TrimSpace(answer(a, "model")));
}

driver::ConnectConfig connectConfigFromAnswers(const WizardAnswers& a) {
  driver::ConnectConfig c;
  // valueOf turns "-" into empty, so a dashed answer leaves the field unset.
  c.Provider = valueOf(a, "provider");
  c.Model = valueOf(a, "model");
  c.BaseURL = valueOf(a, "baseurl");
  c.TimeoutSeconds = kConnectTimeoutSeconds;
  const std::string key = valueOf(a, "apikey");
  // When connectTokenVariable recognizes the variable form, the name goes to TokenEnv and APIKey
  // stays empty; otherwise the text is the key itself.
  if (auto variable = connectTokenVariable(key)) {
    c.TokenEnv = std::move(*variable);
  } else {
    c.APIKey = key;
  }
  c.ContextWindowTokens = intOf(a, "context_window_tokens");
  c.MaxOutputTokens = intOf(a, "max_output_tokens");
  // Comma-separated levels are trimmed and empty ones dropped: "low, ,high" gives {"low", "high"}.
  for (const std::string& level : base::Split(valueOf(a, "reasoning_levels"), ",")) {
    if (std::string l = base::TrimSpace(level); !l.empty()) c.ReasoningLevels.push_back(l);
  }
  return c;
}

base::Status ValidateInt(const std::string& value) {
  const std::string v = base::TrimSpace(value);
  std::string_view digits = v;
  // One optional sign, then at least one digit and nothing else: " -12 " passes; "", "+" and "1e3"
  // fail. No range is checked.
  if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
  const bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == digits.npos;
  if (!ok) return std::unexpected(base::Errorf("%q is not an integer", v));
  return base::Ok();
}

bool isConnectLine(std::string_view line) {
  const std::string trimmed = base::TrimSpace(line);
  // The name must be exactly "connect" as splitSlash returns it.
  return trimmed.starts_with('/') && splitSlash(trimmed).first == "connect";
}

std::string maskConnectLineSecret(std::string_view line) {
  if (!isConnectLine(line)) return std::string(line);
  // The words of the line, "/connect" first, as byte ranges.
  std::vector<std::pair<std::size_t, std::size_t>> words;
  // Words are split on whitespace bytes and kept as offsets, so masking leaves the rest of the
  // line, spacing included, unchanged.
  for (std::size_t pos = 0; pos < line.size();) {
    while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    std::size_t end = pos;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
    if (pos == end) break;
    words.emplace_back(pos, end);
    pos = end;
  }
  const auto word = [&](std::size_t i) {
    return line.substr(words[i].first, words[i].second - words[i].first);
  };
  // The key is the fifth argument, the sixth word counting "/connect"; in
  // the four-argument form the fourth names its variable, and a word there
  // that is no name is taken for a key typed one place early.
  constexpr std::size_t kKeyWord = 5;
  constexpr std::size_t kShortFormWord = 4;
  std::optional<std::size_t> hide;
  // With six or more words, the sixth is masked unless it is "-" or a variable reference; extra
  // trailing words are left alone.
  if (words.size() > kKeyWord) {
    const std::string_view key = word(kKeyWord);
    if (key != "-" && !connectTokenVariable(key)) hide = kKeyWord;
  } else if (words.size() == kShortFormWord + 1 &&
             !connectShortFormWordIsSafe(word(kShortFormWord))) {
    hide = kShortFormWord;
  }
  if (!hide) return std::string(line);
  // The secret becomes a fixed four-dot mark whatever its length: "/connect p m u 60 abc" gives
  // "/connect p m u 60 ••••".
  return std::string(line.substr(0, words[*hide].first)) + "••••" +
         std::string(line.substr(words[*hide].second));
}

}  // namespace nuvrel::tui::tuiapp
