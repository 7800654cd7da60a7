#pragma once
// Builds the events and the model the tests of the event intake and the
// appliers run on.

#include <memory>
#include <string>
#include <vector>

#include "base/term/harness.h"
#include "tui/narrative/narrative_blocks.h"
#include "tui/transcript/turn_blocks.h"
#include "tui/tuiapp/model.h"
#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp {

namespace applytest {

// A model with no welcome card, its commands kept rather than run, so
// nothing but the test changes the transcript and no tick fires.
struct Fixture {
  Fixture() : f(config()) { f.harness.CaptureCommands(true); }
  static Config config() {
    Config cfg = modeltest::baseConfig();
    cfg.ShowWelcomeCard = false;
    cfg.ExecuteLine = [](const driver::Submission&) { return TaskResultMsg{}; };
    cfg.CancelRunning = [] { return true; };
    return cfg;
  }
  Model& model() { return *f.model; }
  Document& doc() { return f.model->doc(); }

  std::vector<std::shared_ptr<MainACPTurnBlock>> mainTurns() {
    std::vector<std::shared_ptr<MainACPTurnBlock>> out;
    for (const BlockPtr& b : doc().FindByKind(kBlockMainACPTurn)) {
      out.push_back(std::dynamic_pointer_cast<MainACPTurnBlock>(b));
    }
    return out;
  }
  std::vector<std::shared_ptr<ParticipantTurnBlock>> participantTurns() {
    std::vector<std::shared_ptr<ParticipantTurnBlock>> out;
    for (const BlockPtr& b : doc().FindByKind(kBlockParticipantTurn)) {
      out.push_back(std::dynamic_pointer_cast<ParticipantTurnBlock>(b));
    }
    return out;
  }
  // The log lines, dividers as "--" and turn blocks as "[turn]".
  std::vector<std::string> transcript() {
    std::vector<std::string> out;
    for (const BlockPtr& b : doc().Blocks()) {
      if (const auto* line = dynamic_cast<const TranscriptBlock*>(b.get())) {
        if (!line->Raw.empty()) out.push_back(line->Raw);
      } else if (dynamic_cast<const DividerBlock*>(b.get()) != nullptr) {
        out.push_back("--");
      } else {
        out.push_back("[" + b->Kind() + "]");
      }
    }
    return out;
  }
  // Starts a run as a typed line does; its command is kept, never run.
  std::uint64_t startRun(const std::string& line) {
    f.harness.Send(base::term::PasteMsg{line});
    f.harness.Send(modeltest::key(base::term::kKeyEnter));
    f.harness.TakeCommands();
    return ModelTestAccess::currentRunSeq(model());
  }
  void send(base::term::Msg m) {
    f.harness.Send(std::move(m));
    f.harness.TakeCommands();
  }

  modeltest::Fixture f;
};

// The kinds of a block's rows, in order.
inline std::vector<SubagentEventKind> rowKinds(const acpTurnBlockBase& block) {
  std::vector<SubagentEventKind> out;
  for (const SubagentEvent& ev : block.Events()) out.push_back(ev.Kind);
  return out;
}

// A BASH call's tool event running "go test ./...".
inline TranscriptEvent toolEvent(std::string scope, std::string scopeID, std::string callID) {
  TranscriptEvent ev;
  ev.Kind = kTranscriptTool;
  ev.Scope = std::move(scope);
  ev.ScopeID = std::move(scopeID);
  ev.ToolCallID = std::move(callID);
  ev.ToolName = "BASH";
  ev.ToolArgs = "go test ./...";
  return ev;
}

inline base::Time at(int s) {
  return base::Time::FromUnix(1'700'000'000 + s, 0);
}

}  // namespace applytest
}  // namespace nuvrel::tui::tuiapp
