// The keyboard dispatcher through the headless harness on its fake clock:
// which consumer takes a key in each state, the shell's own key actions, and
// the commands it runs off the loop (mode toggle, clipboard).

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/sync/latch.h"
#include "base/text/text.h"
#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp {

namespace {

using base::term::KeyMsg;
using base::term::Msg;
using modeltest::ctrl;
using modeltest::key;
using modeltest::typed;
using std::chrono::milliseconds;
using A = ModelTestAccess;

// Each key is built once and shared across tests. Ctrl+V and Ctrl+Shift+V are two separate paste
// paths: the first tries the clipboard image callback, the second reads clipboard text only.
const KeyMsg kEnter = key(base::term::kKeyEnter);
const KeyMsg kEsc = key(base::term::kKeyEsc);
const KeyMsg kUp = key(base::term::kKeyUp);
const KeyMsg kDown = key(base::term::kKeyDown);
const KeyMsg kEnd = key(base::term::kKeyEnd);
const KeyMsg kHome = key(base::term::kKeyHome);
const KeyMsg kPgUp = key(base::term::kKeyPgUp);
const KeyMsg kBackspace = key(base::term::kKeyBackspace);
const KeyMsg kImagePaste = ctrl('v');
const KeyMsg kTextPaste = key(U'v', base::term::kModCtrl | base::term::kModShift);

// The shell with fakes behind the callbacks it calls on keys.
struct Keys {
  // Default member initializers have already created the shared recorders before this body runs,
  // so the lambdas capture live pointers. The tweak runs last, so a test can replace or null any
  // callback set here, including ExecuteLine and CancelRunning.
  explicit Keys(const std::function<void(Config&)>& tweak = {}) {
    Config cfg = modeltest::baseConfig();
    cfg.ShowWelcomeCard = false;
    cfg.Commands = {"help", "model", "btw", "connect"};
    // The lambda copies the shared pointer, so recording still works after the config is moved
    // into the fixture. The test reads the same vector through `submitted`.
    cfg.ExecuteLine = [s = submitted](const driver::Submission& sub) {
      s->push_back(sub.Text);
      return TaskResultMsg{};
    };
    // Counts each interrupt request and accepts it by returning true; tests that need a refusal or
    // no callback at all override this through the tweak.
    cfg.CancelRunning = [c = cancels] {
      ++*c;
      return true;
    };
    if (tweak) tweak(cfg);
    f = std::make_unique<modeltest::Fixture>(std::move(cfg));
  }

  Model& m() { return *f->model; }
  base::term::Harness& h() { return f->harness; }
  // A newline is sent as Ctrl+J, which opens a new composer line, so multi-line drafts can be
  // typed without the Enter that would submit them.
  void type(const std::string& text) {
    for (char c : text) h().Send(c == '\n' ? ctrl('j') : typed(c));
  }
  void send(const std::string& text) {
    type(text);
    h().Send(kEnter);
  }
  // Sets the running state directly by message, so no submission is made and ExecuteLine is not
  // called.
  void run() { h().Send(SetRunningMsg{true}); }
  // Transcript lines as committed.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const BlockPtr& b : m().doc().FindByKind(kBlockTranscript)) {
      out.push_back(dynamic_cast<const TranscriptBlock&>(*b).Raw);
    }
    return out;
  }
  // Enough transcript for several pages.
  void fillTranscript(int n) {
    std::string chunk;
    for (int i = 0; i < n; ++i) chunk += "line " + std::to_string(i) + "\n";
    h().Send(LogChunkMsg{chunk});
    h().Advance(milliseconds(100));
  }

  // Each text ExecuteLine receives, in order; an attachment-only send records an empty string.
  std::shared_ptr<std::vector<std::string>> submitted =
      std::make_shared<std::vector<std::string>>();
  std::shared_ptr<int> cancels = std::make_shared<int>(0);
  // Built last in the constructor, once the config is complete; it owns the model and the harness
  // used by m() and h().
  std::unique_ptr<modeltest::Fixture> f;
};

// Takes the key by value so the shared constants stay press events; only the event kind changes.
KeyMsg released(KeyMsg k) {
  k.event = base::term::KeyEvent::kRelease;
  return k;
}

// ---------------------------------------------------------------------------
// One key in one state

TEST(KeyPrecedenceTest, OneKeyInOneState) {
  // Each case gets a fresh Keys, so no state leaks between rows. An empty setup is skipped, and
  // the check runs right after the single key is sent.
  struct Case {
    std::string name;
    std::function<void(Keys&)> setup;
    KeyMsg key;
    std::function<void(Keys&)> check;
  };
  const std::vector<Case> cases = {
      {"a release changes nothing, even ctrl+d on an empty composer",
       {},
       released(ctrl('d')),
       [](Keys& k) { EXPECT_FALSE(k.h().quit()); }},
      {"a release of a letter types nothing", [](Keys& k) { k.type("ab"); }, released(typed('c')),
       [](Keys& k) { EXPECT_EQ(k.m().textarea().Value(), "ab"); }},
      {"ctrl+c in the side question neither arms nor clears",
       [](Keys& k) {
         // The draft is typed first so the check can show Ctrl+C neither cleared it nor saved it
         // while the side question held the keys.
         k.type("draft");
         A::openSideQuestion(k.m());
       },
       ctrl('c'),
       [](Keys& k) {
         EXPECT_FALSE(k.m().ctrlCArmed());
         EXPECT_EQ(k.m().textarea().Value(), "draft");
         EXPECT_TRUE(A::sideQuestionOpen(k.m()));
       }},
      {"ctrl+d in the side question does not quit", [](Keys& k) { A::openSideQuestion(k.m()); },
       ctrl('d'), [](Keys& k) { EXPECT_FALSE(k.h().quit()); }},
      {"esc in the side question closes it, running or not",
       [](Keys& k) {
         // Running first shows Esc is taken by the side question before the interrupt path: the
         // side question closes and CancelRunning is never called.
         k.run();
         A::openSideQuestion(k.m());
       },
       kEsc,
       [](Keys& k) {
         EXPECT_FALSE(A::sideQuestionOpen(k.m()));
         EXPECT_EQ(*k.cancels, 0) << "the turn is not interrupted";
       }},
      {"esc while running, the turn accepts the interrupt", [](Keys& k) { k.run(); }, kEsc,
       [](Keys& k) {
         // The default CancelRunning returns true, which is what produces this hint; a refusal
         // leaves the hint empty (see the next test).
         EXPECT_EQ(*k.cancels, 1);
         EXPECT_EQ(k.m().hint(), "interrupt requested");
       }},
      {"ctrl+d with text neither quits nor deletes", [](Keys& k) { k.type("ab"); }, ctrl('d'),
       [](Keys& k) {
         // Ctrl+D quits only on an empty composer while idle; with text it is swallowed rather
         // than deleting a character.
         EXPECT_FALSE(k.h().quit());
         EXPECT_EQ(k.m().textarea().Value(), "ab");
       }},
      {"ctrl+d while running on an empty composer does not quit", [](Keys& k) { k.run(); },
       ctrl('d'), [](Keys& k) { EXPECT_FALSE(k.h().quit()); }},
      {"ctrl+d idle on an empty composer quits",
       {},
       ctrl('d'),
       [](Keys& k) { EXPECT_TRUE(k.h().quit()); }},
      {"ctrl+p while running does nothing", [](Keys& k) { k.run(); }, ctrl('p'),
       [](Keys& k) {
         // While running Ctrl+P opens no palette and also inserts no 'p', so the key is consumed.
         EXPECT_FALSE(A::paletteShown(k.m()));
         EXPECT_EQ(k.m().textarea().Value(), "");
       }},
      {"ctrl+p idle shows the palette",
       {},
       ctrl('p'),
       [](Keys& k) { EXPECT_TRUE(A::paletteShown(k.m())); }},
      {"esc idle closes the palette", [](Keys& k) { k.h().Send(ctrl('p')); }, kEsc,
       [](Keys& k) { EXPECT_FALSE(A::paletteShown(k.m())); }},
      {"enter on spaces sends nothing", [](Keys& k) { k.type("   "); }, kEnter,
       [](Keys& k) {
         // Whitespace-only input neither reaches ExecuteLine nor starts a turn.
         EXPECT_TRUE(k.submitted->empty());
         EXPECT_FALSE(k.m().running());
       }},
      {"enter on an attachment alone sends it",
       [](Keys& k) { A::insertAttachments(k.m(), {"shot.png"}); }, kEnter,
       [](Keys& k) {
         // An attachment alone submits an empty text, shows the image token in the transcript, and
         // empties the composer's attachment list.
         EXPECT_EQ(*k.submitted, std::vector<std::string>{""});
         EXPECT_EQ(k.lines(), std::vector<std::string>{"> [image: shot.png]"});
         EXPECT_TRUE(k.m().inputAttachments().empty());
       }},
      {"/model while running keeps the draft and says why",
       [](Keys& k) {
         k.run();
         k.type("/model");
       },
       kEnter,
       [](Keys& k) {
         // Slash commands other than /btw are refused while a turn runs; the draft is kept so it
         // can be sent later.
         EXPECT_EQ(k.m().hint(), "slash commands are unavailable while running");
         EXPECT_EQ(k.m().textarea().Value(), "/model");
         EXPECT_TRUE(k.submitted->empty());
       }},
      {"/btw while running is taken",
       [](Keys& k) {
         k.run();
         k.type("/btw what now");
       },
       kEnter,
       [](Keys& k) {
         // /btw is accepted during a turn: no refusal hint, and the composer is emptied.
         EXPECT_NE(k.m().hint(), "slash commands are unavailable while running");
         EXPECT_EQ(k.m().textarea().Value(), "");
       }},
      {"ctrl+u clears the draft and its tokens without a history entry",
       [](Keys& k) {
         k.type("gone");
         A::insertAttachments(k.m(), {"a.png"});
       },
       ctrl('u'),
       [](Keys& k) {
         // Unlike Ctrl+C, which saves the draft to history, Ctrl+U discards text and attachments
         // without recording anything.
         EXPECT_EQ(k.m().textarea().Value(), "");
         EXPECT_TRUE(k.m().inputAttachments().empty());
         EXPECT_TRUE(k.m().history().empty());
       }},
      {"ctrl+j opens a second line", [](Keys& k) { k.type("one"); }, ctrl('j'),
       [](Keys& k) {
         // Text typed after Ctrl+J lands on the new line, giving "one\ntwo".
         k.type("two");
         EXPECT_EQ(k.m().textarea().Value(), "one\ntwo");
       }},
      {"tab changes nothing until completion exists", [](Keys& k) { k.type("ab"); },
       key(base::term::kKeyTab), [](Keys& k) { EXPECT_EQ(k.m().textarea().Value(), "ab"); }},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case name, because all rows share one test body.
    SCOPED_TRACE(c.name);
    Keys k;
    if (c.setup) c.setup(k);
    k.h().Send(c.key);
    c.check(k);
  }
}

TEST(KeyPrecedenceTest, EscWhileRunningWhenTheTurnRefusesShowsNothing) {
  // CancelRunning returns false here, so the interrupt is refused and no hint appears.
  Keys k([](Config& cfg) { cfg.CancelRunning = [] { return false; }; });
  k.run();
  // Ctrl+P while running opens nothing, so the Esc that follows can only go to the interrupt path.
  k.h().Send(ctrl('p'));  // ignored while running
  k.h().Send(kEsc);
  EXPECT_EQ(k.m().hint(), "");

  // With no cancel callback at all, Esc leaves both the hint and the running state unchanged.
  Keys none([](Config& cfg) { cfg.CancelRunning = nullptr; });
  none.run();
  none.h().Send(kEsc);
  EXPECT_EQ(none.m().hint(), "");
  EXPECT_TRUE(none.m().running());
}

// ---------------------------------------------------------------------------
// Ctrl+C

TEST(CtrlCKeyTest, TheDraftGoesToTheHistoryThenASecondPressQuits) {
  // The draft text and its attachment go into history together; the attachment keeps offset 14,
  // the length of "half a thought", because it was inserted with the cursor at the end.
  Keys k;
  k.type("half a thought");
  A::insertAttachments(k.m(), {"pic.png"});
  k.h().Send(ctrl('c'));
  EXPECT_EQ(k.m().history(), std::vector<std::string>{"half a thought"});
  ASSERT_EQ(k.m().historyAttachments().size(), 1u);
  EXPECT_EQ(k.m().historyAttachments()[0], (std::vector<inputAttachment>{{"pic.png", 14}}));
  EXPECT_EQ(k.m().textarea().Value(), "");
  EXPECT_TRUE(k.m().inputAttachments().empty());
  EXPECT_EQ(k.m().hint(), "press Ctrl+C again to quit");

  // 1500 ms is still inside the arming window, and the next test shows 2500 ms is past it, so the
  // window ends somewhere between the two.
  k.h().Advance(milliseconds(1500));
  k.h().Send(ctrl('c'));
  EXPECT_TRUE(k.h().quit());
}

TEST(CtrlCKeyTest, ADraftWithAConnectKeyLeavesNoHistory) {
  Keys k;
  // A /connect draft is cleared but never stored, so Up has nothing to recall afterwards.
  k.type("/connect p m http://h 60 sk-x");
  k.h().Send(ctrl('c'));
  EXPECT_TRUE(k.m().history().empty());
  EXPECT_EQ(k.m().textarea().Value(), "");
  k.h().Send(kUp);
  EXPECT_EQ(k.m().textarea().Value(), "") << "nothing to recall";
}

TEST(CtrlCKeyTest, TheHintGoesWithTheArming) {
  Keys k;
  k.h().Send(ctrl('c'));
  // Once the window passes, the hint and the armed flag clear together; the next press arms again
  // instead of quitting.
  k.h().Advance(milliseconds(2500));
  EXPECT_EQ(k.m().hint(), "");
  EXPECT_FALSE(k.m().ctrlCArmed());
  k.h().Send(ctrl('c'));
  EXPECT_FALSE(k.h().quit()) << "a press after the window arms again";
}

// ---------------------------------------------------------------------------
// Transcript keys

TEST(TranscriptKeysTest, EndReachesTheTextAreaAtTheTailAndJumpsBackAfterScrolling) {
  // End is routed by follow state. At the tail (state 0) it moves the composer cursor, here from 0
  // to 3 for "abc". Scrolled away (state 1), it jumps the view to MaxYOffset and leaves the cursor
  // where it was.
  Keys k;
  k.fillTranscript(80);
  k.type("abc");
  k.h().Send(kHome);
  ASSERT_EQ(k.m().textareaCursorIndex(), 0);
  k.h().Send(kEnd);
  EXPECT_EQ(k.m().textareaCursorIndex(), 3) << "at the tail End moves the composer cursor";

  // Home puts the cursor back at 0 first, so the later check can prove the jump did not touch the
  // composer.
  k.h().Send(kHome);
  k.h().Send(kPgUp);
  ASSERT_LT(k.m().viewport().YOffset(), k.m().viewport().MaxYOffset());
  EXPECT_EQ(k.m().viewportFollowState(), 1);
  k.h().Send(kEnd);
  EXPECT_EQ(k.m().viewport().YOffset(), k.m().viewport().MaxYOffset());
  EXPECT_EQ(k.m().viewportFollowState(), 0);
  EXPECT_EQ(k.m().textareaCursorIndex(), 0) << "the jump leaves the composer alone";
}

TEST(TranscriptKeysTest, PagingMovesByPagesAndTheTopStillTouchesTheScrollbar) {
  Keys k;
  k.fillTranscript(80);
  // A reference, so every later read sees the scrolled offset.
  const auto& vp = k.m().viewport();
  const int bottom = vp.MaxYOffset();
  k.h().Send(kPgUp);
  // PgUp moves a full viewport height; Shift+PgUp moves half, using integer division. For example,
  // with height 20 and bottom 60 the offsets are 40, then 30.
  EXPECT_EQ(vp.YOffset(), bottom - vp.height());
  k.h().Send(key(base::term::kKeyPgUp, base::term::kModShift));
  EXPECT_EQ(vp.YOffset(), bottom - vp.height() - vp.height() / 2);
  k.h().Send(key(base::term::kKeyPgDown));
  // A full page plus a half page down undoes the two moves above exactly, ending back at bottom.
  k.h().Send(key(base::term::kKeyPgDown, base::term::kModShift));
  EXPECT_EQ(vp.YOffset(), bottom);
  EXPECT_EQ(k.m().viewportFollowState(), 0) << "back at the tail it follows again";

  // Ten pages are more than enough to reach the top; the offset clamps at 0.
  for (int i = 0; i < 10; ++i) k.h().Send(kPgUp);
  ASSERT_EQ(vp.YOffset(), 0);
  const base::Time before = A::scrollbarVisibleUntil(k.m());
  // The 500 ms step makes the new scrollbar deadline strictly later than the old one, so a refresh
  // from the no-op PgUp can be seen.
  k.h().Advance(milliseconds(500));
  k.h().Send(kPgUp);
  EXPECT_EQ(vp.YOffset(), 0);
  EXPECT_TRUE(before.Before(A::scrollbarVisibleUntil(k.m()))) << "the scrollbar shows again";
}

TEST(TranscriptKeysTest, ARunStartedScrolledAwayTicksOnlyOnceBackAtTheTail) {
  Keys k;
  k.fillTranscript(80);
  k.h().Send(kPgUp);
  // While capturing, the harness holds returned commands for TakeCommands instead of running them.
  k.h().CaptureCommands(true);
  // A run that starts while the view is away: one the user's own prompt
  // starts brings the view back to the tail first.
  k.run();
  ASSERT_TRUE(k.m().running());
  // Runs each captured command and counts TickMsg results, looking one level into a BatchMsg; null
  // commands count as nothing. Running them here is what produces the messages.
  const auto ticks = [](std::vector<base::term::Cmd> cmds) {
    int n = 0;
    for (auto& c : cmds) {
      if (!c) continue;
      Msg m = c();
      if (const auto* batch = m.As<base::term::BatchMsg>()) {
        for (const auto& inner : batch->cmds) n += inner && inner().Is<base::term::TickMsg>();
      } else {
        n += m.Is<base::term::TickMsg>();
      }
    }
    return n;
  };
  EXPECT_EQ(ticks(k.h().TakeCommands()), 0) << "scrolled away, no spinner tick";
  // Half a page down is not enough to return from one full page up, so follow state stays 1 and no
  // tick is issued.
  k.h().Send(key(base::term::kKeyPgDown, base::term::kModShift));
  ASSERT_EQ(k.m().viewportFollowState(), 1);
  EXPECT_EQ(ticks(k.h().TakeCommands()), 0) << "still away from the tail";
  k.h().Send(key(base::term::kKeyPgDown));
  ASSERT_EQ(k.m().viewportFollowState(), 0);
  EXPECT_EQ(ticks(k.h().TakeCommands()), 1) << "back at the tail the spinner starts";
  k.h().Send(kPgUp);
  k.h().Send(kEnd);
  // Scrolling away and jumping back with End starts no second tick while the first is still
  // pending.
  EXPECT_EQ(ticks(k.h().TakeCommands()), 0) << "only one tick is ever pending";
}

// The user's prompt brings a view scrolled away back to the tail, where it
// follows the answer again.
TEST(TranscriptKeysTest, APromptBringsTheViewBackToTheTail) {
  Keys k;
  k.fillTranscript(80);
  k.h().Send(kPgUp);
  ASSERT_EQ(k.m().viewportFollowState(), 1);
  // The submission goes through ExecuteLine, which returns at once here; the check is only on
  // where the view ends up.
  k.send("go");
  EXPECT_EQ(k.m().viewportFollowState(), 0);
  EXPECT_EQ(A::viewport(k.m()).YOffset(), A::viewport(k.m()).MaxYOffset());
}

// ---------------------------------------------------------------------------
// History

TEST(HistoryKeysTest, WalkingRestoresEntriesAndTheUnsentDraftExactly) {
  Keys k;
  k.send("first");
  // one.png is inserted into the empty composer after "first" was sent, so it sits at offset 0 and
  // belongs to the "second" entry.
  A::insertAttachments(k.m(), {"one.png"});
  k.send("second");
  k.type("unsent");
  // The cursor is moved to offset 2 before draft.png is inserted, so restoring the draft must
  // bring back a token at a non-end offset.
  A::moveCursor(k.m(), 2);
  A::insertAttachments(k.m(), {"draft.png"});
  const auto draftTokens = k.m().inputAttachments();

  // Index 0 is the oldest entry and -1 the live draft. Up stops at 0, Down stops at -1, and
  // leaving history restores the saved draft with its tokens.
  const struct {
    KeyMsg key;
    std::string text;
    std::vector<inputAttachment> tokens;
    int index;
  } steps[] = {
      {kUp, "second", {{"one.png", 0}}, 1},
      {kUp, "first", {}, 0},
      {kUp, "first", {}, 0},
      {kDown, "second", {{"one.png", 0}}, 1},
      {kDown, "unsent", draftTokens, -1},
      {kDown, "unsent", draftTokens, -1},
  };
  for (const auto& s : steps) {
    k.h().Send(s.key);
    EXPECT_EQ(k.m().textarea().Value(), s.text);
    EXPECT_EQ(k.m().inputAttachments(), s.tokens) << s.text;
    EXPECT_EQ(k.m().historyIndex(), s.index) << s.text;
  }
  // After returning to live, the saved draft copy is emptied.
  EXPECT_EQ(k.m().historyDraft(), "");
  EXPECT_TRUE(k.m().historyDraftAttachments().empty());
}

TEST(HistoryKeysTest, SendingAShownEntryReturnsToLiveAndForgetsTheDraft) {
  Keys k;
  k.send("old");
  k.type("draft");
  k.h().Send(kUp);
  ASSERT_EQ(k.m().textarea().Value(), "old");
  // Re-sending a recalled entry submits it again, so "old" appears twice in the submissions.
  k.h().Send(kEnter);
  EXPECT_EQ(*k.submitted, (std::vector<std::string>{"old", "old"}));
  EXPECT_EQ(k.m().historyIndex(), -1);
  EXPECT_EQ(k.m().historyDraft(), "");
  // The draft stashed when Up was pressed was dropped on send, so coming down from history finds
  // an empty composer.
  k.h().Send(kDown);
  EXPECT_EQ(k.m().textarea().Value(), "") << "the draft is gone";
}

TEST(HistoryKeysTest, UpMovesInsideATwoLineDraftBeforeTheHistory) {
  Keys k;
  k.send("old");
  k.type("one\ntwo");
  k.h().Send(kUp);
  EXPECT_EQ(k.m().textarea().Value(), "one\ntwo");
  EXPECT_EQ(k.m().textarea().Line(), 0);
  EXPECT_EQ(k.m().historyIndex(), -1);
  k.h().Send(kUp);
  EXPECT_EQ(k.m().textarea().Value(), "old");
  k.h().Send(kDown);
  EXPECT_EQ(k.m().textarea().Value(), "one\ntwo");
}

TEST(HistoryKeysTest, AWrappedLineMovesByDisplayRows) {
  Keys k;
  k.send("old");
  // 150 characters in an 80-column composer wrap to two display rows, with the cursor on the
  // second row.
  k.type(std::string(150, 'x'));  // wraps in an 80-column composer
  ASSERT_GT(k.m().textarea().LineInfo().height, 1);
  // The argument is the direction: -1 is up and 1 is down. Up still has a row above it, while down
  // is already on the last row and would go to history.
  EXPECT_TRUE(k.m().shouldUseTextareaVerticalNavigation(-1));
  EXPECT_FALSE(k.m().shouldUseTextareaVerticalNavigation(1)) << "on the last row";
  k.h().Send(kUp);
  EXPECT_EQ(k.m().historyIndex(), -1);
}

TEST(HistoryKeysTest, UpAndDownDoNothingWhileRunning) {
  Keys k;
  k.send("old");
  k.type("one\ntwo");
  k.run();
  for (const KeyMsg& key : {kUp, kUp, kDown}) {
    k.h().Send(key);
    EXPECT_EQ(k.m().textarea().Value(), "one\ntwo");
    EXPECT_EQ(k.m().textarea().Line(), 1);
    EXPECT_EQ(k.m().historyIndex(), -1);
  }
}

TEST(HistoryKeysTest, UpOnAnEmptyHistoryDoesNothing) {
  Keys k;
  k.type("draft");
  k.h().Send(kUp);
  EXPECT_EQ(k.m().textarea().Value(), "draft");
  EXPECT_EQ(k.m().historyIndex(), -1);
}

// ---------------------------------------------------------------------------
// Editing around tokens

TEST(ComposerKeysTest, BackspaceTakesATokenAtTheCursorElseACharacter) {
  Keys k;
  k.type("abcd");
  // Tokens sit at offsets 2 and 4 of "abcd"; inserting a token does not change the text.
  A::moveCursor(k.m(), 2);
  A::insertAttachments(k.m(), {"mid.png"});
  A::moveCursor(k.m(), 4);
  A::insertAttachments(k.m(), {"end.png"});

  k.h().Send(kBackspace);  // the token at 4
  EXPECT_EQ(k.m().textarea().Value(), "abcd");
  EXPECT_EQ(k.m().inputAttachments(), (std::vector<inputAttachment>{{"mid.png", 2}}));

  // With no token left at 4, Backspace deletes 'd' and the cursor moves to 3.
  k.h().Send(kBackspace);  // no token at 4: "d" goes
  EXPECT_EQ(k.m().textarea().Value(), "abc");
  A::moveCursor(k.m(), 1);
  // Deleting before a token shifts its offset down by one, so mid.png moves from 2 to 1.
  k.h().Send(kBackspace);  // "a" goes, the token moves back by one
  EXPECT_EQ(k.m().textarea().Value(), "bc");
  EXPECT_EQ(k.m().inputAttachments(), (std::vector<inputAttachment>{{"mid.png", 1}}));
  EXPECT_EQ(k.m().attachmentCount(), 1);
}

// ---------------------------------------------------------------------------
// Off-loop work: mode toggle and clipboard

TEST(ModeKeyTest, TheToggleRunsOffTheLoopAndItsAnswerUpdatesTheStatus) {
  // Counted atomically because the command that calls the toggle can run on another thread.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto mode = std::make_shared<std::string>("default");
  Keys k([&](Config& cfg) {
    // Sets the shared mode so the labels read after the toggle reflect it. The returned label is
    // padded with spaces, and the hint shows it trimmed.
    cfg.ToggleMode = [calls, mode]() -> base::Result<std::string> {
      ++*calls;
      *mode = "manual";
      return std::string(" manual mode ");
    };
    cfg.ModeLabel = [mode] { return *mode; };
    cfg.RefreshStatus = [mode] { return std::make_pair(std::string(" m2 "), *mode + " ctx"); };
    cfg.RefreshWorkspace = [] { return std::string("/srv/other"); };
  });
  k.h().CaptureCommands(true);
  k.h().Send(key(base::term::kKeyTab, base::term::kModShift));
  // Shift+Tab only returns a command; the toggle itself waits until that command runs.
  EXPECT_EQ(calls->load(), 0) << "nothing ran on the loop";
  auto cmds = k.h().TakeCommands();
  ASSERT_EQ(cmds.size(), 1u);
  // Running the command calls the toggle and builds the answer, which is then delivered like any
  // other message.
  Msg answer = cmds[0]();
  EXPECT_EQ(calls->load(), 1);
  k.h().Send(answer);
  EXPECT_EQ(k.m().statusModeLabel(), "manual");
  // Both status fields are trimmed (" m2 " becomes "m2"), and the workspace comes from
  // RefreshWorkspace.
  EXPECT_EQ(k.m().statusModel(), "m2");
  EXPECT_EQ(k.m().statusContext(), "manual ctx");
  EXPECT_EQ(k.m().cfg().Workspace, "/srv/other");
  EXPECT_EQ(k.m().hint(), "manual mode");
}

TEST(ModeKeyTest, AFailedToggleLeavesTheStatusAndABlankLabelSaysModeUpdated) {
  struct Case {
    std::string name;
    base::Result<std::string> result;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {"failure", std::unexpected(base::Error::New("mode: session is busy")),
       "mode: session is busy"},
      {"blank label", std::string("  "), "mode updated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Keys k([&](Config& cfg) {
      cfg.ToggleMode = [r = c.result] { return r; };
      cfg.RefreshStatus = [] { return std::make_pair(std::string("m"), std::string("1k")); };
    });
    const std::string model = k.m().statusModel();
    // Without capture the harness runs the command and delivers the answer itself. Ctrl+O is a
    // second key for the same toggle as Shift+Tab.
    k.h().Send(ctrl('o'));
    // An error's text becomes the hint, and a blank label becomes "mode updated"; in both cases
    // the status model reads the same as before.
    EXPECT_EQ(k.m().hint(), c.hint);
    EXPECT_EQ(k.m().statusModel(), model);
  }
}

TEST(ModeKeyTest, WithoutAToggleTheKeyFallsThroughAndWhileRunningNothingToggles) {
  auto calls = std::make_shared<int>(0);
  Keys k([&](Config& cfg) {
    cfg.ToggleMode = [calls]() -> base::Result<std::string> {
      ++*calls;
      return std::string("x");
    };
  });
  // While running, Ctrl+O never reaches the toggle.
  k.run();
  k.h().Send(ctrl('o'));
  EXPECT_EQ(*calls, 0);

  // This default Keys config sets no ToggleMode itself; Shift+Tab then leaves the text and hint
  // untouched.
  Keys none;
  none.type("ab");
  none.h().Send(key(base::term::kKeyTab, base::term::kModShift));
  EXPECT_EQ(none.m().textarea().Value(), "ab");
  EXPECT_EQ(none.m().hint(), "");
}

TEST(PasteKeysTest, AnImagePasteInsertsOnlyTheNewNames) {
  Keys k([](Config& cfg) {
    cfg.PasteClipboardImage =
        []() -> base::Result<std::pair<std::vector<std::string>, std::string>> {
      // old.png is already attached, so only the two new names are added. All of them share cursor
      // offset 2 after "ab".
      return std::make_pair(std::vector<std::string>{"old.png", "new1.png", "new2.png"},
                            std::string("note"));
    };
  });
  k.type("ab");
  A::insertAttachments(k.m(), {"old.png"});
  k.h().Send(kImagePaste);
  EXPECT_EQ(k.m().inputAttachments(),
            (std::vector<inputAttachment>{{"old.png", 2}, {"new1.png", 2}, {"new2.png", 2}}));
  EXPECT_EQ(k.m().textarea().Value(), "ab") << "the note is not used";
}

TEST(PasteKeysTest, ImagePasteFailuresAndFallbacks) {
  using ImageResult = base::Result<std::pair<std::vector<std::string>, std::string>>;
  struct Case {
    std::string name;
    std::function<ImageResult()> image;
    bool running;
    std::string text;
    std::vector<std::string> lines;
    std::string hint;
  };
  // An image error becomes a transcript line with no hint. An empty name list or a null callback
  // falls back to the text read. While running, neither path inserts anything.
  const std::vector<Case> cases = {
      {"an error is a log line without a hint",
       [] { return ImageResult(std::unexpected(base::Error::New("no image on the clipboard"))); },
       false,
       "",
       {"paste: no image on the clipboard"},
       ""},
      {"no names falls back to the text", [] { return ImageResult(); }, false, "from text", {}, ""},
      {"no image callback falls back to the text", nullptr, false, "from text", {}, ""},
      {"while running nothing happens",
       [] { return ImageResult(std::make_pair(std::vector<std::string>{"x.png"}, "")); },
       true,
       "",
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Keys k([&](Config& cfg) {
      cfg.PasteClipboardImage = c.image;
      // Every case is given the same text fallback, so "from text" in the composer shows the
      // fallback path was taken.
      cfg.ReadClipboardText = [] { return base::Result<std::string>("from text"); };
    });
    if (c.running) k.run();
    k.h().Send(kImagePaste);
    EXPECT_EQ(k.m().textarea().Value(), c.text);
    EXPECT_EQ(k.lines(), c.lines);
    EXPECT_EQ(k.m().hint(), c.hint);
    EXPECT_TRUE(k.m().inputAttachments().empty());
  }
}

TEST(PasteKeysTest, TextPasteNormalisesLineEndsAndReportsErrors) {
  struct Case {
    std::string name;
    base::Result<std::string> clipboard;
    std::string text;
    std::vector<std::string> lines;
    std::string hint;
  };
  // Both "\r\n" and a lone "\r" become "\n", and the pasted text is inserted after "x" at the
  // cursor. A text read error, unlike an image error, is both logged and shown as the hint.
  const std::vector<Case> cases = {
      {"line ends", std::string("a\r\nb\rc"), "xa\nb\nc", {}, ""},
      {"empty clipboard", std::string(), "x", {}, ""},
      {"failure",
       std::unexpected(base::Error::New("xclip: no display")),
       "x",
       {"paste: xclip: no display"},
       "paste: xclip: no display"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Keys k([&](Config& cfg) { cfg.ReadClipboardText = [r = c.clipboard] { return r; }; });
    k.type("x");
    k.run();  // a text paste works during a turn
    k.h().Send(kTextPaste);
    EXPECT_EQ(k.m().textarea().Value(), c.text);
    EXPECT_EQ(k.lines(), c.lines);
    EXPECT_EQ(k.m().hint(), c.hint);
  }
  // With the default config the text paste inserts nothing into the empty composer.
  Keys unset;
  unset.h().Send(kTextPaste);
  EXPECT_EQ(unset.m().textarea().Value(), "");
}

TEST(PasteKeysTest, ABlockedClipboardReadLeavesKeysHandledMeanwhile) {
  // The latch keeps the clipboard read blocked until the test sets it, standing in for a slow
  // read.
  auto release = std::make_shared<base::Latch>();
  auto reads = std::make_shared<std::atomic<int>>(0);
  Keys k([&](Config& cfg) {
    cfg.ReadClipboardText = [release, reads]() -> base::Result<std::string> {
      ++*reads;
      release->Wait();
      return std::string("pasted");
    };
  });
  k.h().CaptureCommands(true);
  k.h().Send(kTextPaste);
  auto cmds = k.h().TakeCommands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(reads->load(), 0) << "the read is left to the command";

  Msg answer;
  // The command runs on a separate thread while the loop keeps handling keys. `answer` is written
  // there, and join() makes it safe to read afterwards.
  std::thread reader([&] { answer = cmds[0](); });
  k.h().Send(typed('a'));
  k.h().Send(typed('b'));
  // Left moves the cursor between 'a' and 'b', so the late paste must land at offset 1.
  k.h().Send(key(base::term::kKeyLeft));
  EXPECT_EQ(k.m().textarea().Value(), "ab") << "keys are handled while the read blocks";
  release->Set();
  reader.join();
  k.h().Send(answer);
  EXPECT_EQ(k.m().textarea().Value(), "apastedb") << "at the cursor as it stands now";
}

TEST(PasteKeysTest, ABracketedPasteGoesIntoTheComposerButNotTheSideQuestion) {
  Keys k;
  k.type("ab");
  A::moveCursor(k.m(), 0);
  A::insertAttachments(k.m(), {"t.png"});
  // The token at 0 is before the insertion point, so it keeps offset 0 while the pasted text goes
  // in at offset 1.
  A::moveCursor(k.m(), 1);
  k.h().Send(base::term::PasteMsg{"one\ntwo"});
  EXPECT_EQ(k.m().textarea().Value(), "aone\ntwob");
  EXPECT_EQ(k.m().inputAttachments(), (std::vector<inputAttachment>{{"t.png", 0}}));

  A::openSideQuestion(k.m());
  // With the side question open, a bracketed paste leaves the composer unchanged.
  k.h().Send(base::term::PasteMsg{"ignored"});
  EXPECT_EQ(k.m().textarea().Value(), "aone\ntwob");
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
