// A test-only program: the terminal UI's model in the real terminal program,
// with a fixed configuration and no driver. `--slow-status` makes every status
// refresh after the first block and then report "slow-model". Every submitted
// line runs for two seconds, so a test can type during a run.
// With `--gates DIR` the test holds both instead of a fixed time: a blocked
// refresh creates DIR/status.started and goes on once DIR/status.go exists; a
// run creates DIR/run.started and ends once DIR/run.go exists, appending a
// line to DIR/runs.ended as it ends.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "base/term/program.h"
#include "tui/tuiapp/model.h"

namespace {

void touch(const std::string& path, const char* line = "") {
  std::ofstream(path, std::ios::app) << line;
}

// Waits until `path` exists, for five minutes at most.
void awaitFile(const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (::access(path.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nuvrel;
  bool slow = false;
  std::string gates;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--slow-status") == 0) slow = true;
    if (std::strcmp(argv[i], "--gates") == 0 && i + 1 < argc) gates = argv[++i];
  }
  tui::tuiapp::Config cfg;
  cfg.AppName = "NUVREL";
  cfg.Version = "9.9.9";
  cfg.Workspace = "/srv/demo";
  cfg.ShowWelcomeCard = true;
  cfg.Commands = {"help", "model"};
  cfg.InitialLogs = {"note: started for a test"};
  if (slow) {
    cfg.RefreshStatus = [calls = 0, gates]() mutable {
      if (++calls == 1) return std::pair{std::string(), std::string()};
      if (gates.empty()) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
      } else {
        touch(gates + "/status.started");
        awaitFile(gates + "/status.go");
      }
      return std::pair{std::string("slow-model"), std::string()};
    };
  }
  cfg.ExecuteLine = [gates](const tui::driver::Submission&) {
    if (gates.empty()) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
    } else {
      touch(gates + "/run.started");
      awaitFile(gates + "/run.go");
      touch(gates + "/runs.ended", "ended\n");
    }
    return tui::tuiapp::TaskResultMsg{};
  };
  base::term::Program program(tui::tuiapp::NewModel(std::move(cfg)));
  return program.Run(base::Context::Background()) ? 0 : 1;
}
