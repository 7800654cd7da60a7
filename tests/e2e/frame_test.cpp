// The interactive program's screen in a real terminal (tmux): the order of
// its rows around a streamed answer, and a narrow window in which no row may
// be wider than the window (the terminal would wrap it and push every later
// row down).

#include <string>
#include <vector>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tests/e2e/fixture.h"
#include "tests/support/tmux.h"

namespace nuvrel::e2e {
namespace {

using testsupport::Tmux;

using testsupport::ShellQuote;

std::string rule(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "─";
  return out;
}

class FrameTest : public HeadlessTest {
 protected:
  void SetUp() override {
    if (const std::string why = Tmux::Missing(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override { tmux_.reset(); }

  void Start(int width, int height) {
    std::map<std::string, std::string> env = {{"OPENAI_API_KEY", "sk-test-frame"},
                                              {"TERM", "xterm-256color"}};
    std::string cmd = "cd " + ShellQuote(workspace_) + " && env -i";
    for (const auto& [name, value] : Environment(env)) {
      if (name == "TMUX" || name == "TMUX_PANE" || name == "COLORTERM") continue;
      cmd += " " + ShellQuote(name + "=" + value);
    }
    cmd += std::string(" ") + NUVREL_BINARY + " -provider openai -base-url " +
           ShellQuote(server_.OpenAIBaseURL()) + " -model m; sleep 600";
    auto t = Tmux::Start("sh -c " + ShellQuote(cmd), width, height, {"escape-time 0"});
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    tmux_ = std::move(*t);
  }

  // The screen once `ok` holds for its text.
  std::vector<std::string> RowsWhen(const std::function<bool(const std::string&)>& ok,
                                    const std::string& what) {
    auto [matched, screen] = tmux_->WaitFor(ok);
    EXPECT_TRUE(matched) << "waiting for " << what << " on:\n" << screen;
    return base::Split(screen, "\n");
  }

  std::unique_ptr<Tmux> tmux_;
};

bool has(const std::string& s, const std::string& what) {
  return s.find(what) != std::string::npos;
}

TEST_F(FrameTest, AStreamedAnswerSitsAboveTheFixedRowsInOrder) {
  server_.Reply(FakeReply{.Text = "the streamed answer"});
  Start(80, 24);
  RowsWhen([](const std::string& s) { return has(s, "Type your message"); }, "the composer");
  ASSERT_TRUE(tmux_->Type("hi").has_value());
  ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
  // Settled: the answer is shown and the running hint is gone.
  auto rows = RowsWhen(
      [](const std::string& s) {
        const auto lines = base::Split(s, "\n");
        return has(s, "the streamed answer") && lines.size() >= 24 &&
               base::TrimSpace(lines[17]).empty();
      },
      "the answer, the turn ended");
  while (!rows.empty() && rows.back().empty() && rows.size() > 24) rows.pop_back();
  ASSERT_EQ(rows.size(), 24u);
  const auto trimmed = [&](int i) { return base::TrimSpace(rows[static_cast<std::size_t>(i)]); };

  // From the bottom: footer, rule, input, rule, header, blank, hint, blank.
  EXPECT_EQ(trimmed(22), rule(80));
  EXPECT_EQ(rows[21].substr(0, 5), "   > ");
  EXPECT_EQ(trimmed(20), rule(80));
  EXPECT_TRUE(has(rows[19], "openai/m")) << rows[19];
  EXPECT_EQ(trimmed(18), "");
  EXPECT_EQ(trimmed(16), "");
  int answerRow = -1;
  for (int i = 0; i < 16; ++i) {
    if (has(rows[static_cast<std::size_t>(i)], "the streamed answer")) answerRow = i;
  }
  EXPECT_GE(answerRow, 0) << "the answer is in the transcript rows";
  EXPECT_TRUE(has(rows[static_cast<std::size_t>(answerRow)].substr(0, 4), "  ")) << "indented";
}

TEST_F(FrameTest, NoRowIsWiderThanANarrowWindow) {
  for (const int width : {30, 16}) {
    SCOPED_TRACE(width);
    server_.Reply(FakeReply{.Text = "an answer that is much wider than the narrow window"});
    Start(width, 24);
    RowsWhen([](const std::string& s) { return has(s, "> "); }, "the composer");
    ASSERT_TRUE(tmux_->Type("hi").has_value());
    ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
    auto rows = RowsWhen([](const std::string& s) { return has(s, "narrow"); }, "the answer");
    while (rows.size() > 24 && rows.back().empty()) rows.pop_back();
    ASSERT_EQ(rows.size(), 24u);
    for (const auto& row : rows) EXPECT_LE(base::term::Width(row), width) << row;
    // Had a row wrapped, the rows below it would have moved down.
    EXPECT_EQ(base::TrimSpace(rows[22]), rule(width));
    EXPECT_EQ(rows[21].substr(0, 4), "   >");
    EXPECT_EQ(base::TrimSpace(rows[20]), rule(width));
    tmux_.reset();
  }
}

// 150 emoji with skin tones, couples and families, which tmux draws in more
// cells than the program counts. With autowrap off a row that comes out too
// wide is cut at the edge instead of spilling onto the row below, which is
// not drawn again while it is unchanged: every other row of the frame stays
// where it was drawn.
TEST_F(FrameTest, WideEmojiSequencesLeaveTheOtherRowsInPlace) {
  const std::vector<std::string> emoji = {"👍🏽", "👋🏿", "🧑🏻‍💻", "👩‍❤️‍👨", "🤝🏼", "👨‍👩‍👧‍👦"};
  std::string text;
  for (int i = 0; i < 150; ++i) text += emoji[static_cast<std::size_t>(i) % emoji.size()];
  Start(80, 30);
  RowsWhen([](const std::string& s) { return has(s, "Type your message"); }, "the composer");
  ASSERT_TRUE(tmux_->Type(text).has_value());
  // From the bottom: footer, rule, the composer's rows, rule, header.
  const auto inPlace = [](const std::string& screen) {
    std::vector<std::string> rows = base::Split(screen, "\n");
    while (rows.size() > 30 && rows.back().empty()) rows.pop_back();
    if (rows.size() != 30) return false;
    const auto row = [&](std::size_t i) { return base::TrimSpace(rows[i]); };
    if (!has(row(29), "shift+tab") || row(28) != rule(80)) return false;
    std::size_t top = 28;
    while (top > 0 && has(row(top - 1), "👍")) --top;
    return 28 - top >= 4 && top >= 2 && row(top - 1) == rule(80) && has(row(top - 2), "openai/m");
  };
  const auto rows = RowsWhen(inPlace, "the frame around a composer of emoji");
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(has(rows[static_cast<std::size_t>(i)], "👍")) << "row " << i << " took emoji";
  }
}

}  // namespace
}  // namespace nuvrel::e2e
