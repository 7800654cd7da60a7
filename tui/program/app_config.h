#pragma once
// The settings and callbacks the terminal UI is built from: what the program's
// assembly and the driver bridge hand it, in one record.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/term/style/profile.h"
#include "base/time/duration.h"
#include "tui/composer/clipboard_route.h"
#include "tui/driver/driver.h"
#include "tui/program/app_messages.h"
#include "tui/program/diagnostics.h"

namespace nuvrel::tui::tuiapp {

// The thread-safe sender into the running program; defined with the driver
// bridge.
class ProgramSender;

using WizardAnswers = std::map<std::string, std::string>;

// One step of a guided wizard.
struct WizardStepDef {
  std::string Key{};
  std::string HintLabel{};
  std::string FreeformHint{};
  std::function<std::string(const WizardAnswers&)> FreeformHintFunc{};
  bool HideInput = false;
  bool NoCompletion = false;
  std::function<std::string(const WizardAnswers&)> CompletionCommand{};
  std::function<bool(const WizardAnswers&)> ShouldSkip{};
  std::function<base::Status(const std::string&)> Validate{};
};

// A guided wizard started by its command word.
struct WizardDef {
  std::string Command{};
  std::vector<WizardStepDef> Steps{};
  std::string DisplayLine{};
  std::function<std::string(const WizardAnswers&)> BuildExecLine{};
  std::function<void(const std::string& key, const std::string& value,
                     const driver::SlashArgCandidate* selected, WizardAnswers& answers)>
      OnStepConfirm{};
  // Set for wizards whose answers are handed over as a connection record, so
  // that secrets never travel inside a command line.
  std::function<driver::ConnectConfig(const WizardAnswers&)> BuildConnectConfig{};
};

template <typename T>
using CompleteFunc = std::function<base::Result<std::vector<T>>(const std::string&, int)>;

// Unset callbacks are absent. Durations and rates of 0 mean their defaults.
struct Config {
  base::Context Context = base::Context::Background();
  std::string AppName{};
  std::string Version{};
  std::string Workspace{};
  std::string ModelAlias{};
  bool ShowWelcomeCard = false;
  std::vector<std::string> InitialLogs{};
  std::vector<std::string> Commands{};
  std::vector<WizardDef> Wizards{};
  std::shared_ptr<driver::Driver> Driver{};
  std::shared_ptr<tuiapp::ProgramSender> ProgramSender{};
  std::function<TaskResultMsg(const driver::Submission&)> ExecuteLine{};
  // The /connect wizard's answers, run as a typed /connect line would be.
  std::function<TaskResultMsg(const driver::ConnectConfig&)> ExecuteConnect{};
  std::function<bool()> CancelRunning{};
  std::function<base::Result<std::string>()> ToggleMode{};
  std::function<std::string()> ModeLabel{};
  std::function<std::string()> RefreshWorkspace{};
  // (model text, context text)
  std::function<std::pair<std::string, std::string>()> RefreshStatus{};
  // The command names as the session's controller offers them now, asked on
  // the status tick; none leaves the list as it is.
  std::function<std::optional<std::vector<std::string>>()> RefreshCommands{};
  CompleteFunc<driver::CompletionCandidate> MentionComplete{};
  CompleteFunc<driver::CompletionCandidate> FileComplete{};
  CompleteFunc<driver::CompletionCandidate> SkillComplete{};
  CompleteFunc<driver::ResumeCandidate> ResumeComplete{};
  std::function<base::Result<std::vector<driver::SlashArgCandidate>>(
      const std::string& command, const std::string& query, int limit)>
      SlashArgComplete{};
  std::function<base::Result<std::string>()> ReadClipboardText{};
  // Says which route took the text.
  std::function<base::Result<ClipboardRoute>(const std::string&)> WriteClipboardText{};
  // (paths, text note)
  std::function<base::Result<std::pair<std::vector<std::string>, std::string>>()>
      PasteClipboardImage{};
  std::function<std::vector<std::string>()> ClearAttachments{};
  std::function<std::vector<std::string>(const std::vector<std::string>&)> SetAttachments{};
  std::function<void(const Diagnostics&)> OnDiagnostics{};
  std::string DiagnosticsDebugFile{};
  base::Duration StreamTickInterval{};
  base::Duration StreamWarmDelay{};
  double StreamNormalCPS = 0;
  double StreamCatchupCPS = 0;
  base::Duration StreamTargetLag{};
  int StreamThreshold = 0;
  int StreamNormalMaxTick = 0;
  int StreamCatchupMaxTick = 0;
  bool NoColor = false;
  bool NoAnimation = false;
  int RenderFPS = 0;
  base::term::Profile ColorProfile = base::term::Profile::kUnknown;
};

// The stream settings of a Config with the defaults that a value of 0 (or
// less) stands for.
struct StreamSettings {
  base::Duration TickInterval{};
  base::Duration WarmDelay{};
  double NormalCPS = 0;
  double CatchupCPS = 0;
  base::Duration TargetLag{};
  int NormalMaxTick = 0;
  int CatchupMaxTick = 0;
};
StreamSettings resolvedStreamSettings(const Config& cfg);

}  // namespace nuvrel::tui::tuiapp
