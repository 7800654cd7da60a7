#pragma once
// What the turn row tests share: a dark theme with colours, and checks that
// read styled rows back instead of comparing escape bytes.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/term/style/parse.h"
#include "tui/blocks/blocks.h"
#include "tui/transcript/transcript_header.h"
#include "tui/tuikit/palette.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {

class TurnRowsTest : public ::testing::Test {
 protected:
  TurnRowsTest() { ctx_.Theme = tuikit::defaultThemeVariant(true); }

  static base::term::StyledRow parsed(const std::string& styled) {
    const std::vector<base::term::StyledRow> rows = base::term::ParseStyled(styled);
    EXPECT_EQ(rows.size(), 1u) << styled;
    return rows.empty() ? base::term::StyledRow{} : rows[0];
  }
  // The run holding `needle` looks as `style` draws text.
  static void expectLooks(const std::string& styled, std::string_view needle,
                          const base::term::Style& style) {
    const base::term::StyledRow r = parsed(styled);
    const base::term::StyledRun* got = r.RunAt(needle);
    ASSERT_NE(got, nullptr) << "'" << needle << "' not in '" << r.Text() << "'";
    const base::term::StyledRun want = parsed(style.Render("x")).runs.at(0);
    EXPECT_EQ(got->fg, want.fg) << needle << " in " << r.Text();
    EXPECT_EQ(got->bg, want.bg) << needle << " in " << r.Text();
    EXPECT_EQ(got->attrs, want.attrs) << needle << " in " << r.Text();
  }
  static std::vector<std::string> plains(const std::vector<RenderedRow>& rows) {
    std::vector<std::string> out;
    for (const RenderedRow& r : rows) out.push_back(r.Plain);
    return out;
  }

  static SubagentEvent narration(const char* text) {
    return {.Kind = SubagentEventKind::Narrative, .Text = text};
  }
  static SubagentEvent thought(const char* text) {
    return {.Kind = SubagentEventKind::Reasoning, .Text = text};
  }
  // Options under which every stage is expanded; the keys asked go to asked_.
  acpTranscriptRenderOptions expandingOptions() {
    acpTranscriptRenderOptions opts;
    opts.ExplorationExpanded = [this](const std::string& key) {
      asked_.push_back(key);
      return true;
    };
    return opts;
  }

  const tuikit::Theme& theme() const { return ctx_.Theme; }
  tuikit::Tokens tokens() const { return ctx_.Theme.Tokens(); }

  BlockRenderContext ctx_{};
  std::vector<std::string> asked_;
};

}  // namespace nuvrel::tui::tuiapp
