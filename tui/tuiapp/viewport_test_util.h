#pragma once
// Blocks that render fixed lines and count their renders, and access to the
// model's viewport sync, for the viewport tests.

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

// The model's private viewport operations, for the tests.
struct ModelTestAccess {
  static void sync(Model& m) { m.syncViewportContent(); }
  static void markDirty(Model& m, std::string_view id) { m.markViewportBlockDirty(id); }
  static void markStructure(Model& m) { m.markViewportStructureDirty(); }
  static base::term::Cmd request(Model& m) { return m.requestStreamViewportSync(); }
  static bool deferred(const Model& m) { return m.shouldDeferStreamViewportSync(); }
  static void begin(Model& m) { m.beginDeferredViewportSync(); }
  static void end(Model& m) { m.endDeferredViewportSync(); }
  static void ensureLayout(Model& m) { m.ensureViewportLayout(); }
  static void setStreamLine(Model& m, std::string s) { m.stream_line_ = std::move(s); }
  static void setLastStyle(Model& m, tuikit::LineStyle s) { m.last_committed_style_ = s; }
  static void setFollow(Model& m, int state) { m.viewport_follow_state_ = state; }
  static void setSelecting(Model& m, bool viewport, bool input, bool fixed) {
    m.selecting_ = viewport;
    m.input_selecting_ = input;
    m.fixed_selecting_ = fixed;
  }
  static void setSelection(Model& m, textSelectionPoint a, textSelectionPoint b) {
    m.selection_start_ = a;
    m.selection_end_ = b;
  }
  static void setViewKey(Model& m, std::string k) { m.last_viewport_view_key_ = k; }
  static base::term::Viewport& viewport(Model& m) { return m.viewport_; }
  static void refreshFollow(Model& m) { m.refreshViewportFollowStateFromOffset(); }
  static bool userScrolledUp(const Model& m) { return m.user_scrolled_up_; }
  static base::Duration renderCost(const Model& m) {
    return m.stream_playback_.LastFrameRenderCost;
  }
  static void setPendingFollowUp(Model& m, bool on) {
    if (on) {
      m.pending_follow_ups_ = {pendingPrompt{"next", "next", {}}};
    } else {
      m.pending_follow_ups_.clear();
    }
  }
  static void setActivePrompt(Model& m, bool on) {
    if (on) {
      m.active_prompt_ = newPromptState(PromptRequestMsg{});
    } else {
      m.active_prompt_.reset();
    }
  }
  static std::vector<viewportRenderEntry>& entries(Model& m) {
    return m.viewport_cache_.viewportRenderEntries;
  }
  static int entryIndex(const Model& m, std::string_view id) {
    return m.viewportRenderEntryIndex(id);
  }
  // The full rebuild's result for the current document, worked out on the
  // side; the model's own lists are left as they were.
  static viewportLineCache fullRebuild(Model& m) {
    const viewportLineCache saved = m.viewport_cache_;
    const viewportSyncState savedSync = m.viewport_sync_;
    m.viewport_cache_.viewportRenderEntries.clear();
    const BlockRenderContext ctx = m.blockRenderContext(std::max(m.viewport_.width(), 1));
    m.rebuildViewportRenderCache(ctx);
    m.rebuildViewportLineCaches(ctx);
    viewportLineCache full = m.viewport_cache_;
    m.viewport_cache_ = saved;
    m.viewport_sync_ = savedSync;
    return full;
  }
};

}  // namespace nuvrel::tui::tuiapp
