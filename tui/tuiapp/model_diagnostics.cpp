// The model's side of render diagnostics: its block render context and the
// observation of each composed frame.

#include <utility>

#include "tui/blocks/theme_key.h"
#include "tui/program/program_sender.h"
#include "tui/tuiapp/model.h"
#include "tui/viewport/render_diagnostics.h"

namespace nuvrel::tui::tuiapp {

BlockRenderContext Model::blockRenderContext(int width) {
  if (theme_cache_key_.empty()) theme_cache_key_ = themeRenderCacheKey(theme_);
  BlockRenderContext ctx;
  ctx.Width = std::max(width, 1);
  ctx.TermWidth = width_;
  ctx.Theme = theme_;
  ctx.ThemeKey = theme_cache_key_;
  ctx.SpinnerView = spinner_.View();
  ctx.ObserveMarkdownRender = [this] { ++diag_.MarkdownRenderCalls; };
  ctx.ObserveInlineMarkdown = [this] { ++diag_.InlineMarkdownCalls; };
  return ctx;
}

void Model::observeRender(base::Duration duration, std::int64_t bytes,
                          std::string_view mode) const {
  if (cfg_.ProgramSender) diag_.ProgramSendsAfterClose = cfg_.ProgramSender->DroppedAfterClose();
  observeRenderFrame(diag_, input_latency_, duration, bytes, mode, options_.clock->Now());
  observeFrameCost(diag_, std::exchange(update_since_frame_, base::Duration{}), duration);
  // The receiver gets the live record for the call; one that keeps it copies.
  if (cfg_.OnDiagnostics) cfg_.OnDiagnostics(diag_);
  const auto& getenv = options_.theme_sources.getenv;
  const std::string env = getenv ? getenv(kRenderDebugFileEnv).value_or("") : "";
  writeDiagnosticsDebugFile(diag_, diagnosticsDebugFilePath(cfg_.DiagnosticsDebugFile, env));
}

}  // namespace nuvrel::tui::tuiapp
