/*
 * Builds and drives the chat screen's model. The constructor resolves a theme from the config's
 * colour settings and theme sources, sets up the command palette, composer, spinner, viewport and
 * key map, applies the theme, then pulls status, mode and workspace from config callbacks. Init
 * commits the initial log lines and starts the status tick and spinner. Update is the one entry
 * for messages: render events return first; anything else flushes held output, then dispatches by
 * type, and both paths merge in pending completion and prompt-guard commands. applyTheme is the
 * hub that restyles every widget and redraws the transcript.
 */
#include "tui/tuiapp/model.h"
#include "tui/program/timers.h"

#include <algorithm>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "tui/blocks/theme_key.h"
#include "tui/narrative/narrative_markdown.h"
#include "tui/tuikit/sanitize.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;
using base::term::Msg;

// Built once; the running hint picks a tip by running_tip_ modulo the list size.
const std::vector<std::string>& runningTips() {
  static const std::vector<std::string> tips = {
      "Send follow-up guidance while the current run is still active.",
      "Use #path to anchor the model on exact files.",
      "/model can switch both model and reasoning level.",
      "Press Esc to interrupt, Enter to submit another message.",
      "Review the latest tool output before sending follow-up guidance.",
  };
  return tips;
}

// Shared by every spinner the model makes.
const std::vector<std::string>& spinnerFrames() {
  static const std::vector<std::string> frames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  return frames;
}

namespace {

// Equal when neither time is before the other; this is used to match a Ctrl-C expiry to the moment
// it was armed.
bool sameTime(const base::Time& a, const base::Time& b) {
  return !a.Before(b) && !b.Before(a);
}

// Schedules a TickStatusMsg after kStatusTickInterval.
Cmd statusTickCmd() {
  return base::term::Tick(kStatusTickInterval, [](base::Time) { return Msg(TickStatusMsg{}); });
}

// A blank or whitespace-only model name shows as kNotConfiguredModel.
std::string trimmedModelOrUnset(std::string_view model) {
  std::string m = base::TrimSpace(model);
  return m.empty() ? kNotConfiguredModel : m;
}

}  // namespace

std::shared_ptr<Model> NewModel(Config cfg, ModelOptions options) {
  return std::make_shared<Model>(std::move(cfg), std::move(options));
}

Model::Model(Config cfg, ModelOptions options)
    : cfg_(std::move(cfg)), options_(std::move(options)) {
  // Every later Now() call (the update timer, input stamps, the scrollbar) needs a clock, so a
  // missing one falls back to the system clock.
  if (!options_.clock) options_.clock = base::SystemClock();

  tuikit::ThemeOptions topts;
  // A profile counts as known only when the config names one other than kUnknown.
  topts.ProfileKnown = cfg_.ColorProfile != base::term::Profile::kUnknown;
  topts.ColorProfile = cfg_.ColorProfile;
  topts.NoColor = cfg_.NoColor;
  const tuikit::Theme resolved = tuikit::resolveTheme(topts, options_.theme_sources);
  // Only auto-background themes re-resolve later from the background colour the terminal reports.
  theme_auto_ = tuikit::ThemeUsesAutoBackground(options_.theme_sources);
  color_profile_ = resolved.Profile;
  no_color_ = cfg_.NoColor;
  no_animation_ = cfg_.NoAnimation;

  palette_ = base::term::List({}, 20, 10);
  palette_.delegate.show_description = true;
  palette_.delegate.spacing = 1;
  palette_.show_help = false;
  palette_.show_status_bar = false;
  palette_.filtering_enabled = true;

  textarea_.placeholder = "Type your message, @agent, #path/to/file, or $skill";
  // The prompt ("> ", then blanks) is set with the chrome at the end.
  textarea_.char_limit = 0;
  // The composer opens one row tall and may grow to four.
  textarea_.SetWidth(80);
  textarea_.SetMaxHeight(4);
  textarea_.SetHeight(1);
  textarea_.Focus();

  spinner_ = base::term::Spinner(spinnerFrames(), kSpinnerInterval);

  viewport_ = base::term::Viewport(80, 20);
  viewport_.mouse_wheel_delta = 5;
  viewport_.horizontal_step = 0;
  // The arrow bindings are given no keys, so by keyboard only the page keys below scroll the
  // transcript.
  viewport_.keys.up = KeyBinding({}, "", "", true);
  viewport_.keys.down = KeyBinding({}, "", "", true);
  viewport_.keys.left = KeyBinding({}, "", "", true);
  viewport_.keys.right = KeyBinding({}, "", "", true);
  viewport_.keys.page_up = KeyBinding({"pgup"});
  viewport_.keys.page_down = KeyBinding({"pgdown"});
  viewport_.keys.half_page_up = KeyBinding({"shift+pgup"});
  viewport_.keys.half_page_down = KeyBinding({"shift+pgdown"});

  keys_ = defaultKeyMap(isWSL(options_.wsl_sources));

  // Reserved up front so the latency window never reallocates while samples are recorded.
  input_latency_.window.reserve(kInputLatencyWindow);
  diag_.RedrawMode = "fullscreen";
  welcome_card_pending_ = cfg_.ShowWelcomeCard;

  // Applying the theme also sets the composer chrome and syncs the transcript, so widgets are
  // styled before any status text is pulled in.
  applyTheme(resolved);

  // The Mode key works only when the config turns on mode toggling.
  if (!cfg_.ToggleMode) keys_.Mode.disabled = true;

  if (cfg_.RefreshStatus) {
    // Counted on each call so diagnostics show how often the driver is queried.
    ++diag_.DriverStatusCalls;
    const auto [model, context] = cfg_.RefreshStatus();
    status_model_ = trimmedModelOrUnset(model);
    status_context_ = base::TrimSpace(context);
  }
  refreshModeLabelFromConfig();
  // The configured workspace is replaced only when the callback returns a non-blank value.
  if (cfg_.RefreshWorkspace) {
    if (std::string ws = base::TrimSpace(cfg_.RefreshWorkspace()); !ws.empty()) {
      cfg_.Workspace = std::move(ws);
    }
  }
  setCommands(cfg_.Commands);
  applyTextareaChrome();
}

// ---------------------------------------------------------------------------
// Start-up and routing

Cmd Model::Init() {
  // Blank initial lines are skipped; each kept line gets a style detected from its text.
  for (const std::string& line : cfg_.InitialLogs) {
    if (base::TrimSpace(line).empty()) continue;
    doc_.Append(std::make_shared<TranscriptBlock>(
        line, tuikit::DetectLineStyleWithContext(line, tuikit::LineStylePlain)));
  }
  // True only when at least one initial line was kept.
  has_committed_line_ = doc_.Len() > 0;
  syncViewportContent();
  std::vector<Cmd> cmds = {statusTickCmd(), spinner_.Tick()};
  if (theme_auto_) cmds.push_back(base::term::RequestBackgroundColor());
  return base::term::Batch(std::move(cmds));
}

Cmd Model::Update(const Msg& msg) {
  // Timed whole, whichever way it returns: the frame's cost includes it.
  struct updateTimer {
    // The destructor adds the elapsed time to update_since_frame_ on every return path, including
    // the early render-event return.
    const Model& m;
    base::Time start;
    ~updateTimer() { m.update_since_frame_ += m.options_.clock->Now().Sub(start); }
  } timer{*this, options_.clock->Now()};
  // A status tick only starts the refresh; its answer shows something new
  // only when the status differs (it says so) or when held output is applied
  // first.
  view_changed_ =
      !msg.Is<TickStatusMsg>() && !(msg.Is<statusRefreshMsg>() && !pending_render_events_.hasAny());
  // Render events return here, before held batches are flushed and before the type dispatch below.
  if (auto taken = dispatchRenderEvent(msg))
    return combineCmds({std::move(*taken), takeCompletionCmds(), takePromptGuardCmd()});
  // Held batches are applied before this message's handler runs, and their command is combined
  // first.
  Cmd flushed = flushPendingDeferredBatches();
  Cmd cmd;
  if (const auto* bg = msg.As<base::term::BackgroundColorMsg>()) {
    handleBackgroundColor(bg->color);
  } else if (msg.Is<base::term::SpinnerTickMsg>()) {
    cmd = handleSpinnerTick(msg);
  } else if (msg.Is<paletteAnimationMsg>()) {
    cmd = handlePaletteAnimation();
  } else if (const auto* cp = msg.As<base::term::ColorProfileMsg>()) {
    handleColorProfile(cp->profile);
  } else if (const auto* paste = msg.As<base::term::PasteMsg>()) {
    // Pastes and keys stamp their arrival time so input latency can be measured before handling
    // starts.
    stampInput();
    cmd = handlePaste(paste->text, paste->read_at);
  } else if (const auto* read = msg.As<clipboardReadMsg>()) {
    cmd = handleClipboardRead(*read);
  } else if (const auto* written = msg.As<clipboardWrittenMsg>()) {
    cmd = handleClipboardWritten(*written);
  } else if (const auto* copied = msg.As<selectionCopiedMsg>()) {
    cmd = handleSelectionCopied(*copied);
  } else if (const auto* refreshed = msg.As<statusRefreshMsg>()) {
    cmd = handleStatusRefreshMsg(*refreshed);
  } else if (const auto* clear = msg.As<clearHintMsg>()) {
    removeHintByID(clear->id);
  } else if (msg.Is<base::term::BlurMsg>()) {
    focused_ = false;
  } else if (const auto* size = msg.As<base::term::WindowSizeMsg>()) {
    cmd = handleWindowSize(size->width, size->height);
  } else if (const auto* expire = msg.As<ctrlCExpireMsg>()) {
    handleCtrlCExpire(*expire);
  } else if (const auto* guard = msg.As<promptGuardMsg>()) {
    cmd = handlePromptGuard(*guard);
  } else if (msg.Is<base::term::FocusMsg>()) {
    focused_ = true;
    if (theme_auto_) cmd = base::term::RequestBackgroundColor();
  } else if (const auto* mouse = msg.As<base::term::MouseMsg>()) {
    cmd = handleMouse(*mouse);
  } else if (const auto* key = msg.As<base::term::KeyMsg>()) {
    stampInput();
    cmd = handleKey(*key);
  } else if (auto result = handleKeyResultMsg(msg)) {
    cmd = std::move(*result);
  } else if (const auto* answer = msg.As<completionAnswerMsg>()) {
    cmd = handleCompletionAnswer(*answer);
  }
  return combineCmds(
      {std::move(flushed), std::move(cmd), takeCompletionCmds(), takePromptGuardCmd()});
}

void Model::stampInput() {
  stampInputArrival(diag_, input_latency_, options_.clock->Now());
}

Cmd Model::handleWindowSize(int width, int height) {
  // Stored first because the chrome and layout steps below read the new size.
  width_ = width;
  height_ = height;
  // The whole screen is drawn again (a new size, or the program continued
  // after a stop): an open prompt is shown anew, and its guard starts again.
  if (active_prompt_) startPromptGuard();
  applyTextareaChrome();
  // A width of 0 or less is treated as 3. Help takes half the width, never under 20: width 100
  // gives 50, width 30 gives 20.
  const int w = width <= 0 ? 3 : width;
  help_.width = std::max(20, std::max(w, 20) / 2);
  // Example: a 100 by 40 screen gives a palette 88 wide and 16 tall (40-10 clamped to 8..16).
  palette_.SetSize(std::max(w - 12, 30), std::clamp(height - 10, 8, 16));
  viewport_.SetHeight(computeLayout().first);
  // Two cells come off, plus one more from width 48 upward: width 80 gives 77, width 40 gives 38,
  // never below 1.
  viewport_.SetWidth(std::max(width - 2 - (width >= 48 ? 1 : 0), 1));
  syncPaletteAnimationTarget();
  // Cleared right after, so the welcome card is appended on the first size only.
  if (welcome_card_pending_) {
    appendWelcomeCard();
    welcome_card_pending_ = false;
  }
  syncViewportContent();
  // Only the first size jumps to the bottom; later resizes keep the scroll position.
  if (!ready_) {
    ready_ = true;
    viewport_.GotoBottom();
  }
  return theme_auto_ ? base::term::RequestBackgroundColor() : Cmd{};
}

void Model::handleBackgroundColor(const base::term::Color& color) {
  // Reported colours are ignored unless the theme follows the terminal background.
  if (!theme_auto_) return;
  applyTheme(tuikit::ResolveThemeWithBackgroundColor(color, no_color_, color_profile_,
                                                     options_.theme_sources));
}

void Model::handleColorProfile(base::term::Profile profile) {
  // Nothing changes with colour off, an unknown profile or the current one; otherwise the current
  // dark or light choice is kept and only the profile changes.
  if (no_color_ || profile == base::term::Profile::kUnknown || profile == color_profile_) return;
  color_profile_ = profile;
  tuikit::ThemeOptions o;
  o.DarkKnown = true;
  o.Dark = theme_.IsDark;
  o.ProfileKnown = true;
  o.ColorProfile = profile;
  o.NoColor = false;
  applyTheme(tuikit::resolveTheme(o, options_.theme_sources));
}

void Model::handleCtrlCExpire(const ctrlCExpireMsg& msg) {
  // An expiry from an earlier arm (another seq or arm time) is ignored, so it cannot clear a newer
  // Ctrl-C arm.
  if (msg.seq != ctrl_c_arm_seq_ || !sameTime(msg.armedAt, last_ctrl_c_at_)) return;
  ctrl_c_armed_ = false;
  last_ctrl_c_at_ = base::Time();
  removeHintsByText(kCtrlCQuitHint);
}

Cmd Model::handleSpinnerTick(const Msg& msg) {
  // Ticks with another spinner id are dropped. The scheduled flag is cleared here and set again
  // only when a new tick is returned, so once the run stops the chain ends.
  if (msg.As<base::term::SpinnerTickMsg>()->id != spinner_.id()) return {};
  spinner_tick_scheduled_ = false;
  if (!running_) return {};
  if (shouldDeferStreamViewportSync()) {
    // Hold the frame; only keep the tick alive.
    spinner_tick_scheduled_ = true;
    return spinner_.Tick();
  }
  Cmd next = spinner_.Update(msg);
  // An empty command means a tick left over from an earlier start, so no new tick is scheduled.
  if (!next) return {};  // left over from an earlier start
  spinner_tick_scheduled_ = true;
  // Tips advance only while no prompt is open, once every kRunningTipFrames ticks, wrapping at the
  // end of the list.
  if (!active_prompt_) {
    ++running_tick_;
    if (running_tick_ % kRunningTipFrames == 0) {
      running_tip_ = (running_tip_ + 1) % static_cast<int>(runningTips().size());
    }
  }
  return next;
}

Cmd Model::handlePaletteAnimation() {
  // The palette moves 3 lines per frame toward its target, or jumps there with animation off.
  // Example: opening to 8 lines goes 3, 6, 8, then animation stops.
  if (!palette_animating_) return {};
  const int target = show_palette_ ? fullPaletteLineCount() : 0;
  if (no_animation_) {
    palette_anim_lines_ = target;
  } else if (palette_anim_lines_ < target) {
    palette_anim_lines_ = std::min(palette_anim_lines_ + 3, target);
  } else if (palette_anim_lines_ > target) {
    palette_anim_lines_ = std::max(palette_anim_lines_ - 3, target);
  }
  if (palette_anim_lines_ != target) return paletteAnimationCmd();
  palette_animating_ = false;
  return {};
}

// ---------------------------------------------------------------------------
// Theme, commands, welcome card

void Model::applyTheme(const tuikit::Theme& theme) {
  theme_ = theme;
  theme_cache_key_ = themeRenderCacheKey(theme_);
  // Cleared so the running ticker's styles are rebuilt under the new theme.
  running_ticker_styles_.clear();
  running_ticker_theme_key_.clear();
  // Rendered Markdown carries the old theme's colours.
  clearMarkdownRenderCache();
  configureHelpStyles(&help_, theme_);
  applyPaletteTheme();
  applyTextareaStyles();
  spinner_.SetStyle(tuikit::fgStyle(theme_.SpinnerFg));
  refreshHistoryTailState();
  applyTextareaChrome();
  syncViewportContent();
}

void Model::applyPaletteTheme() {
  palette_.title_style = theme_.TitleStyle();
  palette_.pagination_style = tuikit::quietStyle(theme_, theme_.HelpHintFg);
  palette_.help_style = tuikit::quietStyle(theme_, theme_.HelpHintFg);
}

void Model::applyTextareaStyles() {
  for (base::term::TextAreaStyles* s : {&textarea_.focused_style, &textarea_.blurred_style}) {
    s->base = base::term::Style();
    s->cursor_line = base::term::Style();
    s->prompt = theme_.PromptStyle();
    s->text = tuikit::fgStyle(theme_.TextPrimary);
    s->placeholder = tuikit::quietStyle(theme_, theme_.HelpHintFg);
  }
  textarea_.cursor_style.color = theme_.CursorFg;
  textarea_.cursor_style.shape = base::term::CursorShape::kBlock;
  textarea_.cursor_style.blink = true;
}

void Model::setCommands(const std::vector<std::string>& names) {
  // The config keeps the full list, blanks included; only non-blank names become palette items.
  cfg_.Commands = names;
  std::vector<std::shared_ptr<base::term::ListItem>> items;
  for (const std::string& name : names) {
    if (base::TrimSpace(name).empty()) continue;
    items.push_back(std::make_shared<commandItem>(name));
  }
  palette_.title = "Commands";
  palette_.SetItems(std::move(items));
  refreshSlashCommands();
}

std::string Model::currentWelcomeModelName() const {
  if (std::string m = base::TrimSpace(status_model_); !m.empty()) return m;
  if (std::string m = base::TrimSpace(cfg_.ModelAlias); !m.empty()) return m;
  return kNotConfiguredModel;
}

void Model::appendWelcomeCard() {
  doc_.Append(
      std::make_shared<WelcomeBlock>(cfg_.Version, cfg_.Workspace, currentWelcomeModelName()));
  has_committed_line_ = true;
  last_committed_style_ = tuikit::LineStylePlain;
}

// Only the first welcome block is checked; returns true only when its workspace or model changed
// and it was marked dirty.
bool Model::syncWelcomeCardBlock() {
  const auto cards = doc_.FindByKind(kBlockWelcome);
  if (cards.empty()) return false;
  auto* card = dynamic_cast<WelcomeBlock*>(cards.front().get());
  if (card == nullptr) return false;
  const std::string ws = base::TrimSpace(cfg_.Workspace);
  const std::string model = currentWelcomeModelName();
  if (card->Workspace == ws && card->ModelName == model) return false;
  card->Workspace = ws;
  card->ModelName = model;
  markViewportBlockDirty(card->BlockID());
  return true;
}

int Model::fixedRowContentWidth() const {
  // The screen width counts as at least 20, so the content is at least 14 cells wide.
  return std::max(width_, 20) - 6;
}

void Model::syncPaletteAnimationTarget() {
  // During an animation the line count is left for handlePaletteAnimation to step.
  if (palette_animating_) return;
  palette_anim_lines_ = show_palette_ ? fullPaletteLineCount() : 0;
}

// ---------------------------------------------------------------------------
// Composer and history

// ---------------------------------------------------------------------------
// Status and running state

bool Model::refreshModeLabelFromConfig() {
  // Returns true only when the trimmed label differs from the one shown.
  if (!cfg_.ModeLabel) return false;
  std::string label = base::TrimSpace(cfg_.ModeLabel());
  if (label == status_mode_label_) return false;
  status_mode_label_ = std::move(label);
  return true;
}

}  // namespace nuvrel::tui::tuiapp
