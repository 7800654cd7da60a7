// The running hint: the spinner and a tip, with a highlight sweeping across
// the tip's letters while frames are cheap and the view follows the run.

#include <cmath>
#include <cstdlib>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "tui/blocks/theme_key.h"
#include "tui/tuiapp/model.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {

namespace {

// A frame this slow shows the tip still until frames get cheaper.
constexpr base::Duration kTickerSlowFrame = std::chrono::milliseconds(40);
// Columns the highlight moves per tick, how far it reaches on each side and
// the columns it spends outside the tip on each side.
constexpr double kTickerStep = 0.55;
constexpr double kTickerFalloff = 5.5;
constexpr double kTickerMargin = 4;
constexpr int kTickerLevels = 5;

int tickerLevel(double a) {
  if (a >= 0.82) return 4;
  if (a >= 0.62) return 3;
  if (a >= 0.42) return 2;
  if (a >= 0.22) return 1;
  return 0;
}

}  // namespace

void Model::startRunningAnimation() {
  running_tick_ = 0;
  spinner_tick_scheduled_ = false;
  const auto n = static_cast<std::int64_t>(runningTips().size());
  // The clock picks the first tip, so runs do not always open on the same one.
  running_tip_ = n == 0 ? 0 : static_cast<int>(std::llabs(options_.clock->Now().UnixNano() % n));
}

base::term::Cmd Model::resumeRunningAnimationIfNeeded() {
  if (!running_ || spinner_tick_scheduled_ || shouldDeferStreamViewportSync()) return {};
  spinner_tick_scheduled_ = true;
  return spinner_.Tick();
}

bool Model::shouldRenderStaticRunningHint() const {
  if (no_animation_) return true;
  if (running_ && shouldDeferStreamViewportSync()) return true;
  return stream_playback_.LastFrameRenderCost >= kTickerSlowFrame;
}

std::string Model::spinnerGlyphText() const {
  std::string glyph = base::TrimSpace(base::term::Strip(spinner_.View()));
  if (glyph.empty()) glyph = "⠋";
  return tuikit::fgStyle(theme_.SpinnerFg).Render(glyph);
}

std::string Model::buildRunningHintText() const {
  const std::string shownGlyph = spinnerGlyphText();
  const auto& tips = runningTips();
  if (tips.empty()) return shownGlyph;
  const std::string& tip = tips[static_cast<std::size_t>(running_tip_) % tips.size()];
  std::string text;
  if (shouldRenderStaticRunningHint()) {
    ++diag_.RunningTickerStaticRenders;
    text = tuikit::quietStyle(theme_, theme_.HelpHintFg).Render(base::TrimSpace(tip));
  } else {
    text = renderRunningTickerText(tip);
  }
  return shownGlyph + " " + text;
}

const std::vector<base::term::Style>& Model::runningTickerStyleSet() const {
  const std::string key = theme_cache_key_.empty() ? themeRenderCacheKey(theme_) : theme_cache_key_;
  if (running_ticker_styles_.size() == kTickerLevels && running_ticker_theme_key_ == key) {
    return running_ticker_styles_;
  }
  ++diag_.RunningTickerStyleCacheMisses;
  running_ticker_theme_key_ = key;
  running_ticker_styles_ = {
      tuikit::quietStyle(theme_, theme_.HelpHintFg),
      tuikit::quietStyle(theme_, theme_.SecondaryText),
      tuikit::fgStyle(theme_.Info),
      tuikit::fgStyle(theme_.SpinnerFg),
      tuikit::fgStyle(theme_.Focus),
  };
  return running_ticker_styles_;
}

std::string Model::renderRunningTickerText(std::string_view tipIn) const {
  const std::string tip = base::TrimSpace(tipIn);
  if (tip.empty()) return "";
  const double span = std::max(base::term::Width(tip), 1) + 2 * kTickerMargin;
  const double center = std::fmod(kTickerStep * static_cast<double>(running_tick_), span);
  const std::vector<base::term::Style>& styles = runningTickerStyleSet();
  if (styles.size() < kTickerLevels) return tip;
  ++diag_.RunningTickerAnimatedRenders;
  // Neighbouring characters of one level share one styled run.
  std::string out;
  std::size_t runStart = 0;
  int runLevel = -1;
  double x = 0;
  std::size_t i = 0;
  while (i < tip.size()) {
    const base::DecodedRune r = base::DecodeRune(std::string_view(tip).substr(i));
    const std::size_t n = std::max<std::size_t>(r.width, 1);
    const int w = std::max(1, base::term::RuneWidth(r.rune));
    const double a = 1 - std::abs(w * 0.5 + x - (center - kTickerMargin)) / kTickerFalloff;
    const int level = tickerLevel(a);
    if (level != runLevel) {
      if (runLevel >= 0) out += styles[runLevel].Render(tip.substr(runStart, i - runStart));
      runStart = i;
      runLevel = level;
    }
    x += w;
    i += n;
  }
  out += styles[runLevel].Render(tip.substr(runStart));
  return out;
}

}  // namespace nuvrel::tui::tuiapp
