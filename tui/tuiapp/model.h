#pragma once
// The terminal UI's application model: built from a Config, started by Init,
// routed by Update and drawn by Render. Everything here runs on the
// framework's one update loop; blocking work (the periodic status refresh,
// submitted lines) runs on background commands that answer with messages.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/term/model.h"
#include "base/term/widget/help.h"
#include "base/term/widget/list.h"
#include "base/term/widget/spinner.h"
#include "base/term/widget/textarea.h"
#include "base/term/widget/viewport.h"
#include "base/time/clock.h"
#include "tui/blocks/document.h"
#include "tui/blocks/log_blocks.h"
#include "tui/composer/clipboard.h"
#include "tui/composer/composer_attachments.h"
#include "tui/composer/keymap.h"
#include "tui/composer/text_selection.h"
#include "tui/overlays/completion_runner.h"
#include "tui/overlays/prompt_modal.h"
#include "tui/program/app_config.h"
#include "tui/program/diagnostics.h"
#include "tui/program/key_messages.h"
#include "tui/program/timers.h"
#include "tui/transcript/stream_tool_output.h"
#include "tui/transcript/subagent_sessions.h"
#include "tui/transcript/transcript_reducer.h"
#include "tui/tuiapp/viewport_cache.h"
#include "tui/tuiapp/viewport_sync.h"
#include "tui/tuikit/theme.h"
#include "tui/viewport/render_diagnostics.h"
#include "tui/viewport/render_queue.h"
#include "tui/viewport/frame_rows.h"
#include "tui/viewport/viewport_wrap.h"

namespace nuvrel::tui::tuiapp {

class MainACPTurnBlock;
class ParticipantTurnBlock;

// "reasoning" for the kind words "reasoning" and "thinking" (trimmed, any
// case), else "answer".
std::string normalizeStreamKind(std::string_view kind);
// The error is, wraps or quotes a context's cancellation: the user stopped
// the turn.
bool isUserInterruptError(const base::Error& err);
// Rate-limit and back-off warnings: shown until an ordinary line follows.
bool isTransientWarningLine(std::string_view line);

// The tips the running hint cycles through, and the spinner's frames.
const std::vector<std::string>& runningTips();
const std::vector<std::string>& spinnerFrames();
inline constexpr base::Duration kSpinnerInterval = std::chrono::milliseconds(60);
inline constexpr base::Duration kStatusTickInterval = std::chrono::milliseconds(1200);
inline constexpr base::Duration kPaletteFrame = std::chrono::milliseconds(16);
inline constexpr int kRunningTipFrames = 60;
// An open prompt takes no key or paste before a frame has shown it and for
// this long after: only a key pressed for it answers it, never one typed
// ahead or arriving with it. Shorter than anyone reads the question in.
inline constexpr base::Duration kPromptInputGuard = std::chrono::milliseconds(500);
inline constexpr char kNotConfiguredModel[] = "not configured (/connect)";
inline constexpr char kCtrlCQuitHint[] = "press Ctrl+C again to quit";
inline constexpr char kInterruptHint[] = "press Esc to interrupt running task";

// What the model reads from its surroundings besides the Config; the
// defaults are the real ones.
struct ModelOptions {
  tuikit::ThemeSources theme_sources = tuikit::DefaultThemeSources();
  WSLSources wsl_sources = DefaultWSLSources();
  std::shared_ptr<base::Clock> clock = base::SystemClock();
};

struct hintEntry {
  std::uint64_t id = 0;
  std::string text;
  HintPriority priority = HintPriorityNormal;
  bool clearOnMessage = false;
};

// The composer as drawn: styled rows, the same rows as plain text, and the
// terminal cursor relative to the block when one is shown.
struct composerRender {
  std::vector<std::string> styled;
  std::vector<std::string> plain;
  std::optional<base::term::Cursor> cursor;
};

// A guided wizard in progress: its definition, the step asked (-1 before
// the first) and the answers so far, with the markers its steps set.
struct wizardRuntime {
  WizardDef def;
  int step = -1;
  WizardAnswers answers;

  // The step asked; null before the first and after the last.
  const WizardStepDef* currentStep() const;
  bool hideInput() const;
  bool noCompletion() const;
  // The step's label: its HintLabel, else "/command key"; empty without one.
  std::string stepLabel() const;
  // The key the picker asks the driver with for this step's rows.
  std::string completionCommand() const;
};

// The one line entered while a run was active: sent when that run ends
// well, given back to the composer when it does not.
struct pendingPrompt {
  std::string execLine;
  std::string displayLine;  // attachment tokens shown as "[image: name] "
  std::vector<Attachment> attachments;
};

// The side-question overlay: the question, its answer as it arrives and the
// first answer line shown.
struct btwOverlayState {
  std::string Question;
  std::string Answer;
  bool Loading = true;
  int Scroll = 0;
};

// The blank row under the viewport, the hint row, a blank row, the status
// header and the rule above the input.
inline constexpr int kFixedRowsAboveComposer = 5;
// Below this width the scrollbar would take too much of the transcript.
inline constexpr int kScrollbarMinWindowWidth = 48;

// Names a fixed row: "hint", "header" or "footer"; empty for none.
using fixedSelectionArea = std::string;
inline constexpr char kFixedAreaHint[] = "hint";
inline constexpr char kFixedAreaHeader[] = "header";
inline constexpr char kFixedAreaFooter[] = "footer";

// One fixed row: its area, frame row and plain text.
struct fixedTextRegion {
  fixedSelectionArea area;
  int y = 0;
  std::string text;
};

// Frame rows of the hint row, the status header and the footer.
struct fixedRowRows {
  int hint = 0, header = 0, footer = 0;
};

// The input area: its first frame row and its number of rows.
struct inputAreaRect {
  int top = 0, rows = 1;
};

enum class scrollbarTargetKind { kNone = 0, kViewport = 1, kPanel = 2 };

// What a press or hover hit: the viewport scrollbar, or a panel's, with the
// panel's block id and the viewport row of its first line (negative when it
// starts above the visible area).
struct scrollbarHitTarget {
  scrollbarTargetKind kind = scrollbarTargetKind::kNone;
  std::string blockID;
  int lineStart = 0;
};

struct scrollbarDragState {
  bool active = false;
  scrollbarHitTarget target;
};

class SubagentPanelBlock;

// A scrollable panel owning a viewport line, and the line's display width.
struct panelScrollbarHit {
  SubagentPanelBlock* panel = nullptr;
  scrollbarTargetKind kind = scrollbarTargetKind::kPanel;
  std::string blockID;
  int lineStart = 0;
  int width = 0;
};

// The offset a pointer on cell `position` of a `track` cells high selects:
// the top cell 0, the bottom cell maxOffset, rounded half away from zero.
int scrollbarOffsetForPosition(int position, int track, int maxOffset);
// Moves a panel's scroll to the pointer `row` rows below its first line;
// follow-tail is on exactly at the largest offset. True when either changed.
bool setPanelScrollFromPointer(int* offset, bool* follow, int total, int preview, int row);

class Model : public base::term::Model {
 public:
  Model(Config cfg, ModelOptions options);

  base::term::Cmd Init() override;
  base::term::Cmd Update(const base::term::Msg& msg) override;
  base::term::View Render() const override;
  // The open prompt's guard runs from the first frame that showed it.
  void Drawn(base::Time at) override;

  // Replaces the offered command names and the palette's rows.
  void setCommands(const std::vector<std::string>& names);
  void applyTheme(const tuikit::Theme& theme);
  std::string currentWelcomeModelName() const;
  void appendWelcomeCard();
  // True when the card took a new workspace or model name.
  bool syncWelcomeCardBlock();
  int fixedRowContentWidth() const;
  void syncPaletteAnimationTarget();
  // (viewport height, bottom section height)
  std::pair<int, int> computeLayout() const;
  int fullPaletteLineCount() const;
  std::string windowTitle() const;
  // The context every block of the viewport renders with; the observers
  // count Markdown work into the diagnostics.
  BlockRenderContext blockRenderContext(int width);
  // Counts one composed frame, hands the record to OnDiagnostics and
  // rewrites the debug file when one is configured.
  void observeRender(base::Duration duration, std::int64_t bytes, std::string_view mode) const;

  // Read access for the shell's own code and its tests.
  const Config& cfg() const { return cfg_; }
  const tuikit::Theme& theme() const { return theme_; }
  bool themeAuto() const { return theme_auto_; }
  base::term::Profile colorProfile() const { return color_profile_; }
  const appKeyMap& keys() const { return keys_; }
  const base::term::Help& help() const { return help_; }
  const base::term::TextArea& textarea() const { return textarea_; }
  const base::term::Viewport& viewport() const { return viewport_; }
  const base::term::List& palette() const { return palette_; }
  const base::term::Spinner& spinner() const { return spinner_; }
  Document& doc() { return doc_; }
  const Diagnostics& diag() const { return diag_; }
  const std::string& statusModel() const { return status_model_; }
  const std::string& statusContext() const { return status_context_; }
  const std::string& statusModeLabel() const { return status_mode_label_; }
  const std::string& hint() const { return hint_; }
  const std::string& streamLine() const { return stream_line_; }
  bool ready() const { return ready_; }
  bool running() const { return running_; }
  int runningTip() const { return running_tip_; }
  bool ctrlCArmed() const { return ctrl_c_armed_; }
  std::uint64_t ctrlCArmSeq() const { return ctrl_c_arm_seq_; }
  base::Time lastCtrlCAt() const { return last_ctrl_c_at_; }
  int paletteAnimLines() const { return palette_anim_lines_; }
  bool welcomeCardPending() const { return welcome_card_pending_; }
  int historyIndex() const { return history_index_; }
  const std::vector<std::string>& history() const { return history_; }
  const std::vector<std::vector<inputAttachment>>& historyAttachments() const {
    return history_attachments_;
  }

  // The composer (text, attachments, layout and cursor).
  composerRender composeInputRender() const;
  std::string renderRegularInputBar() const;
  std::optional<base::term::Cursor> regularInputCursor() const;
  int textareaCursorIndex() const;
  void moveTextareaCursorToIndex(int index);
  const std::vector<inputAttachment>& inputAttachments() const { return input_attachments_; }
  const std::vector<std::string>& attachmentNames() const { return attachment_names_; }
  int attachmentCount() const { return attachment_count_; }
  // The lines typed during the run, oldest first; the next one sent.
  const std::vector<pendingPrompt>& pendingFollowUps() const { return pending_follow_ups_; }
  std::optional<pendingPrompt> pendingFollowUpLine() const {
    if (pending_follow_ups_.empty()) return std::nullopt;
    return pending_follow_ups_.front();
  }

  // The hint stack: the strongest, then the newest, live hint is `hint`;
  // each change recomputes it. Texts come from tools, providers and hosts,
  // so a hint is stored as one row of plain text.
  base::term::Cmd showHint(std::string_view text, HintPriority priority, bool clearOnMessage,
                           base::Duration clearAfter);
  void removeHintByID(std::uint64_t id);
  void removeHintsByText(std::string_view text);
  // Drops the hints that last only until new transcript content arrives.
  void dismissMessageHints();
  // Drops the shown hint; the next one in rank shows again.
  void dismissVisibleHint();
  // The position of the shown hint in hintEntries(), or -1.
  int visibleHintIndex() const;
  const std::vector<hintEntry>& hintEntries() const { return hint_entries_; }

  // The bindings whose labels the footer shows in the current state.
  std::vector<KeyBinding> currentFooterHelp() const;
  // `lead` and the list keys' one-line help, for the hint row under a list.
  std::string overlayHintText(std::string_view lead) const;

  // Completion pickers and the command palette (model_completion.cpp).
  // True while any pop-up or picker is up.
  bool HasActiveOverlay() const;
  const std::vector<CompletionCandidate>& mentionCandidates() const { return mention_candidates_; }
  int mentionIndex() const { return mention_index_; }
  const std::string& mentionQuery() const { return mention_query_; }
  const std::string& mentionPrefix() const { return mention_prefix_; }
  const std::vector<CompletionCandidate>& skillCandidates() const { return skill_candidates_; }
  int skillIndex() const { return skill_index_; }
  const std::vector<std::string>& slashCandidates() const { return slash_candidates_; }
  int slashIndex() const { return slash_index_; }
  const std::string& slashPrefix() const { return slash_prefix_; }
  bool resumeActive() const { return resume_active_; }
  const std::string& resumeQuery() const { return resume_query_; }
  const std::vector<ResumeCandidate>& resumeCandidates() const { return resume_candidates_; }
  int resumeIndex() const { return resume_index_; }
  bool showPalette() const { return show_palette_; }
  bool paletteAnimating() const { return palette_animating_; }
  // The lists as framed text; empty while closed.
  std::string renderSkillList() const;
  std::string renderSlashCommandList() const;
  std::string renderResumeList() const;

  // ---- The slash-argument picker and the guided wizards (slash_arg_picker.cpp,
  // wizard.cpp).
  bool slashArgActive() const { return slash_arg_active_; }
  const std::string& slashArgCommand() const { return slash_arg_command_; }
  const std::string& slashArgQuery() const { return slash_arg_query_; }
  const std::vector<SlashArgCandidate>& slashArgCandidates() const { return slash_arg_candidates_; }
  int slashArgIndex() const { return slash_arg_index_; }
  // The running wizard, if any; its current step says whether the typed
  // answer is hidden.
  const std::optional<wizardRuntime>& wizard() const { return wizard_; }
  // The rows the argument list shows, and the selected one of them.
  std::vector<SlashArgCandidate> visibleSlashArgCandidates() const;
  std::optional<SlashArgCandidate> currentSlashArgCandidate() const;
  // The argument list as framed text; empty without rows.
  std::string renderSlashArgList() const;
  // The hint row's text for the wizard's current step; empty without one.
  std::string wizardHintText() const;

 private:
  friend struct ModelTestAccess;
  friend struct MouseTestAccess;

  // Routing.
  base::term::Cmd handleWindowSize(int width, int height);
  base::term::Cmd handleSpinnerTick(const base::term::Msg& msg);
  base::term::Cmd handlePaletteAnimation();
  void handleBackgroundColor(const base::term::Color& color);
  void handleColorProfile(base::term::Profile profile);
  void handleCtrlCExpire(const ctrlCExpireMsg& msg);
  void stampInput();

  // Shell.
  base::term::Cmd handleMouse(const base::term::MouseMsg& msg);
  void syncInputFromTextarea();
  void syncTextareaFromInput();
  // Moves the tokens for the edit from `before` and copies the text area in.
  void afterTextareaEdit(const std::string& before);
  void setInputAttachments(const std::vector<inputAttachment>& tokens);
  void clearInputAttachments();
  void insertAttachmentsAtCursor(const std::vector<std::string>& names);
  bool removeAttachmentAtCursor();
  void syncBackendAttachments();
  void restoreHistoryEntry(const std::string& text, const std::vector<inputAttachment>& tokens);
  void refreshSlashCommands();
  base::term::Cmd paletteAnimationCmd() const;
  void recomputeVisibleHint();
  base::term::Cmd resumeRunningAnimationIfNeeded();
  bool refreshModeLabelFromConfig();
  void startRunningAnimation();

  // Transcript.
  base::term::Cmd requestStreamViewportSync();

  // ---- Log lines and turn blocks in the transcript (model_log.cpp,
  // model_turns.cpp).
  // Splits the chunk into lines, commits the whole ones and shows the rest
  // as the unfinished line; asks for a viewport sync unless it is empty.
  base::term::Cmd handleLogChunk(std::string_view chunk);
  // Appends one line, cleaned and classified, or replaces the transient
  // warning line in place. The text may come from outside: it is sanitised.
  void commitLine(const std::string& line);
  // The blank spacer above a user line that follows other output.
  void insertSpacing(tuikit::LineStyle style, const std::string& line);
  // Commits the unfinished line (the normal end of a run).
  void flushStream();
  // Drops the unfinished line (an interrupted run) and syncs the viewport.
  void discardActiveAssistantStream();
  void removeTransientLogLine();
  // The last-line state recomputed from the Document.
  void refreshHistoryTailState();
  // The log line with that id; null for none or a block of another kind.
  TranscriptBlock* findTranscriptBlock(std::string_view id) const;
  void clearSelection();
  // The block of the main turn in progress, created on first use; any
  // non-blank session id gets it until the turn is finalised, and the first
  // real one replaces the submitted line's own key. A blank id stands for
  // that key; null when there is none either.
  std::shared_ptr<MainACPTurnBlock> ensureMainACPTurnBlock(std::string_view sessionID);
  // The block of a participant session, created on first use; a non-blank
  // actor renames it. Null for a blank id.
  std::shared_ptr<ParticipantTurnBlock> ensureParticipantTurnBlock(std::string_view sessionID,
                                                                   std::string_view actor);
  base::term::Cmd handleParticipantTurnStream(std::string_view sessionID, std::string_view kind,
                                              std::string_view actor, std::string_view text,
                                              bool final, std::span<const Time> times = {});
  base::term::Cmd handleParticipantStatusMsg(const ParticipantStatusMsg& msg);
  // Close the turn in progress: "interrupted", else "failed" with an error,
  // else "completed".
  void finalizeActiveMainACPTurn(bool interrupted, const std::optional<base::Error>& err);
  void finalizeActiveParticipantTurn(bool interrupted, const std::optional<base::Error>& err);
  // Empties the transcript and forgets every per-conversation view state.
  void resetConversationView();

  // ---- Gateway event intake and the appliers that change turn blocks
  // (gateway_intake.cpp, transcript_apply.cpp, transcript_reducer.cpp).
  // An envelope with an error ends the run it belongs to, once; any other
  // updates the review hint and applies the event's transcript events.
  base::term::Cmd handleGatewayEventEnvelope(const gateway::core::EventEnvelope& env);
  base::term::Cmd applyAutomaticApprovalReviewHint(const gateway::core::Event& ev);
  // A notice line from the gateway, cleaned, classified and synced at once.
  void appendGatewayTranscript(std::string_view text);
  base::term::Cmd applyTranscriptEvents(const std::vector<TranscriptEvent>& events);
  base::term::Cmd applyTranscriptEvent(const TranscriptEvent& ev);
  base::term::Cmd applyTranscriptNarrative(const TranscriptEvent& ev);
  base::term::Cmd applyTranscriptMainNarrative(const TranscriptEvent& ev);
  base::term::Cmd applyTranscriptPlan(const TranscriptEvent& ev);
  base::term::Cmd applyTranscriptApproval(const TranscriptEvent& ev);
  base::term::Cmd applyTranscriptApprovalReview(const TranscriptEvent& ev);
  base::term::Cmd applyTranscriptParticipant(const TranscriptEvent& ev);
  base::term::Cmd applyTranscriptLifecycle(const TranscriptEvent& ev);
  base::term::Cmd applyTranscriptTool(const TranscriptEvent& ev);
  base::term::Cmd applyTranscriptToolToMain(const TranscriptEvent& ev,
                                            const transcriptToolMutation& mut);
  base::term::Cmd applyTranscriptToolToParticipant(const TranscriptEvent& ev,
                                                   const transcriptToolMutation& mut);
  // Marks the changed turn block for the viewport and asks for a sync.
  base::term::Cmd finishTurnBlockChange(const std::string& blockID);
  // Set once an error envelope ended a run: later errors of that run repeat
  // nothing.
  bool run_ended_by_gateway_error_ = false;

  // ---- Sub-agent sessions, their panels in the transcript and the panels'
  // collapse (stream_subagent.cpp, subagent_apply.cpp, panel_animation.cpp).
  // A session's state is shared by every panel that shows it; a panel with
  // an inline anchor sits right behind its call's transcript line.
  std::pair<std::string, std::shared_ptr<SubagentSessionState>> ensureSubagentSessionState(
      std::string_view spawnID, std::string_view attachID, std::string_view agent);
  std::vector<std::shared_ptr<SubagentPanelBlock>> subagentPanelsForSession(const std::string& key);
  std::shared_ptr<SubagentPanelBlock> latestSubagentPanelForSession(const std::string& key);
  void rememberSubagentPanelRef(const std::string& key, const std::string& blockID);
  void syncSubagentSessionPanels(const std::string& key);
  std::shared_ptr<SubagentPanelBlock> ensureSubagentPanelBlock(
      std::string_view spawnID, std::string_view attachID, std::string_view agent,
      std::string_view callID, std::string_view anchorTool, bool claim);
  void attachSubagentPanelToCall(SubagentPanelBlock& panel, std::string_view callID,
                                 std::string_view anchorTool, bool claim);
  // Places the panel behind its anchor line unless it already stands there,
  // last of the panels behind that line.
  void movePanelBehindAnchor(const SubagentPanelBlock& panel, const std::string& anchorID);
  std::string resolveRecentTranscriptAnchor(std::string_view callID, std::string_view toolName);
  std::string migrateSubagentSession(std::string_view fromCallID, std::string_view spawnID,
                                     std::string_view attachID, std::string_view agent);
  base::term::Cmd handleSubagentStart(const SubagentStartMsg& msg);
  base::term::Cmd handleSubagentStatus(const SubagentStatusMsg& msg);
  base::term::Cmd handleSubagentDone(const SubagentDoneMsg& msg);
  void scheduleInlineSubagentCollapse(SubagentPanelBlock& panel);
  // A click on an anchor line: opens or closes its panel; opening an ended
  // panel pins it open.
  void toggleInlineSubagentPanel(SubagentPanelBlock* panel);
  // The panel behind that anchor line; of two, the later in the transcript.
  std::shared_ptr<SubagentPanelBlock> findInlineSubagentPanelByAnchorBlockID(std::string_view id);
  void syncInlineSubagentAnchorState(const SubagentPanelBlock* panel);
  void syncInlineSubagentAnchorLabel(std::string_view callID, bool expanded);
  bool subagentHasInlineAnchor(const SubagentPanelBlock& panel) const;
  // The sub-agent branches of the appliers.
  std::optional<subagentTarget> prepareSubagentTarget(const TranscriptEvent& ev,
                                                      bool earliestStart);
  base::term::Cmd finishSubagentChange(const subagentTarget& target);
  base::term::Cmd applyTranscriptSubagentNarrative(const TranscriptEvent& ev);
  base::term::Cmd applyTranscriptToolToSubagent(const TranscriptEvent& ev,
                                                const transcriptToolMutation& mut);
  base::term::Cmd ensurePanelAnimationTick();
  bool hasPendingPanelAnimations() const;
  base::term::Cmd advancePanelAnimations(base::Time at);
  base::term::Cmd panelAnimationTickCmd();
  std::map<std::string, std::shared_ptr<SubagentSessionState>> subagent_sessions_;
  std::map<std::string, std::vector<std::string>> subagent_session_refs_;
  std::map<std::string, std::string> subagent_block_ids_;
  bool panel_animation_tick_scheduled_ = false;

  // ---- Panels of the main agent's SPAWN calls (spawn_panels.cpp): the call
  // id of each spawn whose task runs, with its session key and whether its
  // child has ended.
  struct spawnPanelCall {
    std::string key;
    bool ended = false;
  };
  // A SPAWN call's tool event: its first running result with a task opens the
  // line and the panel, its final result ends the panel's sub-agent.
  base::term::Cmd followSpawnCall(const TranscriptEvent& ev);
  // A nested event of a spawn that has a panel, re-scoped to the panel's
  // session; none for any other nested event.
  std::optional<TranscriptEvent> spawnChildEvent(const TranscriptEvent& ev) const;
  std::map<std::string, spawnPanelCall> spawn_panel_calls_;
  // The turn block that holds each main-agent tool call's row
  // (late_tool_rows.cpp): once the run has ended, the call's late results
  // update that row.
  std::shared_ptr<MainACPTurnBlock> endedTurnBlockOfCall(std::string_view callID);
  void rememberMainCallBlock(std::string_view callID, const std::string& blockID);
  std::map<std::string, std::string> main_call_blocks_;
  // The block whose row of the call has not ended: where a mark of the
  // call's approval belongs.
  std::shared_ptr<MainACPTurnBlock> openCallBlock(std::string_view callID);
  // The approval wait of each main-agent call with no open row yet, by
  // trimmed call id: the call's start reaches the shell by another path
  // than its approval and may come later. The call's first row takes it, an
  // allow before that withdraws it, and the run's end drops what is left.
  std::map<std::string, transcriptToolMutation> approvals_before_start_;

  // ---- Called here, owned by other parts of the model (least forms in
  // least_h2.cpp until their own land).
  void bumpViewportSelectionVersion();

  // Rendering and layout.
  void syncViewportContent();
  void markViewportBlockDirty(std::string_view id);
  bool shouldDeferStreamViewportSync() const;
  void applyTextareaChrome();
  void adjustTextareaHeight();
  int desiredComposerRows() const;
  void applyPaletteTheme();
  void applyTextareaStyles();

  // Render event routing, the render queue and the frame ticks
  // (render_dispatch.cpp). The router offers every message its lane's
  // policy first; streamed output is held and applied on the drain tick.
  std::optional<base::term::Cmd> dispatchRenderEvent(const base::term::Msg& msg);
  base::term::Cmd applyRoutedRenderEvent(const base::term::Msg& msg);
  void applyRenderEventPolicy(const renderEventPolicy& policy);
  base::term::Cmd flushImmediateViewportSyncForMsg(const gateway::core::EventEnvelope& env);
  // On exactly when StreamTickInterval is positive.
  bool renderSchedulerOn() const;
  bool shouldEnqueueRenderEvent(const base::term::Msg& msg) const;
  base::term::Cmd enqueueRenderEvent(const base::term::Msg& msg, const renderEventLane& lane);
  base::term::Cmd ensureRenderDrainTick();
  bool shouldFlushPendingRenderEventsBefore(const base::term::Msg& msg,
                                            const renderEventPolicy& policy) const;
  // Applies every held item in order inside one deferred viewport section.
  base::term::Cmd drainPendingRenderEvents();
  // What the update step applies before a message the router does not take.
  base::term::Cmd flushPendingDeferredBatches();
  base::term::Cmd handleFrameTick(const frameTickMsg& msg);
  pendingRenderEvents pending_render_events_;
  bool render_drain_tick_scheduled_ = false;

  Config cfg_;
  ModelOptions options_;
  tuikit::Theme theme_;
  std::string theme_cache_key_;
  bool theme_auto_ = false;
  bool no_color_ = false;
  bool no_animation_ = false;
  base::term::Profile color_profile_ = base::term::Profile::kUnknown;
  appKeyMap keys_;
  base::term::Help help_;
  int width_ = 0, height_ = 0;
  bool focused_ = true;

  Document doc_;
  logStreamBuffer log_stream_;
  std::string stream_line_;
  bool has_committed_line_ = false;
  tuikit::LineStyle last_committed_style_ = tuikit::LineStylePlain;
  std::string last_committed_raw_;
  std::string last_user_display_line_;
  bool user_display_dedup_ok_ = false;
  // The warning line that the next warning may replace: a retry notice, or
  // one removed as soon as an ordinary line follows.
  std::string transient_block_id_;
  bool transient_is_retry_ = false;
  bool transient_remove_ = false;
  // BASH and SPAWN lines waiting for the panel their call opens.
  CallAnchors call_anchors_;
  // The main turn in progress, each participant session's block, and the
  // participant whose narrative came last in a turn not yet finished.
  std::string active_main_acp_turn_id_;
  std::map<std::string, std::string> participant_turn_ids_;
  std::string active_participant_turn_session_id_;

  bool welcome_card_pending_ = false;
  bool ready_ = false;

  base::term::Viewport viewport_{80, 20};
  int viewport_follow_state_ = 0;  // 0: following the tail
  textSelectionPoint selection_start_, selection_end_;
  textSelectionPoint input_selection_start_, input_selection_end_;
  textSelectionPoint fixed_selection_start_, fixed_selection_end_;
  std::string fixed_selection_area_;

  base::term::TextArea textarea_;
  int history_index_ = -1;
  std::vector<std::string> history_;
  // The composer's own copy of the text area, and its attachments.
  std::u32string input_;
  int input_cursor_ = 0;
  int attachment_count_ = 0;
  std::vector<std::string> attachment_names_;
  std::vector<inputAttachment> input_attachments_;
  std::vector<std::vector<inputAttachment>> history_attachments_;
  std::vector<inputAttachment> history_draft_attachments_;
  std::optional<wizardRuntime> wizard_;
  std::vector<pendingPrompt> pending_follow_ups_;  // typed during the run, oldest first

  base::term::List palette_;
  bool show_palette_ = false;
  bool palette_animating_ = false;
  int palette_anim_lines_ = 0;
  std::vector<std::string> slash_candidates_;
  int slash_index_ = 0;
  std::string slash_prefix_;

  bool running_ = false;
  base::term::Spinner spinner_;
  bool quit_ = false;
  std::uint64_t running_tick_ = 0;
  int running_tip_ = 0;
  bool spinner_tick_scheduled_ = false;
  base::Time run_started_at_;

  std::string status_model_, status_context_, status_mode_label_;
  std::string approval_review_hint_;
  // The last provider retry's reason and wait, until the answer comes.
  std::string retry_notice_;
  std::string hint_;
  std::vector<hintEntry> hint_entries_;
  std::uint64_t next_hint_id_ = 0;

  // Observed while drawing, so kept apart from the drawn state.
  mutable inputLatencyState input_latency_;
  mutable Diagnostics diag_;
  // Time spent in Update since the last frame, for the frame's cost.
  mutable base::Duration update_since_frame_{};

  bool ctrl_c_armed_ = false;
  base::Time last_ctrl_c_at_;
  std::uint64_t ctrl_c_arm_seq_ = 0;

  mutable int frame_top_trim_ = 0;

  // Clipboard. Its programs may hang, so they run on background commands and
  // their outcome comes back as a message (clipboardReadMsg,
  // clipboardWrittenMsg); a failure is reported with the operation's word.
 public:
  // Reads the clipboard: the configured ReadClipboardText, else the default.
  base::term::Cmd readClipboardText() const;
  // Writes the text: the configured WriteClipboardText, else the default.
  base::term::Cmd writeClipboardText(const std::string& text) const;
  // Pastes the clipboard's text at the composer's cursor once it is read.
  base::term::Cmd pasteClipboardText();

 private:
  base::term::Cmd handleClipboardRead(const clipboardReadMsg& msg);
  base::term::Cmd handleClipboardWritten(const clipboardWrittenMsg& msg);
  // -------------------------------------------------------------------------
  // The keyboard dispatcher (model_keys.cpp): which consumer gets a key,
  // the shell's own key actions, pastes and the results of the clipboard
  // and mode commands it starts off the loop.
 public:
  // Offered one message; answers when it was one of the dispatcher's results.
  std::optional<base::term::Cmd> handleKeyResultMsg(const base::term::Msg& msg);
  // Whether Up (dir < 0) or Down (dir > 0) moves inside a multi-line draft
  // rather than walking the history.
  bool shouldUseTextareaVerticalNavigation(int dir) const;
  // The text at the cursor, tokens moved with the edit; no refresh chain.
  void insertComposerText(const std::string& text);
  // Commits "<operation>: <error>" to the transcript and shows it as a hint.
  base::term::Cmd reportClipboardError(std::string_view operation, const base::Error& err);
  const std::string& historyDraft() const { return history_draft_; }
  const std::vector<inputAttachment>& historyDraftAttachments() const {
    return history_draft_attachments_;
  }
  int viewportFollowState() const { return viewport_follow_state_; }

 private:
  base::term::Cmd handleKey(const base::term::KeyMsg& key);
  // `read_at`: when the paste was read (zero: now).
  base::term::Cmd handlePaste(const std::string& text, base::Time read_at = {});
  base::term::Cmd handleCtrlC();
  base::term::Cmd interruptRunningTurn();
  // Takes the interrupt's hint down for a message that says more.
  void dropInterruptHint();
  base::term::Cmd startModeToggle();
  base::term::Cmd handleModeToggled(const modeToggledMsg& msg);
  base::term::Cmd jumpViewportToTail();
  base::term::Cmd scrollTranscriptUp(bool halfPage);
  base::term::Cmd scrollTranscriptDown(bool halfPage);
  // The follow state after the transcript moved; back at the tail the
  // content catches up and the running animation resumes.
  base::term::Cmd afterTranscriptMove(bool wasFollowing);
  void materializeViewportContentIfStale();
  base::term::Cmd historyPrev(const base::term::KeyMsg& key);
  base::term::Cmd historyNext(const base::term::KeyMsg& key);
  base::term::Cmd moveInsideDraft(const base::term::KeyMsg& key);
  base::term::Cmd sendComposerLine();
  base::term::Cmd pasteClipboardImage();
  base::term::Cmd handleClipboardImage(const clipboardImageMsg& msg);
  base::term::Cmd editComposer(const base::term::KeyMsg& key);
  // The pickers rebuilt from the text at the cursor after the text changed.
  void runRefreshChain();

  std::string history_draft_;

 public:
  // -------------------------------------------------------------------------
  // Mouse mapping and selected text (mouse_mapping.cpp). Points are display
  // columns in plain text; a point outside an area is none.

  // A viewport text point under screen cell (x, y). Without `clamp` a point
  // outside the viewport is none; with it the row is clamped to the viewport
  // and the column runs up to the line's end.
  std::optional<textSelectionPoint> mousePointToContentPoint(int x, int y, bool clamp) const;
  // The first frame row of the input area and its number of rows.
  std::optional<inputAreaRect> inputAreaBounds() const;
  std::optional<textSelectionPoint> mousePointToInputPoint(
      int x, int y, bool clamp, const std::vector<std::string>& lines) const;
  fixedRowRows fixedRowLayout() const;
  // The hint row, status header and footer, in that order.
  std::vector<fixedTextRegion> fixedTextRegions() const;
  std::optional<fixedTextRegion> fixedRegionAt(int y) const;
  std::optional<textSelectionPoint> fixedRowPoint(const fixedTextRegion& region, int x,
                                                  bool clamp) const;
  std::string selectionText() const;
  std::string fixedSelectionText() const;

  // -------------------------------------------------------------------------
  // Transient scrollbars of the viewport and of sub-agent panels
  // (scrollbars.cpp): shown 900 ms after a scroll, hover or drag.

  base::term::Cmd touchViewportScrollbar();
  base::term::Cmd touchPanelScrollbar(Block& block);
  // Arms the one "scrollbar_visibility" tick for the next hide time.
  base::term::Cmd ensureScrollbarTick();
  std::optional<base::Duration> nextScrollbarVisibilityDelay(base::Time now) const;
  base::term::Cmd touchScrollbarTarget(const scrollbarHitTarget& target);
  base::term::Cmd hoverScrollbarAtMouse(const base::term::MouseMsg& mouse);
  // Handled: the press started a drag and does nothing else.
  std::pair<bool, base::term::Cmd> beginScrollbarDrag(const base::term::MouseMsg& mouse);
  base::term::Cmd updateScrollbarDrag(const base::term::MouseMsg& mouse);
  void endScrollbarDrag() { scrollbar_drag_ = {}; }
  bool applyScrollbarDrag(const base::term::MouseMsg& mouse);
  bool dragViewportScrollbarTo(int y);
  bool dragPanelScrollbarTo(std::string_view blockID, int lineStart, int y);
  std::optional<int> contentLineAtViewportY(int y) const;
  std::optional<panelScrollbarHit> panelScrollbarHitAtContentLine(int line);
  std::optional<scrollbarHitTarget> scrollbarTargetAtMouse(int x, int y);
  std::optional<scrollbarHitTarget> scrollbarHoverTargetAtMouse(int x, int y);
  std::optional<scrollbarHitTarget> viewportScrollbarTargetAtMouse(int x, int y) const;
  std::optional<scrollbarHitTarget> panelScrollbarTargetAtMouse(int x, int y);
  std::optional<scrollbarHitTarget> panelHoverTargetAtMouse(int y);
  const scrollbarDragState& scrollbarDrag() const { return scrollbar_drag_; }
  bool scrollbarTickScheduled() const { return scrollbar_tick_scheduled_; }

 private:
  // A mouse row as a frame row: shifted by the frame's top trim.
  int frameRowOf(int y) const;
  // Applies a drag's pointer; a change syncs the viewport and, when it
  // brought the viewport back to the tail, resumes the running animation.
  base::term::Cmd applyScrollbarDragAndResume(const base::term::MouseMsg& mouse);
  bool scrollbar_tick_scheduled_ = false;
  scrollbarDragState scrollbar_drag_;

 public:
  // ---------------------------------------------------------------------
  // Line submission, side questions, the shell's own messages and the end
  // of a run (model_submit.cpp, model_btw.cpp, model_handlers.cpp).

  base::term::Cmd submitLine(const std::string& line);
  base::term::Cmd submitLineWithDisplay(const std::string& line, const std::string& display);
  base::term::Cmd submitLineWithDisplayAndAttachments(const std::string& line,
                                                      const std::string& display,
                                                      const std::vector<Attachment>& attachments);
  // The run command of a line, and the running state it starts when the
  // shell was idle (`owns`).
  base::term::Cmd runLine(const std::string& line, const std::string& display,
                          const std::vector<Attachment>& attachments,
                          const driver::SubmissionMode& mode, bool owns);
  // Numbers a run and, when it `owns` the shell, enters the running state.
  std::uint64_t beginRun(const std::string& line, const driver::SubmissionMode& mode, bool owns);
  // Ends the state beginRun entered when no command runs after all.
  void endRunWithoutCommand(std::uint64_t seq, bool owns);
  std::string displayLineWithAttachments(const std::string& line) const;
  driver::SubmissionMode submissionModeForLine(const std::string& line) const;
  bool allowsBTWSubmission() const;
  void openBTWOverlay(const std::string& line);
  base::term::Cmd handleBTWOverlayKey(const base::term::KeyMsg& key);
  // Writes a piece of the answer (or the whole final answer) into the side
  // question, creating it when none is open; see model_btw.cpp.
  void applyBTWOverlayImmediate(const std::string& text, bool final);
  void scrollBTW(int delta);
  // `dropRepeat` false: the shell's own echo of a new submission, which
  // always shows.
  void commitUserDisplayLine(const std::string& text, bool dropRepeat = true);
  void setInputText(const std::string& text);
  void recordHistoryEntry(const std::string& line, const std::vector<inputAttachment>& tokens = {});
  bool isCommandAvailable(const std::string& name) const;
  bool isConfiguredSlashControlLine(const std::string& line) const;
  // Empties the composer; `notifyBackend` also tells the back end to drop
  // its attachments.
  void resetComposer(bool notifyBackend);
  void clearInputOverlays();
  void returnFollowUpToComposer(const pendingPrompt& held);

  base::term::Cmd handleTaskResultMsg(const TaskResultMsg& msg);
  void handlePlanUpdateMsg(const std::vector<PlanEntry>& entries);
  base::term::Cmd handleSetHintMsg(const std::string& hint, base::Duration clearAfter,
                                   HintPriority priority, bool clearOnMessage);
  base::term::Cmd handleApprovalReviewHintMsg(const std::string& text, bool pending);
  base::term::Cmd handleRetryNoticeMsg(const std::string& text);
  // The retry notice goes once an answer of a model arrives.
  void clearRetryNoticeOnAnswer(const gateway::core::Event& ev);
  void handleSetRunningMsg(bool running);
  // True when anything the status line or welcome card shows changed.
  bool handleSetStatusMsg(const SetStatusMsg& msg);
  void handleAttachmentCountMsg(int count);
  void handleUserMessageMsg(const std::string& text);
  void handleBTWErrorMsg(const BTWErrorMsg& msg);
  base::term::Cmd handleStatusTickMsg();
  base::term::Cmd handleStatusRefreshMsg(const statusRefreshMsg& msg);
  bool lastBlockHasParticipantTurnFooter() const;

  std::vector<PlanEntry> plan_entries_;
  std::optional<btwOverlayState> btw_overlay_;
  bool btw_dismissed_ = false;
  bool show_turn_divider_ = false;
  base::Duration last_run_duration_{};
  bool has_last_run_duration_ = false;
  // Every run command carries a number; the one that holds the running
  // state is the current run, and only its result (or a direct call with no
  // number) ends it. Side questions sent while running never hold it.
  std::uint64_t last_run_seq_ = 0;
  std::uint64_t current_run_seq_ = 0;
  std::set<std::uint64_t> side_runs_;
  // Esc asked the current run to stop: a held line is not sent after it.
  bool run_interrupted_ = false;
  bool status_refresh_in_flight_ = false;

 public:
  // The frame's pieces: the transcript viewport as drawn, and the hint row,
  // status header and footer, each as a plain text (for mouse selection and
  // copying) and a styled one, both composed to the fixed-row content width.
  std::string renderViewportView() const;
  std::string viewportViewCacheKey(bool scrollbarVisible) const;
  std::string renderViewportLinesView(bool withSelection) const;
  std::string renderViewportScrollbar(std::string_view text) const;
  int viewportVisibleOffset() const;
  int viewportLineCount() const;
  int viewportMaxOffset() const;
  int frameTopTrim() const { return frame_top_trim_; }

  std::string buildHintText() const;
  std::string renderApprovalReviewHintText(std::string_view text) const;
  std::string hintRowText() const;
  std::string renderHintRowStyledText() const;
  std::string renderHintRow() const;
  std::string headerRowText() const;
  std::string renderHeaderRowStyledText() const;
  std::string renderStatusHeader() const;
  std::string footerHelpText() const;
  std::string footerLeftText() const;
  std::string footerContextText() const;
  std::string footerRowText() const;
  std::string renderFooterRowStyledText() const;
  std::string renderStatusFooter() const;
  std::string styleFooterLeft(std::string_view left) const;
  // A fixed row inside `style`: the plain text with the fixed selection in
  // reverse video when that selection lies in `area`, else the styled text.
  std::string renderFixedRow(std::string_view area, std::string_view plain, std::string_view styled,
                             const base::term::Style& style) const;
  std::string renderInputBar() const;

  // Pieces other parts of the screen provide (see least_h4.cpp).
  std::string promptHintText() const;
  std::string buildRunningHintText() const;
  std::string renderPromptModal() const;
  std::string renderInputOverlay() const;
  std::string renderPaletteOverlay() const;

 private:
  // The last viewport view and its key; emptying the key draws it again.
  mutable std::string last_viewport_view_key_;
  mutable std::string last_viewport_view_rendered_;
  // The viewport scrollbar is drawn before this time; zero when never shown.
  base::Time viewport_scrollbar_visible_until_;

  // ---------------------------------------------------------------------------
  // Viewport content sync, the per-block render cache and the height layout.
  // Writers of blocks mark them dirty (or the block list changed) and ask for
  // a sync; the sync re-renders what it must on the next tick, or not before
  // the user is back at the tail and selects nothing.
 public:
  // The viewport widget reads viewportStyledLines in place, so a model is
  // never copied.
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  // Rows above the composer: drawers, a pending follow-up, and five fixed
  // rows (blank, hint, blank, status header, rule).
  int preComposerFixedHeight() const;
  // Rows the open prompt modal takes between the drawers and the hint row.
  int promptModalReservedHeight() const;
  int bottomSectionHeight() const;
  // The viewport selection covers text.
  bool hasSelectionRange() const;
  const viewportLineCache& viewportLines() const { return viewport_cache_; }
  const viewportSyncState& viewportSync() const { return viewport_sync_; }
  const std::string& lastViewportViewKey() const { return last_viewport_view_key_; }

 private:
  void markViewportStructureDirty();
  base::term::Cmd ensureViewportSyncTick();
  base::term::Cmd ensureOffscreenViewportTick();
  base::term::Cmd flushPendingViewportSync();
  base::term::Cmd flushPendingOffscreenViewportSync(base::Time tickAt);
  void deferViewportSyncOffscreen();
  void beginDeferredViewportSync();
  void endDeferredViewportSync();
  void ensureViewportLayout();
  void renderViewportContent(std::string_view reason);
  void refreshViewportFollowStateFromOffset();

  // `before`, the block's entry to replace, lends the lines of the rows
  // that did not change and is left spent; with it the new entry keeps its
  // rows for the next render.
  viewportRenderEntry renderViewportEntry(Block& block, std::string key,
                                          const BlockRenderContext& ctx,
                                          viewportRenderEntry* before = nullptr);
  void rebuildViewportRenderCache(const BlockRenderContext& ctx);
  bool viewportRenderCacheMatchesDocument(const BlockRenderContext& ctx);
  void rebuildViewportLineCaches(const BlockRenderContext& ctx);
  // The same result as rebuilding the line lists when only the log tail
  // changed, by replacing the tail's lines alone.
  void replaceViewportStreamLines(const BlockRenderContext& ctx);
  // The lines of the uncommitted log tail (no block ids, no click tokens).
  viewportWrappedLines renderStreamViewportLines(const BlockRenderContext& ctx);
  bool syncDirtyViewportRenderEntries(const BlockRenderContext& ctx);
  int viewportRenderEntryIndex(std::string_view id) const;

  // ---------------------------------------------------------------------------
  // The drawers above the hint row and the running ticker (model_drawers.cpp,
  // running_ticker.cpp, model_btw.cpp). Only the side question's scroll
  // offset and the ticker's style cache are kept; the rest is drawn from the
  // model's state each frame.
  // The side question's drawer when one is open, else the plan's; its rows
  // (0 when empty) are taken from the viewport.
  std::string renderPrimaryDrawer() const;
  int primaryDrawerHeight() const;
  std::string renderPlanDrawer() const;
  std::string renderPendingQueueDrawer() const;
  int pendingQueueDrawerHeight() const;
  // The side question's content lines, wrapped to the drawer.
  std::vector<std::string> btwContentLines() const;
  int btwMaxScroll(int contentLines) const;
  void clampBTWScroll(int contentLines);
  std::string renderBTWDrawer() const;
  // One piece of the side question's answer; dropped once the drawer was
  // closed, until a new side question opens.
  base::term::Cmd handleBTWDelta(const std::string& text, bool final);
  // The spinner's current frame, plain, in the spinner's colour.
  std::string spinnerGlyphText() const;
  // The tip drawn still: animations off, a deferred sync or a slow frame.
  bool shouldRenderStaticRunningHint() const;
  // The ticker's five levels, dim to bright, built once per theme.
  const std::vector<base::term::Style>& runningTickerStyleSet() const;
  std::string renderRunningTickerText(std::string_view tip) const;
  mutable std::vector<base::term::Style> running_ticker_styles_;
  mutable std::string running_ticker_theme_key_;

  viewportLineCache viewport_cache_;
  viewportSyncState viewport_sync_;
  streamPlaybackState stream_playback_;
  bool selecting_ = false;        // a viewport selection drag
  bool input_selecting_ = false;  // a composer selection drag
  bool fixed_selecting_ = false;  // a selection drag in a fixed row
  bool user_scrolled_up_ = false;
  // The prompt modal (model_prompt.cpp): the open prompt owns the keys and
  // the paste; later requests wait, first in first out, unopened.
 public:
  const std::optional<promptState>& activePrompt() const { return active_prompt_; }
  std::size_t waitingPromptCount() const { return pending_prompts_.size(); }
  // Whether the open prompt takes a key or paste read at `at` (zero: now):
  // only once a frame has shown it and kPromptInputGuard has passed since.
  bool promptTakesInput(base::Time at = {}) const;
  // The open prompt's choices under its filter.
  std::vector<promptChoice> visiblePromptChoices() const;
  // The highlight and the 8-row window kept over the visible choices.
  void syncPromptChoiceWindow();

 private:
  // Opens the request, or queues it behind the open one; a request without
  // a reply queue is dropped.
  void enqueuePrompt(const PromptRequestMsg& req);
  // Answers the open prompt and opens the next waiting one.
  void finishPrompt(std::string line, const std::optional<base::Error>& err);
  void handlePromptKey(const base::term::KeyMsg& key);
  void handlePromptChoiceKey(const base::term::KeyMsg& key);
  void handlePromptChoiceEnter(const std::vector<promptChoice>& visible);
  void handlePromptPaste(const std::string& text);
  void clampPromptChoiceIndex();
  void openPrompt(const PromptRequestMsg& req);
  // The open prompt takes no input until a frame shows it and the guard
  // time has passed since.
  void startPromptGuard();
  // The tick that ends the open prompt's key guard, once per prompt.
  base::term::Cmd takePromptGuardCmd();
  base::term::Cmd handlePromptGuard(const promptGuardMsg& msg);
  std::optional<promptState> active_prompt_;
  std::deque<PromptRequestMsg> pending_prompts_;
  // Counts the guards started: a tick of an earlier one is stale.
  std::uint64_t prompt_guard_seq_ = 0;
  bool prompt_guard_armed_ = false;
  // When a frame on the terminal first showed the open prompt; zero until
  // then.
  base::Time prompt_shown_at_{};
  // Completion pickers and the command palette (model_completion.cpp). The
  // palette's list and slide, and the command list's rows, are above.
  void refreshMention();
  void refreshSkill();
  void applyMentionCompletion();
  void applySkillCompletion();
  std::pair<bool, base::term::Cmd> handleMentionKey(const base::term::KeyMsg& key);
  std::pair<bool, base::term::Cmd> handleSkillKey(const base::term::KeyMsg& key);
  void applySlashCommandCompletion();
  std::pair<bool, base::term::Cmd> handleSlashCommandKey(const base::term::KeyMsg& key);
  void openResumePicker();
  void activateResumePickerFromInput();
  void updateResumeCandidates();
  void applyResumeCompletion();
  std::pair<bool, base::term::Cmd> handleResumeKey(const base::term::KeyMsg& key);
  void syncSlashInputOverlays();
  // Opens the picker a sent command line has; true when that picker now
  // holds the line (it has rows, or their request is out).
  bool tryOpenSlashArgPicker(const std::string& line,
                             completionAction onEmpty = completionAction::kNone);
  void togglePalette();
  base::term::Cmd handlePaletteKey(const base::term::KeyMsg& key);
  // The palette, then the open pickers, in their order; nothing when no
  // overlay takes the key.
  std::optional<base::term::Cmd> handleOverlayKey(const base::term::KeyMsg& key);
  // Tab that no picker took: the first open picker, or a bare "/word".
  base::term::Cmd completeFromTab();
  // After a change of the composer text: every picker follows the text.
  base::term::Cmd handleCompletionAnswer(const completionAnswerMsg& msg);
  // The requests started while handling one message, as one command.
  base::term::Cmd takeCompletionCmds();

  void refreshMentionFor(completionAction action);
  void refreshSkillFor(completionAction action);
  void updateResumeCandidatesFor(completionAction action);
  void openResumePickerFor(completionAction onEmpty);
  void clearMentionFields();
  void clearSkillFields();
  void closeResumePicker();
  void closeSlashArgPicker();
  void clearSlashCommandRows();
  // Closes the pickers a resume or argument picker replaces.
  void closePickersForSlashPicker();
  // Up and down on a list of n rows, wrapping at both ends; false for
  // other keys.
  bool movePickerSelection(const base::term::KeyMsg& key, int& index, int n) const;
  // The keys of the mention and skill pickers, on one picker's fields.
  std::pair<bool, base::term::Cmd> handleWordPickerKey(const base::term::KeyMsg& key, int& index,
                                                       int n, void (Model::*clear)(),
                                                       void (Model::*apply)());
  // Replaces input [start, end) by `text`; one blank follows at the end.
  void insertCompletionText(const std::string& text, int start, int end);
  base::term::Cmd closePalette();
  pickerRowStyles pickerStyles() const;
  base::term::Cmd answerMentionOrSkill(const completionAnswerMsg& msg);
  base::term::Cmd answerResume(const completionAnswerMsg& msg);

  // The slash-argument picker and the guided wizards (slash_arg_picker.cpp,
  // wizard.cpp). Rows come through the completion runner; an Enter or a Tab
  // that needs fresh rows acts on their answer.
  void openSlashArgPicker(const std::string& command,
                          completionAction onEmpty = completionAction::kNone);
  void activateSlashArgPickerFromInput(const std::string& command);
  void updateSlashArgCandidates(completionAction action = completionAction::kNone);
  void applySlashArgCompletion();
  bool shouldExecuteSlashArgSelection(const std::string& command, const std::string& value) const;
  std::pair<bool, base::term::Cmd> handleSlashArgKey(const base::term::KeyMsg& key);
  // Enter on the rows now held: submit a complete line or fill the composer.
  base::term::Cmd acceptSlashArgSelection();
  base::term::Cmd answerSlashArg(const completionAnswerMsg& msg);
  const WizardDef* findWizard(std::string_view command) const;
  base::term::Cmd startWizardWithQuery(const WizardDef& def, const std::string& query);
  base::term::Cmd advanceWizardStepWithQuery(const std::string& answer, const std::string& query,
                                             const SlashArgCandidate* chosen);
  bool advanceWizardCursor();
  std::pair<bool, base::term::Cmd> handleWizardEnter();
  base::term::Cmd wizardSubmit();
  // Runs a wizard's connection as a submitted line runs, echoing `display`.
  base::term::Cmd runWizardConnect(const driver::ConnectConfig& config, const std::string& display);
  // Send on "/connect" with at most one word: the guided form, or the
  // command itself when no wizard is configured; none for other lines.
  std::optional<base::term::Cmd> startConnectWizardFromLine(const std::string& line);

  // The framed list (overlay_view.cpp).
  std::string renderCompletionOverlay(std::string_view title,
                                      const std::vector<std::string>& lines) const;

  std::string mention_query_;
  std::string mention_prefix_;
  std::vector<CompletionCandidate> mention_candidates_;
  int mention_index_ = 0;
  int mention_start_ = 0;
  int mention_end_ = 0;
  std::string skill_query_;
  std::vector<CompletionCandidate> skill_candidates_;
  int skill_index_ = 0;
  int skill_start_ = 0;
  int skill_end_ = 0;
  bool resume_active_ = false;
  std::string resume_query_;
  std::vector<ResumeCandidate> resume_candidates_;
  int resume_index_ = 0;
  bool slash_arg_active_ = false;
  std::string slash_arg_command_;
  std::string slash_arg_query_;
  std::vector<SlashArgCandidate> slash_arg_candidates_;
  int slash_arg_index_ = 0;
  completionRunner completion_;
  std::vector<base::term::Cmd> completion_cmds_;

  // ---------------------------------------------------------------------
  // The input bar, the prompt modal and the overlays (input_bar.cpp,
  // overlay_view.cpp).
 public:
  // The composer's plain rows as drawn, or the marker alone.
  std::vector<std::string> inputPlainLines() const;
  // The rest of the selected suggestion after the typed text, or "".
  std::string currentInputGhostHint() const;
  // The line that choosing the argument `value` would make.
  std::string suggestedSlashArgInput(std::string_view value) const;
  int promptModalInnerWidth() const;
  // The open prompt's question-and-detail rows and choice rows, wrapped to
  // the box; the rows the former can scroll by when they overflow it.
  struct promptModalParts {
    std::vector<std::string> header;
    std::vector<std::string> choices;
  };
  promptModalParts promptModalRowParts() const;
  int promptModalHeaderScrollMax() const;
  std::vector<std::string> renderPromptDetailLines(const std::vector<PromptDetail>& details) const;
  std::string renderPromptChoiceLine(std::string_view label, std::string_view value,
                                     std::string_view detail, bool alwaysVisible,
                                     bool selected) const;
  std::string renderPromptModalBox(const std::vector<std::string>& lines) const;
  std::string renderMentionList() const;
  // The open prompt's shown text (the filter, the answer or its stars) and
  // the cursor in it.
  std::pair<std::u32string, int> promptInputValue() const;
  std::string promptCursorGlyph() const;
  std::string renderPromptInputBar() const;

  // ---------------------------------------------------------------------
  // The mouse (model_mouse.cpp): scrollbars first, then the composer, the
  // fixed rows and the transcript select; the wheel scrolls; a click on a
  // transcript row toggles what that row stands for.
 public:
  base::term::Cmd handleViewportMousePress(int x, int y, base::term::MouseButton button,
                                           std::uint8_t mods);
  base::term::Cmd handleViewportMouseMotion(int x, int y, base::term::MouseButton button,
                                            std::uint8_t mods);
  base::term::Cmd handleViewportMouseRelease(int x, int y, base::term::MouseButton button,
                                             std::uint8_t mods);
  // The composer's or a fixed row's answer to a mouse event, when one takes it.
  std::optional<base::term::Cmd> handleSelectionAreasMouse(const base::term::MouseMsg& msg);
  std::pair<bool, base::term::Cmd> handleInputAreaMouse(int x, int y,
                                                        base::term::MouseButton button,
                                                        std::uint8_t mods,
                                                        base::term::MouseAction phase);
  std::pair<bool, base::term::Cmd> handleFixedAreaMouse(int x, int y,
                                                        base::term::MouseButton button,
                                                        std::uint8_t mods,
                                                        base::term::MouseAction phase);
  // True when the click changed some block's state.
  bool tryTogglePanelAtClick(int x, int y, base::term::MouseButton button, std::uint8_t mods);
  // Routes a row's click token; false for an unknown prefix, a block that is
  // not a turn block, or a toggle that changed nothing.
  bool tryToggleACPToolPanelToken(std::string_view blockID, std::string_view token);
  bool tryToggleACPReasoningToken(std::string_view blockID, std::string_view key);
  bool tryToggleACPExplorationStageToken(std::string_view blockID, std::string_view key);
  // Writes off the loop; the hint or the error comes with the result.
  base::term::Cmd copySelectionToClipboard(const std::string& text) const;
  base::term::Cmd handleSelectionCopied(const selectionCopiedMsg& msg);
  textSelectionPoint selectionStart() const { return selection_start_; }
  textSelectionPoint selectionEnd() const { return selection_end_; }
  textSelectionPoint inputSelectionStart() const { return input_selection_start_; }
  textSelectionPoint inputSelectionEnd() const { return input_selection_end_; }
  const std::string& fixedSelectionAreaName() const { return fixed_selection_area_; }
  textSelectionPoint fixedSelectionStart() const { return fixed_selection_start_; }
  textSelectionPoint fixedSelectionEnd() const { return fixed_selection_end_; }
  bool selecting() const { return selecting_; }

 private:
  base::term::Cmd scrollTranscriptByWheel(const base::term::MouseMsg& msg);

  // ---------------------------------------------------------------------
  // The main turn of a submitted line before its first event
  // (model_pending_turn.cpp): the line's run opens its block at once, keyed
  // by a session id of its own until the real session's first event adopts
  // it, so a run stopped or failed before any output still says so.
 private:
  // Closes whatever main turn is still open and opens the block of the run
  // numbered `seq`.
  void openPendingMainACPTurn(std::uint64_t seq);
  // True while the open main turn is the submitted line's and no event of
  // its session has reached it yet.
  bool mainTurnAwaitsFirstEvent() const;
  std::string pending_main_session_id_;
  base::Time pending_main_started_at_;

  // Idle frames: an update that changes nothing shown (a status tick, a
  // status refresh that finds the same status) asks for no frame.
 public:
  bool ViewChanged() const override { return view_changed_; }

 private:
  bool view_changed_ = true;

 private:
  friend struct InputBarTestAccess;
};

// Trimmed, every run of white space one blank: user lines that differ only
// in spacing count as the same line.
std::string normalizeUserDisplayLine(std::string_view text);
// The lower-cased command word of a "/" line without its "/"; "" otherwise.
std::string slashCommandName(std::string_view line);

// Builds the model; never fails.
std::shared_ptr<Model> NewModel(Config cfg, ModelOptions options = {});

}  // namespace nuvrel::tui::tuiapp
