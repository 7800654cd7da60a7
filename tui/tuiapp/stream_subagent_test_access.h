/*
 * Gives sub-agent tests a way into the Model's sub-agent handlers, panel animation tick and
 * bookkeeping maps through the static forwarders of ModelTestAccess. It also provides a Fixture
 * that wraps modeltest::Fixture with the welcome card off, commands captured instead of run, and
 * the fake clock set to a fixed instant. Tests drive the model through the forwarders, then read
 * its maps, anchors and document through the same struct and the Fixture's lookup helpers.
 * subagentEvent and subagentText build the sub-agent-scoped events that apply feeds to the model.
 */
#pragma once
// Reaches the model's sub-agent bookkeeping and panel animation for their
// tests, and builds the transcript lines and events they run on.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/term/harness.h"
#include "tui/tuiapp/model.h"
#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp {

// Each member forwards one call or hands back a reference to one Model field, so returned
// references are only valid while that Model lives.
struct ModelTestAccess {
  static base::term::Cmd start(Model& m, const SubagentStartMsg& msg) {
    return m.handleSubagentStart(msg);
  }
  static base::term::Cmd status(Model& m, const SubagentStatusMsg& msg) {
    return m.handleSubagentStatus(msg);
  }
  static base::term::Cmd done(Model& m, const SubagentDoneMsg& msg) {
    return m.handleSubagentDone(msg);
  }
  static base::term::Cmd apply(Model& m, const std::vector<TranscriptEvent>& events) {
    return m.applyTranscriptEvents(events);
  }
  static base::term::Cmd tick(Model& m, base::Time at) { return m.advancePanelAnimations(at); }
  static base::term::Cmd startTick(Model& m) { return m.ensurePanelAnimationTick(); }
  // Reads the flag directly, so a test can check what startTick and tick did without running the
  // Cmd they return.
  static bool tickScheduled(const Model& m) { return m.panel_animation_tick_scheduled_; }
  static void commitLine(Model& m, const std::string& line) { m.commitLine(line); }
  static void toggle(Model& m, SubagentPanelBlock* panel) { m.toggleInlineSubagentPanel(panel); }
  static std::shared_ptr<SubagentPanelBlock> panelAt(Model& m, std::string_view anchorID) {
    return m.findInlineSubagentPanelByAnchorBlockID(anchorID);
  }
  static bool inlineAnchor(const Model& m, const SubagentPanelBlock& p) {
    return m.subagentHasInlineAnchor(p);
  }
  static const std::map<std::string, std::shared_ptr<SubagentSessionState>>& sessions(
      const Model& m) {
    return m.subagent_sessions_;
  }
  static const std::map<std::string, std::vector<std::string>>& refs(const Model& m) {
    return m.subagent_session_refs_;
  }
  static const std::map<std::string, std::string>& latest(const Model& m) {
    return m.subagent_block_ids_;
  }
  static const CallAnchors& anchors(const Model& m) { return m.call_anchors_; }
  // The mutable form lets a test set up call anchors before calling start or attach.
  static CallAnchors& anchorsMut(Model& m) { return m.call_anchors_; }
  static void attach(Model& m, SubagentPanelBlock& panel, std::string_view call,
                     std::string_view tool, bool claim) {
    m.attachSubagentPanelToCall(panel, call, tool, claim);
  }
  static void setNoAnimation(Model& m, bool on) { m.no_animation_ = on; }
  static bool structureDirty(const Model& m) { return m.viewport_sync_.viewportStructureDirty; }
  static void sync(Model& m) { m.syncViewportContent(); }
  static void reset(Model& m) { m.resetConversationView(); }
  // The width is fixed at 80 columns for every render context built here.
  static BlockRenderContext renderContext(Model& m) { return m.blockRenderContext(80); }
};

namespace subagenttest {

// A model with no welcome card whose commands are kept, never run, so only
// the test changes the transcript, and whose clock the test moves.
struct Fixture {
  // The config is built before the wrapped fixture, and the clock is set to one fixed second, so
  // now() and every startOf timestamp repeat from run to run.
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
    // Relies on commitLine having appended the line as the document's last block.
    return doc().Last()->BlockID();
  }
  // A tool line that no call queued.
  std::string bareToolLine(const std::string& text) {
    // Appended straight to the document, bypassing commitLine, so no pending anchor is queued for
    // it.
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
      // A kBlockSubagent block of another type casts to null and is still pushed, so the count
      // matches the kind lookup.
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
  // Every start uses agent "explorer", anchor tool "SPAWN" and the fixture clock's current time.
  SubagentStartMsg startOf(std::string spawn, std::string call) {
    return SubagentStartMsg{.SpawnID = std::move(spawn),
                            .Agent = "explorer",
                            .CallID = std::move(call),
                            .AnchorTool = "SPAWN",
                            .OccurredAt = now()};
  }

  modeltest::Fixture f;
};

// Only Kind, Scope and ScopeID are set; every other field keeps its default.
inline TranscriptEvent subagentEvent(std::string kind, std::string spawn) {
  TranscriptEvent ev;
  ev.Kind = std::move(kind);
  ev.Scope = kScopeSubagent;
  ev.ScopeID = std::move(spawn);
  return ev;
}

// With final left false, the narrative applier appends the text as a chunk; with true, it replaces
// the final chunk, and an assistant final also closes the latest reasoning timing.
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
