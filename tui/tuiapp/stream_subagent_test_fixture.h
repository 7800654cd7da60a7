#pragma once
// Builds the model, transcript lines and events the tests of the sub-agent
// bookkeeping and panel animation run on.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/term/harness.h"
#include "tui/tuiapp/model.h"
#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp {

namespace subagenttest {

// A model with no welcome card whose commands are kept, never run, so only
// the test changes the transcript, and whose clock the test moves.
struct Fixture {
  Fixture() : f(config()) {
    f.harness.CaptureCommands(true);
    f.harness.clock().Set(base::Time::FromUnix(1'700'000'000, 0));
  }
  static Config config() {
    Config cfg = modeltest::baseConfig();
    cfg.ShowWelcomeCard = false;
    return cfg;
  }
  Model& model() { return *f.model; }
  Document& doc() { return f.model->doc(); }
  base::FakeClock& clock() { return f.harness.clock(); }
  base::Time now() { return clock().Now(); }

  // A committed tool line ("▸ SPAWN …"), queued as a pending anchor when
  // its tool is an anchor tool; returns its block id.
  std::string toolLine(const std::string& text) {
    ModelTestAccess::commitLine(model(), text);
    return doc().Last()->BlockID();
  }
  // A tool line that no call queued.
  std::string bareToolLine(const std::string& text) {
    auto line = std::make_shared<TranscriptBlock>(text, tuikit::LineStyleTool);
    doc().Append(line);
    return line->BlockID();
  }
  std::string raw(const std::string& id) {
    const auto* line = dynamic_cast<const TranscriptBlock*>(doc().Find(id).get());
    return line == nullptr ? "<none>" : line->Raw;
  }
  std::vector<std::shared_ptr<SubagentPanelBlock>> panels() {
    std::vector<std::shared_ptr<SubagentPanelBlock>> out;
    for (const BlockPtr& b : doc().FindByKind(kBlockSubagent)) {
      out.push_back(std::dynamic_pointer_cast<SubagentPanelBlock>(b));
    }
    return out;
  }
  // The block ids in document order.
  std::vector<std::string> order() {
    std::vector<std::string> out;
    for (const BlockPtr& b : doc().Blocks()) out.push_back(b->BlockID());
    return out;
  }
  SubagentStartMsg startOf(std::string spawn, std::string call) {
    return SubagentStartMsg{.SpawnID = std::move(spawn),
                            .Agent = "explorer",
                            .CallID = std::move(call),
                            .AnchorTool = "SPAWN",
                            .OccurredAt = now()};
  }

  modeltest::Fixture f;
};

inline TranscriptEvent subagentEvent(std::string kind, std::string spawn) {
  TranscriptEvent ev;
  ev.Kind = std::move(kind);
  ev.Scope = kScopeSubagent;
  ev.ScopeID = std::move(spawn);
  return ev;
}

inline TranscriptEvent subagentText(std::string spawn, std::string text, bool final = false,
                                    std::string narrativeKind = kNarrativeAssistant) {
  TranscriptEvent ev = subagentEvent(kTranscriptNarrative, std::move(spawn));
  ev.NarrativeKind = std::move(narrativeKind);
  ev.Text = std::move(text);
  ev.Final = final;
  return ev;
}

}  // namespace subagenttest
}  // namespace nuvrel::tui::tuiapp
