#pragma once
// Blocks that render fixed lines and count their renders, for the viewport
// tests.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tui/blocks/log_blocks.h"
#include "tui/transcript/subagent_panel.h"
#include "tui/tuiapp/model.h"
#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp {

namespace viewporttest {

inline std::vector<RenderedRow> rowsOf(const std::string& id,
                                       const std::vector<std::string>& lines) {
  std::vector<RenderedRow> rows;
  for (const std::string& l : lines) rows.push_back({l, l, id, "", false});
  return rows;
}

// A block of `Base` that draws `lines` as they are and counts its renders.
template <typename Base>
class FakeRows : public Base {
 public:
  template <typename... Args>
  explicit FakeRows(std::vector<std::string> lines, Args&&... args)
      : Base(std::forward<Args>(args)...), lines(std::move(lines)) {}
  std::vector<RenderedRow> Render(BlockRenderContext) override {
    ++renders;
    return rowsOf(this->BlockID(), lines);
  }
  std::vector<std::string> lines;
  int renders = 0;
};

// A block of no rhythm class.
class plainTestBlock : public Block {
 public:
  std::string BlockID() const override { return id_; }
  BlockKind Kind() const override { return "fake"; }

 private:
  std::string id_ = NewBlockID();
};

struct panelTestBlock : SubagentPanelBlock {
  panelTestBlock() : SubagentPanelBlock("s", "", "agent", "") {}
};

// A log line ("user" or "operation" class by its style), a sub-agent
// drawer ("panel") and a block of no class.
using FakeLine = FakeRows<TranscriptBlock>;
using FakePanel = FakeRows<panelTestBlock>;
using FakePlain = FakeRows<plainTestBlock>;

}  // namespace viewporttest

}  // namespace nuvrel::tui::tuiapp
