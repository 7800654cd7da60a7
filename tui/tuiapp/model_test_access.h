/*
 * Gives tests one static-only accessor over the Model's private fields and operations, grouped by
 * area: run state and ticker, drawers, frame, composer, selections, viewport sync and caches,
 * queued render events, the log stream and turn blocks, gateway events, and sub-agents. Each
 * static function takes the Model by reference and does one of three things: it reads or writes a
 * field, it forwards to a private method, or it sets a small group of fields together so a test
 * reaches a state in one call. Some setters run ensureViewportLayout after changing drawer
 * contents, while others leave versions and layout untouched so the unsynced state can be
 * observed. A free helper lists the block id of each line in a viewport line cache. fullRebuild
 * computes a fresh cache and then restores the model's own cache and sync state.
 */
#pragma once
// Reaches the model's private state and operations for its tests. The model
// befriends this one struct, so every test file shares this one definition;
// most calls forward to the private member of the same name.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/term/text/text.h"
#include "tui/transcript/subagent_panel.h"
#include "tui/transcript/turn_blocks.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

// The block id of every viewport line, as blockIDAt looks it up.
inline std::vector<std::string> viewportLineBlockIDs(const viewportLineCache& c) {
  std::vector<std::string> ids;
  // Walks the styled lines, so the result holds exactly one id per styled line and index i in the
  // result matches viewport line i.
  for (int i = 0; i < static_cast<int>(c.viewportStyledLines.size()); ++i) {
    ids.emplace_back(c.blockIDAt(i));
  }
  return ids;
}

// Every member is static and stateless; the Model passed in carries all state, so calls on
// different models never interfere.
struct ModelTestAccess {
  // --- Run state, the running ticker and its animation.
  static void setRunning(Model& m, bool on) { m.running_ = on; }
  static bool quit(const Model& m) { return m.quit_; }
  // Writes the tick counter directly; nothing is scheduled or advanced, so a test can pin the
  // animation to a chosen frame.
  static void setTick(Model& m, std::uint64_t tick) { m.running_tick_ = tick; }
  static std::uint64_t runningTick(const Model& m) { return m.running_tick_; }
  static void setNoAnimation(Model& m, bool on) { m.no_animation_ = on; }
  static void setLastFrameCost(Model& m, base::Duration d) {
    // The cost lives on the stream playback state rather than on the model itself; renderCost
    // reads the same field back.
    m.stream_playback_.LastFrameRenderCost = d;
  }
  static base::Duration renderCost(const Model& m) {
    return m.stream_playback_.LastFrameRenderCost;
  }
  static void startRunningAnimation(Model& m) { m.startRunningAnimation(); }
  // Returns the command from resumeRunningAnimationIfNeeded without running it, leaving the test
  // to inspect or execute it.
  static base::term::Cmd resumeRunning(Model& m) { return m.resumeRunningAnimationIfNeeded(); }
  // A reference, so a test can read the scheduled flag and also clear or set it before the next
  // call.
  static bool& spinnerTickScheduled(Model& m) { return m.spinner_tick_scheduled_; }
  static std::string tickerText(const Model& m, std::string_view tip) {
    return m.renderRunningTickerText(tip);
  }
  static std::vector<base::term::Style> tickerStyles(const Model& m) {
    return m.runningTickerStyleSet();
  }
  static void applyTheme(Model& m, const tuikit::Theme& t) { m.applyTheme(t); }
  static bool showDivider(const Model& m) { return m.show_turn_divider_; }
  static base::term::Cmd handleResult(Model& m, const TaskResultMsg& r) {
    return m.handleTaskResultMsg(r);
  }
  static bool refreshModeLabel(Model& m) { return m.refreshModeLabelFromConfig(); }

  // --- Drawers: the plan, the held follow-ups and the side question.
  static const std::vector<PlanEntry>& plan(const Model& m) { return m.plan_entries_; }
  static void setPlan(Model& m, std::vector<PlanEntry> entries) {
    // The entries are moved in before the layout pass, so a following read of the layout sees the
    // new plan.
    m.plan_entries_ = std::move(entries);
    m.ensureViewportLayout();
  }
  // Holds one more follow-up after those already held.
  static void addPending(Model& m, std::string exec, std::string display) {
    // The third member, the attachments, starts empty.
    m.pending_follow_ups_.push_back(pendingPrompt{std::move(exec), std::move(display), {}});
    m.ensureViewportLayout();
  }
  // Holds exactly one follow-up, or none.
  static void setPending(Model& m, bool on) {
    // Unlike addPending, this runs no layout pass, so a test that needs the layout refreshed must
    // call ensureLayout itself.
    if (on) {
      // Replaces whatever was held; after this call exactly one follow-up exists, whose exec and
      // display lines are both "next".
      m.pending_follow_ups_ = {
          pendingPrompt{.execLine = "next", .displayLine = "next", .attachments = {}}};
    } else {
      m.pending_follow_ups_.clear();
    }
  }
  static std::string primaryDrawer(const Model& m) { return m.renderPrimaryDrawer(); }
  static int primaryDrawerHeight(const Model& m) { return m.primaryDrawerHeight(); }
  static std::string pendingDrawer(const Model& m) { return m.renderPendingQueueDrawer(); }
  // Returns the optional by reference so a test can emplace, reset or edit the overlay in place.
  static std::optional<btwOverlayState>& btw(Model& m) { return m.btw_overlay_; }
  static bool btwDismissed(const Model& m) { return m.btw_dismissed_; }
  static std::vector<std::string> btwContentLines(const Model& m) { return m.btwContentLines(); }
  static void scrollBTW(Model& m, int delta) { m.scrollBTW(delta); }
  // emplace default-constructs a fresh overlay and replaces any overlay that was already open.
  static void openSideQuestion(Model& m) { m.btw_overlay_.emplace(); }
  static bool sideQuestionOpen(const Model& m) { return m.btw_overlay_.has_value(); }

  // --- The frame: hint, status line, prompt, palette.
  static void setHint(Model& m, std::string h) { m.hint_ = std::move(h); }
  static void setPrompt(Model& m, bool on) {
    if (on) {
      // Builds a prompt with the title "Approve?"; setActivePrompt below builds the same prompt
      // without a title.
      m.active_prompt_ = newPromptState(PromptRequestMsg{.Title = "Approve?"});
    } else {
      m.active_prompt_.reset();
    }
  }
  // A prompt with no title, as a bare request opens it.
  static void setActivePrompt(Model& m, bool on) {
    if (on) {
      m.active_prompt_ = newPromptState(PromptRequestMsg{});
    } else {
      m.active_prompt_.reset();
    }
  }
  static const std::string& reviewHint(const Model& m) { return m.approval_review_hint_; }
  static void setReviewHint(Model& m, std::string text) {
    m.approval_review_hint_ = std::move(text);
  }
  static base::term::Cmd reviewHintFor(Model& m, const gateway::core::Event& ev) {
    return m.applyAutomaticApprovalReviewHint(ev);
  }
  static const std::string& retryNotice(const Model& m) { return m.retry_notice_; }
  static void setSlashCandidates(Model& m, std::vector<std::string> c) {
    m.slash_candidates_ = std::move(c);
  }
  static const std::vector<std::string>& slashRows(const Model& m) { return m.slash_candidates_; }
  static void setStatus(Model& m, std::string workspace, std::string model, std::string context,
                        std::string mode) {
    // The workspace goes into the config, while the model, context and mode land in the status
    // fields; a test touching only status_* fields would miss the workspace.
    m.cfg_.Workspace = std::move(workspace);
    m.status_model_ = std::move(model);
    m.status_context_ = std::move(context);
    m.status_mode_label_ = std::move(mode);
  }
  static bool paletteShown(const Model& m) { return m.show_palette_; }
  static void startPaletteSlide(Model& m, bool show, int lines) {
    // Sets the target state and the line count and marks the slide as animating, but schedules no
    // animation tick.
    m.show_palette_ = show;
    m.palette_animating_ = true;
    m.palette_anim_lines_ = lines;
  }
  // Closes a step's picker as another path would, so Up and Down reach the
  // history keys underneath.
  static void closeSlashArgPicker(Model& m) { m.closeSlashArgPicker(); }

  // --- The composer.
  static void startWizardAt(Model& m, WizardDef def, int step) {
    // Starts the wizard at the given step with its third member empty, skipping any earlier steps.
    m.wizard_ = wizardRuntime{std::move(def), step, {}};
  }
  static void insertAttachments(Model& m, const std::vector<std::string>& names) {
    m.insertAttachmentsAtCursor(names);
  }
  static void moveCursor(Model& m, int index) { m.moveTextareaCursorToIndex(index); }
  static void restore(Model& m, const std::string& text, const std::vector<inputAttachment>& t) {
    m.restoreHistoryEntry(text, t);
  }
  static void syncBackend(Model& m) { m.syncBackendAttachments(); }

  // --- Selections.
  // A selection drag under way in the transcript.
  static void selectTranscript(Model& m) {
    m.selecting_ = true;
    // Both ends collapse to {0,0} and the selection version is not bumped.
    m.selection_start_ = m.selection_end_ = {0, 0};
  }
  static void select(Model& m, textSelectionPoint start, textSelectionPoint end) {
    m.selection_start_ = start;
    m.selection_end_ = end;
    // Bumping the selection version is what lets the viewport sync notice the change;
    // setSelectionRange below leaves it alone.
    ++m.viewport_sync_.viewportSelectionVersion;
  }
  static void selectFixed(Model& m, std::string area, int from, int to) {
    m.fixed_selection_area_ = std::move(area);
    // Both ends take 0 as their first component, with from and to as the second component.
    m.fixed_selection_start_ = {0, from};
    m.fixed_selection_end_ = {0, to};
  }
  static void setSelecting(Model& m, bool viewport, bool input, bool fixed) {
    m.selecting_ = viewport;
    m.input_selecting_ = input;
    m.fixed_selecting_ = fixed;
  }
  // The two ends alone, the selection's version left as it was.
  static void setSelectionRange(Model& m, textSelectionPoint a, textSelectionPoint b) {
    m.selection_start_ = a;
    m.selection_end_ = b;
  }
  static void clearSelection(Model& m) { m.clearSelection(); }

  // The selection state the clearing reads and writes.
  struct selectionState {
    bool selecting = false;
    textSelectionPoint start{}, end{};
    int follow = 0;
    std::uint64_t version = 0;
    std::string viewKey{};
  };
  static selectionState selection(const Model& m) {
    return {m.selecting_,
            m.selection_start_,
            m.selection_end_,
            m.viewport_follow_state_,
            m.viewport_sync_.viewportSelectionVersion,
            m.last_viewport_view_key_};
  }
  static void setSelection(Model& m, const selectionState& s) {
    m.selecting_ = s.selecting;
    m.selection_start_ = s.start;
    m.selection_end_ = s.end;
    m.viewport_follow_state_ = s.follow;
    m.viewport_sync_.viewportSelectionVersion = s.version;
    m.last_viewport_view_key_ = s.viewKey;
  }

  // --- The viewport, its sync and its caches.
  static base::term::Viewport& viewport(Model& m) { return m.viewport_; }
  // Transcript lines as the viewport sync leaves them: the widget's content
  // (following the tail) and the two line caches, with a new content version.
  static void setTranscript(Model& m, const std::vector<std::string>& styled) {
    // The styled lines are copied into the cache and also handed to the widget, so the two stay
    // equal after this call.
    m.viewport_cache_.viewportStyledLines = styled;
    m.viewport_cache_.viewportPlainLines.clear();
    for (const auto& line : styled)
      m.viewport_cache_.viewportPlainLines.push_back(base::term::Strip(line));
    // The new content version marks the cache as changed, as a real sync would.
    ++m.viewport_sync_.viewportContentVersion;
    m.viewport_.SetLines(styled);
    // Moves to the tail after SetLines, matching a viewport that follows new output.
    m.viewport_.GotoBottom();
  }
  static void bumpContentVersion(Model& m) { ++m.viewport_sync_.viewportContentVersion; }
  static void showScrollbarUntil(Model& m, base::Time t) {
    m.viewport_scrollbar_visible_until_ = t;
  }
  static base::Time scrollbarVisibleUntil(const Model& m) {
    return m.viewport_scrollbar_visible_until_;
  }
  // A mutable reference to the follow state, for tests that adjust it in place.
  static int& followState(Model& m) { return m.viewport_follow_state_; }
  static void setFollow(Model& m, int state) { m.viewport_follow_state_ = state; }
  // Maps away to 1 and otherwise to 0; any other value can only be written through setFollow or
  // followState.
  static void setFollowAway(Model& m, bool away) { m.viewport_follow_state_ = away ? 1 : 0; }
  static void refreshFollow(Model& m) { m.refreshViewportFollowStateFromOffset(); }
  static bool userScrolledUp(const Model& m) { return m.user_scrolled_up_; }
  static void setViewKey(Model& m, std::string k) { m.last_viewport_view_key_ = k; }
  static void sync(Model& m) { m.syncViewportContent(); }
  static void markDirty(Model& m, std::string_view id) { m.markViewportBlockDirty(id); }
  static void markStructure(Model& m) { m.markViewportStructureDirty(); }
  static bool structureDirty(const Model& m) { return m.viewport_sync_.viewportStructureDirty; }
  static bool syncPending(const Model& m) { return m.viewport_sync_.viewportSyncPending; }
  // Returns the sync command unexecuted; syncPending shows whether the request was recorded.
  static base::term::Cmd request(Model& m) { return m.requestStreamViewportSync(); }
  static bool deferred(const Model& m) { return m.shouldDeferStreamViewportSync(); }
  static void begin(Model& m) { m.beginDeferredViewportSync(); }
  static void end(Model& m) { m.endDeferredViewportSync(); }
  static void ensureLayout(Model& m) { m.ensureViewportLayout(); }
  static void setStreamLine(Model& m, std::string s) { m.stream_line_ = std::move(s); }
  static void setLastStyle(Model& m, tuikit::LineStyle s) { m.last_committed_style_ = s; }
  // A mutable reference, so tests can seed or edit render entries directly before a sync.
  static std::vector<viewportRenderEntry>& entries(Model& m) {
    return m.viewport_cache_.viewportRenderEntries;
  }
  static int entryIndex(const Model& m, std::string_view id) {
    return m.viewportRenderEntryIndex(id);
  }
  // The full rebuild's result for the current document, worked out on the
  // side; the model's own lists are left as they were.
  static viewportLineCache fullRebuild(Model& m) {
    // Both the cache and the sync state are copied first, because the rebuild below writes into
    // both.
    const viewportLineCache saved = m.viewport_cache_;
    const viewportSyncState savedSync = m.viewport_sync_;
    // Clearing the entries forces the rebuild to start from nothing instead of reusing entries
    // already built.
    m.viewport_cache_.viewportRenderEntries.clear();
    // Clamps the width to at least 1, so a viewport of width 0 still renders at width 1.
    const BlockRenderContext ctx = m.blockRenderContext(std::max(m.viewport_.width(), 1));
    // The render cache is rebuilt before the line caches, which are derived from its entries.
    m.rebuildViewportRenderCache(ctx);
    m.rebuildViewportLineCaches(ctx);
    viewportLineCache full = m.viewport_cache_;
    // Restores the saved state, so the model's lists and versions end exactly as they were before
    // the call.
    m.viewport_cache_ = saved;
    m.viewport_sync_ = savedSync;
    return full;
  }
  // Uses a fixed width of 80 whatever the viewport's width is, so the result does not depend on
  // terminal size.
  static BlockRenderContext renderContext(Model& m) { return m.blockRenderContext(80); }

  // --- Render events held for the next frame.
  static const pendingRenderEvents& queue(const Model& m) { return m.pending_render_events_; }
  // A reference, so a test can switch user-display deduplication on or off.
  static bool& dedupOK(Model& m) { return m.user_display_dedup_ok_; }

  // --- The log stream and the turn blocks.
  static base::term::Cmd handleLogChunk(Model& m, std::string_view chunk) {
    return m.handleLogChunk(chunk);
  }
  static void commitLine(Model& m, const std::string& line) { m.commitLine(line); }
  static void flushStream(Model& m) { m.flushStream(); }
  static void discardActiveAssistantStream(Model& m) { m.discardActiveAssistantStream(); }
  static bool hasCommittedLine(const Model& m) { return m.has_committed_line_; }
  static tuikit::LineStyle lastCommittedStyle(const Model& m) { return m.last_committed_style_; }
  static const CallAnchors& callAnchors(const Model& m) { return m.call_anchors_; }
  static CallAnchors& anchorsMut(Model& m) { return m.call_anchors_; }
  static std::shared_ptr<MainACPTurnBlock> ensureMainACPTurnBlock(Model& m, std::string_view id) {
    return m.ensureMainACPTurnBlock(id);
  }
  static std::shared_ptr<ParticipantTurnBlock> ensureParticipantTurnBlock(Model& m,
                                                                          std::string_view id,
                                                                          std::string_view actor) {
    return m.ensureParticipantTurnBlock(id, actor);
  }
  static std::shared_ptr<ParticipantTurnBlock> participant(Model& m, std::string_view id) {
    // Passes an empty actor, which gives the existing-or-new participant block with no actor name.
    return m.ensureParticipantTurnBlock(id, "");
  }
  static base::term::Cmd handleParticipantTurnStream(Model& m, std::string_view id,
                                                     std::string_view kind, std::string_view actor,
                                                     std::string_view text, bool final,
                                                     std::span<const Time> times = {}) {
    // times defaults to an empty span when the caller gives none.
    return m.handleParticipantTurnStream(id, kind, actor, text, final, times);
  }
  static base::term::Cmd handleParticipantStatusMsg(Model& m, const ParticipantStatusMsg& msg) {
    return m.handleParticipantStatusMsg(msg);
  }
  static void finalizeActiveMainACPTurn(Model& m, bool interrupted,
                                        std::optional<base::Error> err = std::nullopt) {
    // err defaults to nullopt, which finalizes the turn with no error attached.
    m.finalizeActiveMainACPTurn(interrupted, err);
  }
  static void finalizeActiveParticipantTurn(Model& m, bool interrupted,
                                            std::optional<base::Error> err = std::nullopt) {
    m.finalizeActiveParticipantTurn(interrupted, err);
  }
  // A writable reference, so a test can choose which participant session counts as active.
  static std::string& activeParticipant(Model& m) { return m.active_participant_turn_session_id_; }
  static void resetConversationView(Model& m) { m.resetConversationView(); }

  // --- Gateway events and the transcript appliers.
  static base::term::Cmd envelope(Model& m, const gateway::core::EventEnvelope& env) {
    return m.handleGatewayEventEnvelope(env);
  }
  static base::term::Cmd apply(Model& m, const std::vector<TranscriptEvent>& events) {
    return m.applyTranscriptEvents(events);
  }
  static void appendGatewayTranscript(Model& m, std::string_view text) {
    m.appendGatewayTranscript(text);
  }
  static std::uint64_t currentRunSeq(const Model& m) { return m.current_run_seq_; }

  // --- Sub-agents: their bookkeeping, panels and panel animation.
  static base::term::Cmd start(Model& m, const SubagentStartMsg& msg) {
    return m.handleSubagentStart(msg);
  }
  static base::term::Cmd status(Model& m, const SubagentStatusMsg& msg) {
    return m.handleSubagentStatus(msg);
  }
  static base::term::Cmd done(Model& m, const SubagentDoneMsg& msg) {
    return m.handleSubagentDone(msg);
  }
  // Advances the panel animations to the given time, and returns the follow-up command instead of
  // running it.
  static base::term::Cmd tick(Model& m, base::Time at) { return m.advancePanelAnimations(at); }
  static base::term::Cmd startTick(Model& m) { return m.ensurePanelAnimationTick(); }
  static bool tickScheduled(const Model& m) { return m.panel_animation_tick_scheduled_; }
  // Takes a raw pointer; ownership stays with whoever holds the panel's shared_ptr.
  static void toggle(Model& m, SubagentPanelBlock* panel) { m.toggleInlineSubagentPanel(panel); }
  static std::shared_ptr<SubagentPanelBlock> panelAt(Model& m, std::string_view anchorID) {
    return m.findInlineSubagentPanelByAnchorBlockID(anchorID);
  }
  static bool inlineAnchor(const Model& m, const SubagentPanelBlock& p) {
    return m.subagentHasInlineAnchor(p);
  }
  static const std::map<std::string, std::shared_ptr<SubagentSessionState>>& sessions(
      const Model& m) {
    // Read-only view of the sub-agent sessions, keyed by string.
    return m.subagent_sessions_;
  }
  static const std::map<std::string, std::vector<std::string>>& refs(const Model& m) {
    // Read-only view of each session's list of references, keyed by string.
    return m.subagent_session_refs_;
  }
  static const std::map<std::string, std::string>& latest(const Model& m) {
    // Read-only view of the block ids, keyed by string; the accessor's name is latest.
    return m.subagent_block_ids_;
  }
  static void attachPanel(Model& m, SubagentPanelBlock& panel, std::string_view call,
                          std::string_view tool, bool claim) {
    // claim is forwarded unchanged to attachSubagentPanelToCall.
    m.attachSubagentPanelToCall(panel, call, tool, claim);
  }
};

}  // namespace nuvrel::tui::tuiapp
