/*
 * Exposes, as static functions on one struct, the Model operations and state that the stream tests
 * drive directly: log chunks, line commits and flushes, main and participant turn blocks and their
 * finalizing, and the text selection. The functions keep no state of their own, so each call acts
 * on whatever earlier calls and messages left in the model. The selection pair copies six model
 * fields out as one value and writes them back together, so a test can set up, save or restore a
 * selection in a single step.
 */
#pragma once
// Reaches the model's transcript and turn-block operations for the tests of
// the stream; each forwards to the private member of the same name.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tui/transcript/turn_blocks.h"
#include "tui/tuiapp/model.h"
#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp {

// The test configuration without the welcome card, so the transcript holds
// only what a test puts there.
inline Config withoutCard() {
  Config cfg = modeltest::baseConfig();
  // With the card on, the first window size appends a welcome block to the document, which would
  // sit ahead of the lines a test checks.
  cfg.ShowWelcomeCard = false;
  return cfg;
}

struct ModelTestAccess {
  static base::term::Cmd handleLogChunk(Model& m, std::string_view chunk) {
    return m.handleLogChunk(chunk);
  }
  static void commitLine(Model& m, const std::string& line) { m.commitLine(line); }
  static void flushStream(Model& m) { m.flushStream(); }
  static void discardActiveAssistantStream(Model& m) { m.discardActiveAssistantStream(); }
  // A reference into the model: it lives only as long as m and shows later changes.
  static const CallAnchors& callAnchors(const Model& m) { return m.call_anchors_; }
  // The shared pointer the model returns is passed back as is, so the test co-owns that block.
  static std::shared_ptr<MainACPTurnBlock> ensureMainACPTurnBlock(Model& m, std::string_view id) {
    return m.ensureMainACPTurnBlock(id);
  }
  static std::shared_ptr<ParticipantTurnBlock> ensureParticipantTurnBlock(Model& m,
                                                                          std::string_view id,
                                                                          std::string_view actor) {
    return m.ensureParticipantTurnBlock(id, actor);
  }
  // times defaults to an empty span for callers that give no timestamps.
  static base::term::Cmd handleParticipantTurnStream(Model& m, std::string_view id,
                                                     std::string_view kind, std::string_view actor,
                                                     std::string_view text, bool final,
                                                     std::span<const Time> times = {}) {
    return m.handleParticipantTurnStream(id, kind, actor, text, final, times);
  }
  static base::term::Cmd handleParticipantStatusMsg(Model& m, const ParticipantStatusMsg& msg) {
    return m.handleParticipantStatusMsg(msg);
  }
  // err defaults to no error; interrupted and err reach the model unchanged.
  static void finalizeActiveMainACPTurn(Model& m, bool interrupted,
                                        std::optional<base::Error> err = std::nullopt) {
    m.finalizeActiveMainACPTurn(interrupted, err);
  }
  static void finalizeActiveParticipantTurn(Model& m, bool interrupted,
                                            std::optional<base::Error> err = std::nullopt) {
    m.finalizeActiveParticipantTurn(interrupted, err);
  }
  // A reference, not a copy: it follows later changes to the model.
  static const std::string& activeParticipantTurnSessionID(const Model& m) {
    return m.active_participant_turn_session_id_;
  }
  static void resetConversationView(Model& m) { m.resetConversationView(); }
  static void clearSelection(Model& m) { m.clearSelection(); }

  // The selection state the clearing reads and writes.
  struct selectionState {
    bool selecting = false;
    textSelectionPoint start{}, end{};
    int follow = 0;
    std::uint64_t version = 0;
    std::string viewKey{};
  };
  // Returns a copy, so later changes to the model do not show in it.
  static selectionState selection(const Model& m) {
    return {m.selecting_,
            m.selection_start_,
            m.selection_end_,
            m.viewport_follow_state_,
            m.viewport_sync_.viewportSelectionVersion,
            m.last_viewport_view_key_};
  }
  // All six fields are written as given, with no check that they agree with each other or with the
  // document.
  static void setSelection(Model& m, const selectionState& s) {
    m.selecting_ = s.selecting;
    m.selection_start_ = s.start;
    m.selection_end_ = s.end;
    m.viewport_follow_state_ = s.follow;
    m.viewport_sync_.viewportSelectionVersion = s.version;
    m.last_viewport_view_key_ = s.viewKey;
  }
};

}  // namespace nuvrel::tui::tuiapp
