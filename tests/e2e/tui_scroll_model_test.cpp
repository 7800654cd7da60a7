// The terminal UI in a real terminal (tmux): paging up while an answer
// streams keeps the view still until End, and the model picker lists the
// configured models and switches to the one chosen.

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/sync/latch.h"
#include "base/text/text.h"
#include "tests/e2e/tmux_fixture.h"

namespace nuvrel::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using ScrollModelTest = InteractiveTest;

// Paragraphs "<word> 00" … "<word> <n-1>", each exactly `kParagraphBytes`
// long, so that one text event of that size carries one paragraph.
constexpr std::size_t kParagraphBytes = 10;
std::string paragraphs(const std::string& word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string p = word + " " + (i < 10 ? "0" : "") + std::to_string(i);
    p.resize(kParagraphBytes - 2, ' ');
    out += p + "\n\n";
  }
  return out;
}

// The paragraph marks ("fill 07", "live 12") on the screen with their rows:
// the same list twice means the transcript did not move.
std::vector<std::pair<int, std::string>> marks(const std::vector<std::string>& rows) {
  static const std::regex mark("(fill|live) [0-9]{2}");
  std::vector<std::pair<int, std::string>> out;
  for (std::size_t y = 0; y < rows.size(); ++y) {
    for (std::sregex_iterator it(rows[y].begin(), rows[y].end(), mark), end; it != end; ++it) {
      out.emplace_back(static_cast<int>(y), it->str());
    }
  }
  return out;
}

TEST_F(ScrollModelTest, PageUpHoldsTheViewWhileTheAnswerStreamsAndEndCatchesUp) {
  const std::string diag = dir_.Join("diag.json");
  // The viewport's deferred syncs as the program last wrote them; -1 before
  // the file is there.
  const auto skipped = [&diag] {
    auto text = base::ReadFile(diag);
    if (!text) return std::int64_t{-1};
    const auto j = nlohmann::json::parse(*text, nullptr, false);
    return j.is_object() ? j.value("ViewportSkippedSyncs", std::int64_t{-1}) : std::int64_t{-1};
  };
  auto resume = std::make_shared<base::Latch>(), finish = std::make_shared<base::Latch>();
  server_.Reply({FakeReply{.Text = paragraphs("fill", 40) + "filled"},
                 FakeReply{.Text = paragraphs("live", 60) + "streamed",
                           .ChunkBytes = kParagraphBytes,
                           .EventPause = milliseconds(5),
                           .Holds = {{.AfterPieces = 20, .Latch = resume},
                                     {.AfterPieces = 50, .Latch = finish}}}});
  Start({{"NUVREL_TUI_RENDER_DEBUG_FILE", diag}}, true, "-token t");
  Expect("Type your message");
  Line("fill");
  Expect([](const std::string& s) { return has(s, "filled") && turnDividers(s) == 1; },
         "the first answer's end");

  // The second answer stops after "live 19" with the view at its tail.
  Line("stream");
  Expect("live 19");
  ASSERT_TRUE(tmux_->Keys({"PPage"}).has_value());
  Expect([](const std::string& s) { return !has(s, "live 19"); }, "the view paged up");
  // Two reads alike, so that a frame caught half drawn is not taken.
  auto held = marks(Rows());
  for (auto again = marks(Rows()); again != held; again = marks(Rows())) {
    held = std::move(again);
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_FALSE(held.empty()) << base::Join(Rows(), "\n");

  // The answer goes on out of sight: the syncs it asks for are put off and
  // the rows stay where they were.
  std::int64_t before = -1;
  base::testkit::WaitUntil([&] { return (before = skipped()) >= 0; }, kScreenWait);
  ASSERT_GE(before, 0) << "no diagnostics file at " << diag;
  resume->Set();
  std::int64_t after = before;
  const auto by = base::testkit::DeadlineFromNow(kScreenWait);
  while ((after = skipped()) < before + 2 && std::chrono::steady_clock::now() < by) {
    const std::string screen = base::Join(Rows(), "\n");
    ASSERT_EQ(marks(base::Split(screen, "\n")), held) << "the view moved:\n" << screen;
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_GE(after, before + 2);
  EXPECT_EQ(marks(Rows()), held);

  // End: the tail, still streaming, and then the answer's end.
  ASSERT_TRUE(tmux_->Keys({"End"}).has_value());
  const std::string tail = Expect("live 49");
  EXPECT_EQ(turnDividers(tail), 0) << "the answer is still streaming:\n" << tail;
  finish->Set();
  Expect([](const std::string& s) { return has(s, "streamed") && turnDividers(s) == 1; },
         "the answer's end at the tail");
  Quit();
}

// A click that opens a tool row's whole output leaves the view where it
// was, away from the end; the user's next prompt brings it back there, and
// its answer shows.
TEST_F(ScrollModelTest, APromptAfterAnOpenedToolRowShowsItsAnswer) {
  server_.Respond([](const FakeRequest& r) {
    if (IsReview(r)) return AllowReview();
    if (!r.Messages.empty() && has(r.Messages.back(), "second")) {
      return FakeReply{.Text = "second answer"};
    }
    if (!r.ToolResults.empty()) return FakeReply{.Text = "first answer"};
    return FakeReply{
        .ToolCalls = {{.ID = "c1", .Name = "BASH", .Arguments = R"({"command":"seq 1 40"})"}}};
  });
  Start({}, true, "-token t");
  Expect("Type your message");
  Line("count");
  const std::string summary = Expect(
      [](const std::string& s) {
        return has(s, "first answer") && turnDividers(s) == 1 && has(s, "... +36 lines");
      },
      "the first answer's end under the command's summary");
  const auto [y, x] = Find("• Ran seq 1 40");
  ASSERT_GE(y, 0) << summary;
  Mouse(0, x + 2, y, true);
  Mouse(0, x + 2, y, false);
  Expect(
      [](const std::string& s) {
        return has(s, "• Ran seq 1 40") && !has(s, "... +36 lines") && !has(s, "first answer");
      },
      "the command's whole output opened, the end off the screen");

  Line("second");
  Expect([](const std::string& s) { return has(s, "second answer") && turnDividers(s) >= 1; },
         "the second answer's end");
  Quit();
}

// A row of the screen holding every one of `parts`, in that order.
bool rowWith(const std::string& screen, const std::vector<std::string>& parts) {
  for (const std::string& row : base::Split(screen, "\n")) {
    std::size_t at = 0;
    bool all = true;
    for (const std::string& part : parts) {
      at = row.find(part, at);
      if (at == std::string::npos) {
        all = false;
        break;
      }
      at += part.size();
    }
    if (all) return true;
  }
  return false;
}

TEST_F(ScrollModelTest, TheModelPickerListsTheConfiguredModelsAndSwitches) {
  constexpr char kSavedKey[] = "sk-alias-5ecret";
  const std::string url = server_.OpenAIBaseURL();
  const auto model = [&](const char* name) {
    return nlohmann::json{
        {"provider", "openai"}, {"model", name}, {"base_url", url}, {"token", kSavedKey}};
  };
  const nlohmann::json config = {{"models",
                                  {{"default_alias", "openai/alpha-one"},
                                   {"configs", {model("alpha-one"), model("beta-two")}}}}};
  ASSERT_TRUE(base::MkdirAll(store_, 0700));
  ASSERT_TRUE(base::WriteFile(base::path::Join(store_, "config.json"), config.dump(), 0600));
  Start({}, false);
  Expect(
      [](const std::string& s) {
        return rowWith(s, {"model:", "openai/alpha-one"});
      },
      "the saved default in the header");

  ASSERT_TRUE(tmux_->Type("/model ").has_value());
  Expect(
      [](const std::string& s) {
        return rowWith(s, {"▸", "use", "Switch current model alias"}) &&
               rowWith(s, {"del", "Delete stored model alias"});
      },
      "the sub-commands");
  ASSERT_TRUE(tmux_->Type("use ").has_value());
  std::string screen = Expect(
      [](const std::string& s) {
        return rowWith(s, {"/model use"}) && rowWith(s, {"▸", "openai/alpha-one", "profile:"}) &&
               rowWith(s, {"openai/beta-two", "profile:"});
      },
      "the configured models, the default first");
  EXPECT_FALSE(has(screen, kSavedKey)) << screen;

  ASSERT_TRUE(tmux_->Keys({"Down"}).has_value());
  Expect(
      [](const std::string& s) {
        return rowWith(s, {"▸", "openai/beta-two"});
      },
      "the second model marked");
  // Enter writes the model's id; with no reasoning levels to pick, the next
  // Enter sends the line.
  ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
  Expect(
      [](const std::string& s) {
        return rowWith(s, {"> /model use ", "/openai/beta-two"}) && !has(s, "profile:");
      },
      "the chosen model in the composer");
  ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
  screen = Expect("model switched to: openai/beta-two");
  Expect(
      [this](const std::string& s) {
        return rowWith(s, {"model:", "openai/beta-two"}) &&
               rowWith(s, {workspace_, "openai/beta-two"});
      },
      "the chosen model in the header and the status row");

  // The next turn asks the chosen model.
  server_.Reply(FakeReply{.Text = "answered by beta"});
  Line("hello");
  Expect("answered by beta");
  const std::vector<FakeRequest> requests = TurnRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().Model, "beta-two");
  Quit();
}

}  // namespace
}  // namespace nuvrel::e2e
