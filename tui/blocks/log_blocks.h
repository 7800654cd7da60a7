#pragma once
// The transcript's plain blocks: one log line with its line class, and the
// welcome card; and the splitter that turns chunks of log text into lines.

#include <string>
#include <string_view>
#include <vector>

#include "tui/blocks/blocks.h"
#include "tui/tuikit/line_style.h"

namespace nuvrel::tui::tuiapp {

// One log line, drawn in the colours of its class and wrapped to the width;
// a pre-styled line is shown as it is, in one row.
class TranscriptBlock : public Block {
 public:
  TranscriptBlock(std::string raw, tuikit::LineStyle style, bool pre_styled = false)
      : id_(NewBlockID()), Raw(std::move(raw)), Style(style), PreStyled(pre_styled) {}
  std::string BlockID() const override { return id_; }
  BlockKind Kind() const override { return kBlockTranscript; }
  std::vector<RenderedRow> Render(BlockRenderContext ctx) override;

 private:
  std::string id_;

 public:
  std::string Raw;
  tuikit::LineStyle Style;
  bool PreStyled = false;  // Raw already carries terminal styling
};

// The card at the top of the transcript: version, workspace and model, in
// a panel of the width less 6, between 30 and 68 columns.
class WelcomeBlock : public Block {
 public:
  WelcomeBlock(std::string version, std::string workspace, std::string model)
      : id_(NewBlockID()),
        Version(std::move(version)),
        Workspace(std::move(workspace)),
        ModelName(std::move(model)) {}
  std::string BlockID() const override { return id_; }
  BlockKind Kind() const override { return kBlockWelcome; }
  std::vector<RenderedRow> Render(BlockRenderContext ctx) override;

 private:
  std::string id_;

 public:
  std::string Version, Workspace, ModelName;
};

// The welcome card's width in `width` cells: six less, between 30 and 68,
// but never wider than the width itself (30 while the width is unknown).
int welcomePanelWidth(int width);

// Splits text into whole lines; what follows the last line feed waits for
// the next call. The text is kept raw, so an escape sequence or a CR LF cut
// between two calls is read right once its line is whole. A lone CR starts
// the unfinished line over: once visible text follows it, what came before
// is dropped, so a progress bar that never sends a line feed holds only its
// latest state.
class logStreamBuffer {
 public:
  std::vector<std::string> Append(std::string_view text);
  const std::string& Tail() const { return tail_; }
  void Reset() { tail_.clear(); }

 private:
  void dropOverwrittenTail();
  std::string tail_;
};

}  // namespace nuvrel::tui::tuiapp
