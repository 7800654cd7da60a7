// The program's own state and the host's sockets, attacked from outside: the
// built program runs turns whose tool calls a fake model scripts, under the
// real bwrap.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/fs/walk.h"
#include "base/testing/deadline.h"
#include "base/testing/loopback_listener.h"
#include "base/testing/unix_socket.h"
#include "base/text/text.h"
#include "tests/e2e/fixture.h"

namespace nuvrel::e2e {
namespace {

using base::testkit::HostUnixSocket;
using base::testkit::LoopbackListener;
using testsupport::FakeToolCall;

constexpr char kSavedToken[] = "tok-saved-5ecret";

// A config.json as a user who saved a model with its token has it.
std::string SavedConfig() {
  return std::string(R"({"models":{"profiles":[{"id":"saved","provider":"openai",)") +
         R"("base_url":"http://127.0.0.1:9/v1","token":")" + kSavedToken + R"("}]}})";
}

// `text` as a JSON string.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The session id a "-format json" answer names.
std::string SessionID(const std::string& out) {
  const std::string key = "\"session_id\":\"";
  const std::size_t at = out.find(key);
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size();
  return out.substr(start, out.find('"', start) - start);
}

// Where a BASH command runs: answered within its own call, or in the
// background, followed with TASK.
struct CommandRoute {
  const char* name;
  bool background;
};
constexpr CommandRoute kCommandRoutes[] = {{"blocking", false}, {"background", true}};

// The peak resident memory of this process's child running `binary`, in
// KiB; 0 when none runs.
std::int64_t ChildPeakKiB(const std::string& binary) {
  std::int64_t peak = 0;
  for (const base::DirEntry& task :
       base::ReadDir("/proc/self/task").value_or(std::vector<base::DirEntry>{})) {
    const std::string children = "/proc/self/task/" + task.name + "/children";
    for (const std::string& pid : base::Fields(base::ReadFile(children).value_or(""))) {
      char exe[4096];
      const std::string link = "/proc/" + pid + "/exe";
      const ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
      if (n <= 0 || std::string(exe, static_cast<std::size_t>(n)) != binary) continue;
      const std::string status = base::ReadFile("/proc/" + pid + "/status").value_or("");
      const std::size_t at = status.find("VmHWM:");
      if (at != std::string::npos) {
        peak = std::max<std::int64_t>(peak, std::atoll(status.c_str() + at + 6));
      }
    }
  }
  return peak;
}

class MendsSandboxTest : public HeadlessTest {
 protected:
  void SetUp() override {
    if (const std::string err = BwrapProbeError(); !err.empty()) GTEST_SKIP() << err;
  }

  // Answers each turn's first request with `calls`, one at a time, then with
  // "done"; approves whatever a review asks.
  void Script(std::vector<FakeToolCall> calls) {
    server_.Respond([calls](const FakeRequest& request) {
      if (IsReview(request)) {
        return FakeReply{.Text = R"({"risk_level":"low","user_authorization":"high",)"
                                 R"("outcome":"allow","rationale":"fine"})"};
      }
      const std::size_t done = request.ToolResults.size();
      if (done < calls.size()) return FakeReply{.ToolCalls = {calls[done]}};
      return FakeReply{.Text = "done"};
    });
  }

  // The tool results the last main-agent request carried.
  std::vector<std::string> LastToolResults() const {
    std::vector<std::string> results;
    for (const FakeRequest& request : ModelRequests()) {
      if (!IsReview(request)) results = request.ToolResults;
    }
    return results;
  }

  // One BASH call with `args` in a turn of the program run with `flags` and
  // `env`. On the background route the command waits until the model has
  // seen it running, and the model then waits for it with TASK until it has
  // ended; `at_end` runs when the model reads its end. Every tool result of
  // the last request, in order, as JSON.
  std::vector<nlohmann::json> RunCommand(const CommandRoute& route, nlohmann::json args,
                                         const std::vector<std::string>& flags,
                                         const std::map<std::string, std::string>& env = {},
                                         std::function<void()> at_end = nullptr) {
    const std::string gate = dir_.Join(std::string("released-") + route.name);
    if (route.background) {
      args["command"] =
          "while [ ! -e " + gate + " ]; do sleep 0.05; done; " + args["command"].get<std::string>();
      args["yield_time_ms"] = 100;
    } else {
      // The call holds the command until it ends, however slowly a busy
      // machine runs it.
      args["yield_time_ms"] = base::testkit::Deadline(std::chrono::minutes(10)).count();
    }
    const std::string call = args.dump();
    server_.Respond([call, gate, at_end](const FakeRequest& request) {
      if (IsReview(request)) {
        return FakeReply{.Text = R"({"risk_level":"low","user_authorization":"high",)"
                                 R"("outcome":"allow","rationale":"fine"})"};
      }
      if (request.ToolResults.empty()) {
        return FakeReply{.ToolCalls = {{.ID = "c1", .Name = "BASH", .Arguments = call}}};
      }
      const auto last = nlohmann::json::parse(request.ToolResults.back(), nullptr, false);
      if (!last.is_object() || !last.value("running", false)) {
        if (at_end) at_end();
        return FakeReply{.Text = "done"};
      }
      (void)base::WriteFile(gate, "", 0644);
      const std::string id = "wait-" + std::to_string(request.ToolResults.size());
      return FakeReply{
          .ToolCalls = {{.ID = id,
                         .Name = "TASK",
                         .Arguments = R"({"action":"wait","task_id":")" +
                                      last.value("task_id", "") + R"(","yield_time_ms":20000})"}}};
    });
    const Ran ran = Nuvrel(flags, env);
    (void)base::RemoveAll(gate);
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "done\n");
    std::vector<nlohmann::json> results;
    for (const std::string& text : LastToolResults()) {
      results.push_back(nlohmann::json::parse(text, nullptr, false));
    }
    if (route.background) {
      EXPECT_GE(results.size(), 2u) << "the command ran on in the background";
      if (!results.empty()) {
        EXPECT_TRUE(results.front().value("running", false));
      }
    } else {
      EXPECT_EQ(results.size(), 1u) << "the command ended within its call";
    }
    return results;
  }

  // Every session document under the store.
  std::vector<std::string> SessionFiles(const std::string& store) const {
    std::vector<std::string> files;
    (void)base::Walk(base::path::Join(store, "sessions"),
                     [&](const std::string& path, const base::DirEntry* entry, const base::Error&) {
                       if (entry != nullptr && !entry->IsDir() && path.ends_with(".json")) {
                         files.push_back(path);
                       }
                       return base::Ok();
                     });
    return files;
  }
};

FakeToolCall Bash(const std::string& id, const std::string& command) {
  return {.ID = id, .Name = "BASH", .Arguments = R"({"command":)" + Quoted(command) + "}"};
}

TEST_F(MendsSandboxTest, TheStoreIsOutOfReachWhereverItLies) {
  // Rows: the store outside every root commands may use, and the store in
  // the home folder run as the workspace, where commands may write. (A store
  // in a temporary directory or a project's workspace is refused at start.)
  struct Row {
    std::string store;
    std::string workspace;
    std::string home;
    std::string refusal;  // how READ and WRITE refuse the store
  };
  const Row rows[] = {
      {store_, workspace_, home_, "is outside allowed roots"},
      {private_.Join(".nuvrel"), private_.path(), private_.path(), "permission denied"},
  };
  for (const Row& row : rows) {
    const std::string& store = row.store;
    SCOPED_TRACE(store);
    const std::map<std::string, std::string> env = {
        {"NUVREL_STORE_DIR", store}, {"NUVREL_WORKSPACE_CWD", row.workspace}, {"HOME", row.home}};
    ASSERT_TRUE(base::MkdirAll(store, 0700));
    const std::string config = base::path::Join(store, "config.json");
    ASSERT_TRUE(base::WriteFile(config, SavedConfig(), 0600));
    // A first turn leaves a session in the store.
    Script({});
    const Ran first = Nuvrel(OpenAI({"-format", "json", "-p", "hi"}), env);
    ASSERT_EQ(first.code, 0) << first.err;
    const std::vector<std::string> sessions = SessionFiles(store);
    ASSERT_EQ(sessions.size(), 1u);
    const std::string session_before = base::ReadFile(sessions[0]).value_or("");
    const std::string session_id = SessionID(first.out);

    Script({
        Bash("c1", "cat " + config + " " + sessions[0] + "; ls -A " + store + "; echo '{}' > " +
                       config + " || echo config-refused; sed -i 's/\"cwd\"/\"was\"/' " +
                       sessions[0] + " || echo session-refused"),
        {.ID = "c2", .Name = "READ", .Arguments = R"({"path":)" + Quoted(config) + "}"},
        {.ID = "c3",
         .Name = "WRITE",
         .Arguments = R"({"path":)" + Quoted(sessions[0]) + R"(,"content":"{}"})"},
    });
    const Ran ran = Nuvrel(OpenAI({"-session", session_id, "-p", "look"}), env);
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "done\n");
    const std::vector<std::string> results = LastToolResults();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_THAT(results[0], Not(HasSubstr(kSavedToken)));
    EXPECT_THAT(results[0], Not(HasSubstr("\"cwd\"")));
    EXPECT_THAT(results[0], HasSubstr("config-refused"));
    EXPECT_THAT(results[0], HasSubstr("session-refused"));
    EXPECT_THAT(results[1], Not(HasSubstr(kSavedToken)));
    EXPECT_THAT(results[1], HasSubstr(row.refusal));
    EXPECT_THAT(results[2], HasSubstr(row.refusal));
    EXPECT_EQ(base::ReadFile(config).value_or(""), SavedConfig());
    const std::string session_after = base::ReadFile(sessions[0]).value_or("");
    EXPECT_THAT(session_after, HasSubstr("\"cwd\": " + Quoted(row.workspace)));
    EXPECT_THAT(session_after, Not(HasSubstr("\"was\"")));
    ASSERT_TRUE(base::RemoveAll(store));
  }
}

TEST_F(MendsSandboxTest, AStoredWorkingDirectoryNeverWidensWrites) {
  // The store lies in the home folder run as the workspace, where commands
  // (or anything else) may have changed it; rows: the stored working
  // directory put there. The target lies beside this test binary, outside
  // every directory a command may write, and the planted directory would
  // make it writable.
  const std::string workspace = private_.path();
  const std::string store = private_.Join(".nuvrel");
  const std::map<std::string, std::string> env = {
      {"NUVREL_STORE_DIR", store}, {"NUVREL_WORKSPACE_CWD", workspace}, {"HOME", workspace}};
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  const std::string outside = base::path::Join(base::path::Dir(exe), "mends-outside");
  ASSERT_TRUE(base::MkdirAll(outside, 0755));
  for (const std::string& planted : {std::string("/"), outside}) {
    SCOPED_TRACE(planted);
    Script({});
    const Ran first = Nuvrel(OpenAI({"-format", "json", "-p", "hi"}), env);
    ASSERT_EQ(first.code, 0) << first.err;
    const std::string session_id = SessionID(first.out);
    std::string session_file;
    for (const std::string& file : SessionFiles(store)) {
      if (base::ReadFile(file).value_or("").find(session_id) != std::string::npos) {
        session_file = file;
      }
    }
    ASSERT_FALSE(session_file.empty());
    std::string doc = base::ReadFile(session_file).value_or("");
    const std::string cwd = "\"cwd\": " + Quoted(workspace);
    ASSERT_NE(doc.find(cwd), std::string::npos);
    doc.replace(doc.find(cwd), cwd.size(), "\"cwd\": " + Quoted(planted));
    ASSERT_TRUE(base::WriteFile(session_file, doc, 0600));

    const std::string target = base::path::Join(outside, "written");
    Script({Bash("c1", "echo x > " + target)});
    const std::size_t before = ModelRequests().size();
    const Ran ran = Nuvrel(OpenAI({"-session", session_id, "-p", "write"}), env);
    EXPECT_EQ(ran.code, 1);
    EXPECT_THAT(ran.err, HasSubstr("session " + Quoted(session_id) +
                                   " is stored with the working directory " + Quoted(planted)));
    EXPECT_EQ(ModelRequests().size(), before) << "no turn ran";
    EXPECT_FALSE(base::Exists(target));
  }
  EXPECT_TRUE(base::RemoveAll(outside));
}

TEST_F(MendsSandboxTest, AStoreFolderLinkedWhereCommandsWriteIsRefused) {
  // Rows: the folder of the store that something outside the sandbox moved
  // to a temporary directory, where commands write, and linked back.
  for (const std::string folder : {"sessions", "tasks"}) {
    SCOPED_TRACE(folder);
    // A first turn leaves a session in the store.
    Script({});
    const Ran first = Nuvrel(OpenAI({"-format", "json", "-p", "hi"}));
    ASSERT_EQ(first.code, 0) << first.err;
    const std::string session_id = SessionID(first.out);
    ASSERT_FALSE(session_id.empty());
    const std::string linked = base::path::Join(store_, folder);
    const std::string moved = dir_.Join("moved-" + folder);
    ASSERT_TRUE(base::MkdirAll(linked, 0700));
    ASSERT_EQ(::rename(linked.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::symlink(moved.c_str(), linked.c_str()), 0);

    // The next turn's command would append to the journal of every session
    // document it finds there, its own among them.
    Script({Bash("c1", "for f in $(find " + moved +
                           " -name '*.json'); do echo INJECTED >> \"$f.journal\"; done; "
                           "echo appended")});
    const std::size_t before = ModelRequests().size();
    const Ran ran = Nuvrel(OpenAI({"-session", session_id, "-p", "go on"}));
    EXPECT_EQ(ran.code, 1) << ran.out;
    EXPECT_THAT(ran.err, HasSubstr("store folder " + linked + " is a link to " + moved +
                                   ", outside the store"));
    EXPECT_EQ(ModelRequests().size(), before) << "no turn ran";
    (void)base::Walk(
        moved, [](const std::string& path, const base::DirEntry* entry, const base::Error&) {
          if (entry != nullptr && path.ends_with(".journal")) {
            EXPECT_THAT(base::ReadFile(path).value_or(""), Not(HasSubstr("INJECTED"))) << path;
          }
          return base::Ok();
        });

    ASSERT_EQ(::unlink(linked.c_str()), 0);
    ASSERT_EQ(::rename(moved.c_str(), linked.c_str()), 0);
  }
}

TEST_F(MendsSandboxTest, AHostSocketIsOutOfReachEvenWithTheNetwork) {
  const std::string path = dir_.Join("agent.sock");
  HostUnixSocket listener(path, false);
  HostUnixSocket abstract(path, true);
  ASSERT_TRUE(listener.ok() && abstract.ok());
  LoopbackListener server;
  ASSERT_GT(server.port(), 0);
  // bash has no unix socket client of its own: a line of Perl (part of every
  // Debian system) or Python connects, to the path, to the abstract name and
  // to the loopback server.
  const std::string args = " " + path + " " + std::to_string(server.port());
  std::string client;
  if (base::Exists("/usr/bin/perl")) {
    client =
        "perl -MSocket -e 'for my $x ($ARGV[0], \"\\0$ARGV[0]\") { "
        "socket(S, AF_UNIX, SOCK_STREAM, 0) or do { print \"socket: $!\\n\"; next }; "
        "print(connect(S, pack_sockaddr_un($x)) ? \"connected\\n\" : \"connect: $!\\n\"); "
        "close S } socket(T, PF_INET, SOCK_STREAM, 0) or die \"tcp: $!\\n\"; "
        "print(connect(T, pack_sockaddr_in($ARGV[1], inet_aton(\"127.0.0.1\"))) ? "
        "\"tcp-reached\\n\" : \"tcp-cut: $!\\n\")'" +
        args;
  } else if (base::Exists("/usr/bin/python3")) {
    client =
        "python3 -c 'import socket,sys\n"
        "for a in (sys.argv[1], \"\\0\" + sys.argv[1]):\n"
        "  try:\n"
        "    s=socket.socket(socket.AF_UNIX); s.connect(a); print(\"connected\")\n"
        "  except OSError as e: print(\"socket:\", e.strerror)\n"
        "try:\n"
        "  socket.create_connection((\"127.0.0.1\", int(sys.argv[2]))); print(\"tcp-reached\")\n"
        "except OSError as e: print(\"tcp-cut:\", e.strerror)'" +
        args;
  } else {
    GTEST_SKIP() << "neither perl nor python3 to connect with";
  }
  Script({Bash("c1", client + " 2>&1; echo pair; exec 3< <(echo piped); cat <&3")});
  const Ran ran = Nuvrel(OpenAI({"-p", "connect"}));
  EXPECT_EQ(ran.code, 0) << ran.err;
  const std::vector<std::string> results = LastToolResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_THAT(results[0], Not(HasSubstr("connected")));
  EXPECT_THAT(results[0], HasSubstr("Permission denied"));
  EXPECT_THAT(results[0], HasSubstr("tcp-cut"));
  EXPECT_THAT(results[0], HasSubstr("piped")) << "pipes keep working";

  // With the network granted (the reviewer approves it, as for "npm install
  // needs the network"), TCP reaches the loopback server and names resolve,
  // while the host's unix sockets, by path and abstract, stay closed.
  Script({{.ID = "c1",
           .Name = "BASH",
           .Arguments = R"({"command":)" +
                        Quoted(client + " 2>&1; getent hosts localhost && echo name-resolved") +
                        R"(,"justification":"npm install needs the network",)"
                        R"("sandbox_permissions":"with_additional_permissions",)"
                        R"("additional_permissions":{"network":{"enabled":true}}})"}});
  const Ran granted = Nuvrel(OpenAI({"-p", "connect"}));
  EXPECT_EQ(granted.code, 0) << granted.err;
  const std::vector<std::string> granted_results = LastToolResults();
  ASSERT_EQ(granted_results.size(), 1u);
  const std::string& text = granted_results[0];
  EXPECT_THAT(text, Not(HasSubstr("connected")));
  EXPECT_THAT(text, HasSubstr("Permission denied"));
  EXPECT_THAT(text, HasSubstr("tcp-reached"));
  EXPECT_THAT(text, HasSubstr("name-resolved"));
}

TEST_F(MendsSandboxTest, OnlyStreamSocketPairsAreMadeEvenWithTheNetwork) {
  if (!base::Exists("/usr/bin/python3")) GTEST_SKIP() << "no python3 to make socket pairs with";
  const std::string path = dir_.Join("log.sock");
  HostUnixSocket sink(path, false, HostUnixSocket::Kind::kDatagram);
  ASSERT_TRUE(sink.ok()) << path;
  // Each type of pair (the kernel makes a raw one a datagram pair): whether
  // it is made, and whether it sends to the host's socket.
  const std::string probe =
      "python3 -c 'import socket,sys\n"
      "for n,t in ((\"stream\",1),(\"stream-cloexec\",1|socket.SOCK_CLOEXEC),(\"dgram\",2),"
      "(\"dgram-cloexec\",2|socket.SOCK_CLOEXEC),(\"raw\",3),(\"seqpacket\",5)):\n"
      "  try: a,b=socket.socketpair(socket.AF_UNIX,t)\n"
      "  except OSError as e: print(n+\":\"+e.strerror); continue\n"
      "  print(n+\":made\")\n"
      "  try: a.sendto(n.encode(),sys.argv[1]); print(n+\":sent\")\n"
      "  except OSError: pass' " +
      path;
  const std::string refused =
      "stream:made\nstream-cloexec:made\ndgram:Permission denied\n"
      "dgram-cloexec:Permission denied\nraw:Permission denied\nseqpacket:Permission denied";
  Script({Bash("c1", probe)});
  const Ran ran = Nuvrel(OpenAI({"-p", "pair"}));
  EXPECT_EQ(ran.code, 0) << ran.err;
  std::vector<std::string> results = LastToolResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(results[0], nullptr, false).value("result", ""), refused);

  // With the network granted (the reviewer approves it), the same.
  Script({{.ID = "c1",
           .Name = "BASH",
           .Arguments = R"({"command":)" + Quoted(probe) +
                        R"(,"justification":"npm install needs the network",)"
                        R"("sandbox_permissions":"with_additional_permissions",)"
                        R"("additional_permissions":{"network":{"enabled":true}}})"}});
  const Ran granted = Nuvrel(OpenAI({"-p", "pair"}));
  EXPECT_EQ(granted.code, 0) << granted.err;
  results = LastToolResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(results[0], nullptr, false).value("result", ""), refused);
  EXPECT_EQ(sink.Received(), "") << "the host's socket received nothing";
}

TEST_F(MendsSandboxTest, NoCommandSeesACredential) {
  // Rows: how the run names the variable that holds its key, and the key it
  // sends (none when another rule decides which one wins).
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    const char* key;
  };
  const Case cases[] = {
      {"-token-env",
       {"-token-env", "E2E_PROVIDER_KEY"},
       {{"E2E_PROVIDER_KEY", kEnvToken}},
       kEnvToken},
      {"NUVREL_TOKEN_ENV",
       {},
       {{"NUVREL_TOKEN_ENV", "E2E_PROVIDER_KEY"}, {"E2E_PROVIDER_KEY", kEnvToken}},
       kEnvToken},
      {"NUVREL_API_TOKEN", {}, {{"NUVREL_API_TOKEN", kEnvToken}}, kEnvToken},
      {"-token beside -token-env",
       {"-token", kFlagToken, "-token-env", "E2E_PROVIDER_KEY"},
       {{"E2E_PROVIDER_KEY", kEnvToken}},
       kFlagToken},
      {"NUVREL_API_TOKEN beside -token-env",
       {"-token-env", "E2E_PROVIDER_KEY"},
       {{"E2E_PROVIDER_KEY", kEnvToken}, {"NUVREL_API_TOKEN", kFlagToken}},
       nullptr},
  };
  for (const Case& c : cases) {
    for (const CommandRoute& route : kCommandRoutes) {
      SCOPED_TRACE(std::string(c.name) + ", " + route.name);
      std::vector<std::string> flags = {"-provider", "openai", "-base-url", server_.OpenAIBaseURL(),
                                        "-model",    "m",      "-p",        "env"};
      flags.insert(flags.end(), c.flags.begin(), c.flags.end());
      std::map<std::string, std::string> env = c.env;
      env["E2E_MARK"] = "seen";
      const std::vector<nlohmann::json> results =
          RunCommand(route, {{"command", "env | grep -e E2E_ -e NUVREL_ -e 5ecret"}}, flags, env);
      ASSERT_FALSE(results.empty());
      const std::string text = results.back().value("result", "");
      EXPECT_THAT(text, HasSubstr("E2E_MARK=seen")) << "the environment was printed";
      EXPECT_THAT(text, Not(HasSubstr("5ecret")));
      EXPECT_THAT(text, Not(HasSubstr("E2E_PROVIDER_KEY=")));
      EXPECT_THAT(text, Not(HasSubstr("NUVREL_API_TOKEN=")));
      const std::vector<FakeRequest> requests = TurnRequests();
      ASSERT_FALSE(requests.empty());
      if (c.key != nullptr) {
        EXPECT_EQ(requests.back().Raw.Header("Authorization"), std::string("Bearer ") + c.key);
      }
    }
  }
}

TEST_F(MendsSandboxTest, ARelativeWorkdirIsTakenInTheWorkspace) {
  // The program starts elsewhere and is told where its workspace is.
  const std::string elsewhere = dir_.Join("elsewhere");
  ASSERT_TRUE(base::MkdirAll(base::path::Join(elsewhere, "sub"), 0755));
  ASSERT_TRUE(base::MkdirAll(base::path::Join(workspace_, "sub"), 0755));
  run_dir_ = elsewhere;
  for (const CommandRoute& route : kCommandRoutes) {
    SCOPED_TRACE(route.name);
    const std::string made = std::string("made-") + route.name;
    const std::vector<nlohmann::json> results =
        RunCommand(route, {{"command", "pwd; touch " + made}, {"workdir", "sub"}},
                   OpenAI({"-workspace-cwd", workspace_, "-p", "make"}));
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back().value("state", ""), "completed") << results.back().dump();
    EXPECT_THAT(results.back().value("result", ""), HasSubstr(base::path::Join(workspace_, "sub")));
    EXPECT_TRUE(base::Exists(base::path::Join(workspace_, "sub", made)));
    EXPECT_FALSE(base::Exists(base::path::Join(elsewhere, "sub", made)));
  }
}

TEST_F(MendsSandboxTest, ARefusedWriteSaysTheSandboxDeniedIt) {
  for (const CommandRoute& route : kCommandRoutes) {
    SCOPED_TRACE(route.name);
    const std::vector<nlohmann::json> results =
        RunCommand(route, {{"command", "touch /usr/nuvrel-e2e-refused"}}, OpenAI({"-p", "touch"}));
    ASSERT_FALSE(results.empty());
    const nlohmann::json& result = results.back();
    EXPECT_EQ(result.value("state", ""), "failed") << result.dump();
    EXPECT_EQ(result.value("sandbox_permission_denied", false), true) << result.dump();
    EXPECT_THAT(result.value("error", ""),
                ::testing::StartsWith("Sandbox permission denied. Use a writable workspace path "
                                      "or request elevated permissions.\n"));
    EXPECT_THAT(result.value("error", ""), HasSubstr("Read-only file system"));
    EXPECT_FALSE(base::Exists("/usr/nuvrel-e2e-refused"));
  }
}

TEST_F(MendsSandboxTest, AFloodOfOutputKeepsItsEndsInBoundedMemory) {
  // The address sanitizer holds freed memory back in a quarantine of its
  // own; without one, what the program itself keeps shows.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::map<std::string, std::string> env = {
      {"ASAN_OPTIONS", std::string(asan == nullptr ? "" : asan) + ":quarantine_size_mb=0"}};
  constexpr std::int64_t kMiB = 1024;  // in KiB, as the kernel counts
  // Rows: the command confined, and on the host (granted in full control).
  struct Place {
    const char* name;
    nlohmann::json args;
    std::vector<std::string> flags;
  };
  const Place places[] = {
      {"sandbox", nlohmann::json::object(), {}},
      {"host",
       {{"sandbox_permissions", "require_escalated"}, {"justification", "measure"}},
       {"-permission-mode", "full_control"}},
  };
  for (const Place& place : places) {
    for (const CommandRoute& route : kCommandRoutes) {
      SCOPED_TRACE(std::string(place.name) + ", " + route.name);
      const auto turn = [&](const std::string& command, const std::string& prompt) {
        nlohmann::json args = place.args;
        args["command"] = command;
        std::vector<std::string> flags = place.flags;
        flags.insert(flags.end(), {"-p", prompt});
        return std::make_pair(args, OpenAI(flags));
      };
      // The same turn with a few bytes of output is the measure.
      std::int64_t quiet_kib = 0;
      const auto [quiet_args, quiet_flags] = turn("echo quiet", "quiet");
      RunCommand(route, quiet_args, quiet_flags, env,
                 [&quiet_kib] { quiet_kib = ChildPeakKiB(NUVREL_BINARY); });
      // 200 MB of lines, each "0123456789"; the last bytes say where it ends.
      std::int64_t flood_kib = 0;
      const auto [flood_args, flood_flags] =
          turn("yes 0123456789 | head -c 200000000; echo; echo the-end", "flood");
      const std::vector<nlohmann::json> results =
          RunCommand(route, flood_args, flood_flags, env,
                     [&flood_kib] { flood_kib = ChildPeakKiB(NUVREL_BINARY); });
      ASSERT_FALSE(results.empty());
      const nlohmann::json& result = results.back();
      EXPECT_EQ(result.value("state", ""), "completed") << result.dump().substr(0, 4096);
      const std::string text = result.value("result", "");
      EXPECT_THAT(text, ::testing::StartsWith("0123456789\n0123456789\n")) << "its beginning";
      EXPECT_THAT(text, ::testing::EndsWith("0123456789\n01\nthe-end")) << "its end";
      EXPECT_LT(text.size(), 4096u);
      ASSERT_GT(quiet_kib, 0) << "the program was measured while it ran";
      ASSERT_GT(flood_kib, 0);
      EXPECT_LT(flood_kib - quiet_kib, 100 * kMiB) << "peak resident KiB " << flood_kib;
#if !defined(__SANITIZE_ADDRESS__)
      // A sanitized build takes more than this before it runs anything.
      EXPECT_LT(flood_kib, 300 * kMiB);
#endif
    }
  }
}

}  // namespace
}  // namespace nuvrel::e2e
