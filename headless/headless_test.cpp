#include "headless/headless.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gateway/core/errors.h"

namespace nuvrel::headless {
namespace {

namespace core = gateway::core;

// A handle whose queue holds the envelopes a test lays out, already closed.
class LaidOutHandle : public core::TurnHandle {
 public:
  explicit LaidOutHandle(const std::vector<core::EventEnvelope>& envelopes) {
    for (const auto& e : envelopes) events_.Push(e);
    events_.Close();
  }
  bool Cancel() override { return true; }
  base::Status Close() override {
    ++closes;
    return base::Ok();
  }
  base::Time CreatedAt() const override { return {}; }
  base::Chan<core::EventEnvelope>& Events() override { return events_; }
  base::Result<core::EventsAfterResult> EventsAfter(std::string_view) const override {
    return core::EventsAfterResult{};
  }
  std::string HandleID() const override { return "handle-1"; }
  std::string RunID() const override { return "run-2"; }
  sdk::session::SessionRef SessionRef() const override { return {}; }
  base::Status Submit(const base::Context&, const core::SubmitRequest& request) override {
    submitted.push_back(request);
    if (submit_error) return std::unexpected(submit_error);
    return base::Ok();
  }
  std::string TurnID() const override { return "turn-3"; }

  int closes = 0;
  std::vector<core::SubmitRequest> submitted;
  base::Error submit_error;

 private:
  base::Chan<core::EventEnvelope> events_{64};
};

class FakeStarter : public Starter {
 public:
  base::Result<core::BeginTurnResult> BeginTurn(const base::Context&,
                                                const core::BeginTurnRequest& request) override {
    requests.push_back(request);
    if (error) return std::unexpected(error);
    return core::BeginTurnResult{.Session = {{.SessionID = "s1"}}, .Handle = handle};
  }
  std::vector<core::BeginTurnRequest> requests;
  std::shared_ptr<LaidOutHandle> handle;
  base::Error error;
};

core::EventEnvelope Said(std::string cursor, std::string text) {
  core::EventEnvelope e{.Cursor = std::move(cursor)};
  e.Event.Kind = core::kEventAssistantMessage;
  e.Event.Narrative = core::NarrativePayload{.Role = "assistant", .Text = std::move(text)};
  return e;
}

core::EventEnvelope Used(std::string cursor, std::int64_t prompt_tokens) {
  core::EventEnvelope e{.Cursor = std::move(cursor)};
  e.Event.Kind = core::kEventAssistantMessage;
  e.Event.Usage = core::UsageSnapshot{.PromptTokens = prompt_tokens};
  return e;
}

core::EventEnvelope AskedApproval(std::string cursor) {
  core::EventEnvelope e{.Cursor = std::move(cursor)};
  e.Event.Kind = core::kEventApprovalRequested;
  e.Event.ApprovalPayload = core::ApprovalPayload{.ToolName = "BASH"};
  // Text an approval event carries never counts as output.
  e.Event.Narrative = core::NarrativePayload{.Role = "assistant", .Text = "not output"};
  return e;
}

core::EventEnvelope Failed(std::string cursor) {
  core::EventEnvelope e{.Cursor = std::move(cursor)};
  e.Event.Kind = core::kEventLifecycle;
  e.Err = core::EventError(core::ErrActiveRunConflict());
  return e;
}

struct Ran {
  Result result;
  base::Error err;
  std::shared_ptr<LaidOutHandle> handle;
};

Ran RunWith(const std::vector<core::EventEnvelope>& envelopes, std::string_view policy = "",
            const ApprovalResolver& resolver = nullptr, base::Error submit_error = {}) {
  FakeStarter starter;
  starter.handle = std::make_shared<LaidOutHandle>(envelopes);
  starter.handle->submit_error = submit_error;
  auto [result, err] = RunOnce(base::Context(), starter, {.Surface = "headless"}, policy, resolver);
  return {std::move(result), err, starter.handle};
}

TEST(RunOnceTest, GathersTheAnswer) {
  struct Case {
    const char* name;
    std::vector<core::EventEnvelope> envelopes;
    const char* output;
    std::int64_t prompt_tokens;
    const char* cursor;
  };
  const Case cases[] = {
      {"the last text that is not blank",
       {Said("e1", "first"), Said("e2", "  second  "), Said("e3", " \n ")},
       "second",
       0,
       "e3"},
      {"usage of 0 keeps the earlier count", {Used("e1", 120), Used("e2", 0)}, "", 120, "e2"},
      {"only assistant narratives count",
       {Said("e1", "answer"),
        [] {
          core::EventEnvelope e = Said("e2", "user text");
          e.Event.Narrative->Role = "user";
          return e;
        }()},
       "answer",
       0,
       "e2"},
      {"a turn without any text", {}, "", 0, ""},
  };
  for (const Case& c : cases) {
    Ran run = RunWith(c.envelopes);
    EXPECT_FALSE(run.err) << c.name;
    EXPECT_EQ(run.result.Output, c.output) << c.name;
    EXPECT_EQ(run.result.PromptTokens, c.prompt_tokens) << c.name;
    EXPECT_EQ(run.result.Cursor, c.cursor) << c.name;
    EXPECT_EQ(run.result.Session.SessionID, "s1") << c.name;
    EXPECT_EQ(run.handle->closes, 1) << c.name;
  }
}

TEST(RunOnceTest, AnErrorEnvelopeEndsTheRunWithWhatWasGathered) {
  Ran run = RunWith({Said("e1", "partial"), Failed("e2"), Said("e3", "never read")});
  ASSERT_TRUE(run.err);
  EXPECT_EQ(run.err.Message(), "gateway: session already has an active run");
  ASSERT_NE(base::As<core::Error>(run.err), nullptr);
  EXPECT_EQ(base::As<core::Error>(run.err)->Code, "active_run_conflict");
  EXPECT_EQ(run.result.Output, "partial");
  EXPECT_EQ(run.result.Cursor, "e2");
  EXPECT_EQ(run.handle->closes, 1);
}

TEST(RunOnceTest, AnswersApprovalsByThePolicyWord) {
  struct Case {
    const char* policy;
    bool approved;
  };
  const Case cases[] = {
      {"", false},
      {"approve_all", true},
      {"Approve_All", false},
      {" approve_all", false},
      {"approve_all ", false},
      {"reject_all", false},
  };
  for (const Case& c : cases) {
    Ran run = RunWith({AskedApproval("e1"), Said("e2", "done")}, c.policy);
    EXPECT_FALSE(run.err) << c.policy;
    ASSERT_EQ(run.handle->submitted.size(), 1u) << c.policy;
    const core::SubmitRequest& sent = run.handle->submitted[0];
    EXPECT_EQ(sent.Kind, "approval");
    EXPECT_EQ(sent.Text, "");
    EXPECT_TRUE(sent.Metadata.IsAbsent());
    ASSERT_TRUE(sent.Approval);
    EXPECT_EQ(*sent.Approval,
              (core::ApprovalDecision{.Outcome = c.approved ? "approved" : "rejected",
                                      .Approved = c.approved}))
        << c.policy;
    EXPECT_EQ(run.result.Output, "done") << c.policy;
  }
}

TEST(RunOnceTest, AResolverDecidesInsteadOfThePolicyWord) {
  const core::ApprovalPayload* seen = nullptr;
  std::string seen_tool;
  ApprovalResolver resolver =
      [&](const base::Context&,
          const core::ApprovalPayload* payload) -> base::Result<core::ApprovalDecision> {
    seen = payload;
    seen_tool = payload ? payload->ToolName : "";
    return core::ApprovalDecision{.Outcome = "selected", .OptionID = "allow", .Approved = true};
  };
  Ran run = RunWith({AskedApproval("e1")}, "reject", resolver);
  EXPECT_FALSE(run.err);
  EXPECT_NE(seen, nullptr);
  EXPECT_EQ(seen_tool, "BASH");
  ASSERT_EQ(run.handle->submitted.size(), 1u);
  EXPECT_EQ(run.handle->submitted[0].Approval->OptionID, "allow");

  // Its error, and Submit's, end the run; the handle is closed either way.
  const base::Error no = base::Error::New("resolver says no");
  Ran refused = RunWith({AskedApproval("e1"), Said("e2", "x")}, "",
                        [&](const base::Context&,
                            const core::ApprovalPayload*) -> base::Result<core::ApprovalDecision> {
                          return std::unexpected(no);
                        });
  EXPECT_TRUE(refused.err.SameAs(no));
  EXPECT_EQ(refused.result.Cursor, "e1");
  EXPECT_EQ(refused.handle->closes, 1);

  const base::Error gone = core::ErrApprovalNotPending();
  Ran unsent = RunWith({AskedApproval("e1"), Said("e2", "x")}, "approve_all", nullptr, gone);
  EXPECT_TRUE(unsent.err.SameAs(gone));
  EXPECT_EQ(unsent.result.Output, "");
  EXPECT_EQ(unsent.handle->closes, 1);
}

core::EventEnvelope Reviewed(std::string cursor, core::ApprovalReviewStatus status) {
  core::EventEnvelope e{.Cursor = std::move(cursor)};
  e.Event.Kind = core::kEventApprovalReview;
  e.Event.ApprovalPayload =
      core::ApprovalPayload{.ToolCallID = "c9", .ToolName = "BASH", .ReviewStatus = status};
  return e;
}

TEST(RunOnceTest, EachRefusalIsToldOnce) {
  // Rows: the events of a run, the policy word, and the refusals told (by
  // call id; a request the resolver refuses carries none here).
  struct Case {
    const char* name;
    std::vector<core::EventEnvelope> envelopes;
    const char* policy;
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {"a request nobody approves", {AskedApproval("e1"), Said("e2", "x")}, "", {""}},
      {"a request the policy approves", {AskedApproval("e1")}, "approve_all", {}},
      {"the reviewer's denial, not its start",
       {Reviewed("e1", core::kReviewInProgress), Reviewed("e2", core::kReviewDenied)},
       "",
       {"c9"}},
      {"the reviewer's approval", {Reviewed("e1", core::kReviewApproved)}, "", {}},
      {"both kinds",
       {Reviewed("e1", core::kReviewDenied), AskedApproval("e2"), Reviewed("e3", "denied")},
       "",
       {"c9", "", "c9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStarter starter;
    starter.handle = std::make_shared<LaidOutHandle>(c.envelopes);
    std::vector<std::string> told;
    auto [result, err] =
        RunOnce(base::Context(), starter, {}, c.policy, nullptr,
                [&told](const core::ApprovalPayload* payload) {
                  told.push_back(payload != nullptr ? payload->ToolCallID : "null");
                });
    EXPECT_FALSE(err);
    EXPECT_EQ(told, c.told);
  }
}

TEST(RunOnceTest, BeginTurnOutcomes) {
  FakeStarter refusing;
  refusing.error = core::ErrActiveRunConflict();
  auto [empty, err] = RunOnce(base::Context(), refusing, {.Input = "hi"}, "", nullptr);
  EXPECT_TRUE(err.SameAs(refusing.error));
  EXPECT_EQ(empty.Session.SessionID, "");
  ASSERT_EQ(refusing.requests.size(), 1u);
  EXPECT_EQ(refusing.requests[0].Input, "hi");

  FakeStarter handleless;
  auto [session_only, no_err] = RunOnce(base::Context(), handleless, {}, "", nullptr);
  EXPECT_FALSE(no_err);
  EXPECT_EQ(session_only.Session.SessionID, "s1");
  EXPECT_EQ(session_only.Output, "");
}

// Escape sequences and controls that would drive the terminal, each with
// text around it: all go on a terminal, and a pipe or file gets every byte.
TEST(ForOutputTest, ATerminalGetsNoControlsAPipeGetsEveryByte) {
  const struct {
    const char* name;
    std::string text, on_terminal;
  } cases[] = {
      {"window title",
       "a\x1b]0;pwned\x07"
       "b\x1b]2;pwned\x1b\\c",
       "abc"},
      {"clipboard write",
       "a\x1b]52;c;cHduZWQ=\x07"
       "b",
       "ab"},
      {"hyperlink", "\x1b]8;;https://x.io\x07link\x1b]8;;\x07", "link"},
      {"queries the terminal answers",
       "a\x1bP$qm\x1b\\"
       "b\x1b[c\x1b[6n\x1b[21tc",
       "abc"},
      {"ENQ and other C0 controls",
       "a\x05"
       "b\x07"
       "c\x08",
       "abc"},
      {"C1 controls",
       "a\xc2\x9b"
       "2Jb\xc2\x9d"
       "0;t\xc2\x9c",
       "a2Jb0;t"},
      {"lines and UTF-8 stay", "line one\nzwei – 二\n", "line one\nzwei – 二\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ForOutput(c.text, true), c.on_terminal) << c.name;
    EXPECT_EQ(ForOutput(c.text, false), c.text) << c.name;
  }
}

TEST(RefusedApprovalWarningTest, NamesTheCallInOneShortLine) {
  const auto payload = [](std::string tool, std::string id, base::Json input) {
    return core::ApprovalPayload{
        .ToolCallID = std::move(id), .ToolName = std::move(tool), .RawInput = std::move(input)};
  };
  const std::string tail = ": nobody can approve in a headless run";
  const core::ApprovalPayload bash = payload("BASH", "c1", {{"command", "rm -rf build"}});
  const core::ApprovalPayload write =
      payload("WRITE", "c2", {{"path", "/etc/x"}, {"content", "y"}});
  const core::ApprovalPayload lines = payload("BASH", "c3", {{"command", "make\nmake install"}});
  const core::ApprovalPayload longer = payload("BASH", "", {{"command", std::string(100, 'a')}});
  const core::ApprovalPayload bare = payload("PLAN", "c4", nullptr);
  const struct {
    const char* name;
    const core::ApprovalPayload* payload;
    std::string want;
  } cases[] = {
      {"a command", &bash, "approval refused for BASH call c1 (rm -rf build)" + tail},
      {"a path", &write, "approval refused for WRITE call c2 (/etc/x)" + tail},
      {"the first line", &lines, "approval refused for BASH call c3 (make...)" + tail},
      {"a long command, no id", &longer,
       "approval refused for BASH (" + std::string(77, 'a') + "...)" + tail},
      {"no input", &bare, "approval refused for PLAN call c4" + tail},
      {"no payload", nullptr, "approval refused for a tool call" + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(RefusedApprovalWarning(c.payload), c.want) << c.name;
}

TEST(RefusedApprovalWarningTest, SaysTheReviewersWordsAndMasksSecretsBeforeCutting) {
  const std::string key = "sk-live-0123456789abcdef";
  // The key runs past the cut: cut first, its first half would be left.
  core::ApprovalPayload denied{
      .ToolCallID = "c1",
      .ToolName = "BASH",
      .RawInput = base::Json{{"command", std::string(60, 'x') + " -H 'Bearer " + key + "'"}},
      .ReviewStatus = core::kReviewDenied,
      .ReviewText =
          "Automatic approval review denied (risk: high, authorization: unknown): "
          "it sends " +
          key + " out\nsecond line"};
  EXPECT_EQ(RefusedApprovalWarning(&denied, {key}),
            "approval refused for BASH call c1 (" + std::string(60, 'x') +
                " -H 'Bearer ***'): Automatic approval review denied (risk: high, "
                "authorization: unknown): it sends *** out...");
  denied.ReviewText = "";
  denied.RawInput = base::Json{{"command", "curl -H 'Bearer " + key + "' x"}};
  EXPECT_EQ(RefusedApprovalWarning(&denied, {key}),
            "approval refused for BASH call c1 (curl -H 'Bearer ***' x): the automatic approval "
            "review denied it");
}

}  // namespace
}  // namespace nuvrel::headless
