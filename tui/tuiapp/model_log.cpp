// Plain lines in the transcript: log chunks split into lines, each line
// classified with the line before as context, warnings that replace one
// another in place, and the blank spacer above a user line.

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/tuiapp/model.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;

// Turns streamed log text into committed transcript lines. handleLogChunk feeds raw chunks to the
// splitter, cleans each whole line and hands it to commitLine. The unfinished tail waits in
// stream_line_ until flushStream commits it or discardActiveAssistantStream drops it. commitLine
// styles each line with the previous line's style as context, replaces a shown warning or retry
// notice in place with the next of its kind, and inserts a blank spacer above a user line. When a
// rate-limit warning is removed, refreshHistoryTailState rebuilds the last-line state from the
// blocks that remain.
bool isTransientWarningLine(std::string_view line) {
  const std::string text = base::ToLower(base::TrimSpace(base::term::Strip(line)));
  if (text.empty()) return false;
  return text.find("rate limit") != std::string::npos ||
         text.find("too many requests") != std::string::npos ||
         (text.find("retrying in") != std::string::npos &&
          text.find("waiting longer before retrying") != std::string::npos);
}

Cmd Model::handleLogChunk(std::string_view chunk) {
  if (chunk.empty()) return {};
  // The splitter holds raw text; each line is cleaned once it is whole. The
  // cleaning also applies the line's carriage returns: a CR LF ends the line
  // and a lone CR starts it over, so a progress bar gives one line.
  for (const std::string& raw : log_stream_.Append(chunk)) {
    const std::string line = tuikit::SanitizeLogText(raw);
    // The warning is removed before commitLine styles the line, so the refresh makes the context
    // the line before the warning. For "result: ok", a rate-limit warning and then "> hi", the
    // user line follows a plain line and gets no spacer. Blank lines and further rate-limit lines
    // leave the warning shown.
    if (!base::IsBlank(line) && !transient_block_id_.empty() && transient_remove_ &&
        !isTransientWarningLine(line)) {
      removeTransientLogLine();
    }
    commitLine(line);
  }
  // The tail is recleaned after every chunk, so a progress line always shows its latest state.
  stream_line_ = tuikit::SanitizeLogText(log_stream_.Tail());
  return requestStreamViewportSync();
}

void Model::commitLine(const std::string& text) {
  // Error lines carry provider and agent text: nothing from outside reaches
  // the screen uncleaned. A text of several lines gives several lines.
  std::string clean = tuikit::SanitizeLogText(text);
  while (!clean.empty() && clean.back() == '\n') clean.pop_back();
  // Lines from the splitter hold no inner newline; this branch serves direct callers. For example,
  // "error: first\nsecond\n" loses its trailing newline and becomes two lines.
  if (clean.find('\n') != std::string::npos) {
    for (const std::string& line : base::Split(clean, "\n")) commitLine(line);
    return;
  }
  const std::string& line = clean;
  // Blank lines are dropped only before the first committed line; later ones are kept as lines.
  if (base::IsBlank(line) && !has_committed_line_) return;

  const tuikit::LineStyle style = tuikit::DetectLineStyleWithContext(line, last_committed_style_);
  const bool transient = isTransientWarningLine(line);
  // A rate-limit line is never a retry notice, so it is tracked and replaced as a warning.
  const bool retry = tuikit::IsRetryLine(line) && !transient;
  const bool warning = !retry && style == tuikit::LineStyleWarn;

  // The kinds must match: a retry replaces a retry, and a warning replaces a warning.
  // transient_remove_ is recomputed, so a rate-limit warning replaced by an ordinary warning stays
  // after the next line.
  if (TranscriptBlock* shown = findTranscriptBlock(transient_block_id_);
      shown != nullptr && ((retry && transient_is_retry_) || (warning && !transient_is_retry_))) {
    shown->Raw = line;
    shown->Style = style;
    last_committed_style_ = style;
    last_committed_raw_ = line;
    transient_remove_ = warning && transient;
    markViewportBlockDirty(shown->BlockID());
    return;
  }

  // A tracked rate-limit warning of the other kind goes now. A retry notice or an ordinary warning
  // stays and is only no longer tracked.
  if (!transient_block_id_.empty() && transient_remove_) removeTransientLogLine();
  transient_block_id_.clear();
  transient_remove_ = false;
  if (has_committed_line_) insertSpacing(style, line);
  auto block = std::make_shared<TranscriptBlock>(line, style);
  const std::string id = block->BlockID();
  doc_.Append(std::move(block));
  if (style == tuikit::LineStyleTool) {
    if (const auto tool = extractToolCallName(line)) call_anchors_.append(id, *tool);
  }
  if (retry || warning) {
    transient_block_id_ = id;
    transient_is_retry_ = retry;
    transient_remove_ = warning && transient;
  }
  last_committed_style_ = style;
  last_committed_raw_ = line;
  has_committed_line_ = true;
}

// The spacer is added only when a user line follows a non-plain, non-blank line and the transcript
// does not already end in a blank line. "* answer" then "> hi" gives "* answer", "", "> hi";
// "result: ok" then "> hi" gives none.
void Model::insertSpacing(tuikit::LineStyle style, const std::string& line) {
  if (doc_.Len() == 0 || base::IsBlank(line) || base::IsBlank(last_committed_raw_)) return;
  if (const auto* last = dynamic_cast<const TranscriptBlock*>(doc_.Last().get());
      last != nullptr && base::IsBlank(last->Raw)) {
    return;
  }
  if (last_committed_style_ == tuikit::LineStylePlain || style != tuikit::LineStyleUser) return;
  doc_.Append(std::make_shared<TranscriptBlock>("", tuikit::LineStylePlain));
}

void Model::removeTransientLogLine() {
  if (transient_block_id_.empty()) return;
  doc_.Remove(transient_block_id_);
  transient_block_id_.clear();
  transient_remove_ = false;
  markViewportStructureDirty();
  refreshHistoryTailState();
}

// The style is detected here with a plain context, so a line that took its style from the line
// above may come out different. A non-text block counts as committed but does not end the search.
// For a user line, the leading '>' and the spaces around the text are removed.
void Model::refreshHistoryTailState() {
  last_committed_style_ = tuikit::LineStylePlain;
  last_committed_raw_.clear();
  last_user_display_line_.clear();
  user_display_dedup_ok_ = false;
  has_committed_line_ = false;
  const auto& blocks = doc_.Blocks();
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    const auto* line = dynamic_cast<const TranscriptBlock*>(it->get());
    if (line == nullptr) {
      has_committed_line_ = true;
      continue;
    }
    if (base::IsBlank(line->Raw)) continue;
    last_committed_raw_ = line->Raw;
    last_committed_style_ = tuikit::DetectLineStyleWithContext(line->Raw, tuikit::LineStylePlain);
    if (last_committed_style_ == tuikit::LineStyleUser) {
      std::string text = base::TrimSpace(line->Raw);
      if (!text.empty() && text.front() == '>') text.erase(0, 1);
      last_user_display_line_ = base::TrimSpace(text);
    }
    has_committed_line_ = true;
    return;
  }
}

// Resetting the splitter makes the next chunk start a fresh line instead of continuing the
// committed one.
void Model::flushStream() {
  if (!base::IsBlank(stream_line_)) commitLine(stream_line_);
  stream_line_.clear();
  log_stream_.Reset();
}

void Model::discardActiveAssistantStream() {
  stream_line_.clear();
  log_stream_.Reset();
  syncViewportContent();
}

// The result is nullptr for a blank ID, a missing block, or a block that is not a TranscriptBlock.
TranscriptBlock* Model::findTranscriptBlock(std::string_view id) const {
  if (base::IsBlank(id)) return nullptr;
  return dynamic_cast<TranscriptBlock*>(doc_.Find(id).get());
}

void Model::clearSelection() {
  const bool had = selecting_ || selection_start_.line >= 0 || selection_end_.line >= 0;
  selecting_ = false;
  selection_start_ = textSelectionPoint{};
  selection_end_ = textSelectionPoint{};
  // Follow state 2 is set when a transcript drag starts. It is recomputed here so that, once the
  // selection ends, the view can follow output again.
  if (viewport_follow_state_ == 2) refreshViewportFollowStateFromOffset();
  if (had) {
    bumpViewportSelectionVersion();
    last_viewport_view_key_.clear();
  }
}

}  // namespace nuvrel::tui::tuiapp
