#pragma once
// The answer, reasoning and divider blocks of the transcript, the narrative
// renderer they share with the turn blocks (Markdown rows first, plain rows
// when Markdown gives none, behind a per-block cache), and the duration
// label and centred rule of dividers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tui/blocks/blocks.h"
#include "tui/tuikit/line_style.h"

namespace nuvrel::tui::tuiapp {

// The text of an answer or reasoning block while deltas stream in. Its rows
// are made again only when a delta moved its version or the width, theme,
// prefix or style changed.
class activeNarrativeBuffer {
 public:
  void Append(std::string_view delta);
  const std::string& Text() const { return text_; }
  std::uint64_t Version() const { return version_; }
  // No rows for a blank text; else the streaming Markdown rows.
  std::vector<RenderedRow> RenderRows(std::string_view block_id, std::string_view role_prefix,
                                      tuikit::LineStyle style, const BlockRenderContext& ctx);

 private:
  std::string text_;
  std::uint64_t version_ = 0;
  struct {
    bool filled = false;
    std::uint64_t version = 0;
    int width = 0;
    std::string theme_key, role_prefix;
    tuikit::LineStyle style = tuikit::LineStylePlain;
    std::vector<RenderedRow> rows;
  } cache_;
};

// One rendering of a narrative block, replaced whole on every miss.
struct narrativeBlockRenderCache {
  int width = 0;
  std::string themeKey{};
  std::string raw{};
  std::string rolePrefix{};
  bool streaming = false;
  std::vector<RenderedRow> rows{};

  // Keyed by width, theme key, text, prefix and the streaming flag; the line
  // style is not in the key (one block renders with one style).
  std::vector<RenderedRow> renderNarrativeRows(std::string_view block_id, std::string_view raw,
                                               std::string_view role_prefix,
                                               tuikit::LineStyle style, bool streaming,
                                               const BlockRenderContext& ctx);
};

// Markdown rows (the streaming form when `streaming`), else the fallback
// rows with a two-blank continuation for answer and reasoning styles.
std::vector<RenderedRow> renderNarrativeRows(std::string_view block_id, std::string_view raw,
                                             std::string_view role_prefix, tuikit::LineStyle style,
                                             int width, bool streaming, const tuikit::Theme& theme);
// The same rows as runs; a streamed text's stable prefix is shared with
// the streaming cache.
RowRuns renderNarrativeRuns(std::string_view block_id, std::string_view raw,
                            std::string_view role_prefix, tuikit::LineStyle style, int width,
                            bool streaming, const tuikit::Theme& theme);
// One plain row per line, not wrapped; a blank text gives one row holding
// the first-row prefix.
std::vector<RenderedRow> renderNarrativeFallbackRows(
    std::string_view block_id, std::string_view raw, std::string_view first_prefix,
    std::string_view continuation_prefix, tuikit::LineStyle style, const tuikit::Theme& theme);

// "" for no actor or "assistant" (any case), else the actor and ": ".
std::string assistantActorPrefix(std::string_view actor);

// An answer or a reasoning passage: born streaming, settled when the final
// text is stored in Raw.
class narrativeStreamBlock : public Block {
 public:
  std::string BlockID() const override { return id_; }
  std::vector<RenderedRow> Render(BlockRenderContext ctx) override;
  virtual std::string RolePrefix() const = 0;
  virtual tuikit::LineStyle Style() const = 0;

  std::string Actor;
  std::string Raw;
  bool Streaming = true;
  narrativeBlockRenderCache renderCache;
  std::unique_ptr<activeNarrativeBuffer> activeBuffer;

 protected:
  explicit narrativeStreamBlock(std::string_view actor);

 private:
  std::string id_;
};

class AssistantBlock final : public narrativeStreamBlock {
 public:
  explicit AssistantBlock(std::string_view actor = "") : narrativeStreamBlock(actor) {}
  BlockKind Kind() const override { return kBlockAssistant; }
  // "* ", or "* " and the actor and ": ".
  std::string RolePrefix() const override;
  tuikit::LineStyle Style() const override { return tuikit::LineStyleAssistant; }

  // The last final text given, to drop a repeated final answer.
  std::string LastFinal;
};

class ReasoningBlock final : public narrativeStreamBlock {
 public:
  explicit ReasoningBlock(std::string_view actor = "") : narrativeStreamBlock(actor) {}
  BlockKind Kind() const override { return kBlockReasoning; }
  // "· ", or "· " and the actor and ": ".
  std::string RolePrefix() const override;
  tuikit::LineStyle Style() const override { return tuikit::LineStyleReasoning; }
};

std::shared_ptr<AssistantBlock> NewAssistantBlock(std::string_view actor = "");
std::shared_ptr<ReasoningBlock> NewReasoningBlock(std::string_view actor = "");

// The first delta creates the buffer and moves Raw into it.
void appendActiveDelta(narrativeStreamBlock& block, std::string_view delta);
// Drops the buffer; the final text unless blank, else the buffer's text,
// else Raw.
std::string finalizeActiveText(narrativeStreamBlock& block, std::string_view final_text);

// The rule drawn after a turn, with its duration (or another label).
class DividerBlock final : public Block {
 public:
  explicit DividerBlock(std::string_view label);
  std::string BlockID() const override { return id_; }
  BlockKind Kind() const override { return kBlockDivider; }
  std::vector<RenderedRow> Render(BlockRenderContext ctx) override;

  std::string Label;
  std::string Text;  // used when Label is blank; may carry styling

 private:
  std::string id_;
};

std::shared_ptr<DividerBlock> NewDividerBlock(std::string_view label);

// "0s", "500ms", "1.2s" (one decimal, half to even), "1m01s".
std::string formatTurnDuration(std::chrono::nanoseconds d);
// The label padded with a blank on each side, centred in "─" with at least
// two rule characters per side; the padded label alone when it fills the
// width; a bare rule for an empty label.
std::string centeredDivider(int width, std::string_view label);

// Narrative rows inside a turn: "* " for answers, "· " for reasoning.
std::vector<RenderedRow> renderParticipantTurnNarrativeRows(std::string_view block_id,
                                                            std::string_view text,
                                                            tuikit::LineStyle style, int width,
                                                            bool active,
                                                            const BlockRenderContext& ctx);
RowRuns renderParticipantTurnNarrativeRuns(std::string_view block_id, std::string_view text,
                                           tuikit::LineStyle style, int width, bool active,
                                           const BlockRenderContext& ctx);
// The compact one-line rows of a tool call inside a turn.
std::vector<RenderedRow> renderParticipantTurnToolRows(std::string_view block_id, int width,
                                                       const SubagentEvent& event,
                                                       const BlockRenderContext& ctx);

}  // namespace nuvrel::tui::tuiapp
