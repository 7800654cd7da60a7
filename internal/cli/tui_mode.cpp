// The interactive mode: the terminal UI over the local stack.

#include <unistd.h>

#include <iostream>
#include <memory>

#include "base/strfmt/strfmt.h"
#include "base/term/program.h"
#include "base/text/text.h"
#include "internal/cli/cli.h"
#include "internal/version/version.h"
#include "sdk/model/retry.h"
#include "tui/bridge/connect_wizard.h"
#include "tui/bridge/driver_bridge.h"
#include "tui/bridge/slash_backends.h"
#include "tui/bridge/slash_commands.h"
#include "tui/gatewaydriver/local.h"
#include "tui/program/program_sender.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::internal::cli {

namespace {

constexpr char kTUIBindingKey[] = "cli-tui";
constexpr char kNeedsTerminal[] =
    "interactive mode needs a terminal; give a prompt with -p or on standard input";

// The program's options: the standard streams' descriptors (no input when
// `in` is another stream) and the frame rate when one was asked for.
base::term::ProgramOptions tuiProgramOptions(std::istream& in, int fps) {
  base::term::ProgramOptions o;
  o.input_fd = &in == &std::cin ? 0 : -1;
  o.output_fd = 1;
  if (fps > 0) o.fps = fps;
  return o;
}

}  // namespace

base::Status runTUI(const base::Context& ctx, std::shared_ptr<app::gatewayapp::Stack> stack,
                    std::string_view session_id, std::string_view model_label, std::istream& in,
                    std::ostream& out) {
  // The UI takes over the terminal; without one it would read keys from a
  // pipe and draw into a file, so it refuses at once.
  if (&in == &std::cin && (::isatty(0) == 0 || ::isatty(1) == 0)) {
    return std::unexpected(base::Error::New(kNeedsTerminal));
  }
  const std::string label = base::TrimSpace(model_label);
  auto driver = tui::gatewaydriver::NewLocalDriver(ctx, stack, base::TrimSpace(session_id),
                                                   kTUIBindingKey, label);
  if (!driver) return std::unexpected(driver.error());
  auto [ui_ctx, cancel] = base::WithCancel(ctx);
  auto sender = std::make_shared<tui::tuiapp::ProgramSender>();
  // A rate past any real screen's is as good as none.
  const std::int64_t asked = envInt("NUVREL_TUI_RENDER_FPS", 0);
  const int fps = asked > 0 && asked <= 1000 ? static_cast<int>(asked) : 0;

  tui::tuiapp::Config cfg;
  cfg.Context = ui_ctx;
  cfg.AppName = "NUVREL";
  cfg.Version = version::String();
  // A session of another folder named with -session works in its own folder,
  // which is then the one shown, with a note saying so.
  cfg.Workspace = (*driver)->WorkspaceDir();
  if (std::string note = tui::tuiapp::resumedElsewhereNote(stack->Workspace().CWD, cfg.Workspace);
      !note.empty()) {
    cfg.InitialLogs.push_back(std::move(note));
  }
  for (const std::string& recovered : stack->RecoveredEdits()) {
    cfg.InitialLogs.push_back("warn: " + recovered);
  }
  cfg.ModelAlias = label;
  cfg.ShowWelcomeCard = true;
  cfg.Commands = tui::tuiapp::DefaultCommands();
  cfg.Wizards = {tui::tuiapp::connectWizard()};
  cfg.RenderFPS = fps;
  cfg = tui::tuiapp::ConfigFromDriver(*driver, sender, std::move(cfg));
  auto model = tui::tuiapp::NewModel(std::move(cfg));

  if (&out == &std::cout) std::cout.flush();
  base::Status result;
  {
    base::term::Program program(model, tuiProgramOptions(in, fps));
    sender->Send = [&program](base::term::Msg msg) { program.Send(std::move(msg)); };
    sender->WriteRaw = [&program](std::string bytes) { program.WriteRaw(std::move(bytes)); };
    // Each wait before another try of a model request shows until the
    // answer comes, so a long wait for a provider is never silent. The wait
    // comes first: a narrow row cuts the end. The sender drops what comes
    // after it closed.
    sdk::model::SetDefaultRetryNotifier(
        [sender](const base::Error& reason, base::Duration wait, int attempt) {
          sender->SendMsg(tui::tuiapp::RetryNoticeMsg{
              base::Sprintf("retrying in %s (retry %d): model request failed (%s)",
                            base::FormatDuration(wait), attempt, retryReason(reason))});
        });
    result = program.Run(ui_ctx);
    sdk::model::SetDefaultRetryNotifier(nullptr);
    // Closed before the context ends, so that nothing new starts against a
    // program that is going away; the program joins its commands after.
    sender->Close();
    cancel();
  }
  return result;
}

}  // namespace nuvrel::internal::cli
