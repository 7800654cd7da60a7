// Approval requests as prompts: the rows and choices shown, the decision an
// answer makes, and the waiter that submits it exactly once.

#include "tui/overlays/approval_prompt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sdk/sandbox/sandbox.h"
#include "tui/program/fake_driver_test.h"
#include "tui/program/recorder_test.h"

namespace nuvrel::tui::tuiapp {
namespace {

namespace core = gateway::core;
using testing::FakeTurn;
using testing::Recorder;

std::string detail(const PromptRequestMsg& req, const std::string& label) {
  for (const PromptDetail& d : req.Details) {
    if (d.Label == label) return d.Value;
  }
  return "<none>";
}

// Each choice becomes "label=value", so one comparison checks both the label fallback and the
// submitted id.
std::vector<std::string> choiceValues(const PromptRequestMsg& req) {
  std::vector<std::string> out;
  for (const PromptChoice& c : req.Choices) out.push_back(c.Label + "=" + c.Value);
  return out;
}

TEST(ApprovalPromptTest, ChoicesAndTheDefaultComeFromTheOptions) {
  const struct {
    std::string name;
    std::vector<core::ApprovalOption> options;
    std::vector<std::string> choices;
    std::string def;
    bool freeform;
  } cases[] = {
      {"named options",
       {{"allow", "Allow once", "allow_once"}, {"deny", " ", "reject_once"}},
       {"Allow once=allow", "deny=deny"},
       "allow",
       false},
      {"the first option has a blank id",
       {{" ", "Ghost", "allow_once"}, {"deny", "Deny", "reject_once"}},
       {"Deny=deny"},
       "",
       false},
      {"no options", {}, {}, "", true},
      {"only blank ids", {{"", "A", ""}, {" ", "B", ""}}, {}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Surrounding spaces in the tool name check that the question is trimmed.
    core::ApprovalPayload p{.ToolName = " BASH ", .Options = c.options};
    // A null reply channel is enough here, since no waiter is started.
    const PromptRequestMsg req = approvalToPromptRequest(&p, nullptr);
    EXPECT_EQ(req.Title, "Approval Required");
    EXPECT_EQ(req.Prompt, "BASH");
    EXPECT_EQ(choiceValues(req), c.choices);
    EXPECT_EQ(req.DefaultChoice, c.def);
    EXPECT_EQ(req.AllowFreeformInput, c.freeform);
    EXPECT_EQ(detail(req, "Prefix rule"), "<none>") << "an empty rule list gives no row";
  }
  // Without a payload there are no detail rows, and free-form input is the only way to answer.
  const PromptRequestMsg bare = approvalToPromptRequest(nullptr, nullptr);
  EXPECT_EQ(bare.Prompt, "approval required");
  EXPECT_TRUE(bare.Details.empty());
  EXPECT_TRUE(bare.AllowFreeformInput);
}

// Every row shows its control characters rather than dropping them; the
// command alone keeps its lines, the other rows are one line each.
TEST(ApprovalPromptTest, RowsShowTheirControlsAndTheCommandIsWhole) {
  // 300 characters, longer than any row limit, to show that the command is never cut.
  const std::string longCommand = "echo " + std::string(295, 'x');
  // Compacted to 240 characters in all: 237 kept plus "...".
  const std::string longReason(300, 'r');
  // The reason carries both a colour escape and a title sequence ending in BEL, so both kinds of
  // marks are checked.
  core::ApprovalPayload p{
      .ToolName = "BASH",
      .RawInput = base::Json{{"command", longCommand + "\nrm -rf /tmp/x"}},
      .Reason = "needs \x1b[31mred\x1b[0m access\x1b]0;title\x07",
      .Justification = longReason,
      .PrefixRule = {"git", "push"},
      .AdditionalPermissions =
          base::Json{{"network", {{"enabled", true}}},
                     {"file_system", {{"read", {"/a", "/b", "/c", "/d"}}, {"write", "/w"}}}},
      .Options = {{"ok", "Allow \x1b[1mnow\x1b[0m", "allow_once"}},
  };
  const PromptRequestMsg req = approvalToPromptRequest(&p, nullptr);
  // The preview prefixes "command: " and keeps the newline, so the second command reads as its own
  // line.
  EXPECT_EQ(detail(req, "Command"), "command: " + longCommand + "\nrm -rf /tmp/x")
      << "whole, line by line: a blank would make two commands read as one";
  // The command row is pushed before any other, so it is always first.
  EXPECT_TRUE(req.Details[0].Emphasis);
  EXPECT_EQ(detail(req, "Warning"), "<none>") << "a line break is no control to warn of";
  EXPECT_EQ(detail(req, "Reason"), "needs ␛[31mred␛[0m access␛]0;title␇");
  EXPECT_EQ(detail(req, "Justification"), std::string(237, 'r') + "...");
  // An empty sandbox text gives no row.
  EXPECT_EQ(detail(req, "Sandbox"), "<none>");
  EXPECT_EQ(detail(req, "Prefix rule"), "git push");
  EXPECT_EQ(detail(req, "Permissions"), std::string("network: ") + sdk::sandbox::kNetworkGrantText +
                                            "; read: /a, /b, /c, ...; write: /w");
  // Choice labels go through the same cleaning as the rows.
  EXPECT_EQ(req.Choices[0].Label, "Allow ␛[1mnow␛[0m");
}

TEST(ApprovalPromptTest, PermissionsPreviewReadsOnlyRealSettings) {
  const struct {
    std::string name;
    base::Json perms;
    std::string want;
  } cases[] = {
      {"absent", nullptr, ""},
      {"enabled as text", {{"network", {{"enabled", "true"}}}}, ""},
      {"network off", {{"network", {{"enabled", false}}}}, ""},
      {"three paths", {{"file_system", {{"write", {"/a", " ", 3, "/b"}}}}}, "write: /a, /b"},
      {"unknown keys", {{"other", 1}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(approvalPermissionsPreview(c.perms), c.want);
  }
  // A lone string is accepted as a one-item list, while a number yields nothing.
  EXPECT_EQ(approvalStringList(" one "), std::vector<std::string>{"one"});
  EXPECT_TRUE(approvalStringList(7).empty());
  EXPECT_EQ(compactStringList(base::Json{"a", "b", "c", "d", "e"}, 3), "a, b, c, ...");
}

TEST(ApprovalDecisionTest, AnswersMapToOptionsYesWordsOrTheRejection) {
  // Options are id, name, kind. "stop" is the only one that does not allow, so every refusal below
  // selects it.
  const core::ApprovalPayload withOptions{
      .Options = {{"go", "Allow", "allow_once"}, {"stop", "Deny", "reject_once"}}};
  const core::ApprovalPayload allAllow{.Options = {{"go", "Allow", "allow_once"}}};
  const core::ApprovalPayload none{};
  const struct {
    std::string name;
    const core::ApprovalPayload* payload;
    std::string line;
    bool err;
    core::ApprovalDecision want;
  } cases[] = {
      {"an option by id", &withOptions, " go ", false, {"selected", "go", true}},
      {"the rejecting option by id", &withOptions, "stop", false, {"selected", "stop", false}},
      {"yes", &withOptions, "YES", false, {"approved", "", true}},
      {"empty line", &withOptions, "", false, {"selected", "stop", false}},
      {"cancelled", &withOptions, "go", true, {"selected", "stop", false}},
      {"anything else", &withOptions, "maybe", false, {"selected", "stop", false}},
      {"every option allows", &allAllow, "", false, {"rejected", "", false}},
      {"no options", &none, "no", false, {"rejected", "", false}},
      {"no options, allow", &none, "allow", false, {"approved", "", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::Error> err;
    // Only the error's presence matters; its text is never read.
    if (c.err) err = base::Error::New("prompt_interrupted");
    EXPECT_EQ(approvalDecisionFromPrompt(*c.payload, c.line, err), c.want);
  }
}

TEST(ApprovalWaiterTest, SubmitsExactlyOneDecisionAndNoneAfterTheContextEnds) {
  const core::ApprovalPayload p{.ToolName = "BASH",
                                .Options = {{"go", "Allow", "allow_once"}, {"stop", "Deny", ""}}};
  {
    auto turn = std::make_shared<FakeTurn>();
    auto sender = std::make_unique<ProgramSender>();
    std::vector<base::term::Msg> sent;
    std::mutex mu;
    const SendFunc send = [&](base::term::Msg m) {
      std::lock_guard lk(mu);
      sent.push_back(std::move(m));
    };
    sendApprovalPrompt(base::Context::Background(), turn, &p, send, sender.get());
    PromptRequestMsg req;
    {
      std::lock_guard lk(mu);
      ASSERT_EQ(sent.size(), 1u);
      req = *sent[0].As<PromptRequestMsg>();
    }
    ASSERT_TRUE(req.Response);
    // The second answer is offered without blocking. Whether or not it fits the channel, the
    // waiter pops only once.
    req.Response->Push(PromptResponse{.Line = "go"});
    req.Response->TryPush(PromptResponse{.Line = "stop"});
    // Destroying the sender waits for the waiter thread, so the submissions read below are final.
    sender.reset();  // joins the waiter
    const auto submitted = turn->Submitted();
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(submitted[0].Kind, "approval");
    EXPECT_EQ(submitted[0].Approval->OptionID, "go");
    EXPECT_TRUE(submitted[0].Approval->Approved);
  }
  {
    auto turn = std::make_shared<FakeTurn>();
    auto reply = std::make_shared<base::Chan<PromptResponse>>(1);
    // The context is cancelled before either call, to cover both an empty reply channel and one
    // that already holds an answer.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    awaitApprovalPrompt(ctx, turn, p, reply, {});
    reply->Push(PromptResponse{.Line = "go"});
    // This time the answer is already queued, and the Done check still stops the submission.
    awaitApprovalPrompt(ctx, turn, p, reply, {});
    EXPECT_TRUE(turn->Submitted().empty()) << "nothing is submitted once the context ended";
  }
}

TEST(ApprovalWaiterTest, ClosingTheProgramEndsTheWaiterWithoutASubmission) {
  const core::ApprovalPayload p{.ToolName = "BASH", .Options = {{"go", "Allow", "allow_once"}}};
  for (const bool closeQueue : {false, true}) {
    SCOPED_TRACE(closeQueue ? "the reply queue closed" : "the sender closed");
    auto turn = std::make_shared<FakeTurn>();
    auto sender = std::make_unique<ProgramSender>();
    Recorder rec;
    sender->Send = rec.fn();
    // The waiter's context is bound to the sender, so closing the sender should end its wait.
    const base::Context ctx = sender->bindContext(base::Context::Background());
    sendApprovalPrompt(ctx, turn, &p, sender->sendFunc(), sender.get());
    const auto reqs = rec.of<PromptRequestMsg>();
    ASSERT_EQ(reqs.size(), 1u);
    if (closeQueue) {
      // A closed reply channel makes the pop return empty.
      reqs[0].Response->Close();
    } else {
      sender->Close();
    }
    sender.reset();  // joins the waiter: it must have ended
    EXPECT_TRUE(turn->Submitted().empty());
    // The waiter returns before Submit, so no failure line is sent either.
    EXPECT_TRUE(rec.of<LogChunkMsg>().empty()) << "nothing is shown either";
  }
}

// An answer that lets the call through tells the transcript it no longer
// waits; a refusal leaves that to the refused result.
TEST(ApprovalWaiterTest, AnAllowingAnswerEndsTheCallsWait) {
  const core::ApprovalPayload p{.ToolName = "BASH",
                                .Options = {{"go", "Allow", "allow_once"}, {"stop", "Deny", ""}}};
  const TranscriptEventsMsg allowed{{TranscriptEvent{
      .Kind = kTranscriptTool, .ToolCallID = "c1", .ToolApprovalWait = "allowed"}}};
  // "go" allows and "stop" does not, so only "go" forwards the transcript events.
  for (const auto& [answer, told] : {std::pair{"go", true}, std::pair{"stop", false}}) {
    SCOPED_TRACE(answer);
    auto turn = std::make_shared<FakeTurn>();
    auto reply = std::make_shared<base::Chan<PromptResponse>>(1);
    reply->Push(PromptResponse{.Line = answer});
    Recorder rec;
    awaitApprovalPrompt(base::Context::Background(), turn, p, reply, rec.fn(), allowed);
    // A refusal is still submitted; only the transcript message is withheld.
    ASSERT_EQ(turn->Submitted().size(), 1u);
    const auto msgs = rec.of<TranscriptEventsMsg>();
    ASSERT_EQ(msgs.size(), told ? 1u : 0u);
    if (told) {
      EXPECT_EQ(msgs[0].Events, allowed.Events);
    }
  }
}

TEST(ApprovalWaiterTest, AFailedSubmitShowsOneFailureLine) {
  const core::ApprovalPayload p{.ToolName = "BASH"};
  auto turn = std::make_shared<FakeTurn>();
  // The fake turn fails every submit with this error.
  turn->submit_err = base::Error::New("gateway: session closed");
  auto reply = std::make_shared<base::Chan<PromptResponse>>(1);
  // "yes" matches no option and is approved as a yes-word, so the failure cannot come from the
  // decision.
  reply->Push(PromptResponse{.Line = "yes"});
  Recorder rec;
  awaitApprovalPrompt(base::Context::Background(), turn, p, reply, rec.fn());
  ASSERT_EQ(turn->Submitted().size(), 1u);
  const auto lines = rec.of<LogChunkMsg>();
  ASSERT_EQ(lines.size(), 1u);
  // The error text is formatted into the line as given, ending in a newline.
  EXPECT_EQ(lines[0].Chunk, "approval submit failed: gateway: session closed\n");
}

TEST(ApprovalDecisionTest, AllowingOptionsAndTheRejection) {
  const struct {
    std::string kind, name, id;
    bool want;
  } cases[] = {
      {"allow_once", "", "", true}, {" ALLOW_ALWAYS ", "", "", true},    {"", "Approved", "", true},
      {"", "", "approve-1", true},  {"reject_once", "Deny", "x", false}, {"", "", "", false},
      {"disallow", "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approvalOptionAllows(c.kind, c.name, c.id), c.want) << c.kind << c.name << c.id;
  }
  const core::ApprovalPayload p{
      .Options = {{"a", "Allow", "allow_once"}, {" r1 ", "No", "reject_once"}, {"r2", "", ""}}};
  // "a" is skipped because it allows. " r1 " comes before "r2", and its id is trimmed.
  EXPECT_EQ(rejectionApprovalDecision(&p), (core::ApprovalDecision{"selected", "r1", false}));
  EXPECT_EQ(rejectionApprovalDecision(nullptr), (core::ApprovalDecision{"rejected", "", false}));
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
