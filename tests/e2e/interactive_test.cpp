// The interactive mode of the built program in a real terminal (tmux): the
// start screen, a streamed turn, a line typed during a turn, a /connect line
// whose key goes to the config alone, an interrupted turn, the prompt's
// colours and the quit that leaves the terminal as it was.

#include <algorithm>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <thread>

#include "base/sync/latch.h"
#include "base/term/style/parse.h"
#include "tests/e2e/tmux_fixture.h"
#include "tui/bridge/slash_commands.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::e2e {
namespace {

TEST_F(InteractiveTest, StartsStreamsATurnAndAnswersAFollowUpAfterIt) {
  // The first answer waits for the test, so a loaded machine cannot end the
  // run before the line typed during it arrives.
  auto gate = std::make_shared<base::Latch>();
  server_.Reply({FakeReply{.Text = "first answer streamed", .Await = gate},
                 FakeReply{.Text = "second answer"}});
  Start();
  const std::string start = Expect("Type your message");
  for (const std::string& want : {std::string("NUVREL"), workspace_, std::string("> ")}) {
    EXPECT_TRUE(has(start, want)) << want << " on:\n" << start;
  }
  EXPECT_FALSE(has(start, "not configured (/connect)")) << start;
  EXPECT_TRUE(has(start, "openai/m")) << start;

  Line("hi");
  Expect("> hi");
  Expect(anyRunningTip, "the running hint");
  Line("and then");
  Expect("↪ and then");
  gate->Set();
  Expect("first answer streamed");
  Expect("second answer");
  // Each turn ends with a rule labelled with its duration.
  Expect([](const std::string& s) { return turnDividers(s) == 2; }, "a divider after each turn");
  const std::vector<FakeRequest> requests = TurnRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].Stream) << "the turn streams its answer";
  EXPECT_THAT(requests[0].Messages.back(), HasSubstr("hi"));
  EXPECT_THAT(requests[1].Messages.back(), HasSubstr("and then"));
  Quit();
}

TEST_F(InteractiveTest, AConnectLineKeepsItsKeyInTheConfigAlone) {
  constexpr char kTyped[] = "sk-test-123";
  server_.Reply(FakeReply{.Text = "answered with the new key"});
  Start();
  Expect("Type your message");
  Line("/connect openai-compatible m " + server_.OpenAIBaseURL() + " - " + kTyped);
  std::string screen = Expect("connected: ");
  EXPECT_FALSE(has(screen, kTyped)) << screen;
  ASSERT_TRUE(tmux_->Keys({"Up"}).has_value());
  // Text typed after Up shows once Up has been read.
  ASSERT_TRUE(tmux_->Type("after-up").has_value());
  screen = Expect("after-up");
  EXPECT_FALSE(has(screen, kTyped)) << "history shows the key:\n" << screen;
  ASSERT_TRUE(tmux_->Keys({"C-u"}).has_value());

  Line("after connect");
  Expect("answered with the new key");
  const std::vector<FakeRequest> requests = TurnRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().Raw.Header("Authorization"), std::string("Bearer ") + kTyped);

  for (const std::string& dir : {store_, home_}) {
    base::SpawnOptions grep;
    grep.args = {"grep", "-rl", kTyped, dir};
    grep.stdout_mode = base::Stdio::kPipe;
    auto found = base::Run(base::Context(), grep);
    ASSERT_TRUE(found.has_value());
    const std::string want = dir == store_ ? store_ + "/config.json\n" : "";
    EXPECT_EQ(found->stdout_data, want) << "where the key was written under " << dir;
  }
  struct stat st {};
  ASSERT_EQ(::stat((store_ + "/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Quit();
}

// Four words put the key's variable last; a key typed there is refused,
// masked in the echo, and written nowhere.
TEST_F(InteractiveTest, AKeyInThePlaceOfItsVariableIsRefusedAndWrittenNowhere) {
  constexpr char kTyped[] = "sk-KEY-4words";
  Start();
  Expect("Type your message");
  Line("/connect openai-compatible m4 " + server_.OpenAIBaseURL() + " " + kTyped);
  const std::string screen = Expect("the key's variable must be a name");
  EXPECT_FALSE(has(screen, kTyped)) << screen;
  EXPECT_TRUE(has(screen, "/connect openai-compatible m4 " + server_.OpenAIBaseURL() + " ••••"))
      << screen;
  for (const std::string& dir : {store_, home_}) {
    base::SpawnOptions grep;
    grep.args = {"grep", "-rl", kTyped, dir};
    grep.stdout_mode = base::Stdio::kPipe;
    auto found = base::Run(base::Context(), grep);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->stdout_data, "") << "where the key was written under " << dir;
  }
  Quit();
}

TEST_F(InteractiveTest, AnInterruptedTurnGivesTheHeldLineBack) {
  auto never = std::make_shared<base::Latch>();
  server_.Reply(FakeReply{.Text = "never shown", .Await = never});
  Start();
  Expect("Type your message");
  Line("long question");
  Expect(anyRunningTip, "the running hint");
  Line("held line");
  // The held line's drawer stays until the run ends; the hint that says so
  // shows a moment only, which a busy machine's captures can miss.
  Expect("↪ held line");
  // The running hint shows before the request leaves; interrupting earlier
  // would leave the fake nothing to have seen.
  base::testkit::WaitUntil([&] { return !TurnRequests().empty(); }, kScreenWait);
  ASSERT_TRUE(tmux_->Keys({"Escape"}).has_value());
  // Back in the composer, its drawer gone (the hint saying so shows a
  // moment only).
  Expect([](const std::string& s) { return has(s, "> held line") && !has(s, "↪"); },
         "the held line back in the composer");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::vector<FakeRequest> requests = TurnRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].Messages.back(), HasSubstr("long question"));
  ASSERT_TRUE(tmux_->Keys({"C-u"}).has_value());
  Quit();
}

TEST_F(InteractiveTest, ThePromptTakesTheThemeInTheTerminalsColours) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    base::term::Color want;
  };
  const std::vector<Case> cases = {
      {"nord in true colour",
       {{"NUVREL_THEME", "nord"}, {"COLORTERM", "truecolor"}},
       base::term::Color::RGB(139, 213, 255)},
      {"nord in 256 colours", {{"NUVREL_THEME", "nord"}}, base::term::Color::Indexed(117)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.env);
    Expect("Type your message");
    base::term::Color got;
    Expect(
        [&](const std::string&) {
          auto rows = tmux_->Screen();
          if (!rows) return false;
          for (const base::term::StyledRow& row : *rows) {
            if (row.Text().find("> Type your message") == std::string::npos) continue;
            if (const base::term::StyledRun* run = row.RunAt("> ")) got = run->fg;
            return got == c.want;
          }
          return false;
        },
        "the prompt's colour " + c.want.String());
    EXPECT_EQ(got, c.want) << got.String();
    Quit();
    tmux_.reset();
  }
}

TEST_F(InteractiveTest, SlashCommandsOnAFreshStore) {
  Start({}, false);
  Expect("Type your message");
  Expect("not configured (/connect)");
  Line("/help");
  // A capture can fall inside the drawing of the list: wait for all of it.
  std::string screen = Expect(
      [](const std::string& s) {
        return has(s, "available commands:") &&
               std::ranges::all_of(tui::tuiapp::DefaultCommands(),
                                   [&](const std::string& name) { return has(s, "  /" + name); });
      },
      "the whole command list");
  for (const std::string& name : tui::tuiapp::DefaultCommands()) {
    EXPECT_TRUE(has(screen, "  /" + name)) << name << " on:\n" << screen;
  }
  // The command list matches without regard to case: its Enter writes the
  // configured name into the composer, the second one sends it.
  ASSERT_TRUE(tmux_->Type("/HELP").has_value());
  ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
  Expect(
      [](const std::string& s) {
        const auto composer = s.rfind("> /help");
        const auto help = s.rfind("available commands:");
        return !has(s, "Type your message") && composer != std::string::npos &&
               (help == std::string::npos || composer > help);
      },
      "/HELP completed to /help in the composer");
  ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
  Expect(
      [](const std::string& s) {
        const auto typed = s.rfind("> /help");
        return has(s, "Type your message") && typed != std::string::npos &&
               s.find("available commands:", typed) != s.npos;
      },
      "the help text after /HELP");

  Line("/status");
  screen = Expect("note: Run /connect to configure a provider and model");
  for (const std::string& want :
       {std::string("  Session    -"), std::string("  Provider   not configured"),
        std::string("  Model      not configured"), std::string("  Mode       auto-review"),
        "  Workspace  " + workspace_, "  Store      " + store_}) {
    EXPECT_TRUE(has(screen, want)) << want << " on:\n" << screen;
  }

  const struct {
    std::string line, want;
  } lines[] = {
      {"/compact", "error: compact: tui/gatewaydriver: no active session"},
      {"/compact now", "usage: /compact"},
      {"/model use nosuch",
       "error: model use: model alias was not found. Run /model and choose a configured alias"},
      {"/model USE x", "usage: /model use|del <alias>"},
      {"/sandbox bogus",
       "error: sandbox: sandbox backend is unavailable on this machine. Run /sandbox to inspect"},
      {"@ hi", "usage: @handle <prompt>"},
      {"/approval", "approval mode: auto-review"},
      {"/approval MANUAL", "manual approval mode enabled"},
      {"/approval", "approval mode: manual"},
      {"/approval maybe", "usage: /approval [auto-review|manual]"},
  };
  for (const auto& l : lines) {
    Line(l.line);
    Expect(l.want);
  }
  EXPECT_TRUE(TurnRequests().empty()) << "no command reached the model";

  base::SpawnOptions grep;
  grep.args = {"grep", "-rlE", R"("gateway.current_session_mode": *"manual")", store_};
  grep.stdout_mode = base::Stdio::kPipe;
  auto found = base::Run(base::Context(), grep);
  ASSERT_TRUE(found.has_value());
  EXPECT_NE(found->stdout_data, "") << "the session keeps the manual mode";
  Quit();
}

TEST_F(InteractiveTest, AWordThatNamesACommandWithoutASlashIsAPrompt) {
  server_.Reply(FakeReply{.Text = "a prompt it was"});
  Start();
  Expect("Type your message");
  Line("help me");
  Expect("a prompt it was");
  const std::vector<FakeRequest> requests = TurnRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].Messages.back(), HasSubstr("help me"));
  Quit();
}

}  // namespace
}  // namespace nuvrel::e2e
