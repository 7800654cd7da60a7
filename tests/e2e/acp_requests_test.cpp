// `nuvrel acp` answering what an editor can get wrong, through the ACP SDK's
// own client (tests/acp_sdk/nuvrel_requests.mjs), and its sessions shared
// with the other modes of the program.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/sync/latch.h"
#include "tests/e2e/fixture.h"
#include "tests/support/acp_sdk.h"

namespace nuvrel::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The script running, its summary read on a thread of its own.
class requestsScript {
 public:
  // The config travels as the script's only argument, as JSON text. When the start fails, the
  // failure is recorded and process_ stays null, so no thread is started and Summary returns null
  // at once.
  requestsScript(const testsupport::AcpSdk& sdk, const json& config) {
    auto peer = testsupport::StartAcpSdkScript(sdk, "nuvrel_requests.mjs", {config.dump()});
    EXPECT_TRUE(peer) << peer.error().Message();
    if (!peer) return;
    process_ = peer->process;
    // Nothing is written to the script's stdin, so it is closed at once and a read there sees end
    // of input.
    process_->CloseStdin();
    // Stderr and stdout are drained on two threads at the same time, so neither pipe fills up and
    // stalls the script while the other is being read.
    errors_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        auto n = process_->ReadStderr(buf, sizeof buf);
        // A failed read or a zero-byte read, which is end of stream, ends the thread.
        if (!n || *n == 0) return;
        err_.append(buf, *n);
      }
    });
    out_ = std::thread([this] {
      // All of stdout, read until the script closes it, is the summary. If the read fails, text_
      // stays empty and the parse in Summary fails.
      auto all = process_->ReadAllStdout();
      if (all) text_ = std::move(*all);
    });
  }
  // Joins the reader threads before they are destroyed, because destroying a std::thread that is
  // still joinable calls std::terminate.
  ~requestsScript() { (void)Summary(); }

  // The script's summary once it ended; null when it did not.
  json Summary() {
    if (!process_) return nullptr;
    if (!ended_) {
      // Waits up to 600 seconds. A script still running then is killed, which closes its pipes, so
      // both readers see end of stream and the joins below return.
      auto status = process_->WaitFor(base::testkit::Deadline(std::chrono::seconds(600)));
      if (!status) process_->Kill();
      out_.join();
      errors_.join();
      // Set once both threads are joined, so a later call, including the destructor's, only parses
      // text_ again and never joins twice.
      ended_ = true;
    }
    // With exceptions off, text that is not JSON parses to a discarded value, which is not an
    // object, so the check fails and prints both streams.
    json summary = json::parse(text_, nullptr, false);
    EXPECT_TRUE(summary.is_object()) << text_ << err_;
    if (!summary.is_object()) return nullptr;
    // On a non-const json, operator[] inserts null for a missing key, so a summary without
    // "failure" passes the same as one whose "failure" is null.
    EXPECT_EQ(summary["failure"], nullptr) << summary.dump() << err_;
    return summary;
  }

 private:
  std::shared_ptr<base::Process> process_;
  std::thread out_, errors_;
  std::string text_, err_;
  bool ended_ = false;
};

class ACPRequestsTest : public HeadlessTest {
 protected:
  // Releases any fake reply still awaiting hold_, so a turn that a failed test left held can
  // finish and the program can end.
  void TearDown() override { hold_->Set(); }

  // Runs the steps against `nuvrel acp` in the workspace.
  std::unique_ptr<requestsScript> Run(const json& steps) {
    // A non-empty skip text means the SDK cannot run here. It is kept in skip_ and null is
    // returned, which SKIP_WITHOUT_SDK turns into a skipped test.
    const auto sdk = testsupport::FindAcpSdk();
    if (!sdk.skip.empty()) {
      skip_ = sdk.skip;
      return nullptr;
    }
    // Unlike a skip, an error fails the test, though the run is still attempted.
    EXPECT_TRUE(sdk.error.empty()) << sdk.error;
    json env = json::object();
    for (const auto& [name, value] : Environment()) env[name] = value;
    // "acp" goes in front of the flags that OpenAI builds, so the mode word is the first argument.
    std::vector<std::string> args = OpenAI({});
    args.insert(args.begin(), "acp");
    const json config = {{"binary", NUVREL_BINARY}, {"args", args},   {"env", env},
                         {"cwd", workspace_},       {"steps", steps}, {"idFile", id_file_}};
    return std::make_unique<requestsScript>(sdk, config);
  }

  // The fake's reply: "slow please" is held until the test ends.
  void AnswerPrompts() {
    // The latch is captured by value, so the responder shares ownership of it. A reply is held
    // only when the latest message is exactly "slow please".
    server_.Respond([hold = hold_](const FakeRequest& request) {
      if (!request.Messages.empty() && request.Messages.back() == "slow please") {
        return FakeReply{.Text = "too late", .Await = hold};
      }
      return FakeReply{.Text = "answered"};
    });
  }

  std::string skip_;
  std::shared_ptr<base::Latch> hold_ = std::make_shared<base::Latch>();
  const std::string id_file_ = dir_.Join("session-id");
};

// A null script with skip_ set is a skip. A null script without it fails the ASSERT_TRUE, which
// returns from the test.
#define SKIP_WITHOUT_SDK(script)     \
  if (!(script) && !skip_.empty()) { \
    GTEST_SKIP() << skip_;           \
  }                                  \
  ASSERT_TRUE(script)

TEST_F(ACPRequestsTest, RequestsWithoutAUsableFormGetTheirErrorReplies) {
  AnswerPrompts();
  // A line past the 32 MiB limit; the request's id leads it, as the SDK
  // writes every request.
  auto script = Run({{{"do", "empty method"}},
                     {{"do", "new session"}, {"cwd", workspace_}},
                     {{"do", "prompt"}, {"bytes", (std::size_t{32} << 20) + 1}},
                     {{"do", "prompt"}, {"text", "still there?"}}});
  SKIP_WITHOUT_SDK(script);
  const json summary = script->Summary();
  ASSERT_TRUE(summary.is_object());
  const json& answers = summary["answers"];
  // There is one answer per step: four steps give four answers. The new session's answer,
  // answers[1], matters only for the prompts after it.
  ASSERT_EQ(answers.size(), 4u) << summary.dump();
  // -32600 is JSON-RPC's invalid-request code, given for the empty method. -32700, its parse
  // error, answers the line of (32 << 20) + 1 = 33554433 bytes, one byte past 32 MiB.
  EXPECT_EQ(answers[0].value("/error/code"_json_pointer, 0), -32600) << answers[0].dump();
  EXPECT_EQ(answers[2].value("/error/code"_json_pointer, 0), -32700) << answers[2].dump();
  EXPECT_EQ(answers[3].value("/result/stopReason"_json_pointer, ""), "end_turn")
      << "the connection goes on: " << answers[3].dump();
}

TEST_F(ACPRequestsTest, ANewSessionNeedsAnExistingAbsoluteDirectory) {
  const std::string file = dir_.Join("a-file");
  ASSERT_TRUE(base::WriteFile(file, "x", 0644));
  const std::string missing = dir_.Join("missing");
  // Each refused cwd breaks one rule: relative, absent, empty, blank, or an existing path that is
  // a file and not a directory.
  const std::vector<std::string> refused = {"relative/dir", missing, "", "   ", file};
  json steps = json::array();
  for (const std::string& cwd : refused) steps.push_back({{"do", "new session"}, {"cwd", cwd}});
  steps.push_back({{"do", "new session"}, {"cwd", workspace_}});
  auto script = Run(steps);
  SKIP_WITHOUT_SDK(script);
  const json summary = script->Summary();
  ASSERT_TRUE(summary.is_object());
  const json& answers = summary["answers"];
  // One answer per refused cwd, plus one for the workspace, whose session must be made.
  ASSERT_EQ(answers.size(), refused.size() + 1) << summary.dump();
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE("cwd \"" + refused[i] + "\"");
    EXPECT_EQ(answers[i].value("/error/code"_json_pointer, 0), -32602) << answers[i].dump();
    // The message quotes the cwd as JSON, which tells the empty and blank cases apart:
    // json("").dump() is just its two quotes, while "   " keeps its three spaces between them.
    EXPECT_THAT(answers[i].value("/error/message"_json_pointer, ""),
                HasSubstr(json(refused[i]).dump()));
  }
  EXPECT_TRUE(answers.back().contains("result")) << answers.back().dump();
}

TEST_F(ACPRequestsTest, AHeadlessTurnDuringTheEditorsTurnFailsAtOnce) {
  AnswerPrompts();
  auto script = Run(
      {{{"do", "new session"}, {"cwd", workspace_}}, {{"do", "prompt"}, {"text", "slow please"}}});
  SKIP_WITHOUT_SDK(script);
  // Polls every 20 ms, for up to 60 seconds, until the editor's held turn reaches the fake model.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ModelRequests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Exactly one request: the editor's turn, now held on hold_ by the "slow please" reply.
  ASSERT_EQ(ModelRequests().size(), 1u) << "the editor's turn did not start";
  const std::string id = base::ReadFile(id_file_).value_or("");
  ASSERT_FALSE(id.empty());

  // A headless run on the same session while the editor's turn is held must exit with code 1,
  // without asking the model.
  const Ran second = Nuvrel(OpenAI({"-session", id, "-p", "meanwhile"}));
  EXPECT_EQ(second.code, 1);
  EXPECT_THAT(second.err, HasSubstr("already has an active run"));
  EXPECT_EQ(ModelRequests().size(), 1u) << "the headless turn called no model";

  // Releasing the hold lets the editor's turn end, so its prompt, answers[1], ends the turn
  // normally.
  hold_->Set();
  const json summary = script->Summary();
  ASSERT_TRUE(summary.is_object());
  EXPECT_EQ(summary["answers"][1].value("/result/stopReason"_json_pointer, ""), "end_turn")
      << summary.dump();
}

TEST_F(ACPRequestsTest, AHeadlessTurnContinuesTheEditorsSession) {
  AnswerPrompts();
  auto script = Run({{{"do", "new session"}, {"cwd", workspace_}},
                     {{"do", "prompt"}, {"text", "from the editor"}}});
  SKIP_WITHOUT_SDK(script);
  const json summary = script->Summary();
  ASSERT_TRUE(summary.is_object());
  const std::string id = summary["answers"][0].value("/result/sessionId"_json_pointer, "");
  ASSERT_FALSE(id.empty()) << summary.dump();

  // JSON output makes session_id readable. It must be the editor's session, continued and not
  // replaced.
  const Ran next = Nuvrel(OpenAI({"-format", "json", "-session", id, "-p", "from the shell"}));
  ASSERT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(json::parse(next.out, nullptr, false).value("session_id", ""), id);
  const auto requests = TurnRequests();
  ASSERT_EQ(requests.size(), 2u);
  // The headless turn's request carries the editor's prompt and the fake's "answered" ahead of the
  // shell's prompt.
  EXPECT_EQ(requests[1].Messages,
            (std::vector<std::string>{"from the editor", "answered", "from the shell"}));
}

}  // namespace
}  // namespace nuvrel::e2e
