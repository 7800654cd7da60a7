// A test-only program: the terminal UI's model in the real terminal program,
// with a fixed configuration and no driver. `--slow-status` makes every status
// refresh after the first take five seconds and then report "slow-model".
// Every submitted line runs for two seconds, so a test can type during a run.
#include <chrono>
#include <cstring>
#include <thread>

#include "base/term/program.h"
#include "tui/tuiapp/model.h"

int main(int argc, char** argv) {
  using namespace nuvrel;
  const bool slow = argc > 1 && std::strcmp(argv[1], "--slow-status") == 0;
  tui::tuiapp::Config cfg;
  cfg.AppName = "NUVREL";
  cfg.Version = "9.9.9";
  cfg.Workspace = "/srv/demo";
  cfg.ShowWelcomeCard = true;
  cfg.Commands = {"help", "model"};
  cfg.InitialLogs = {"note: started for a test"};
  if (slow) {
    cfg.RefreshStatus = [calls = 0]() mutable {
      if (++calls == 1) return std::pair{std::string(), std::string()};
      std::this_thread::sleep_for(std::chrono::seconds(5));
      return std::pair{std::string("slow-model"), std::string()};
    };
  }
  cfg.ExecuteLine = [](const tui::driver::Submission&) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return tui::tuiapp::TaskResultMsg{};
  };
  base::term::Program program(tui::tuiapp::NewModel(std::move(cfg)));
  return program.Run(base::Context::Background()) ? 0 : 1;
}
