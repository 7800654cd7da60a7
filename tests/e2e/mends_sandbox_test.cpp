// The program's own state and the host's sockets, attacked from outside: the
// built program runs turns whose tool calls a fake model scripts, under the
// real bwrap.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/fs/walk.h"
#include "tests/e2e/fixture.h"

namespace nuvrel::e2e {
namespace {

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

// The sandbox the program would use is there: otherwise every command would
// need approval on the host and none of this could be shown.
std::string BwrapProbeError() {
  base::SpawnOptions probe;
  probe.args = {"bwrap",
                "--ro-bind",
                "/",
                "/",
                "--dev",
                "/dev",
                "--proc",
                "/proc",
                "--unshare-user",
                "--unshare-pid",
                "--unshare-net",
                "--",
                "true"};
  probe.stdout_mode = base::Stdio::kPipe;
  probe.stderr_mode = base::Stdio::kPipe;
  auto ran = base::Run(base::Context(), probe);
  if (!ran) return ran.error().Message();
  if (!ran->status.success()) return "bwrap probe failed: " + ran->stderr_data;
  return "";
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

// A listener on a path socket in /tmp, as a container engine or an agent
// keeps one.
class PathSocket {
 public:
  explicit PathSocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_, 8) == 0;
  }
  ~PathSocket() {
    if (fd_ >= 0) ::close(fd_);
    (void)::unlink(path_.c_str());
  }
  PathSocket(const PathSocket&) = delete;
  PathSocket& operator=(const PathSocket&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(MendsSandboxTest, AHostSocketIsOutOfReachWithoutTheNetwork) {
  const std::string path = dir_.Join("agent.sock");
  PathSocket listener(path);
  ASSERT_TRUE(listener.ok());
  // bash has no unix socket client of its own: a line of Perl (part of every
  // Debian system) or Python connects.
  std::string client;
  if (base::Exists("/usr/bin/perl")) {
    client =
        "perl -MSocket -e 'socket(S, AF_UNIX, SOCK_STREAM, 0) or die \"socket: $!\\n\"; "
        "connect(S, pack_sockaddr_un($ARGV[0])) or die \"connect: $!\\n\"; "
        "print \"connected\\n\"' " +
        path;
  } else if (base::Exists("/usr/bin/python3")) {
    client =
        "python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); "
        "s.connect(sys.argv[1]); print(\"connected\")' " +
        path;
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
  EXPECT_THAT(results[0], HasSubstr("piped")) << "pipes keep working";

  // With the network granted (the reviewer approves it), it connects.
  Script({{.ID = "c1",
           .Name = "BASH",
           .Arguments = R"({"command":)" + Quoted(client) +
                        R"(,"justification":"talk to the agent",)"
                        R"("sandbox_permissions":"with_additional_permissions",)"
                        R"("additional_permissions":{"network":{"enabled":true}}})"}});
  const Ran granted = Nuvrel(OpenAI({"-p", "connect"}));
  EXPECT_EQ(granted.code, 0) << granted.err;
  const std::vector<std::string> granted_results = LastToolResults();
  ASSERT_EQ(granted_results.size(), 1u);
  EXPECT_THAT(granted_results[0], HasSubstr("connected"));
}

}  // namespace
}  // namespace nuvrel::e2e
