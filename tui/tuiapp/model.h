#pragma once
// The terminal UI's application model: built from a Config, started by Init,
// routed by Update and drawn by Render. Everything here runs on the
// framework's one update loop; blocking work (the periodic status refresh,
// submitted lines) runs on background commands that answer with messages.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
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
#include "tui/tuiapp/app_config.h"
#include "tui/tuiapp/completion_runner.h"
#include "tui/tuiapp/composer_attachments.h"
#include "tui/tuiapp/diagnostics.h"
#include "tui/tuiapp/document.h"
#include "tui/tuiapp/keymap.h"
#include "tui/tuiapp/log_blocks.h"
#include "tui/tuiapp/render_diagnostics.h"
#include "tui/tuiapp/render_queue.h"
#include "tui/tuiapp/timers.h"
#include "tui/tuikit/theme.h"

namespace nuvrel::tui::tuiapp {

// The tips the running hint cycles through, and the spinner's frames.
const std::vector<std::string>& runningTips();
const std::vector<std::string>& spinnerFrames();
inline constexpr base::Duration kSpinnerInterval = std::chrono::milliseconds(60);
inline constexpr base::Duration kStatusTickInterval = std::chrono::milliseconds(1200);
inline constexpr base::Duration kPaletteFrame = std::chrono::milliseconds(16);
inline constexpr int kRunningTipFrames = 60;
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

// A guided wizard in progress: its definition, the step asked and the
// answers so far.
struct wizardRun {
  WizardDef def;
  int step = 0;
  WizardAnswers answers;
};

// A line entered while a run was active, sent when that run ends well.
struct pendingFollowUp {
  std::string line;
  std::string display;
  std::vector<Attachment> attachments;
};

struct textSelectionPoint {
  int line = -1;
  int col = -1;
};

class Model : public base::term::Model {
 public:
  Model(Config cfg, ModelOptions options);

  base::term::Cmd Init() override;
  base::term::Cmd Update(const base::term::Msg& msg) override;
  base::term::View Render() const override;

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
  int fullPaletteLineCount() const { return 0; }  // the palette overlay is not drawn yet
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
  const std::optional<pendingFollowUp>& pendingFollowUpLine() const { return pending_follow_up_; }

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

 private:
  friend struct ModelTestAccess;

  // Routing.
  base::term::Cmd handleWindowSize(int width, int height);
  base::term::Cmd handleSpinnerTick(const base::term::Msg& msg);
  base::term::Cmd handlePaletteAnimation();
  void handleBackgroundColor(const base::term::Color& color);
  void handleColorProfile(base::term::Profile profile);
  void handleCtrlCExpire(const ctrlCExpireMsg& msg);
  void stampInput();

  // Shell.
  base::term::Cmd handleKey(const base::term::KeyMsg& key);
  base::term::Cmd handleCtrlC();
  base::term::Cmd handleMouse(const base::term::MouseMsg&) { return {}; }
  base::term::Cmd handlePaste(const std::string& text);
  void resetComposer(bool clearAttachments);
  void recordHistoryEntry(const std::string& line, const std::vector<inputAttachment>& tokens = {});

  // Composer input and line submission.
  base::term::Cmd handleComposerKey(const base::term::KeyMsg& key);
  base::term::Cmd submitComposerLine();
  base::term::Cmd submitLineWithDisplayAndAttachments(const std::string& line,
                                                      const std::string& display,
                                                      const std::vector<Attachment>& attachments);
  // Echoes the line, marks the model running and runs ExecuteLine.
  base::term::Cmd runLine(const std::string& line, const std::string& display,
                          const std::vector<Attachment>& attachments);
  base::term::Cmd handleTaskResultMsg(const TaskResultMsg& msg);
  void returnFollowUpToComposer(const pendingFollowUp& held);
  void echoUserLine(const std::string& display);
  // A line naming a row of the command table that the config offers.
  bool isSlashTableCommandLine(const std::string& line) const;
  // A line naming a table row or any offered command.
  bool isSlashCommandLine(const std::string& line) const;
  bool isOfferedCommand(const std::string& name) const;
  void setInputText(const std::string& text);
  std::string displayLineWithAttachments(const std::string& text) const;
  std::string currentInputGhostHint() const { return ""; }  // the pickers fill this in
  void syncInputFromTextarea();
  void syncTextareaFromInput();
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
  base::term::Cmd handleStatusTickMsg();
  void handleSetStatusMsg(const SetStatusMsg& msg);
  void handleSetRunningMsg(bool running);
  base::term::Cmd resumeRunningAnimationIfNeeded();
  bool refreshModeLabelFromConfig();
  void startRunningAnimation();

  // Transcript.
  base::term::Cmd handleLogChunk(std::string_view chunk);
  void commitLine(const std::string& line);
  void insertSpacing(tuikit::LineStyle style, const std::string& line);
  void resetConversationView();
  void refreshHistoryTailState();
  base::term::Cmd requestStreamViewportSync();

  // A turn's events (driver bridge).
  base::term::Cmd handleGatewayEventEnvelope(const gateway::core::EventEnvelope& env);
  void appendAnswerText(const std::string& text, bool final);
  void finishLiveAnswer();
  void settleOpenLine(const std::string& line);
  void enqueuePrompt(const PromptRequestMsg& req);

  // Rendering and layout.
  void syncViewportContent();
  void markViewportBlockDirty(std::string_view id);
  bool shouldDeferStreamViewportSync() const;
  void applyTextareaChrome();
  void adjustTextareaHeight();
  int desiredComposerRows() const;
  void applyPaletteTheme();
  void applyTextareaStyles();
  std::string renderHintRow() const;
  std::string renderStatusHeader() const;
  std::string renderStatusFooter() const;
  std::string buildHintText() const;
  std::string footerLeftText() const;
  std::string footerHelpText() const;
  std::string styleFooterLeft(std::string_view left) const;
  std::string renderInputBar() const;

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

  // Called by the router, owned by the viewport, transcript and shell code;
  // least_h7.cpp holds their least forms until those land.
  base::term::Cmd flushPendingViewportSync();
  base::term::Cmd flushPendingOffscreenViewportSync(base::Time at);
  void beginDeferredViewportSync();
  void endDeferredViewportSync();
  void ensureViewportLayout();
  base::term::Cmd applyTranscriptEvents(const std::vector<TranscriptEvent>& events);
  void handleParticipantStatusMsg(const ParticipantStatusMsg& msg);
  void handleUserMessageMsg(const std::string& text);
  void handleAttachmentCountMsg(int count);
  void handlePlanUpdateMsg(const std::vector<PlanEntry>& entries);
  base::term::Cmd handleApprovalReviewHintMsg(const std::string& text, bool pending);
  base::term::Cmd handleSetHintMsg(const std::string& hint, base::Duration clearAfter,
                                   HintPriority priority, bool clearOnMessage);
  bool offscreen_viewport_tick_scheduled_ = false;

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

  bool welcome_card_pending_ = false;
  bool ready_ = false;

  base::term::Viewport viewport_{80, 20};
  int viewport_follow_state_ = 0;  // 0: following the tail
  bool viewport_sync_pending_ = false;
  bool viewport_sync_tick_scheduled_ = false;
  std::set<std::string> dirty_blocks_;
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
  std::optional<wizardRun> wizard_;
  std::optional<pendingFollowUp> pending_follow_up_;
  // The streamed answer: its blocks, the open line's block and raw text.
  std::vector<std::string> live_answer_ids_;
  std::shared_ptr<TranscriptBlock> live_answer_open_;
  std::string live_answer_raw_;
  // The run was interrupted, or its turn reported an error: a held
  // follow-up goes back to the composer.
  bool run_interrupted_ = false;
  bool run_failed_ = false;

  base::term::List palette_;
  bool show_palette_ = false;
  bool palette_animating_ = false;
  int palette_anim_lines_ = 0;
  std::optional<PromptRequestMsg> active_prompt_;
  std::vector<std::string> slash_candidates_;
  int slash_index_ = 0;
  std::string slash_prefix_;

  bool running_ = false;
  base::term::Spinner spinner_;
  bool quit_ = false;
  int running_tick_ = 0;
  int running_tip_ = 0;
  bool spinner_tick_scheduled_ = false;
  base::Time run_started_at_;

  std::string status_model_, status_context_, status_mode_label_;
  std::string approval_review_hint_;
  std::string hint_;
  std::vector<hintEntry> hint_entries_;
  std::uint64_t next_hint_id_ = 0;

  // Observed while drawing, so kept apart from the drawn state.
  mutable inputLatencyState input_latency_;
  mutable Diagnostics diag_;

  bool ctrl_c_armed_ = false;
  base::Time last_ctrl_c_at_;
  std::uint64_t ctrl_c_arm_seq_ = 0;

  mutable int frame_top_trim_ = 0;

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
  void refreshInputPickers();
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

  // Owned elsewhere; least_h9.cpp holds their least forms until they land.
  void clearInputOverlays();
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
};

// Builds the model; never fails.
std::shared_ptr<Model> NewModel(Config cfg, ModelOptions options = {});

// The frame fitted to the window: rows dropped from the top past `height`,
// rows padded to `width`, missing rows added. Gives the rows dropped.
std::pair<std::string, int> normalizeFullscreenFrameWithTopTrim(std::string_view frame, int width,
                                                                int height);
// Every line of a non-empty block prefixed with `n` blanks.
std::string insetRenderedBlock(std::string_view block, int n);

// Two texts sharing one row of `w` columns, each cut by its own function.
using fitFunc = std::string (*)(std::string_view, int);
std::pair<std::string, std::string> fitFooterParts(int w, std::string_view left,
                                                   std::string_view right, fitFunc fitL,
                                                   fitFunc fitR, int minL, int minR);
// Compact counts such as 12.5k rounded to 13k; "0" shows nothing.
std::string formatStatusContextDisplay(std::string_view text);

}  // namespace nuvrel::tui::tuiapp
