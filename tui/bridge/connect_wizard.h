#pragma once
// The guided /connect wizard: its eight steps, the markers it keeps while the
// user answers, the connection it produces, and the tables it reads (which
// providers ask for an endpoint or a base URL, and where a provider's key is
// usually found).

#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "tui/driver/driver.h"
#include "tui/program/app_config.h"

namespace nuvrel::tui::tuiapp {

inline constexpr char kWizardNoAuth[] = "_noauth";
inline constexpr char kWizardReuseAuth[] = "_reuseauth";
inline constexpr char kWizardKnownModel[] = "_known_model";
inline constexpr char kCustomModelValue[] = "__custom_model__";
inline constexpr int kConnectTimeoutSeconds = 60;

WizardDef connectWizard();

// The variable the api-key step suggests after "env:".
std::string connectWizardTokenEnvHint(const WizardAnswers& answers);
// The variable of a known endpoint recognised by its host; empty otherwise.
std::string connectWizardTokenEnvForKnownEndpoint(std::string_view provider,
                                                  std::string_view baseURL);
bool connectWizardProviderHasEndpointStep(std::string_view provider);
bool connectWizardProviderHasBaseURLStep(std::string_view provider);

// "provider|baseurl|60|key|model" with the last three escaped; the key field
// is always written empty, so completion commands never carry a secret.
std::string buildConnectWizardPayload(const WizardAnswers& answers);
// The connection the answers describe, read as the /connect back end reads
// its words ("-" and missing answers are empty).
driver::ConnectConfig connectConfigFromAnswers(const WizardAnswers& answers);

// An error when the trimmed value is not a decimal integer.
base::Status ValidateInt(const std::string& value);

// A typed "/connect ..." line with its key word masked for display; other
// lines unchanged. A variable reference ("env:NAME", "$NAME") or "-" stays.
std::string maskConnectLineSecret(std::string_view line);
// Whether the line is a "/connect" command line.
bool isConnectLine(std::string_view line);

}  // namespace nuvrel::tui::tuiapp
