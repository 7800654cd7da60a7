// Copying a dragged selection through the X clipboard programs, under a real
// X server (Xvfb): what the UI copied stays on the clipboard after the UI
// exits, whichever program took it, and a route that did not take the text
// is never reported as "copied".

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/fs/fs.h"
#include "base/proc/look_path.h"
#include "base/proc/process.h"
#include "base/proc/run.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "tests/e2e/tmux_fixture.h"

namespace nuvrel::e2e {
namespace {

constexpr char kCopiedHint[] = "selected text copied to clipboard";
constexpr char kWords[] = "zebra42 quokka";

class ClipboardTest : public InteractiveTest {
 protected:
  void SetUp() override {
    InteractiveTest::SetUp();
    if (IsSkipped()) return;
    if (!base::LookPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    // Xvfb picks a free display and writes its number once it takes clients.
    base::SpawnOptions o;
    o.args = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x200x24"};
    o.stdout_mode = base::Stdio::kPipe;
    auto x = base::Spawn(o);
    if (!x) GTEST_SKIP() << "Xvfb does not start: " << x.error().Message();
    xvfb_ = std::move(*x);
    std::string number;
    char c;
    while (true) {
      auto n = xvfb_->ReadStdout(&c, 1);
      if (!n || *n == 0 || c == '\n') break;
      number += c;
    }
    if (number.empty()) GTEST_SKIP() << "Xvfb started no display";
    display_ = ":" + number;
  }
  void TearDown() override {
    InteractiveTest::TearDown();
    // The clipboard servers end with their display.
    xvfb_.reset();
  }

  // A folder for the program's PATH holding only `program` (linked to the
  // installed one), or a script of that name when `script` is given.
  std::string PathWith(const std::string& program, const std::string& script = "") {
    const std::string bin = dir_.Join("bin-" + program);
    EXPECT_TRUE(base::MkdirAll(bin, 0755));
    const std::string at = base::path::Join(bin, program);
    if (!script.empty()) {
      EXPECT_TRUE(base::WriteFile(at, "#!/bin/sh\n" + script + "\n", 0755));
      return bin;
    }
    auto real = base::LookPath(program);
    if (!real) return "";
    EXPECT_EQ(::symlink(real->c_str(), at.c_str()), 0);
    return bin;
  }

  // Runs the UI with `path` as its PATH, drags over the answer's words and
  // gives every frame drawn since, once the UI has said how the copy went:
  // the hint that says so shows a moment only.
  std::string CopyTheWords(const std::string& path) {
    server_.Respond([](const FakeRequest&) { return FakeReply{.Text = kWords}; });
    Start({{"PATH", path}, {"DISPLAY", display_}});
    Expect("Type your message");
    Line("say it");
    Expect(kWords);
    const auto [y, x] = Find(kWords);
    EXPECT_GE(y, 0);
    const std::string frames = RecordFrames();
    Mouse(0, x, y, true);
    Mouse(32, x + 14, y, true);
    Mouse(0, x + 14, y, false);
    std::string drawn;
    EXPECT_TRUE(base::testkit::WaitUntil(
        [&] {
          drawn = base::ReadFile(frames).value_or("");
          return has(drawn, "selected text") || has(drawn, "copy: ");
        },
        kScreenWait))
        << "what became of the copy:\n"
        << drawn;
    return drawn;
  }

  // The clipboard's text as `reader` (with its arguments) reads it.
  std::string Clipboard(std::vector<std::string> reader) {
    base::SpawnOptions o;
    o.args = std::move(reader);
    o.env = {{"DISPLAY", display_}};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    auto r = base::Run(ctx, o);
    cancel();
    if (!r) return "(" + r.error().Message() + ")";
    return r->stdout_data;
  }

  std::unique_ptr<base::Process> xvfb_;
  std::string display_;
};

// xsel forks a server that owns the selection; xclip's server keeps the
// output it was started with open. Either way the text stays on the
// clipboard once the UI is gone.
TEST_F(ClipboardTest, ACopiedSelectionOutlivesTheUI) {
  const struct {
    const char* program;
    std::vector<std::string> reader;
  } cases[] = {{"xsel", {"xsel", "--clipboard", "--output"}},
               {"xclip", {"xclip", "-selection", "clipboard", "-o"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string path = PathWith(c.program);
    if (path.empty()) {
      ADD_FAILURE() << c.program << " is not installed (scripts/setup installs it)";
      continue;
    }
    const std::string drawn = CopyTheWords(path);
    EXPECT_TRUE(has(drawn, kCopiedHint)) << drawn;
    // The clipboard program takes the selection in a child of its own once
    // it has read the text and gone: the text is waited for.
    std::string held;
    EXPECT_TRUE(base::testkit::WaitUntil(
        [&] { return has(held = Clipboard(c.reader), kWords); }, kScreenWait))
        << "not on the clipboard while the UI runs: " << held;
    Quit();
    tmux_.reset();
    EXPECT_TRUE(has(Clipboard(c.reader), kWords)) << "gone from the clipboard with the UI";
  }
}

// A clipboard program that fails leaves the text with the terminal alone,
// which may or may not take it: the UI does not claim it was copied.
TEST_F(ClipboardTest, AFailedCopyIsNotReportedAsCopied) {
  const std::string path = PathWith("xclip", "echo 'Error: Can not open display' >&2; exit 1");
  const std::string drawn = CopyTheWords(path);
  EXPECT_FALSE(has(drawn, kCopiedHint)) << drawn;
  Quit();
}

}  // namespace
}  // namespace nuvrel::e2e
