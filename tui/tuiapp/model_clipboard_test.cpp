// The model's clipboard: a paste lands at the composer's cursor when the
// background read answers, moving the attachments behind it; failures are
// reported with the operation's word; a hanging program never holds keys.

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "base/encoding/base64.h"
#include "tui/bridge/driver_bridge.h"
#include "tui/program/fake_driver_test.h"
#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp {

namespace {

using modeltest::Fixture;

// Builds the base test configuration with the given reader and writer. A test that passes no
// writer leaves WriteClipboardText empty, so writeClipboardText falls back to the default
// clipboard system for copies.
Config withClipboard(std::function<base::Result<std::string>()> read,
                     std::function<base::Result<ClipboardRoute>(const std::string&)> write = {}) {
  Config cfg = modeltest::baseConfig();
  cfg.ReadClipboardText = std::move(read);
  cfg.WriteClipboardText = std::move(write);
  return cfg;
}

TEST(ModelClipboardTest, PasteInsertsTheTextWithLineFeedsOnly) {
  // The clipboard text holds a CRLF pair and a lone CR, and both come out as LF. The result
  // "one\ntwo\nthree" is 13 characters long, so a cursor at 13 sits right after the inserted text.
  Fixture f(withClipboard([] { return std::string("one\r\ntwo\rthree"); }));
  f.harness.Run(f.model->pasteClipboardText());
  EXPECT_EQ(f.model->textarea().Value(), "one\ntwo\nthree");
  EXPECT_EQ(f.model->textareaCursorIndex(), 13);
  EXPECT_EQ(f.model->hint(), "");
}

TEST(ModelClipboardTest, AnEmptyClipboardChangesNothing) {
  std::string clip = "kept";
  // The reader captures clip by reference, so changing clip between pastes changes what the next
  // read returns.
  Fixture f(withClipboard([&clip] { return clip; }));
  f.harness.Run(f.model->pasteClipboardText());
  // An empty read makes handleClipboardRead return before it touches the textarea, so the text
  // stays "kept" and no hint is set.
  clip = "";
  f.harness.Run(f.model->pasteClipboardText());
  EXPECT_EQ(f.model->textarea().Value(), "kept");
  EXPECT_EQ(f.model->hint(), "") << "an empty clipboard is no error";
}

// Trace: the text is "abcd", with front.png at 1 and back.png at 3, and the cursor is put back at
// 2. Pasting "XYZ" there leaves the attachment before the cursor at 1 and shifts the one after it
// by 3, from 3 to 6.
TEST(ModelClipboardTest, PastingInTheMiddleMovesTheAttachmentsBehindTheCursor) {
  std::string clip = "abcd";
  Fixture f(withClipboard([&clip] { return clip; }));
  f.harness.Run(f.model->pasteClipboardText());
  f.model->moveTextareaCursorToIndex(1);
  ModelTestAccess::insertAttachments(*f.model, {"front.png"});
  f.model->moveTextareaCursorToIndex(3);
  ModelTestAccess::insertAttachments(*f.model, {"back.png"});
  f.model->moveTextareaCursorToIndex(2);
  clip = "XYZ";
  f.harness.Run(f.model->pasteClipboardText());
  EXPECT_EQ(f.model->textarea().Value(), "abXYZcd");
  EXPECT_EQ(f.model->inputAttachments(),
            (std::vector<inputAttachment>{{"front.png", 1}, {"back.png", 6}}));
  EXPECT_EQ(f.model->attachmentNames(), (std::vector<std::string>{"front.png", "back.png"}));
  EXPECT_EQ(f.model->attachmentCount(), 2);
}

TEST(ModelClipboardTest, FailuresAreReportedWithTheOperation) {
  Fixture f(withClipboard(
      []() -> base::Result<std::string> {
        // Each failure becomes the hint, prefixed with the operation word ("paste" or "copy") and
        // a colon.
        return std::unexpected(base::Error::New("xclip -selection clipboard -o: exit status 1"));
      },
      [](const std::string&) -> base::Result<ClipboardRoute> {
        return std::unexpected(base::Error::New("osc52 clipboard: no terminal"));
      }));
  f.harness.Run(f.model->pasteClipboardText());
  EXPECT_EQ(f.model->hint(), "paste: xclip -selection clipboard -o: exit status 1");
  EXPECT_EQ(f.model->textarea().Value(), "");
  f.harness.Run(f.model->writeClipboardText("sel"));
  EXPECT_EQ(f.model->hint(), "copy: osc52 clipboard: no terminal");
}

TEST(ModelClipboardTest, ACopyHandsTheTextToTheWriter) {
  std::string written;
  // Only the writer is stubbed, and the reader is left empty on purpose. A copy runs no read, so
  // the default reader is never reached.
  Fixture f(withClipboard({}, [&written](const std::string& text) -> base::Result<ClipboardRoute> {
    written = text;
    return ClipboardRoute::kProgram;
  }));
  f.harness.Run(f.model->writeClipboardText("selected\ntext"));
  EXPECT_EQ(written, "selected\ntext");
  EXPECT_EQ(f.model->hint(), "");
}

// A clipboard program that sleeps is killed at the time-out; meanwhile the
// update loop goes on taking keys, and the paste then reports the failure.
TEST(ModelClipboardTest, AHangingProgramNeitherFreezesKeysNorOutlivesItsTimeout) {
  ClipboardSystem sys = DefaultClipboardSystem();
  // A runner with a 300ms deadline replaces the system's program runner, so the 10-second sleep is
  // cut short.
  sys.run = clipboardProgramRunner(std::chrono::milliseconds(300));
  Fixture f(withClipboard([sys] {
    return runClipboardOutputCommand(sys, {.name = "sh", .args = {"-c", "sleep 10"}});
  }));
  // std::async runs the paste Cmd on another thread, as the program's command loop would, while
  // the harness keeps taking keys on this one.
  auto read = std::async(std::launch::async, f.model->pasteClipboardText());
  f.harness.Send(modeltest::typed('q'));
  EXPECT_EQ(f.model->textarea().Value(), "q") << "a key is taken while the program runs";
  // An 8-second wait is shorter than the 10-second sleep, so a ready result shows that the
  // deadline killed the program.
  ASSERT_EQ(read.wait_for(std::chrono::seconds(8)), std::future_status::ready)
      << "the paste waited for the sleeping program";
  // The read's answer is delivered as a message, which turns the failure into the hint and leaves
  // the typed "q" alone.
  f.harness.Send(read.get());
  EXPECT_EQ(f.model->hint(),
            "paste: sh -c sleep 10: no answer within 300ms: context deadline exceeded");
  EXPECT_EQ(f.model->textarea().Value(), "q");
}

// The driver's configuration reaches the real clipboard, and inside the
// program the OSC 52 sequence goes out through the program's raw output.
TEST(ModelClipboardTest, TheDriversConfigWritesTheSequenceThroughTheProgram) {
  auto sender = std::make_shared<ProgramSender>();
  std::vector<std::string> raw;
  sender->WriteRaw = [&raw](std::string bytes) { raw.push_back(std::move(bytes)); };
  // ConfigFromDriver with a fake driver and this sender has to fill in both clipboard callbacks.
  // The raw writes are captured in raw.
  const Config cfg = ConfigFromDriver(std::make_shared<testing::FakeDriver>(), sender, Config{});
  ASSERT_TRUE(cfg.ReadClipboardText && cfg.WriteClipboardText);

  // A remote login writes the sequence alone, and runs no program.
  const char* before = ::getenv("SSH_TTY");
  // The old SSH_TTY is saved and put back before any assertion runs, so a failing ASSERT cannot
  // leave the variable changed for later tests.
  const std::string saved = before != nullptr ? before : "";
  ::setenv("SSH_TTY", "/dev/pts/9", 1);
  const base::Result<ClipboardRoute> st = cfg.WriteClipboardText("hi there");
  if (before != nullptr) {
    ::setenv("SSH_TTY", saved.c_str(), 1);
  } else {
    ::unsetenv("SSH_TTY");
  }
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // Exactly one raw write is expected: the OSC 52 sequence carrying the base64 of the text, and
  // nothing else.
  EXPECT_EQ(raw, std::vector<std::string>{"\x1b]52;c;" + base::Base64StdEncode("hi there") + "\a"});
  sender->Close();
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
