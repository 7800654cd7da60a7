// The built program where using it from outside showed faults: instruction
// files that are not plain files of the workspace, two programs on one
// session, what doctor reports, start-up refusals and the usage text.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "base/fs/walk.h"
#include "base/proc/process.h"
#include "base/sync/latch.h"
#include "base/text/text.h"
#include "tests/e2e/fixture.h"

namespace nuvrel::e2e {
namespace {

using ::testing::StartsWith;

constexpr char kSecret[] = "SECRET-OUTSIDE-THE-WORKSPACE";
constexpr char kHugeMarker[] = "HUGE-INSTRUCTIONS-MARKER";

class MendsTest : public HeadlessTest {
 protected:
  void Write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(base::path::Dir(path), 0755));
    ASSERT_TRUE(base::WriteFile(path, text, 0644));
  }

  // Starts the program in the background, as Nuvrel runs it.
  std::unique_ptr<base::Process> Start(std::vector<std::string> args) {
    args.insert(args.begin(), NUVREL_BINARY);
    auto child = base::Spawn({.args = std::move(args),
                              .dir = workspace_,
                              .inherit_env = false,
                              .env = Environment(),
                              .stdout_mode = base::Stdio::kPipe,
                              .stderr_mode = base::Stdio::kPipe});
    EXPECT_TRUE(child) << child.error().Message();
    return child ? std::move(*child) : nullptr;
  }

  // Starts a turn of `session` whose model request the fake holds until
  // release_ is set, and waits (boundedly) until the request is there. Other
  // prompts are answered at once.
  std::unique_ptr<base::Process> StartHeldTurn(const std::string& session) {
    server_.Respond([release = release_](const FakeRequest& request) {
      const bool hold = !request.Messages.empty() && request.Messages.back() == "held";
      return FakeReply{.Text = "answered", .Await = hold ? release : nullptr};
    });
    auto child = Start(OpenAI({"-session", session, "-p", "held"}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ModelRequests().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ModelRequests().size(), 1u);
    return child;
  }

  std::shared_ptr<base::Latch> release_ = std::make_shared<base::Latch>();

  // The text of the one session document in the store.
  std::string SessionDocument() {
    std::vector<std::string> docs;
    auto walked =
        base::Walk(base::path::Join(store_, "sessions"),
                   [&](const std::string& path, const base::DirEntry* entry,
                       const base::Error& err) -> base::Status {
                     if (!err && entry != nullptr && !entry->IsDir() && path.ends_with(".json")) {
                       docs.push_back(path);
                     }
                     return base::Ok();
                   });
    EXPECT_TRUE(walked);
    EXPECT_EQ(docs.size(), 1u);
    if (docs.size() != 1) return {};
    auto text = base::ReadFile(docs[0]);
    EXPECT_TRUE(text);
    return text.value_or("");
  }

  // The event types of the one session document in the store.
  std::vector<std::string> SessionEventTypes() {
    // The document is indented JSON: each event's type is on a line of its own.
    std::vector<std::string> types;
    static const std::regex kType(R"re(\n      "type": "([a-z_]+)")re");
    const std::string doc = SessionDocument();
    for (std::sregex_iterator it(doc.begin(), doc.end(), kType), end; it != end; ++it) {
      types.push_back((*it)[1]);
    }
    return types;
  }
};

// ---------------------------------------------------------------------------
// Instruction files

TEST_F(MendsTest, InstructionFilesThatAreNotSafeToReadAreSkipped) {
  Write(dir_.Join("outside.md"), std::string("# Outside\n") + kSecret + "\n");
  const std::string huge =
      std::string("# Huge\n") + kHugeMarker + "\n\n" + std::string(5 << 20, 'x') + "\n";
  struct Kind {
    const char* name;
    std::string path;     // in the workspace
    std::string warning;  // the start of the warning line
  };
  const Kind kinds[] = {
      {"SKILL.md", base::path::Join(workspace_, "skills", "odd", "SKILL.md"),
       "warning: skill skipped: "},
      {"AGENTS.md", base::path::Join(workspace_, "AGENTS.md"), "warning: instructions skipped: "},
  };
  struct Form {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* says;
  };
  const Form forms[] = {
      {"a link to /dev/zero",
       [](const std::string& at) { ASSERT_EQ(::symlink("/dev/zero", at.c_str()), 0); },
       "resolves outside"},
      {"a FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
       "is not a regular file"},
      {"a link out of the workspace",
       [&](const std::string& at) {
         ASSERT_EQ(::symlink(dir_.Join("outside.md").c_str(), at.c_str()), 0);
       },
       "resolves outside"},
      {"a 5 MiB file", [&](const std::string& at) { Write(at, huge); },
       "is larger than 1048576 bytes"},
  };
  for (const Kind& kind : kinds) {
    for (const Form& form : forms) {
      SCOPED_TRACE(std::string(kind.name) + " as " + form.name);
      ASSERT_TRUE(base::MkdirAll(base::path::Dir(kind.path), 0755));
      form.make(kind.path);
      server_.Reply(FakeReply{.Text = "went on"});
      const std::size_t before = ModelRequests().size();
      const Ran ran = Nuvrel(OpenAI({"-p", "hi"}));
      EXPECT_EQ(ran.code, 0) << ran.err;
      EXPECT_EQ(ran.out, "went on\n");
      EXPECT_THAT(ran.err, StartsWith(kind.warning + kind.path + " " + form.says));
      EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
      const auto requests = ModelRequests();
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_THAT(requests.back().System, Not(HasSubstr(kSecret)));
      EXPECT_THAT(requests.back().System, Not(HasSubstr(kHugeMarker)));

      const Ran doctor = Nuvrel({"doctor"});
      EXPECT_EQ(doctor.code, 0) << doctor.err;
      EXPECT_THAT(doctor.out, HasSubstr(kind.warning.substr(9) + kind.path));
      ASSERT_TRUE(base::RemoveAll(base::path::Join(workspace_, "skills")));
      ASSERT_TRUE(base::RemoveAll(base::path::Join(workspace_, "AGENTS.md")));
    }
  }

  // Plain files still reach the prompt, with no warning.
  Write(base::path::Join(workspace_, "AGENTS.md"), "Always answer in haiku.");
  Write(base::path::Join(workspace_, "skills", "deploy", "SKILL.md"), "# Deploy\nShips the build.");
  server_.Reply(FakeReply{.Text = "fine"});
  const Ran ran = Nuvrel(OpenAI({"-p", "hi"}));
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  EXPECT_THAT(ModelRequests().back().System, HasSubstr("Always answer in haiku."));
  EXPECT_THAT(ModelRequests().back().System, HasSubstr("- Deploy: Ships the build."));
}

// ---------------------------------------------------------------------------
// One turn per session across processes

TEST_F(MendsTest, ASecondProgramOnARunningSessionFailsAtOnce) {
  auto first = StartHeldTurn("s-shared");
  ASSERT_TRUE(first);

  // The second program asks to store another mode too: that is no write
  // either while the first holds the session.
  const std::string before = SessionDocument();
  const Ran second =
      Nuvrel(OpenAI({"-session", "s-shared", "-permission-mode", "manual", "-p", "second"}));
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "sdk/runtime/local: session \"s-shared\" already has an active run\n");
  EXPECT_EQ(ModelRequests().size(), 1u) << "the second program called no model";
  EXPECT_EQ(SessionDocument(), before) << "nor wrote to the session";

  release_->Set();
  auto status = first->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 0);
  EXPECT_EQ(SessionEventTypes(), (std::vector<std::string>{"user", "assistant"}))
      << "one whole turn, nothing of the refused one";
}

TEST_F(MendsTest, AKilledTurnDoesNotBlockTheNext) {
  auto first = StartHeldTurn("s-killed");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Signal(SIGKILL));
  auto status = first->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->signaled());

  const Ran next = Nuvrel(OpenAI({"-session", "s-killed", "-p", "next"}));
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(next.out, "answered\n");
  release_->Set();
}

// ---------------------------------------------------------------------------
// Folders of one name share their sessions

TEST_F(MendsTest, ASessionOfAnotherFolderWorksThereAndSaysSo) {
  const std::string a = dir_.Join("a/app"), b = dir_.Join("b/app");
  Write(base::path::Join(a, "only-in-a.txt"), "x\n");
  Write(base::path::Join(b, "only-in-b.txt"), "x\n");
  server_.Respond([](const FakeRequest& request) {
    if (IsReview(request)) return AllowReview();
    if (!request.Messages.empty() && request.Messages.back() == "list") {
      return FakeReply{.ToolCalls = {{.ID = "c1", .Name = "LIST", .Arguments = R"({"path":"."})"}}};
    }
    return FakeReply{.Text = "done"};
  });
  run_dir_ = a;
  const Ran first = Nuvrel(OpenAI({"-format", "json", "-p", "hello"}));
  ASSERT_EQ(first.code, 0) << first.err;
  const std::string id = nlohmann::json::parse(first.out).value("session_id", "");
  ASSERT_FALSE(id.empty()) << first.out;

  struct Case {
    const char* name;
    std::string dir;
    std::string err;
  };
  const Case cases[] = {
      {"its own folder", a, ""},
      {"another folder of the same name", b,
       "warning: session " + id + " was started in " + a + ": its tools work there, not in " + b +
           "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_dir_ = c.dir;
    const Ran ran = Nuvrel(OpenAI({"-session", id, "-p", "list"}));
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "done\n");
    EXPECT_EQ(ran.err, c.err);
    const std::vector<FakeRequest> turn = TurnRequests();
    ASSERT_FALSE(turn.empty());
    ASSERT_FALSE(turn.back().ToolResults.empty());
    EXPECT_THAT(turn.back().ToolResults.back(), HasSubstr("only-in-a.txt"));
    EXPECT_THAT(turn.back().ToolResults.back(), Not(HasSubstr("only-in-b.txt")));
  }
}

// ---------------------------------------------------------------------------
// What doctor reports

TEST_F(MendsTest, DoctorCountsATurnAnotherProgramRuns) {
  const auto turns = [&] {
    const Ran ran = Nuvrel({"doctor", "-session", "s-busy"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    // The three lines about turns.
    const std::size_t at = ran.out.find("has_active_turn: ");
    const std::size_t end = ran.out.find('\n', ran.out.find("active_turn_sessions: "));
    if (at == std::string::npos || end == std::string::npos) return ran.out;
    return ran.out.substr(at, end + 1 - at);
  };
  auto busy = StartHeldTurn("s-busy");
  ASSERT_TRUE(busy);
  EXPECT_EQ(turns(), "has_active_turn: true\nactive_turn_count: 1\nactive_turn_sessions: s-busy\n");

  release_->Set();
  auto status = busy->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 0);
  EXPECT_EQ(turns(), "has_active_turn: false\nactive_turn_count: 0\nactive_turn_sessions: -\n");
}

TEST_F(MendsTest, DoctorNamesTheTokenSourceARunUses) {
  const std::string config =
      R"({"models": {"default_model_id": "openai@default/openai/gpt",
          "configs": [{"provider": "openai", "model": "gpt", "token": "sk-file-secret"}]}})";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool config_file;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"flag over the provider's variable",
       {"-provider", "openai", "-model", "m", "-token", kFlagToken},
       {{"OPENAI_API_KEY", kEnvToken}},
       false,
       "memory"},
      {"the provider's variable",
       {"-provider", "openai", "-model", "m"},
       {{"OPENAI_API_KEY", kEnvToken}},
       false,
       "env:OPENAI_API_KEY"},
      {"NUVREL_API_TOKEN over the provider's variable",
       {"-provider", "openai", "-model", "m"},
       {{"OPENAI_API_KEY", "other"}, {"NUVREL_API_TOKEN", kEnvToken}},
       false,
       "env:NUVREL_API_TOKEN"},
      {"a named variable",
       {"-provider", "openai", "-model", "m", "-token-env", "MY_KEY"},
       {{"MY_KEY", kEnvToken}},
       false,
       "env:MY_KEY"},
      {"the config file", {}, {}, true, "plaintext_config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::RemoveAll(store_));
    if (c.config_file) {
      ASSERT_TRUE(base::MkdirAll(store_, 0700));
      ASSERT_TRUE(base::WriteFile(base::path::Join(store_, "config.json"), config, 0600));
    }
    std::vector<std::string> args = {"doctor"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran ran = Nuvrel(args, c.env);
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_THAT(ran.out, HasSubstr("\ntoken_source: " + c.source + "\n"));
    EXPECT_THAT(ran.out + ran.err, Not(HasSubstr("5ecret")));
  }

  // The turn with the first row's flags authenticates with the flag's token.
  ASSERT_TRUE(base::RemoveAll(store_));
  server_.Reply(FakeReply{.Text = "ok"});
  const Ran turn = Nuvrel(OpenAI({"-p", "hi"}), {{"OPENAI_API_KEY", kEnvToken}});
  EXPECT_EQ(turn.code, 0) << turn.err;
  ASSERT_EQ(ModelRequests().size(), 1u);
  EXPECT_EQ(ModelRequests()[0].Raw.Header("Authorization"), std::string("Bearer ") + kFlagToken);
}

TEST_F(MendsTest, EveryExplicitPermissionWordReplacesTheStoredMode) {
  server_.Reply(FakeReply{.Text = "ok"});
  const auto mode = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"doctor", "-session", "s-mode"};
    args.insert(args.end(), more.begin(), more.end());
    const Ran ran = Nuvrel(args);
    EXPECT_EQ(ran.code, 0) << ran.err;
    const std::size_t at = ran.out.find("session_mode: ");
    return at == std::string::npos ? "" : ran.out.substr(at, ran.out.find('\n', at) - at);
  };
  struct Step {
    const char* word;  // given to a turn
    const char* want;  // the stored mode after it
  };
  // The session exists before doctor can be asked about it.
  ASSERT_EQ(Nuvrel(OpenAI({"-session", "s-mode", "-p", "hi"})).code, 0);
  const Step steps[] = {{"manual", "manual"}, {"full_control", "auto-review"},
                        {"manual", "manual"}, {"auto-review", "auto-review"},
                        {"manual", "manual"}, {"default", "manual"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.word);
    // doctor with the turn's flags reports what the turn will store.
    EXPECT_EQ(mode({"-permission-mode", step.word}), std::string("session_mode: ") + step.want);
    const Ran ran =
        Nuvrel(OpenAI({"-session", "s-mode", "-permission-mode", step.word, "-p", "hi"}));
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(mode({}), std::string("session_mode: ") + step.want);
  }
}

// ---------------------------------------------------------------------------
// Start-up refusals and the usage text

TEST_F(MendsTest, BadInputIsRefusedBeforeAnyModelCall) {
  Write(dir_.Join("a-file"), "x");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a missing workspace",
       OpenAI({"-workspace-cwd", dir_.Join("missing"), "-p", "hi"}),
       {},
       "invalid -workspace-cwd: stat " + dir_.Join("missing") + ": no such file or directory\n"},
      {"a file as workspace",
       OpenAI({"-p", "hi"}),
       {{"NUVREL_WORKSPACE_CWD", dir_.Join("a-file")}},
       "invalid -workspace-cwd: " + dir_.Join("a-file") + " is not a directory\n"},
      {"no token anywhere",
       {"-provider", "openai", "-base-url", server_.OpenAIBaseURL(), "-model", "m", "-p", "hi"},
       {},
       "providers: auth token is empty: set OPENAI_API_KEY or NUVREL_API_TOKEN, or name a "
       "variable with -token-env\n"},
      {"an empty named variable",
       {"-provider", "openai", "-base-url", server_.OpenAIBaseURL(), "-model", "m", "-token-env",
        "MY_KEY", "-p", "hi"},
       {{"MY_KEY", " "}},
       "providers: auth token is empty: set MY_KEY or NUVREL_API_TOKEN, or name a variable "
       "with -token-env\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran ran = Nuvrel(c.args, c.env);
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
  }

  // A standard input that cannot be read says why.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(120));
  auto ran = base::Run(ctx,
                       {.args = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$STDIN_DIR\"",
                                 NUVREL_BINARY, "-provider", "openai", "-base-url",
                                 server_.OpenAIBaseURL(), "-model", "m", "-token", kFlagToken},
                        .dir = workspace_,
                        .inherit_env = false,
                        .env = Environment({{"STDIN_DIR", workspace_}}),
                        .stdout_mode = base::Stdio::kPipe,
                        .stderr_mode = base::Stdio::kPipe},
                       "");
  cancel();
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->status.code(), 1);
  EXPECT_EQ(ran->stderr_data, "read standard input: is a directory\n");
  EXPECT_TRUE(ModelRequests().empty());
}

TEST_F(MendsTest, TheUsageTextShowsNoCredential) {
  const std::map<std::string, std::string> env = {
      {"NUVREL_BASE_URL", "https://user:pw-5ecret@proxy.example/v1"},
      {"NUVREL_API_TOKEN", kEnvToken}};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-bogus"}, {"-h"}, {"-context-window", "x"}}) {
    SCOPED_TRACE(args[0]);
    const Ran ran = Nuvrel(args, env);
    EXPECT_EQ(ran.code, 1);
    EXPECT_THAT(ran.err, HasSubstr("(default \"https://user:***@proxy.example/v1\")"));
    EXPECT_THAT(ran.err, Not(HasSubstr("5ecret")));
  }
}

// ---------------------------------------------------------------------------
// The README's examples

// The words of the README's first example command that holds `marker`, its
// continued lines joined and double quotes taken off; empty when none does.
std::vector<std::string> ReadmeExample(std::string_view marker) {
  const std::string readme = base::ReadFile(NUVREL_README).value_or("");
  EXPECT_FALSE(readme.empty()) << NUVREL_README;
  const std::vector<std::string> blocks = base::Split(readme, "```");
  // Fenced blocks are the odd pieces.
  for (std::size_t i = 1; i < blocks.size(); i += 2) {
    if (blocks[i].find(marker) == std::string::npos) continue;
    const std::string command = base::ReplaceAll(blocks[i], "\\\n", " ");
    std::vector<std::string> words;
    std::string word;
    bool in_quotes = false;
    for (char c : command) {
      if (c == '"') {
        in_quotes = !in_quotes;
      } else if (!in_quotes && base::IsSpace(static_cast<unsigned char>(c))) {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
      } else {
        word += c;
      }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
  }
  return {};
}

TEST_F(MendsTest, TheReadmeExampleWithTheOpenAICompatibleKeyRunsATurn) {
  std::vector<std::string> words = ReadmeExample("OPENAI_COMPATIBLE_API_KEY=");
  ASSERT_FALSE(words.empty()) << "no example sets OPENAI_COMPATIBLE_API_KEY";
  // VAR=value words before the program's name set its environment.
  std::map<std::string, std::string> env;
  while (!words.empty() && words.front() != "nuvrel") {
    const std::size_t eq = words.front().find('=');
    ASSERT_NE(eq, std::string::npos) << words.front();
    env[words.front().substr(0, eq)] = words.front().substr(eq + 1);
    words.erase(words.begin());
  }
  ASSERT_FALSE(words.empty());
  words.erase(words.begin());
  ASSERT_TRUE(env.contains("OPENAI_COMPATIBLE_API_KEY"));
  // The example's server is the fake.
  const auto base_url = std::ranges::find(words, "-base-url");
  ASSERT_NE(base_url, words.end());
  ASSERT_NE(base_url + 1, words.end());
  *(base_url + 1) = server_.OpenAIBaseURL();
  server_.Reply(FakeReply{.Text = "hello back"});

  const Ran ran = Nuvrel(words, env);
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "hello back\n");
  ASSERT_EQ(ModelRequests().size(), 1u);
  EXPECT_EQ(ModelRequests()[0].Raw.Header("Authorization"),
            "Bearer " + env["OPENAI_COMPATIBLE_API_KEY"]);
}

// ---------------------------------------------------------------------------
// scripts/run

// scripts/run called from a project: its build steps run in the checkout,
// the program in the project with the caller's words as they were, whether
// it is called by its own path or through a link put on the PATH elsewhere.
// The script runs from a copy of the checkout's layout whose release binary
// is the built program and whose setup and cmake do nothing but note where
// they ran, so no release tree is built here.
TEST_F(MendsTest, TheRunScriptRunsTheProgramWhereItWasCalled) {
  const std::string script = base::ReadFile(NUVREL_RUN_SCRIPT).value_or("");
  ASSERT_FALSE(script.empty()) << NUVREL_RUN_SCRIPT;
  const std::string stubs = dir_.Join("stubs");
  const std::string steps = dir_.Join("steps.log");
  const std::string note = "#!/bin/sh\npwd >> '" + steps + "'\n";
  ASSERT_TRUE(base::MkdirAll(stubs, 0755));
  ASSERT_TRUE(base::WriteFile(base::path::Join(stubs, "cmake"), note, 0755));
  Write(base::path::Join(workspace_, "only-in-the-project.txt"), "x\n");
  server_.Respond([](const FakeRequest& request) {
    if (IsReview(request)) return AllowReview();
    if (request.ToolResults.empty()) {
      return FakeReply{.ToolCalls = {{.ID = "c1", .Name = "LIST", .Arguments = R"({"path":"."})"}}};
    }
    return FakeReply{.Text = "done"};
  });

  struct Case {
    const char* name;
    // Makes what the user calls, for the checkout at `checkout`, in `bin`.
    std::function<std::string(const std::string& checkout, const std::string& bin)> called;
  };
  const auto link = [](const std::string& target, const std::string& at) {
    EXPECT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
    return at;
  };
  const std::vector<Case> cases = {
      {"by its own path",
       [](const std::string& checkout, const std::string&) {
         return base::path::Join(checkout, "scripts/run");
       }},
      {"through a link in another folder",
       [&](const std::string& checkout, const std::string& bin) {
         return link(base::path::Join(checkout, "scripts/run"), base::path::Join(bin, "nuvrel"));
       }},
      {"through a relative link to a link",
       [&](const std::string& checkout, const std::string& bin) {
         link(base::path::Join(checkout, "scripts/run"), base::path::Join(bin, "first"));
         return link("first", base::path::Join(bin, "nuvrel"));
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string checkout = dir_.Join("checkout-" + std::to_string(i));
    const std::string bin = dir_.Join("bin-" + std::to_string(i));
    ASSERT_TRUE(base::MkdirAll(base::path::Join(checkout, "scripts"), 0755));
    ASSERT_TRUE(base::MkdirAll(base::path::Join(checkout, "build/release/cmd/nuvrel"), 0755));
    ASSERT_TRUE(base::MkdirAll(bin, 0755));
    ASSERT_TRUE(base::WriteFile(base::path::Join(checkout, "scripts/run"), script, 0755));
    ASSERT_TRUE(base::WriteFile(base::path::Join(checkout, "scripts/setup"), note, 0755));
    ASSERT_EQ(::symlink(NUVREL_BINARY,
                        base::path::Join(checkout, "build/release/cmd/nuvrel/nuvrel").c_str()),
              0);
    ASSERT_TRUE(base::WriteFile(steps, "", 0644));
    const std::size_t earlier = TurnRequests().size();

    const char* path = std::getenv("PATH");
    std::vector<std::string> args = OpenAI({"-p", "list  \"here\" $HOME *"});
    args.insert(args.begin(), cases[i].called(checkout, bin));
    auto ran = base::Run(base::Context(),
                         {.args = std::move(args),
                          .dir = workspace_,
                          .inherit_env = false,
                          .env = Environment({{"PATH", stubs + ":" + (path ? path : "")}}),
                          .stdout_mode = base::Stdio::kPipe,
                          .stderr_mode = base::Stdio::kPipe});
    ASSERT_TRUE(ran) << ran.error().Message();
    EXPECT_EQ(ran->status.code(), 0) << ran->stderr_data;
    EXPECT_EQ(ran->stdout_data, "done\n") << ran->stderr_data;
    // setup, the configure step and the build, each in the checkout.
    EXPECT_EQ(base::ReadFile(steps).value_or(""),
              checkout + "\n" + checkout + "\n" + checkout + "\n");
    const std::vector<FakeRequest> turn = TurnRequests();
    ASSERT_EQ(turn.size(), earlier + 2);
    EXPECT_EQ(turn[earlier].Messages.back(), "list  \"here\" $HOME *")
        << "the prompt as it was given";
    ASSERT_EQ(turn[earlier + 1].ToolResults.size(), 1u);
    EXPECT_THAT(turn[earlier + 1].ToolResults[0], HasSubstr("only-in-the-project.txt"));
    EXPECT_THAT(turn[earlier + 1].ToolResults[0], Not(HasSubstr("scripts")));
  }
}

}  // namespace
}  // namespace nuvrel::e2e
