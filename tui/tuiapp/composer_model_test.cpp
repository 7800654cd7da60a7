// The composer and line submission on the model, driven through the test
// harness with a fake ExecuteLine.

#include <gtest/gtest.h>

#include "base/term/harness.h"
#include "base/term/text/text.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "tui/bridge/connect_wizard.h"
#include "tui/bridge/slash_commands.h"
#include "tui/tuiapp/model.h"
#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp {

namespace {

using base::term::Harness;
using base::term::KeyMsg;
using base::term::Msg;

// A key message with optional modifiers and text; the constants below reuse it.
KeyMsg key(char32_t code, std::uint8_t mods = base::term::kModNone, std::string text = "") {
  KeyMsg k;
  k.code = code;
  k.mods = mods;
  k.text = std::move(text);
  return k;
}
const KeyMsg kEnter = key(base::term::kKeyEnter);
const KeyMsg kEsc = key(base::term::kKeyEsc);
const KeyMsg kBackspace = key(base::term::kKeyBackspace);

// The fake back end: records every submission and answers from a script
// (an empty result when the script has none for the line).
struct FakeExecutor {
  std::vector<driver::Submission> calls;
  // Scripted answers keyed by the exact submitted text, which the model has already trimmed.
  std::map<std::string, TaskResultMsg> results;
  // Counts CancelRunning calls; each reports success.
  int cancels = 0;
};

// The theme comes from a fake environment that answers only NUVREL_THEME=dark, and no descriptor
// is a terminal, so building the model asks the real terminal nothing; the WSL sources see no
// variables and no files.
ModelOptions quietOptions() {
  ModelOptions o;
  o.theme_sources.getenv = [](std::string_view k) -> std::optional<std::string> {
    if (k == "NUVREL_THEME") return "dark";
    return std::nullopt;
  };
  o.theme_sources.is_terminal = [](int) { return false; };
  o.wsl_sources.getenv = [](std::string_view) { return std::nullopt; };
  o.wsl_sources.read_file = [](const std::string&) { return std::nullopt; };
  return o;
}

struct Fixture {
  // `width` is the harness's column count, the height is fixed at 24, and `tweak` runs last so it
  // can override any setting made here.
  explicit Fixture(int width = 80, std::function<void(Config&)> tweak = {}) {
    Config cfg;
    cfg.AppName = "NUVREL";
    cfg.Commands = DefaultCommands();
    cfg.ColorProfile = base::term::Profile::kTrueColor;
    // `fake` is declared before `model` and `harness`, so it is built before this body; the
    // lambdas copy its shared pointer, so the recorder stays alive as long as the model holds the
    // callbacks.
    cfg.ExecuteLine = [fake = fake](const driver::Submission& s) {
      fake->calls.push_back(s);
      const auto it = fake->results.find(s.Text);
      return it == fake->results.end() ? TaskResultMsg{} : it->second;
    };
    cfg.CancelRunning = [fake = fake] {
      ++fake->cancels;
      return true;
    };
    if (tweak) tweak(cfg);
    model = NewModel(std::move(cfg), quietOptions());
    harness = std::make_unique<Harness>(model, width, 24);
  }

  // Text arrives as one paste message rather than separate keys.
  void type(const std::string& text) { harness->Send(base::term::PasteMsg{text}); }
  void enter(const std::string& text) {
    type(text);
    modeltest::pressEnterToSend(*harness, *model, text);
  }
  // Runs the captured commands without delivering what they answer; gives
  // the answers that are not timer or batch plumbing.
  std::vector<Msg> runCaptured() {
    std::vector<Msg> answers;
    // Commands are popped from the back and a batch's commands are pushed onto the same list, so
    // nested batches are flattened; ticks and empty answers are dropped, and the order of answers
    // does not follow the order of the commands.
    std::vector<base::term::Cmd> work = harness->TakeCommands();
    while (!work.empty()) {
      base::term::Cmd cmd = std::move(work.back());
      work.pop_back();
      Msg m = cmd();
      if (const auto* batch = m.As<base::term::BatchMsg>()) {
        work.insert(work.end(), batch->cmds.begin(), batch->cmds.end());
      } else if (!m.Empty() && !m.Is<base::term::TickMsg>()) {
        answers.push_back(std::move(m));
      }
    }
    return answers;
  }
  std::vector<std::string> transcript() {
    std::vector<std::string> out;
    // Only blocks of the transcript kind are read, and each is taken to be a TranscriptBlock.
    for (const BlockPtr& b : model->doc().FindByKind(kBlockTranscript)) {
      out.push_back(dynamic_cast<const TranscriptBlock&>(*b).Raw);
    }
    return out;
  }
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& s : fake->calls) out.push_back(s.Text);
    return out;
  }

  std::shared_ptr<FakeExecutor> fake = std::make_shared<FakeExecutor>();
  std::shared_ptr<Model> model;
  std::unique_ptr<Harness> harness;
};

bool contains(const std::vector<std::string>& lines, std::string_view text) {
  for (const std::string& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Submission

TEST(SubmitTest, EnterEchoesTheLineAndRunsItOnce) {
  // Surrounding spaces are trimmed both from what is sent and from what is echoed and kept in the
  // history.
  Fixture f;
  f.type("  hello there ");
  f.harness->Send(kEnter);
  EXPECT_EQ(f.sent(), std::vector<std::string>{"hello there"});
  EXPECT_EQ(f.transcript(), std::vector<std::string>{"> hello there"});
  EXPECT_EQ(f.model->textarea().Value(), "");
  EXPECT_FALSE(f.model->running()) << "the empty result ended the run";
  EXPECT_EQ(f.model->history(), std::vector<std::string>{"hello there"});

  // Whitespace alone counts as empty too: the call count stays at one.
  f.harness->Send(kEnter);  // an empty composer sends nothing
  f.type("   ");
  f.harness->Send(kEnter);
  EXPECT_EQ(f.fake->calls.size(), 1u);
}

TEST(SubmitTest, NewlineKeysInsertALineFeed) {
  Fixture f;
  f.type("a");
  // Shift+Enter and Ctrl+J both insert a line feed instead of submitting.
  f.harness->Send(key(base::term::kKeyEnter, base::term::kModShift));
  f.type("b");
  f.harness->Send(key('j', base::term::kModCtrl));
  f.type("c");
  EXPECT_EQ(f.model->textarea().Value(), "a\nb\nc");
  EXPECT_TRUE(f.fake->calls.empty());
}

TEST(SubmitTest, ALineDuringARunWaitsForTheResultAndRunsWithItsOwnEcho) {
  Fixture f;
  // With commands captured, the run's result is not delivered until the test sends it, so the
  // model stays running.
  f.harness->CaptureCommands(true);
  f.enter("first");
  // The first run's answer is kept so the test can deliver it later, at a moment of its choosing.
  const std::vector<Msg> firstResult = f.runCaptured();
  ASSERT_EQ(f.sent(), std::vector<std::string>{"first"});
  ASSERT_TRUE(f.model->running());

  f.enter("second");
  EXPECT_EQ(f.model->hint(), "follow-up will be sent when the current run ends");
  f.enter("third");
  EXPECT_EQ(f.model->hint(), "follow-up will be sent when the current run ends");
  // Running the captures sends nothing more: the held lines wait in the model, not in commands.
  f.runCaptured();
  EXPECT_EQ(f.sent(), std::vector<std::string>{"first"}) << "nothing is sent while running";
  EXPECT_EQ(f.transcript(), std::vector<std::string>{"> first"});
  EXPECT_EQ(f.model->textarea().Value(), "");

  f.type("a newer draft");
  ASSERT_EQ(firstResult.size(), 1u);
  // Delivering the first result sends only the oldest held line; "third" stays held for the next
  // run.
  f.harness->Send(firstResult.front());
  EXPECT_EQ(f.model->textarea().Value(), "a newer draft") << "sending the held line keeps it";
  EXPECT_TRUE(f.model->running()) << "the held line started a run of its own";
  // An empty transcript entry separates one run's echo from the next.
  EXPECT_EQ(f.transcript(), (std::vector<std::string>{"> first", "", "> second"}));
  const std::vector<Msg> secondResult = f.runCaptured();
  EXPECT_EQ(f.sent(), (std::vector<std::string>{"first", "second"}));
  ASSERT_TRUE(f.model->pendingFollowUpLine().has_value()) << "third waits for second's run";
  EXPECT_EQ(f.model->pendingFollowUpLine()->execLine, "third");

  ASSERT_EQ(secondResult.size(), 1u);
  f.harness->Send(secondResult.front());
  EXPECT_EQ(f.transcript(), (std::vector<std::string>{"> first", "", "> second", "", "> third"}));
  f.runCaptured();
  EXPECT_EQ(f.sent(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_FALSE(f.model->pendingFollowUpLine().has_value());
  EXPECT_EQ(f.model->textarea().Value(), "a newer draft");
}

// When the run ends interrupted or failed, the held line is not sent but returned to the composer,
// ahead of any newer draft and joined to it with a line feed.
TEST(SubmitTest, AfterAnInterruptedOrFailedRunTheHeldLineComesBack) {
  const struct {
    std::string name;
    TaskResultMsg result;
    std::string draft;  // typed after the held line, before the result
    std::string composer;
    bool errorLine;
  } cases[] = {
      {"interrupted", {.Interrupted = true}, "", "second", false},
      {"failed", {.Err = base::Error::New("provider: boom")}, "", "second", true},
      {"failed with a newer draft",
       {.Err = base::Error::New("provider: boom")},
       "draft",
       "second\ndraft",
       true},
      {"interrupted input",
       {.Err = base::Error::New("cli: input interrupted")},
       "",
       "second",
       false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.harness->CaptureCommands(true);
    f.enter("first");
    f.runCaptured();
    f.enter("second");
    if (!c.draft.empty()) f.type(c.draft);
    f.harness->Send(c.result);
    // No command left over sends the held line either.
    f.runCaptured();
    EXPECT_EQ(f.sent(), std::vector<std::string>{"first"}) << c.name;
    EXPECT_FALSE(f.model->running()) << c.name;
    EXPECT_EQ(f.model->textarea().Value(), c.composer) << c.name;
    EXPECT_EQ(f.model->hint(),
              "follow-up not sent: the run did not finish; it is back in the composer")
        << c.name;
    // Only the provider failure shows an error line; an interrupted input error stays silent.
    EXPECT_EQ(contains(f.transcript(), "error: provider: boom"), c.errorLine) << c.name;
    EXPECT_FALSE(contains(f.transcript(), "second")) << c.name;
  }
}

// Errors that mean input ended or was interrupted, or a result marked interrupted, show no error
// line; ExitNow quits the program.
TEST(SubmitTest, ResultsShowErrorsAndMayQuit) {
  const struct {
    std::string line;
    TaskResultMsg result;
    std::string errorLine;  // empty: none
    bool quits;
  } cases[] = {
      {"boom",
       {.Err = base::Error::New("submit: gateway: down")},
       "error: submit: gateway: down",
       false},
      {"eof", {.Err = base::Error::New("cli: input eof")}, "", false},
      {"prompt", {.Err = base::Error::New("prompt_interrupted")}, "", false},
      {"stopped", {.Err = base::Error::New("x"), .Interrupted = true}, "", false},
      {"bye", {.ExitNow = true}, "", true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.fake->results[c.line] = c.result;
    f.enter(c.line);
    const auto lines = f.transcript();
    if (c.errorLine.empty()) {
      EXPECT_FALSE(contains(lines, "error:")) << c.line;
    } else {
      // The error line is the last transcript entry, after the echo.
      EXPECT_EQ(lines.back(), c.errorLine);
    }
    EXPECT_EQ(f.harness->quit(), c.quits) << c.line;
    EXPECT_FALSE(f.model->running()) << c.line;
  }
}

TEST(SubmitTest, AContinuingResultOnlyShowsItsError) {
  Fixture f;
  // ContinueRunning keeps the run going while still printing the error.
  f.fake->results["go"] = {.Err = base::Error::New("side: failed"), .ContinueRunning = true};
  f.enter("go");
  EXPECT_TRUE(f.model->running());
  EXPECT_EQ(f.transcript().back(), "error: side: failed");
}

TEST(SubmitTest, ATypedConnectLineShowsNoKeyAndStaysOutOfTheHistory) {
  Fixture f;
  f.enter("/connect p m http://h 60 sk-x");
  ASSERT_EQ(f.fake->calls.size(), 1u);
  EXPECT_EQ(f.fake->calls[0].Text, "/connect p m http://h 60 sk-x") << "the back end needs it";
  // Only the trailing key is masked in what is shown.
  EXPECT_EQ(f.fake->calls[0].DisplayText, "/connect p m http://h 60 ••••");
  EXPECT_FALSE(contains(f.transcript(), "sk-x"));
  EXPECT_TRUE(contains(f.transcript(), "/connect p m http://h 60 ••••"));
  EXPECT_TRUE(f.model->history().empty());

  f.enter("/connect p m http://h 60 env:OPENAI_API_KEY");
  // An env: reference holds no key, so it is shown as typed, yet the line still stays out of the
  // history.
  EXPECT_TRUE(contains(f.transcript(), "env:OPENAI_API_KEY"));
  EXPECT_TRUE(f.model->history().empty());
}

TEST(SubmitTest, TheHistoryKeepsMessagesButNotBuiltInCommandLines) {
  // "/status" is not offered here, so it is an ordinary line; "/claude" is
  // an agent, not a built-in; a /connect line is never kept.
  Fixture f(80, [](Config& cfg) { cfg.Commands = {"help", "claude"}; });
  // "/help" is a built-in and dropped, the /connect line is never kept, the second "hello" in a
  // row adds nothing, and "/usr/bin is broken" is kept because it names no command.
  for (const char* line : {"/help", "/status", "/connect p m http://h 60 sk-x", "/claude hi",
                           "hello", "hello", "/usr/bin is broken"}) {
    f.enter(line);
  }
  EXPECT_EQ(f.model->history(),
            (std::vector<std::string>{"/status", "/claude hi", "hello", "/usr/bin is broken"}));

  // A draft dropped with Ctrl+C goes to the history the same way.
  f.type("/connect p m http://h 60 sk-y");
  // The dropped draft is a /connect line, so the history keeps its four entries.
  f.harness->Send(key('c', base::term::kModCtrl));
  EXPECT_EQ(f.model->textarea().Value(), "");
  EXPECT_EQ(f.model->history().size(), 4u);
}

TEST(SubmitTest, SlashCommandsAreRefusedWhileRunningAndEscInterrupts) {
  Fixture f;
  f.harness->CaptureCommands(true);
  // Esc with nothing running requests no cancel.
  f.harness->Send(kEsc);
  EXPECT_EQ(f.fake->cancels, 0) << "nothing runs yet";
  f.enter("go");
  f.runCaptured();

  // A slash command during a run is neither sent nor held: it stays in the composer with a hint.
  f.enter("/status");
  EXPECT_EQ(f.model->hint(), "slash commands are unavailable while running");
  EXPECT_EQ(f.model->textarea().Value(), "/status") << "the line stays in the composer";
  EXPECT_FALSE(f.model->pendingFollowUpLine().has_value());

  f.harness->Send(kEsc);
  EXPECT_EQ(f.fake->cancels, 1);
  EXPECT_EQ(f.model->hint(), "interrupt requested");
}

// ---------------------------------------------------------------------------
// Attachments in the composer

TEST(ComposerAttachmentTest, BackspaceRemovesTokensAtTheCursorBeforeText) {
  // `told` records each SetAttachments call with the names it was given.
  std::vector<std::vector<std::string>> told;
  Fixture f(80, [&told](Config& cfg) {
    cfg.SetAttachments = [&told](const std::vector<std::string>& names) {
      told.push_back(names);
      return names;
    };
  });
  f.type("ab");
  // The cursor sits between "a" and "b", so both tokens take offset 1.
  ModelTestAccess::moveCursor(*f.model, 1);
  // Names are trimmed and the empty one is dropped, leaving two tokens.
  ModelTestAccess::insertAttachments(*f.model, {" x ", "", "y"});
  EXPECT_EQ(f.model->inputAttachments(), (std::vector<inputAttachment>{{"x", 1}, {"y", 1}}));
  EXPECT_EQ(f.model->attachmentCount(), 2);
  EXPECT_EQ(f.model->composeInputRender().plain, std::vector<std::string>{"> a[x] [y] b"});

  // The first Backspace at the cursor removes the last token before it, leaving the text alone.
  f.harness->Send(kBackspace);
  EXPECT_EQ(f.model->inputAttachments(), (std::vector<inputAttachment>{{"x", 1}}));
  EXPECT_EQ(f.model->textarea().Value(), "ab");
  // Inserting through the test access told the back end nothing; only this removal did.
  ASSERT_EQ(told.size(), 1u) << "the back end hears of the removal";
  f.harness->Send(kBackspace);
  EXPECT_TRUE(f.model->inputAttachments().empty());
  // With no token left before the cursor, Backspace deletes the character "a".
  f.harness->Send(kBackspace);
  EXPECT_EQ(f.model->textarea().Value(), "b");
}

TEST(ComposerAttachmentTest, EditsMoveTokensAndTheCursorOneAfterDeletesText) {
  Fixture f;
  f.type("abc");
  ModelTestAccess::moveCursor(*f.model, 1);
  ModelTestAccess::insertAttachments(*f.model, {"img"});
  ModelTestAccess::moveCursor(*f.model, 2);
  // The token is at offset 1 and the cursor at 2, so Backspace deletes text, not the token.
  f.harness->Send(kBackspace);  // one after the token: deletes "b"
  EXPECT_EQ(f.model->textarea().Value(), "ac");
  EXPECT_EQ(f.model->inputAttachments(), (std::vector<inputAttachment>{{"img", 1}}));
  ModelTestAccess::moveCursor(*f.model, 0);
  // Two characters typed before the token move it from offset 1 to 3.
  f.type("XY");
  EXPECT_EQ(f.model->inputAttachments(), (std::vector<inputAttachment>{{"img", 3}}));

  f.harness->Send(kEnter);
  ASSERT_EQ(f.fake->calls.size(), 1u);
  // The sent text leaves the token out; the display text shows it where it sits.
  EXPECT_EQ(f.fake->calls[0].Text, "XYac");
  EXPECT_EQ(f.fake->calls[0].DisplayText, "XYa [image: img] c");
  ASSERT_EQ(f.fake->calls[0].Attachments.size(), 1u);
  EXPECT_EQ(f.fake->calls[0].Attachments[0].Offset, 3);
  EXPECT_TRUE(f.model->inputAttachments().empty()) << "sent with the line";
  EXPECT_EQ(f.model->historyAttachments().back(), (std::vector<inputAttachment>{{"img", 3}}));
}

TEST(ComposerAttachmentTest, HistoryEntriesClampTokensAndTheBackEndNamesWin) {
  Fixture f(80, [](Config& cfg) {
    cfg.SetAttachments = [](const std::vector<std::string>& names) {
      std::vector<std::string> out;
      for (const auto& n : names) out.push_back("backend-" + n);
      return out;
    };
  });
  // The token at offset 9 is clamped to the text's length of 2, and the tokens are then ordered by
  // offset.
  ModelTestAccess::restore(*f.model, "hi", {{"a", 9}, {"b", 1}});
  EXPECT_EQ(f.model->textarea().Value(), "hi");
  EXPECT_EQ(f.model->inputAttachments(), (std::vector<inputAttachment>{{"b", 1}, {"a", 2}}));
  // The names the back end answers with replace the model's own.
  EXPECT_EQ(f.model->attachmentNames(), (std::vector<std::string>{"backend-b", "backend-a"}));
}

// ---------------------------------------------------------------------------
// The composer's drawing and cursor

TEST(ComposerViewTest, EmptyComposerShowsThePlaceholderOrTheToken) {
  Fixture f;
  composerRender r = f.model->composeInputRender();
  EXPECT_EQ(r.plain,
            std::vector<std::string>{"> Type your message, @agent, #path/to/file, or $skill"});
  EXPECT_EQ(base::term::Strip(r.styled[0]), r.plain[0]);
  ASSERT_TRUE(r.cursor.has_value());
  // The cursor stands just after the two-column "> " prompt.
  EXPECT_EQ(r.cursor->x, 2);

  ModelTestAccess::insertAttachments(*f.model, {"img"});
  r = f.model->composeInputRender();
  EXPECT_EQ(r.plain, std::vector<std::string>{"> [img] "});
  // "> [img] " is eight columns wide, so the cursor lands at 8.
  EXPECT_EQ(r.cursor->x, 8);
}

TEST(ComposerViewTest, FourOfFiveLinesShowAroundTheCursor) {
  Fixture f;
  // The text is 14 characters long, so index 14 is its end.
  f.type("l1\nl2\nl3\nl4\nl5");
  const struct {
    int cursor;
    std::vector<std::string> rows;
    int x, y;
  } cases[] = {
      {14, {"  l2", "  l3", "  l4", "  l5"}, 4, 3},
      {0, {"> l1", "  l2", "  l3", "  l4"}, 2, 0},
      {9, {"> l1", "  l2", "  l3", "  l4"}, 2, 3},
  };
  for (const auto& c : cases) {
    ModelTestAccess::moveCursor(*f.model, c.cursor);
    const composerRender r = f.model->composeInputRender();
    EXPECT_EQ(r.plain, c.rows) << c.cursor;
    ASSERT_TRUE(r.cursor.has_value());
    EXPECT_EQ(r.cursor->x, c.x) << c.cursor;
    EXPECT_EQ(r.cursor->y, c.y) << c.cursor;
  }
  // The textarea is capped at four rows while holding five lines.
  EXPECT_EQ(f.model->textarea().Height(), 4);
}

TEST(ComposerViewTest, RowsWrapAtTheLayoutWidthOfTheTerminal) {
  // In these cases a width of 30 leaves 20 columns for the text and 100 leaves 89; a line exactly
  // that long fits on one row, and one more character wraps to a second row with a two-space lead.
  const struct { int width, layout; } cases[] = {{30, 20}, {100, 89}};
  for (const auto& c : cases) {
    Fixture f(c.width);
    f.type(std::string(static_cast<std::size_t>(c.layout), 'a'));
    EXPECT_EQ(f.model->composeInputRender().plain.size(), 1u) << c.width;
    EXPECT_EQ(f.model->textarea().Height(), 1) << c.width;
    f.type("b");
    const auto rows = f.model->composeInputRender().plain;
    ASSERT_EQ(rows.size(), 2u) << c.width;
    EXPECT_EQ(rows[1], "  b");
    EXPECT_EQ(f.model->textarea().Height(), 2) << c.width;
  }
}

TEST(ComposerViewTest, AHiddenWizardAnswerIsMaskedAndHasNoTerminalCursor) {
  Fixture f;
  // Step 3 is a hidden answer: each character is drawn as one bullet and the terminal cursor is
  // hidden.
  ModelTestAccess::startWizardAt(*f.model, connectWizard(), 3);
  f.type("sk-abc");
  const composerRender r = f.model->composeInputRender();
  EXPECT_EQ(r.plain, std::vector<std::string>{"> ••••••"});
  EXPECT_FALSE(f.model->regularInputCursor().has_value());
  // The key never reaches the screen.
  EXPECT_EQ(f.harness->ScreenText().find("sk-abc"), std::string::npos);

  ModelTestAccess::startWizardAt(*f.model, connectWizard(), 4);  // the model step shows text
  EXPECT_EQ(f.model->composeInputRender().plain, std::vector<std::string>{"> sk-abc"});
  ASSERT_TRUE(f.model->regularInputCursor().has_value());
  // Three columns before the bar's text, the two-column prompt, then the six characters.
  EXPECT_EQ(f.model->regularInputCursor()->x, 3 + 2 + 6);
}

TEST(ComposerViewTest, CursorIndexRoundTripsAcrossLineFeeds) {
  Fixture f;
  // The string has nine runes; "é" is several bytes but counts as one, so indices are in runes,
  // not bytes.
  const std::string text = "ab\ncdé\n\nf";
  f.type(text);
  const int n = static_cast<int>(base::RuneCount(text));
  EXPECT_EQ(f.model->textareaCursorIndex(), n);
  for (int i = 0; i <= n; ++i) {
    ModelTestAccess::moveCursor(*f.model, i);
    EXPECT_EQ(f.model->textareaCursorIndex(), i);
  }
  // Indices past either end are clamped to the text.
  ModelTestAccess::moveCursor(*f.model, n + 5);
  EXPECT_EQ(f.model->textareaCursorIndex(), n);
  ModelTestAccess::moveCursor(*f.model, -3);
  EXPECT_EQ(f.model->textareaCursorIndex(), 0);
}

TEST(ComposerViewTest, TheFramePlacesTheTerminalCursorInTheInputBar) {
  Fixture f;
  f.type("hey");
  const auto view = f.harness->view();
  ASSERT_TRUE(view.cursor.has_value());
  // Three columns before the bar's text, the two-column prompt, then "hey".
  EXPECT_EQ(view.cursor->x, 3 + 2 + 3);
  const auto rows = f.harness->Screen();
  ASSERT_LT(view.cursor->y, static_cast<int>(rows.size()));
  EXPECT_EQ(base::TrimSpace(rows[static_cast<std::size_t>(view.cursor->y)].Text()), "> hey");
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
