#pragma once
// A fixture for tests of the built program: it runs the binary as a child
// process in a fresh workspace, with a fresh home and store and none of the
// user's NUVREL_* or provider key variables, against a fake provider on
// 127.0.0.1.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context/context.h"
#include "base/fs/fs.h"
#include "base/proc/process.h"
#include "base/proc/run.h"
#include "base/sync/latch.h"
#include "base/testing/deadline.h"
#include "base/testing/temp_dir.h"
#include "base/text/path.h"
#include "sdk/sandbox/internal/fsboundary/outside_scratch.h"
#include "sdk/task/file/store.h"
#include "tests/support/fake_model_server.h"

extern char** environ;

namespace nuvrel::e2e {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::FakeAPI;
using testsupport::FakeModelServer;
using testsupport::FakeReply;
using testsupport::FakeRequest;
using testsupport::FakeToolCall;

inline constexpr char kFlagToken[] = "tok-flag-5ecret";
inline constexpr char kEnvToken[] = "tok-env-5ecret";
inline constexpr char kLimitText[] =
    "automatic approval review rejected too many approval requests for this turn";

// How long a run of the program may take before a test calls it a hang.
inline const std::chrono::milliseconds kProgramBound =
    base::testkit::Deadline(std::chrono::minutes(10));

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Variables of the user's setup that would change what the program does.
inline bool Scrubbed(std::string_view name) {
  static const std::vector<std::string> exact = {"HOME",
                                                 "OPENAI_API_KEY",
                                                 "ANTHROPIC_API_KEY",
                                                 "MINIMAX_API_KEY",
                                                 "DEEPSEEK_API_KEY",
                                                 "OPENROUTER_API_KEY",
                                                 "GEMINI_API_KEY",
                                                 "XIAOMI_API_KEY",
                                                 "VOLCENGINE_API_KEY",
                                                 "ANTHROPIC_COMPATIBLE_API_KEY",
                                                 "OPENAI_COMPATIBLE_API_KEY",
                                                 "MIMO_TOKEN_PLAN_API_KEY",
                                                 "HTTP_PROXY",
                                                 "http_proxy",
                                                 "HTTPS_PROXY",
                                                 "https_proxy",
                                                 "ALL_PROXY",
                                                 "all_proxy",
                                                 "NO_PROXY",
                                                 "no_proxy"};
  if (name.starts_with("NUVREL_") || name.starts_with("CODEFREE_")) return true;
  for (const std::string& e : exact) {
    if (name == e) return true;
  }
  return false;
}

// A request of the reviewer that judges a planned action (where the sandbox
// is unavailable, each command is reviewed first).
inline bool IsReview(const FakeRequest& request) {
  return request.System.find("You judge one planned action") != std::string::npos;
}

// The sandbox the program would use is there: otherwise every command would
// need approval on the host and none of this could be shown.
inline std::string BwrapProbeError() {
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

class HeadlessTest : public ::testing::Test {
 protected:
  HeadlessTest() {
    EXPECT_TRUE(base::MkdirAll(home_, 0755));
    EXPECT_TRUE(base::MkdirAll(workspace_, 0755));
  }

  // Runs the program in `run_dir_` with `args`, extra variables and
  // `input` piped to it.
  Ran Nuvrel(std::vector<std::string> args, const std::map<std::string, std::string>& env = {},
             const std::string& input = "") {
    base::EnvList vars = Environment(env);
    args.insert(args.begin(), NUVREL_BINARY);
    // Bounded only against a hang: a busy machine runs a long turn of the
    // sanitizers' build for minutes.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kProgramBound);
    auto result = base::Run(ctx,
                            {.args = std::move(args),
                             .dir = run_dir_,
                             .inherit_env = false,
                             .env = std::move(vars),
                             .stdin_mode = base::Stdio::kPipe,
                             .stdout_mode = base::Stdio::kPipe,
                             .stderr_mode = base::Stdio::kPipe},
                            input);
    cancel();
    EXPECT_TRUE(result) << result.error().Message();
    if (!result) return {};
    return {.code = result->status.code(), .out = result->stdout_data, .err = result->stderr_data};
  }

  // The program running `args` in the workspace in the background, with
  // extra variables, its output thrown away.
  std::unique_ptr<base::Process> StartInBackground(
      std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    args.insert(args.begin(), NUVREL_BINARY);
    base::SpawnOptions options{
        .args = std::move(args), .dir = workspace_, .inherit_env = false, .env = Environment(env)};
    auto started = base::Spawn(options);
    EXPECT_TRUE(started) << started.error().Message();
    return started ? std::move(*started) : nullptr;
  }

  // The flags of a model served by the fake over the OpenAI-compatible API.
  std::vector<std::string> OpenAI(std::vector<std::string> more) const {
    std::vector<std::string> args = {"-provider", "openai", "-base-url", server_.OpenAIBaseURL(),
                                     "-model",    "m",      "-token",    kFlagToken};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  std::vector<FakeRequest> ModelRequests() const { return server_.Requests(); }

  // The stored record of a task as a later program reads it (its output
  // put back); none when there is none.
  std::optional<sdk::task::Entry> StoredTask(const std::string& task_id) const {
    auto entry =
        sdk::task::file::NewStore(base::path::Join(store_, "tasks"))->Get(base::Context(), task_id);
    if (!entry) return std::nullopt;
    return std::move(*entry);
  }
  // The requests of the turn itself, without the reviewer's.
  std::vector<FakeRequest> TurnRequests() const {
    std::vector<FakeRequest> out;
    for (FakeRequest& request : server_.Requests()) {
      if (!IsReview(request)) out.push_back(std::move(request));
    }
    return out;
  }

  // The program's environment: ours without the user's setup, the fixture's
  // home and store, then `env`, which replaces any of ours.
  base::EnvList Environment(const std::map<std::string, std::string>& env = {}) const {
    base::EnvList vars;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::size_t eq = text.find('=');
      if (eq == std::string_view::npos || Scrubbed(text.substr(0, eq)) ||
          env.contains(std::string(text.substr(0, eq)))) {
        continue;
      }
      vars.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    vars.emplace_back("HOME", home_);
    vars.emplace_back("NUVREL_STORE_DIR", store_);
    for (const auto& [name, value] : env) vars.emplace_back(name, value);
    return vars;
  }

  base::testkit::TempDir dir_;
  const std::string home_ = dir_.Join("home");
  const std::string workspace_ = dir_.Join("w");
  // The program refuses a store that sandboxed commands could write, as any
  // under the temporary directory: this one lies outside them.
  sdk::sandbox::internal::fsboundary::testing::OutsideScratchDir private_{"e2e-"};
  const std::string store_ = private_.Join("store");
  // Where the program is started; the workspace unless a test moves it.
  std::string run_dir_ = workspace_;
  FakeModelServer server_;
};

// A file a process has open: its descriptor's number and its path as /proc
// shows it (" (deleted)" after one whose name is gone).
struct OpenFile {
  std::string fd;
  std::string path;
};

// The files the process `pid` has open; none once it has ended.
inline std::vector<OpenFile> OpenFiles(pid_t pid) {
  std::vector<OpenFile> out;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  auto entries = base::ReadDir(fds);
  if (!entries) return out;
  for (const base::DirEntry& entry : *entries) {
    char target[4096];
    const ssize_t n = ::readlink((fds + "/" + entry.name).c_str(), target, sizeof target);
    if (n > 0) out.push_back({entry.name, std::string(target, static_cast<std::size_t>(n))});
  }
  return out;
}

// A BASH call that touches `path` outside the sandbox, so that it needs an
// approval in every mode but full control.
inline FakeToolCall EscalatedTouch(const std::string& path) {
  return {.ID = "c1",
          .Name = "BASH",
          .Arguments = R"({"command":"touch )" + path +
                       R"(","justification":"test","sandbox_permissions":"require_escalated"})"};
}

// The file in the workspace that lets GatedBash's command go on.
inline constexpr char kTaskGate[] = "task.gate";

// A BASH call "c1" that prints FIRST, yields after 100 ms and goes on once
// kTaskGate exists in the workspace (or after a minute), then prints
// 42-DONE, which the command's text does not hold.
inline FakeToolCall GatedBash() {
  return {.ID = "c1",
          .Name = "BASH",
          .Arguments = R"({"command":"echo FIRST; i=0; while [ ! -e task.gate ] && )"
                       R"([ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; )"
                       R"(echo $((6*7))-DONE","yield_time_ms":100})"};
}

// A reviewer's verdict that lets the action through.
inline FakeReply AllowReview() {
  return FakeReply{.Text = R"({"outcome":"allow","risk_level":"low","rationale":"ok"})"};
}

// A turn that makes `call` once and then answers "done"; the reviewer lets
// every action through.
inline FakeModelServer::Responder CallThenDone(FakeToolCall call) {
  return [call](const FakeRequest& request) {
    if (IsReview(request)) return AllowReview();
    if (request.ToolResults.empty()) return FakeReply{.ToolCalls = {call}};
    return FakeReply{.Text = "done"};
  };
}

// A turn that starts a task with `call`, waits up to 20 s (or `yield_time_ms`)
// for it with TASK
// and then answers "done"; the reviewer lets every action through.
inline FakeModelServer::Responder StartTaskThenWait(FakeToolCall call, int yield_time_ms = 20000) {
  return [call, yield_time_ms](const FakeRequest& request) {
    if (IsReview(request)) return AllowReview();
    if (request.ToolResults.empty()) return FakeReply{.ToolCalls = {call}};
    if (request.ToolResults.size() > 1) return FakeReply{.Text = "done"};
    const auto first = nlohmann::json::parse(request.ToolResults[0], nullptr, false);
    const std::string id = first.is_object() ? first.value("task_id", "") : "";
    return FakeReply{.ToolCalls = {{.ID = "wait-1",
                                    .Name = "TASK",
                                    .Arguments = R"({"action":"wait","task_id":")" + id +
                                                 R"(","yield_time_ms":)" +
                                                 std::to_string(yield_time_ms) + "}"}}};
  };
}

// A turn that starts our own agent as a sub-agent (SPAWN "self", call "c1")
// and answers `answer` once it has started; the child, whose requests
// `is_child` tells apart, waits on the model for good (until the server
// stops). The reviewer lets every action through.
inline FakeModelServer::Responder SpawnAChildThatNeverAnswers(
    std::function<bool(const FakeRequest&)> is_child, std::string answer) {
  auto never = std::make_shared<base::Latch>();
  return [is_child = std::move(is_child), answer = std::move(answer),
          never](const FakeRequest& request) {
    if (IsReview(request)) return AllowReview();
    if (is_child(request)) return FakeReply{.Text = "never said", .Await = never};
    if (request.ToolResults.empty()) {
      return FakeReply{.ToolCalls = {{.ID = "c1",
                                      .Name = "SPAWN",
                                      .Arguments = R"({"agent":"self","prompt":"child work"})"}}};
    }
    return FakeReply{.Text = answer};
  };
}

}  // namespace nuvrel::e2e
