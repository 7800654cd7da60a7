/*
 * Exercises the gateway's approval path end to end through a scripted runner: a test pushes a
 * RunStep carrying an approval request and pops the requester's answer from the runner's Answers
 * queue. In manual mode the gateway publishes an approval_requested event and waits for a surface
 * to Submit a decision. Otherwise it asks a reviewer, publishes an in_progress and then a decided
 * approval_review event, and answers from the verdict. The fixture's default_mode_, reviewer_ and
 * stored session mode select the path. Each test ends with EndRun and Drain so the turn settles.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "gateway/core/gateway_state.h"
#include "gateway/core/test_print.h"
#include "gateway/core/turn_test_support.h"

namespace nuvrel::gateway::core {
namespace {

using base::Json;
using testfakes::CodeOf;
using testfakes::RunStep;
namespace session = sdk::session;
namespace runtime = sdk::runtime;

// The error a request gets once the turn's denials pass a limit; DenialLimits traces when that
// happens.
constexpr char kLimitError[] =
    "automatic approval review rejected too many approval requests for this turn";

// The reject option's id is padded with spaces so that answers can show the chosen id comes back
// trimmed, as "reject".
runtime::ApprovalRequest Ask(
    std::vector<session::ProtocolApprovalOption> options = {
        {.ID = "allow", .Name = "Allow once", .Kind = "allow_once"},
        {.ID = " reject ", .Name = "Reject once", .Kind = "reject_once"}}) {
  return runtime::ApprovalRequest{
      .SessionRef = {.AppName = "nuvrel", .UserID = "u", .SessionID = "s1"},
      .RunID = "runtime-run",
      .TurnID = "runtime-turn",
      .Tool = {.Name = "BASH"},
      .Call = {.ID = "call-1", .Name = "BASH", .Input = R"({"command":"git push"})"},
      .Approval = session::ProtocolApproval{.ToolCall = {.ID = "call-1", .Name = "BASH"},
                                            .Options = std::move(options)},
      .Metadata = Json{{"approval_reason", "needs network"}},
  };
}

// The rationales are padded so that expected answers can show them trimmed, e.g. " fine " becomes
// the Reason "fine".
ApprovalReviewResult Verdict(bool approved) {
  return ApprovalReviewResult{.Approved = approved,
                              .Risk = approved ? "low" : "high",
                              .Authorization = "user",
                              .Rationale = approved ? " fine " : " risky "};
}

class ApprovalTest : public testfakes::TurnFixture {
 protected:
  // Puts one request to the run's requester and returns its answer.
  base::Result<runtime::ApprovalResponse> Request(runtime::ApprovalRequest request = Ask()) {
    // The step makes the runner call the requester; the answer is popped only after it returns.
    // When no answer arrives, the failure is recorded and an error is returned so the caller's
    // checks still run.
    runner_->Steps().Push(RunStep{.ask = std::move(request)});
    auto answer = runner_->Answers().Pop();
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(std::unexpected(base::Error::New("no answer")));
  }

  void SetMode(const char* mode) {
    // Writes the mode straight into session state under the gateway's mode key.
    ASSERT_TRUE(sessions_->ReplaceState(ctx_, {.SessionID = "s1"},
                                        Json{{"gateway.current_session_mode", mode}}));
  }

  // The approval envelopes published so far (the queue is read).
  std::vector<EventEnvelope> ApprovalEvents(TurnHandle& handle, std::size_t n) {
    std::vector<EventEnvelope> out;
    // Stops early when Next yields nothing, so callers can compare the size with what they
    // expected.
    while (out.size() < n) {
      auto e = Next(handle);
      if (!e) break;
      out.push_back(std::move(*e));
    }
    return out;
  }
};

TEST_F(ApprovalTest, ManualWaitsForTheSurfacesDecision) {
  SetMode("manual");
  auto handle = Begin();
  runner_->Steps().Push(RunStep{.ask = Ask()});
  // The request is published before the requester waits.
  auto requested = Next(*handle);
  ASSERT_TRUE(requested);
  EXPECT_EQ(requested->Event.Kind, "approval_requested");
  EXPECT_TRUE(requested->Event.OccurredAt.IsZero());
  EXPECT_EQ(requested->Event.HandleID, "handle-1");
  EXPECT_EQ(requested->Event.TurnID, "turn-3");
  EXPECT_EQ(requested->Event.Origin, (EventOrigin{.Scope = "main", .ScopeID = "s1"}));
  ASSERT_TRUE(requested->Event.ApprovalPayload);
  EXPECT_EQ(requested->Event.ApprovalPayload->Status, "pending");
  // The reason is taken from the request's "approval_reason" metadata.
  EXPECT_EQ(requested->Event.ApprovalPayload->Reason, "needs network");
  EXPECT_EQ(requested->Event.ApprovalPayload->Options.size(), 2u);

  const ApprovalDecision decision{.Outcome = "selected",
                                  .OptionID = "allow",
                                  .Approved = true,
                                  .Reason = "looks fine",
                                  .ReviewText = " as typed "};
  ASSERT_TRUE(handle->Submit(ctx_, {.Kind = "approval", .Approval = decision}));
  auto answer = runner_->Answers().Pop();
  ASSERT_TRUE(answer && answer->has_value());
  // The decision is passed through field by field, and ReviewText keeps its spaces, unlike
  // reviewer text.
  EXPECT_EQ(**answer, (runtime::ApprovalResponse{.Outcome = "selected",
                                                 .OptionID = "allow",
                                                 .Approved = true,
                                                 .Reason = "looks fine",
                                                 .ReviewText = " as typed "}));
  // Once answered, the request is no longer pending, so a repeated decision is refused.
  auto second = handle->Submit(ctx_, {.Kind = "approval", .Approval = decision});
  ASSERT_FALSE(second);
  EXPECT_STREQ(CodeOf(second.error()), "approval_not_pending");
  EndRun();
  Drain(*handle);
}

TEST_F(ApprovalTest, ACancelledManualWaitLeavesNothingPending) {
  SetMode("manual");
  auto handle = Begin();
  runner_->Steps().Push(RunStep{.ask = Ask()});
  ASSERT_TRUE(Next(*handle));
  // Cancelling resolves the waiting requester with a Canceled error instead of a response.
  ASSERT_TRUE(handle->Cancel());
  auto answer = runner_->Answers().Pop();
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->has_value());
  EXPECT_TRUE(base::Is(answer->error(), base::Canceled)) << answer->error().Message();
  // Nobody waits for an answer any more, so none is taken.
  auto late = handle->Submit(ctx_, {.Kind = "approval", .Approval = ApprovalDecision{}});
  ASSERT_FALSE(late);
  EXPECT_STREQ(CodeOf(late.error()), "approval_not_pending");
  Drain(*handle);
}

TEST_F(ApprovalTest, TheDefaultModeAppliesToSessionsWithoutOne) {
  // Applies only while the session stores no mode of its own.
  default_mode_ = "manual";
  auto handle = Begin();
  runner_->Steps().Push(RunStep{.ask = Ask()});
  auto requested = Next(*handle);
  ASSERT_TRUE(requested);
  EXPECT_EQ(requested->Event.Kind, "approval_requested");
  // An empty decision is still accepted as the surface's answer.
  ASSERT_TRUE(handle->Submit(ctx_, {.Kind = "approval", .Approval = ApprovalDecision{}}));
  ASSERT_TRUE(runner_->Answers().Pop());

  // A stored mode wins, and it is read again at every request.
  SetMode("auto-review");
  // With no reviewer set, the verdict is a denial.
  auto reviewed = Request();
  ASSERT_TRUE(reviewed);
  EXPECT_FALSE(reviewed->Approved);
  EXPECT_EQ(Next(*handle)->Event.Kind, "approval_review");
  EndRun();
  Drain(*handle);
}

TEST_F(ApprovalTest, TheDenyingReviewerPicksTheRejectOption) {
  // No mode and no reviewer are set, so the request is reviewed and the answer matches the denying
  // reviewer's verdict for BASH.
  auto handle = Begin();
  auto answer = Request();
  ASSERT_TRUE(answer) << answer.error().Message();
  const std::string rationale = "automatic approval reviewer is unavailable for BASH";
  // The denial selects the option whose kind is reject_once, giving its id " reject " trimmed.
  EXPECT_EQ(*answer,
            (runtime::ApprovalResponse{
                .Outcome = "selected",
                .OptionID = "reject",
                .Approved = false,
                .Reason = rationale,
                .ReviewText = "Automatic approval review denied (risk: unknown, authorization: "
                              "unknown): " +
                              rationale}));

  const auto events = ApprovalEvents(*handle, 2);
  ASSERT_EQ(events.size(), 2u);
  const ApprovalPayload& started = *events[0].Event.ApprovalPayload;
  EXPECT_EQ(events[0].Event.Kind, "approval_review");
  // Review ids are the handle id, "-approval-review-" and the review's number in the turn.
  EXPECT_EQ(started.ReviewID, "handle-1-approval-review-1");
  EXPECT_EQ(started.ReviewStatus, "in_progress");
  EXPECT_EQ(started.Status, "pending");
  EXPECT_EQ(started.DecisionSource, "auto-review");
  const ApprovalPayload& decided = *events[1].Event.ApprovalPayload;
  EXPECT_EQ(decided.ReviewID, "handle-1-approval-review-1");
  // Status follows the approval outcome while ReviewStatus names the reviewer's verdict.
  EXPECT_EQ(decided.Status, "rejected");
  EXPECT_EQ(decided.ReviewStatus, "denied");
  EXPECT_EQ(decided.Risk, "unknown");
  EXPECT_EQ(decided.Authorization, "unknown");
  EXPECT_EQ(decided.ReviewText, answer->ReviewText);
  EndRun();
  Drain(*handle);
}

TEST_F(ApprovalTest, OutcomesAndOptionChoice) {
  auto reviewer = std::make_shared<testfakes::ScriptedReviewer>();
  reviewer_ = reviewer;
  struct Case {
    const char* name;
    base::Result<ApprovalReviewResult> verdict;
    std::vector<session::ProtocolApprovalOption> options;
    runtime::ApprovalResponse want;
  };
  // A reviewer-supplied option id wins over the offered options and is returned untrimmed.
  ApprovalReviewResult own_option = Verdict(true);
  own_option.Outcome = "approved";
  own_option.OptionID = " custom ";
  ApprovalReviewResult labelled = Verdict(true);
  // DisplayText replaces the formatted review text, trimmed; DecisionSource is trimmed to "llm" in
  // the published event.
  labelled.DisplayText = "  shown as is  ";
  labelled.DecisionSource = " llm ";
  // Without options the outcome is "approved" or "rejected" with no option id. Ids are matched to
  // the decision ignoring case and spaces but returned with their case, and a reviewer error
  // becomes a denial whose rationale quotes it.
  const Case cases[] = {
      {"denial without options",
       Verdict(false),
       {},
       {.Outcome = "rejected",
        .Reason = "risky",
        .ReviewText = "Automatic approval review denied (risk: high, authorization: user): risky"}},
      {"approval without options",
       Verdict(true),
       {},
       {.Outcome = "approved",
        .Approved = true,
        .Reason = "fine",
        .ReviewText = "Automatic approval review approved (risk: low, authorization: user): fine"}},
      {"ids in mixed case without kinds",
       Verdict(true),
       {{.ID = " Allow_Once "}, {.ID = "reject_once"}},
       {.Outcome = "selected",
        .OptionID = "Allow_Once",
        .Approved = true,
        .Reason = "fine",
        .ReviewText = "Automatic approval review approved (risk: low, authorization: user): fine"}},
      {"the reviewer's own option",
       own_option,
       {{.ID = "allow", .Kind = "allow_once"}},
       {.Outcome = "selected",
        .OptionID = " custom ",
        .Approved = true,
        .Reason = "fine",
        .ReviewText = "Automatic approval review approved (risk: low, authorization: user): fine"}},
      {"the reviewer's text",
       labelled,
       {},
       {.Outcome = "approved", .Approved = true, .Reason = "fine", .ReviewText = "shown as is"}},
      {"a failing reviewer denies",
       std::unexpected(base::Error::New("reviewer down")),
       {{.ID = "r", .Kind = "reject_once"}},
       {.Outcome = "selected",
        .OptionID = "r",
        .Reason = "automatic approval review failed: reviewer down",
        .ReviewText = "Automatic approval review denied (risk: unknown, authorization: "
                      "unknown): automatic approval review failed: reviewer down"}},
  };
  auto handle = Begin();
  for (const Case& c : cases) {
    reviewer->Queue(c.verdict);
    auto answer = Request(Ask(c.options));
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(*answer, c.want) << c.name;
  }
  // Each review: two events with one id, numbered in the turn.
  const auto events = ApprovalEvents(*handle, 2 * std::size(cases));
  ASSERT_EQ(events.size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].Event.Kind, "approval_review");
    EXPECT_EQ(events[i].Event.ApprovalPayload->ReviewID,
              "handle-1-approval-review-" + std::to_string(i / 2 + 1));
  }
  // Event 9 is the decided event of the fifth case, the one whose verdict says " llm ".
  EXPECT_EQ(events[9].Event.ApprovalPayload->DecisionSource, "llm");

  // What the reviewer was asked.
  const ApprovalReviewRequest asked = reviewer->Requests().front();
  EXPECT_EQ(asked.SessionRef.SessionID, "s1");
  EXPECT_EQ(asked.RunID, "runtime-run");
  EXPECT_EQ(asked.TurnID, "runtime-turn");
  EXPECT_EQ(asked.Mode, "auto-review");
  EXPECT_EQ(asked.ReviewID, "handle-1-approval-review-1");
  ASSERT_NE(asked.Model, nullptr);
  EXPECT_EQ(asked.Model->Name(), "agent-model");
  ASSERT_TRUE(asked.Approval);
  EXPECT_EQ(asked.Approval->ReviewStatus, "in_progress");
  EXPECT_EQ(asked.RuntimeRequest.Call.ID, "call-1");
  EndRun();
  Drain(*handle);
}

// A resolver whose `AgentSpec`s name no model but that knows the review model.
class ReviewModelResolver : public TurnResolver, public approvalModelResolver {
 public:
  // Resolves to an empty turn, so the run's spec names no model.
  base::Result<ResolvedTurn> ResolveTurn(const base::Context&, const BeginTurnRequest&) override {
    return ResolvedTurn{};
  }
  // Supplies the reviewer's model when the spec has none.
  base::Result<std::shared_ptr<sdk::model::LLM>> ResolveApprovalModel(
      const base::Context&, const session::SessionRef&) override {
    return std::make_shared<testfakes::NamedLLM>("review-model");
  }
};

TEST_F(ApprovalTest, WithoutAModelInTheSpecTheResolverNamesOne) {
  auto reviewer = std::make_shared<testfakes::ScriptedReviewer>();
  reviewer->Queue(Verdict(true));
  // Replaces the fixture's gateway so that the resolver above is the one consulted.
  auto built = New({.Sessions = sessions_,
                    .Runtime = runtime_,
                    .Resolver = std::make_shared<ReviewModelResolver>(),
                    .ApprovalReviewer = reviewer});
  ASSERT_TRUE(built);
  gateway_ = *built;
  auto handle = Begin();
  ASSERT_TRUE(Request());
  ASSERT_EQ(reviewer->Requests().size(), 1u);
  ASSERT_NE(reviewer->Requests()[0].Model, nullptr);
  EXPECT_EQ(reviewer->Requests()[0].Model->Name(), "review-model");
  EndRun();
  Drain(*handle);
}

TEST_F(ApprovalTest, DenialLimits) {
  struct Case {
    const char* name;
    std::string verdicts;  // a: approve, d: deny
    std::string want;      // a: approved, d: plain denial, !: the limit error
  };
  // Traced: a third denial in a row, or a fifth denial in all, answers with the limit error; an
  // approval resets only the run. In "dddadd" the sixth verdict is the fifth denial, so it fails
  // too. Once the total is reached, every later denial fails.
  const Case cases[] = {
      {"three in a row", "ddd", "dd!"},
      {"an approval resets the run, not the total", "dddadd", "dd!ad!"},
      {"five in total", "ddaddad", "ddadda!"},
      {"after the total limit every denial", "dadadadadd", "dadadada!!"},
  };
  for (const Case& c : cases) {
    // Fresh reviewer, runner and gateway per case, so no queued verdict or count carries into the
    // next case.
    auto reviewer = std::make_shared<testfakes::ScriptedReviewer>();
    reviewer_ = reviewer;
    gateway_.reset();
    runner_ = std::make_shared<testfakes::ScriptedRunner>();
    runtime_->Serve(runner_);
    auto handle = Begin();
    std::string got;
    for (char v : c.verdicts) {
      reviewer->Queue(Verdict(v == 'a'));
      // No options, so each answer is a plain approval or rejection.
      auto answer = Request(Ask({}));
      if (!answer) {
        EXPECT_EQ(answer.error().Message(), kLimitError) << c.name;
        got += '!';
      } else {
        got += answer->Approved ? 'a' : 'd';
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
    // The verdict is published even when the answer is the limit error.
    EXPECT_EQ(ApprovalEvents(*handle, 2 * c.verdicts.size()).size(), 2 * c.verdicts.size())
        << c.name;
    EndRun();
    Drain(*handle);
  }
}

TEST(ApprovalOptionTest, ChoosesByKindThenById) {
  struct Case {
    const char* name;
    std::vector<ApprovalOption> options;
    bool approved;
    const char* want;
  };
  // A kind matches trimmed and in any case, but only on an option with a non-blank id; ids also
  // match the decision's kind name, and the id is returned trimmed. An allow_always option suits
  // no decision, giving "".
  const Case cases[] = {
      {"by kind", {{.ID = "x", .Kind = " Allow_Once "}, {.ID = "allow_once"}}, true, "x"},
      {"kind needs an id",
       {{.ID = " ", .Kind = "allow_once"}, {.ID = "ALLOW_ONCE"}},
       true,
       "ALLOW_ONCE"},
      {"by id for a denial", {{.ID = "allow_once"}, {.ID = " Reject_Once "}}, false, "Reject_Once"},
      {"none", {{.ID = "always", .Kind = "allow_always"}}, true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(approvalOptionIDForDecision(c.options, c.approved), c.want) << c.name;
  }
}

TEST(DenyingReviewerTest, SaysWhichToolItCouldNotReview) {
  denyingApprovalReviewer reviewer;
  // The tool name is trimmed into the rationale; a blank or absent payload gives the general
  // rationale.
  auto named = reviewer.ReviewApproval({}, {.Approval = ApprovalPayload{.ToolName = " READ "}});
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, (ApprovalReviewResult{
                        .Approved = false,
                        .Outcome = "rejected",
                        .Risk = "unknown",
                        .Authorization = "unknown",
                        .Rationale = "automatic approval reviewer is unavailable for READ",
                        .DisplayText = "Automatic approval review denied (risk: unknown, "
                                       "authorization: unknown): automatic approval reviewer is "
                                       "unavailable for READ",
                        .DecisionSource = "auto-review"}));
  for (const ApprovalReviewRequest& r :
       {ApprovalReviewRequest{},
        ApprovalReviewRequest{.Approval = ApprovalPayload{.ToolName = " "}}}) {
    auto bare = reviewer.ReviewApproval({}, r);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->Rationale, "automatic approval reviewer is unavailable");
  }
}

}  // namespace
}  // namespace nuvrel::gateway::core
