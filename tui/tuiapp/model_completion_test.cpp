// The pickers on the model, driven key by key through the headless harness:
// which rows open, what the keys do to the composer, what is submitted, and
// that a slow completion source never holds a key.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/strfmt/strfmt.h"
#include "base/term/harness.h"
#include "base/term/text/text.h"
#include "base/testing/deadline.h"
#include "base/text/text.h"
#include "tui/tuiapp/model.h"
#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp {
namespace {

using base::term::Cmd;
using base::term::KeyMsg;
using base::term::Msg;
using namespace modeltest;

using Rows = std::vector<CompletionCandidate>;

// Records each source call with its query and limit, and each submitted line's text.
struct Recorded {
  std::vector<std::pair<std::string, int>> mention, file, skill, resume;
  std::vector<std::string> executed;
};

KeyMsg press(char32_t code) {
  return key(code);
}

// Sends one key per byte, so only ASCII text yields one key per character.
void typeText(Fixture& f, std::string_view text) {
  for (char c : text) f.harness.Send(typed(c));
}

// The rows inside a list's frame: no border, no padding, and none of the
// blanks that fill a row to the box's width.
std::vector<std::string> plainLines(std::string_view text) {
  // The first and last rows are the frame's borders and are skipped. Each inner row loses the side
  // marker at both ends and its trailing fill blanks.
  const std::vector<std::string> rows = base::Split(base::term::Strip(text), "\n");
  const std::string side = "│ ";
  std::vector<std::string> out;
  for (std::size_t i = 1; i + 1 < rows.size(); ++i) {
    const std::string& r = rows[i];
    EXPECT_TRUE(r.starts_with(side)) << r;
    out.push_back(base::TrimRight(r.substr(side.size(), r.size() - 2 * side.size()), " "));
  }
  return out;
}

// Five commands are set up. The mention source always returns two rows and the file source three,
// and ExecuteLine records what is submitted.
Config pickerConfig(const std::shared_ptr<Recorded>& rec) {
  Config cfg = baseConfig();
  cfg.Commands = {"help", "model", "new", "resume", "status"};
  cfg.MentionComplete = [rec](const std::string& q, int limit) -> base::Result<Rows> {
    rec->mention.emplace_back(q, limit);
    return Rows{{.Value = "alice"}, {.Value = "bob", .Display = "Bob B."}};
  };
  cfg.FileComplete = [rec](const std::string& q, int limit) -> base::Result<Rows> {
    rec->file.emplace_back(q, limit);
    return Rows{{.Value = "src/a.go"}, {.Value = "src/b.go"}, {.Value = "src/c.go"}};
  };
  cfg.ExecuteLine = [rec](const driver::Submission& sub) {
    rec->executed.push_back(sub.Text);
    return TaskResultMsg{};
  };
  return cfg;
}

TEST(MentionPickerTest, TheTriggerPicksTheSourceAndKeysMoveAndInsert) {
  auto rec = std::make_shared<Recorded>();
  Fixture f(pickerConfig(rec));
  // A "#" word asks only the file source, with a limit of 8.
  typeText(f, "#sr");
  ASSERT_FALSE(rec->file.empty());
  EXPECT_EQ(rec->file.back(), (std::pair<std::string, int>{"sr", 8}));
  EXPECT_TRUE(rec->mention.empty()) << "a file word asks only for files";
  const Model& m = *f.model;
  ASSERT_EQ(m.mentionCandidates().size(), 3u);
  EXPECT_EQ(m.mentionPrefix(), "#");
  EXPECT_EQ(m.mentionQuery(), "sr");
  EXPECT_TRUE(m.HasActiveOverlay());

  f.harness.Send(press(base::term::kKeyUp));
  // Up on the first of 3 rows wraps to index 2.
  EXPECT_EQ(m.mentionIndex(), 2) << "up on the first row wraps to the last";
  f.harness.Send(press(base::term::kKeyDown));
  EXPECT_EQ(m.mentionIndex(), 0) << "down on the last row wraps to the first";
  f.harness.Send(press(base::term::kKeyDown));
  // Down then Tab inserts row 1. The cursor ends after "#src/b.go ", which is 10 runes.
  f.harness.Send(press(base::term::kKeyTab));
  EXPECT_EQ(m.textarea().Value(), "#src/b.go ");
  EXPECT_EQ(m.textareaCursorIndex(), 10);
  EXPECT_TRUE(m.mentionCandidates().empty());

  typeText(f, "@");
  // A bare "@" asks the mention source with an empty query.
  EXPECT_EQ(rec->mention.back(), (std::pair<std::string, int>{"", 8}));
  ASSERT_EQ(m.mentionCandidates().size(), 2u);
  f.harness.Send(press(base::term::kKeyEnter));
  EXPECT_EQ(m.textarea().Value(), "#src/b.go @alice ");
  EXPECT_TRUE(rec->executed.empty()) << "enter inserts and never submits";
}

TEST(MentionPickerTest, InsertionReplacesTheWholeWordAndAddsABlankOnlyAtTheEnd) {
  auto rec = std::make_shared<Recorded>();
  Fixture f(pickerConfig(rec));
  const Model& m = *f.model;
  // Words typed before the cursor is moved back into them.
  f.harness.Send(base::term::PasteMsg{"see #s later"});
  EXPECT_TRUE(m.mentionCandidates().empty());
  // Six Left keys move the cursor from 12 to 6, right after "#s".
  for (int i = 0; i < 6; ++i) f.harness.Send(press(base::term::kKeyLeft));
  EXPECT_TRUE(m.mentionCandidates().empty()) << "moving the cursor refreshes nothing";
  typeText(f, "r");
  ASSERT_EQ(m.mentionQuery(), "sr");
  f.harness.Send(press(base::term::kKeyEnter));
  // "#sr" is replaced by "#src/a.go", which puts the cursor at 4 + 9 = 13. No blank is added
  // because " later" follows.
  EXPECT_EQ(m.textarea().Value(), "see #src/a.go later");
  EXPECT_EQ(m.textareaCursorIndex(), 13) << "right after the value, no blank added";

  Fixture g(pickerConfig(rec));
  // With the cursor at 2 inside "#src", typing "x" gives "#sxrc". The whole word, including the
  // part after the cursor, becomes the query and is replaced on Tab.
  typeText(g, "#src");
  g.harness.Send(press(base::term::kKeyLeft));
  g.harness.Send(press(base::term::kKeyLeft));
  typeText(g, "x");
  EXPECT_EQ(g.model->mentionQuery(), "sxrc") << "the word after the cursor counts";
  g.harness.Send(press(base::term::kKeyTab));
  EXPECT_EQ(g.model->textarea().Value(), "#src/a.go ");
}

TEST(MentionPickerTest, EscKeepsTheWordAndNothingOpensWhileRunning) {
  auto rec = std::make_shared<Recorded>();
  Fixture f(pickerConfig(rec));
  const Model& m = *f.model;
  typeText(f, "@al");
  ASSERT_FALSE(m.mentionCandidates().empty());
  // Esc closes the rows but leaves the typed word in place.
  f.harness.Send(press(base::term::kKeyEsc));
  EXPECT_TRUE(m.mentionCandidates().empty());
  EXPECT_EQ(m.textarea().Value(), "@al");
  typeText(f, "i");
  EXPECT_FALSE(m.mentionCandidates().empty()) << "the next change opens it again";

  f.harness.Send(press(base::term::kKeyEsc));
  f.harness.Send(SetRunningMsg{true});
  ASSERT_TRUE(m.running());
  const std::size_t asked = rec->mention.size();
  // While a turn runs, typing a new mention word sends no request.
  typeText(f, " @b");
  EXPECT_EQ(rec->mention.size(), asked) << "no request while a turn runs";
  EXPECT_TRUE(m.mentionCandidates().empty());
}

TEST(SkillPickerTest, TenRowsShowEightAndACount) {
  auto rec = std::make_shared<Recorded>();
  Config cfg = pickerConfig(rec);
  // Ten skill rows are returned, and only the first has a detail, padded with blanks that the
  // drawing trims.
  cfg.SkillComplete = [rec](const std::string& q, int limit) -> base::Result<Rows> {
    rec->skill.emplace_back(q, limit);
    Rows rows;
    for (int i = 0; i < 10; ++i) {
      rows.push_back({.Value = "skill" + std::to_string(i), .Detail = i == 0 ? " does x " : ""});
    }
    return rows;
  };
  Fixture f(cfg);
  // A quote before "$" still starts a skill word.
  typeText(f, "use \"$sk");
  EXPECT_EQ(rec->skill.back(), (std::pair<std::string, int>{"sk", 8}));
  const auto lines = plainLines(f.model->renderSkillList());
  // 11 lines: the title, a blank, 8 rows and the count line.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "Skills");
  // The selected label is drawn as a padded chip.
  EXPECT_EQ(lines[2], "▸  $skill0   does x");
  EXPECT_EQ(lines[3], "  $skill1");
  EXPECT_EQ(lines[9], "  $skill7");
  EXPECT_EQ(lines[10], "  … and 2 more");

  // Up from the first row wraps to row 9. That row is not drawn, yet Tab still inserts it.
  f.harness.Send(press(base::term::kKeyUp));
  f.harness.Send(press(base::term::kKeyTab));
  EXPECT_EQ(f.model->textarea().Value(), "use \"$skill9 ");
  EXPECT_EQ(f.model->renderSkillList(), "");
}

TEST(CompletionCleanTest, RowsAreShownCleanAndUnsafeValuesNeverOffered) {
  Config cfg = baseConfig();
  cfg.MentionComplete = [](const std::string&, int) -> base::Result<Rows> { return Rows{}; };
  cfg.FileComplete = [](const std::string&, int) -> base::Result<Rows> {
    // The first row's value carries an escape sequence, so the row is never offered. The second
    // row's display is cleaned down to "ok.txt".
    return Rows{{.Value = "\x1b[31mred.txt", .Display = "red.txt"},
                {.Value = "ok.txt", .Display = "\x1b]0;title\x07ok\x1b[2J.txt"}};
  };
  Fixture f(cfg);
  typeText(f, "#");
  ASSERT_EQ(f.model->mentionCandidates().size(), 1u);
  EXPECT_EQ(f.model->mentionCandidates()[0].Display, "ok.txt");
  EXPECT_EQ(completionCandidateDisplay(f.model->mentionCandidates()[0]), "ok.txt");
}

// Runs captured commands as the program would, off the test's thread, and
// keeps the answers.
std::vector<Msg> runAll(const std::vector<Cmd>& cmds) {
  // Runs each Cmd on the calling thread, unwraps batches recursively, and drops empty messages.
  std::vector<Msg> out;
  for (const Cmd& c : cmds) {
    if (!c) continue;
    Msg m = c();
    if (const auto* batch = m.As<base::term::BatchMsg>()) {
      for (Msg& inner : runAll(batch->cmds)) out.push_back(std::move(inner));
    } else if (!m.Empty()) {
      out.push_back(std::move(m));
    }
  }
  return out;
}

TEST(CompletionRunnerTest, ASlowSourceHoldsNoKeyAndOnlyTheLatestAnswerShows) {
  // The source of "a" answers only once the test lets it.
  std::atomic<bool> slowDone = false, released = false;
  Config cfg = baseConfig();
  cfg.MentionComplete = [](const std::string&, int) -> base::Result<Rows> { return Rows{}; };
  cfg.FileComplete = [&slowDone, &released](const std::string& q, int) -> base::Result<Rows> {
    if (q == "a") {
      base::testkit::WaitUntil([&] { return released.load(); }, std::chrono::seconds(120));
      slowDone = true;
    }
    return Rows{{.Value = "for-" + (q.empty() ? std::string("none") : q)}};
  };
  Fixture f(cfg);
  // Captured commands are held for the test rather than run by the harness.
  f.harness.CaptureCommands(true);
  typeText(f, "#a");
  std::vector<Msg> early;
  // The slow request for "a" runs on a worker thread while the test keeps typing on this one.
  std::thread worker([&early, cmds = f.harness.TakeCommands()] { early = runAll(cmds); });

  typeText(f, "bcd");
  EXPECT_EQ(f.model->textarea().Value(), "#abcd");
  EXPECT_FALSE(slowDone) << "every key was handled while the source slept";
  EXPECT_EQ(f.model->mentionQuery(), "abcd");
  EXPECT_TRUE(f.model->mentionCandidates().empty()) << "nothing shown before an answer";
  // These are the requests for "ab", "abc" and "abcd", taken before the slow source is released.
  std::vector<Cmd> later = f.harness.TakeCommands();
  released = true;
  worker.join();
  ASSERT_TRUE(slowDone);

  f.harness.CaptureCommands(false);
  ASSERT_FALSE(early.empty());
  // The answer for "a" no longer matches the word at the cursor, so it shows nothing.
  for (Msg& m : early) f.harness.Send(std::move(m));
  EXPECT_TRUE(f.model->mentionCandidates().empty()) << "answers to earlier queries are dropped";
  // The answers of the middle keys arrive after the last one: still dropped.
  std::vector<Msg> answers = runAll(later);
  ASSERT_GE(answers.size(), 2u);
  // The answer for "abcd" is shown first. The older answers that follow it are still dropped and
  // do not replace it.
  f.harness.Send(answers.back());
  ASSERT_EQ(f.model->mentionCandidates().size(), 1u);
  EXPECT_EQ(f.model->mentionCandidates()[0].Value, "for-abcd");
  answers.pop_back();
  for (Msg& m : answers) f.harness.Send(std::move(m));
  ASSERT_EQ(f.model->mentionCandidates().size(), 1u);
  EXPECT_EQ(f.model->mentionCandidates()[0].Value, "for-abcd");
}

TEST(CompletionRunnerTest, AnAnswerForTextThatChangedMeanwhileIsDropped) {
  Config cfg = baseConfig();
  cfg.MentionComplete = [](const std::string& q, int) -> base::Result<Rows> {
    return Rows{{.Value = "agent-" + q}};
  };
  Fixture f(cfg);
  f.harness.CaptureCommands(true);
  typeText(f, "@x");
  std::vector<Msg> answers = runAll(f.harness.TakeCommands());
  // The word is gone before its answer arrives; no new request was made.
  f.harness.Send(press(base::term::kKeyLeft));
  f.harness.Send(press(base::term::kKeyLeft));
  f.harness.CaptureCommands(false);
  for (Msg& m : answers) f.harness.Send(std::move(m));
  EXPECT_TRUE(f.model->mentionCandidates().empty());
}

TEST(CompletionRunnerTest, TabBeforeTheRowsInsertsWhenTheyArriveAndTheWaitIsMeasured) {
  auto rec = std::make_shared<Recorded>();
  Fixture f(pickerConfig(rec));
  f.harness.CaptureCommands(true);
  typeText(f, "see #s");
  f.harness.TakeCommands();  // the answers to the typing never come
  // Tab with no rows and no request being tracked issues a new kApply request, which gives one
  // answer.
  f.harness.Send(press(base::term::kKeyTab));
  std::vector<Msg> answers = runAll(f.harness.TakeCommands());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(f.model->textarea().Value(), "see #s") << "nothing to insert yet";

  // The fake clock moves 120ms, and the latency is measured from the request's askedAt.
  f.harness.Advance(std::chrono::milliseconds(120));
  f.harness.CaptureCommands(false);
  f.harness.Send(answers.front());
  EXPECT_EQ(f.model->textarea().Value(), "see #src/a.go ");
  EXPECT_EQ(f.model->diag().LastMentionLatency, std::chrono::milliseconds(120));
}

// ---------------------------------------------------------------------------
// Slash-command list

TEST(SlashListTest, EnterCompletesAndASecondEnterSubmits) {
  auto rec = std::make_shared<Recorded>();
  Fixture f(pickerConfig(rec));
  typeText(f, "/help");
  EXPECT_EQ(f.model->slashCandidates(), std::vector<std::string>{"/help"});
  EXPECT_EQ(f.model->slashPrefix(), "/help");
  // The first Enter completes to "/help " and closes the list. The second Enter reaches
  // submission, which records "/help".
  f.harness.Send(press(base::term::kKeyEnter));
  EXPECT_EQ(f.model->textarea().Value(), "/help ");
  EXPECT_TRUE(rec->executed.empty());
  EXPECT_TRUE(f.model->slashCandidates().empty());
  f.harness.Send(press(base::term::kKeyEnter));
  EXPECT_EQ(rec->executed, std::vector<std::string>{"/help"});
}

TEST(SlashListTest, TabCompletesAndEscEmptiesTheSlashWord) {
  auto rec = std::make_shared<Recorded>();
  Fixture f(pickerConfig(rec));
  typeText(f, "/mo");
  f.harness.Send(press(base::term::kKeyTab));
  EXPECT_EQ(f.model->textarea().Value(), "/model ");

  Fixture g(pickerConfig(rec));
  typeText(g, "/he");
  // Esc inside a slash word empties the composer and closes every overlay.
  g.harness.Send(press(base::term::kKeyEsc));
  EXPECT_EQ(g.model->textarea().Value(), "");
  EXPECT_TRUE(g.model->slashCandidates().empty());
  EXPECT_FALSE(g.model->HasActiveOverlay());

  Fixture h(pickerConfig(rec));
  // No command matches, so the list never opens and Enter is not taken by it.
  typeText(h, "/zz");
  EXPECT_TRUE(h.model->slashCandidates().empty());
  h.harness.Send(press(base::term::kKeyEnter));
  EXPECT_EQ(rec->executed, std::vector<std::string>{"/zz"}) << "no rows: enter submits";
}

TEST(SlashListTest, RowsAreSortedByBytesAndRepeatsStay) {
  Config cfg = baseConfig();
  // " alpha " is trimmed and kept as a repeat. Byte order puts the uppercase name first.
  cfg.Commands = {"zed", "alpha", "Alpha", " alpha ", "beta"};
  Fixture f(cfg);
  typeText(f, "/");
  EXPECT_EQ(f.model->slashCandidates(),
            (std::vector<std::string>{"/Alpha", "/alpha", "/alpha", "/beta", "/zed"}));
  EXPECT_EQ(f.model->slashIndex(), 0);
  // "A" matches case-insensitively, but the prefix keeps the case as typed.
  typeText(f, "A");
  EXPECT_EQ(f.model->slashCandidates(), (std::vector<std::string>{"/Alpha", "/alpha", "/alpha"}));
  EXPECT_EQ(f.model->slashPrefix(), "/A");
}

TEST(SlashListTest, TwentyRowsScrollAroundTheSelection) {
  Config cfg = baseConfig();
  cfg.Commands.clear();
  // Creates the commands "c01" to "c20".
  for (int i = 1; i <= 20; ++i) cfg.Commands.push_back(base::Sprintf("c%02d", i));
  Fixture f(cfg);
  typeText(f, "/");
  // Fifteen Down keys select index 15 ("/c16"). The window shows c09 to c16, with 8 earlier rows
  // and 4 more after it.
  for (int i = 0; i < 15; ++i) f.harness.Send(press(base::term::kKeyDown));
  std::vector<std::string> want = {"Commands", "", "  … and 8 earlier"};
  for (int i = 9; i <= 16; ++i)
    want.push_back(base::Sprintf(i == 16 ? "▸  /c%02d" : "  /c%02d", i));
  want.push_back("  … and 4 more");
  EXPECT_EQ(plainLines(f.model->renderSlashCommandList()), want);
}

// ---------------------------------------------------------------------------
// Resume picker

Config resumeConfig(const std::shared_ptr<Recorded>& rec, std::vector<ResumeCandidate> rows) {
  Config cfg = pickerConfig(rec);
  // The source returns the same rows for any query, so all filtering seen here is the model's.
  cfg.ResumeComplete = [rec, rows](const std::string& q,
                                   int limit) -> base::Result<std::vector<ResumeCandidate>> {
    rec->resume.emplace_back(q, limit);
    return rows;
  };
  return cfg;
}

const std::vector<ResumeCandidate> kSessions = {
    {.SessionID = "s1", .Title = "Alpha work", .Age = "1h ago"},
    {.SessionID = "s2", .Prompt = "beta prompt", .Model = "m2", .Workspace = "/w/proj"},
    {.SessionID = "s3", .Title = "Alpine"},
};

TEST(ResumePickerTest, TheQueryFiltersAndTheSelectionStaysForTheSameQuery) {
  auto rec = std::make_shared<Recorded>();
  Fixture f(resumeConfig(rec, kSessions));
  const Model& m = *f.model;
  typeText(f, "/resume ");
  EXPECT_TRUE(m.resumeActive());
  ASSERT_EQ(m.resumeCandidates().size(), 3u);
  // The resume request asks with an empty query and a limit of 200.
  EXPECT_EQ(rec->resume.back(), (std::pair<std::string, int>{"", 200}));
  EXPECT_TRUE(m.slashCandidates().empty()) << "resume rows keep the command list shut";

  f.harness.Send(press(base::term::kKeyDown));
  typeText(f, " ");
  EXPECT_EQ(m.resumeIndex(), 1) << "fetched again with the same query";
  // "al" keeps s1 "Alpha work" and s3 "Alpine", which shows that matching ignores case.
  typeText(f, "al");
  EXPECT_EQ(rec->resume.back().first, "al");
  ASSERT_EQ(m.resumeCandidates().size(), 2u);
  EXPECT_EQ(m.resumeCandidates()[1].SessionID, "s3");
  EXPECT_EQ(m.resumeIndex(), 0) << "a new query starts at the first row";

  const auto lines = plainLines(m.renderResumeList());
  // Each row shows the title, the age ("-" when none is given) and the id.
  EXPECT_EQ(lines, (std::vector<std::string>{"Recent", "", "▸  Alpha work  1h ago · id:s1",
                                             "  Alpine  - · id:s3"}));
}

TEST(ResumePickerTest, ACapitalisedCommandActivatesButFetchesNothing) {
  auto rec = std::make_shared<Recorded>();
  Fixture f(resumeConfig(rec, kSessions));
  // The capitalised command activates the picker, but the tests show that nothing is fetched for
  // it.
  typeText(f, "/Resume ");
  EXPECT_TRUE(f.model->resumeActive());
  EXPECT_TRUE(rec->resume.empty());
  EXPECT_TRUE(f.model->resumeCandidates().empty());
  typeText(f, "x");
  EXPECT_TRUE(rec->resume.empty());
  // Two Backspaces leave "/Resume" without its blank, which closes the picker.
  f.harness.Send(press(base::term::kKeyBackspace));
  f.harness.Send(press(base::term::kKeyBackspace));
  EXPECT_FALSE(f.model->resumeActive()) << "the text no longer passes the /resume test";
}

TEST(ResumePickerTest, EnterSubmitsTheSessionAndTabWritesIt) {
  auto rec = std::make_shared<Recorded>();
  Fixture f(resumeConfig(rec, kSessions));
  typeText(f, "/resume ");
  // Tab writes "/resume s2 " and closes the picker without submitting. In the next fixture, Enter
  // submits "/resume s2" and empties the composer.
  f.harness.Send(press(base::term::kKeyDown));
  f.harness.Send(press(base::term::kKeyTab));
  EXPECT_EQ(f.model->textarea().Value(), "/resume s2 ");
  EXPECT_FALSE(f.model->resumeActive());
  EXPECT_TRUE(rec->executed.empty());

  Fixture g(resumeConfig(rec, kSessions));
  typeText(g, "/resume ");
  g.harness.Send(press(base::term::kKeyDown));
  g.harness.Send(press(base::term::kKeyEnter));
  EXPECT_EQ(rec->executed, std::vector<std::string>{"/resume s2"});
  EXPECT_FALSE(g.model->resumeActive());
  EXPECT_EQ(g.model->textarea().Value(), "");

  // With a row that has no SessionID, neither Enter nor Tab changes anything.
  Fixture h(resumeConfig(rec, {{.Title = "no id"}}));
  typeText(h, "/resume ");
  ASSERT_EQ(h.model->resumeCandidates().size(), 1u);
  h.harness.Send(press(base::term::kKeyEnter));
  h.harness.Send(press(base::term::kKeyTab));
  EXPECT_EQ(rec->executed.size(), 1u) << "a row without an id does nothing";
  EXPECT_EQ(h.model->textarea().Value(), "/resume ");
}

TEST(ResumePickerTest, ASentResumeLineIsHeldOnlyByAPickerWithRows) {
  auto rec = std::make_shared<Recorded>();
  Fixture f(resumeConfig(rec, kSessions));
  typeText(f, "/resume");
  // With sessions available, Enter on "/resume" opens the picker instead of submitting.
  f.harness.Send(press(base::term::kKeyEnter));
  EXPECT_EQ(f.model->textarea().Value(), "/resume ");
  EXPECT_EQ(f.model->resumeCandidates().size(), 3u);
  EXPECT_TRUE(rec->executed.empty());

  Fixture g(resumeConfig(rec, {}));
  typeText(g, "/resume");
  g.harness.Send(press(base::term::kKeyEnter));
  EXPECT_TRUE(rec->executed.empty());
  // With no sessions, only the second Enter submits "/resume", and the picker is then inactive.
  g.harness.Send(press(base::term::kKeyEnter));
  EXPECT_EQ(rec->executed, std::vector<std::string>{"/resume"});
  EXPECT_FALSE(g.model->resumeActive());
}

// ---------------------------------------------------------------------------
// Palette

TEST(PaletteTest, EnterWritesTheChosenCommandAndOpensItsList) {
  auto rec = std::make_shared<Recorded>();
  Fixture f(pickerConfig(rec));
  // Ctrl+P opens the palette.
  f.harness.Send(ctrl('p'));
  ASSERT_TRUE(f.model->showPalette());
  EXPECT_TRUE(f.model->HasActiveOverlay());
  // While the palette is open, typed keys filter it and leave the composer untouched.
  typeText(f, "sta");
  EXPECT_EQ(f.model->textarea().Value(), "") << "typing filters the palette";
  f.harness.Send(press(base::term::kKeyEnter));
  EXPECT_FALSE(f.model->showPalette());
  EXPECT_EQ(f.model->textarea().Value(), "/status");
  EXPECT_EQ(f.model->slashCandidates(), std::vector<std::string>{"/status"});
  EXPECT_TRUE(rec->executed.empty());
}

TEST(PaletteTest, NoMatchOrEscOnlyCloses) {
  auto rec = std::make_shared<Recorded>();
  Fixture f(pickerConfig(rec));
  typeText(f, "draft");
  f.harness.Send(ctrl('p'));
  // "zzz" matches no command, so Enter only closes the palette and keeps the draft.
  typeText(f, "zzz");
  f.harness.Send(press(base::term::kKeyEnter));
  EXPECT_FALSE(f.model->showPalette());
  EXPECT_EQ(f.model->textarea().Value(), "draft");

  f.harness.Send(ctrl('p'));
  EXPECT_EQ(f.model->palette().FilterText(), "") << "each opening starts unfiltered";
  f.harness.Send(press(base::term::kKeyDown));
  f.harness.Send(press(base::term::kKeyEsc));
  EXPECT_FALSE(f.model->showPalette());
  EXPECT_EQ(f.model->textarea().Value(), "draft");
  EXPECT_TRUE(rec->executed.empty());
}

TEST(PaletteTest, SlidesWithATimerOrJumpsWithAnimationsOff) {
  const struct {
    bool noAnimation;
    bool wantTimer;
  } cases[] = {{false, true}, {true, false}};
  for (const auto& c : cases) {
    Config cfg = baseConfig();
    cfg.NoAnimation = c.noAnimation;
    Fixture f(cfg);
    f.harness.CaptureCommands(true);
    f.harness.Send(ctrl('p'));
    EXPECT_TRUE(f.model->showPalette());
    // With animation on, both opening and closing queue a tick; with it off, neither does. The
    // height ends at 0 in both cases.
    EXPECT_EQ(!f.harness.TakeCommands().empty(), c.wantTimer) << c.noAnimation;
    EXPECT_EQ(f.model->paletteAnimating(), c.wantTimer);
    f.harness.Send(press(base::term::kKeyEsc));
    EXPECT_FALSE(f.model->showPalette());
    EXPECT_EQ(!f.harness.TakeCommands().empty(), c.wantTimer) << c.noAnimation;
    EXPECT_EQ(f.model->paletteAnimLines(), 0);
  }
}

TEST(PaletteTest, CtrlPDoesNothingWhileRunning) {
  Fixture f;
  // While a turn runs, Ctrl+P leaves the palette closed.
  f.harness.Send(SetRunningMsg{true});
  f.harness.Send(ctrl('p'));
  EXPECT_FALSE(f.model->showPalette());
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
