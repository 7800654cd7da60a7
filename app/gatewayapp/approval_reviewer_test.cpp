/*
 * Tests the auto-review approval reviewer both end to end and piece by piece. A file-backed
 * session service holds the parent session, and a fake agent factory records each agent's spec,
 * session and history, then answers with a fixed or computed text. Tests can therefore read back
 * the exact prompt and the conversation replayed before it. Fixture tests drive ReviewApproval
 * through full, delta and model-switch reviews, concurrent commits, failures and answer forms.
 * Free tests pin the transcript, the selection budgets, truncation, the prompt layout, the
 * planned-action JSON and answer parsing. The last tests run the real chat agent against a
 * loopback HTTP server and scripted models.
 */
#include "app/gatewayapp/approval_reviewer.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/gatewayapp/model_lookup.h"
#include "base/json/json.h"
#include "base/strfmt/strfmt.h"
#include "base/sync/latch.h"
#include "base/testing/deadline.h"
#include "base/testing/temp_dir.h"
#include "base/testing/test_server.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "sdk/runtime/agents/chat/chat.h"
#include "sdk/runtime/context.h"
#include "sdk/session/file/store.h"
#include "tests/support/scripted_llm.h"

namespace nuvrel::app::gatewayapp {
namespace {

namespace core = gateway::core;
namespace session = sdk::session;
namespace runtime = sdk::runtime;
using base::Json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives a placeholder for an empty error, so a failed assertion's message is never blank.
std::string ErrText(const base::Error& err) {
  return err ? err.Message() : "<no error>";
}

// Only the name matters here. The fake factory never calls the model, and guardianReuseKey hashes
// the name, so two names give two separate review conversations.
std::shared_ptr<sdk::model::LLM> NamedModel(std::string name) {
  return std::make_shared<testsupport::ScriptedLLM>(std::vector<testsupport::ScriptedRound>{},
                                                    testsupport::ScriptedLLMOptions{.Name = name});
}

// A canonical user event with a plain text message, which the transcript turns into a "user" entry
// with its text trimmed.
session::Event UserEvent(std::string text) {
  return {.Type = session::kEventTypeUser,
          .Message = sdk::model::NewTextMessage(sdk::model::kRoleUser, text)};
}

session::Event AssistantEvent(std::string text) {
  return {.Type = session::kEventTypeAssistant,
          .Message = sdk::model::NewTextMessage(sdk::model::kRoleAssistant, text)};
}

// A tool event as the chat agent writes it, with the tool's name as its kind.
session::Event ToolEvent(bool call, std::string tool, Json raw, std::string text = "") {
  // The title starts with the tool's name and the kind is the name, so both the title and kind
  // fallbacks of toolNameFromSessionEvent give the same name. `raw` lands in RawInput for a call
  // and RawOutput for a result; when it is not null, the transcript shows it as JSON under "input"
  // or "output" and ignores `text`.
  session::ProtocolUpdate update{
      .SessionUpdate = call ? session::kUpdateToolCall : session::kUpdateToolCallUpdate,
      .ToolCallID = "c-1",
      .Title = tool + ": something",
      .Kind = tool,
  };
  (call ? update.RawInput : update.RawOutput) = std::move(raw);
  // With the views a stored event gets back.
  return {.Type = call ? session::kEventTypeToolCall : session::kEventTypeToolResult,
          .Protocol = session::CloneEventProtocol({.Update = std::move(update)}),
          .Text = std::move(text)};
}

// ---------------------------------------------------------------------------
// A fake agent factory: its agents record what they were given and answer.

struct AgentCall {
  // The spec the reviewer passed to NewAgent, checked field by field in AgentSpecAndSession.
  runtime::AgentSpec spec{};
  session::Session session{};
  // Every event the agent could read when its run started, in order. The last one is the review
  // prompt, and any before it are the replayed earlier prompts and answers.
  std::vector<session::Event> history{};
};

// Agents of this factory run on whichever thread runs the review, so every shared member is read
// and written under mu_.
class FakeFactory : public runtime::AgentFactory {
 public:
  // The answer of one run; an error fails the run.
  using AnswerFn = std::function<base::Result<std::string>(const runtime::Context&)>;

  explicit FakeFactory(std::string answer) : answer_(std::move(answer)) {}

  base::Result<std::shared_ptr<runtime::Agent>> NewAgent(const base::Context&,
                                                         const runtime::AgentSpec& spec) override;

  // Clears any answer function, so the fixed answer applies again after a SetAnswerFn.
  void SetAnswer(std::string answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
    fn_ = nullptr;
  }
  // An answer function takes precedence over the fixed answer. It is called outside the lock, so
  // it may block, as in OverlappingReviewsKeepTheFirstCommit, without stalling other runs.
  void SetAnswerFn(AnswerFn fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  // Returns a copy taken under the lock, so the caller can inspect it while other reviews still
  // run.
  std::vector<AgentCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  AgentCall Last() const {
    std::lock_guard lock(mu_);
    // An empty AgentCall when no agent has run yet, so LastPrompt returns "".
    return calls_.empty() ? AgentCall{} : calls_.back();
  }
  // The prompt text of the last run.
  std::string LastPrompt() const {
    const AgentCall call = Last();
    // The reviewer appends the prompt after the replayed conversation, so the last history event
    // is this run's prompt.
    return call.history.empty() ? "" : session::EventText(call.history.back());
  }

 private:
  // Holds a raw pointer to its factory, so the factory must outlive every agent; the fixture's
  // shared factory outlives its reviewer.
  class Agent : public runtime::Agent {
   public:
    Agent(FakeFactory* factory, runtime::AgentSpec spec)
        : factory_(factory), spec_(std::move(spec)) {}
    std::string Name() const override { return spec_.Name; }
    base::Seq2<session::Event, base::Error> Run(
        std::shared_ptr<const runtime::Context> ctx) override {
      // The call is recorded before the answer is produced, so a run whose answer function blocks
      // is already visible through Calls().
      return [this, ctx](const base::Yield2<session::Event, base::Error>& yield) {
        AgentCall call{.spec = spec_, .session = ctx->Session()};
        // The visitor returns true to keep reading, so every event reaches the recorded history.
        ctx->Events()->All()([&](session::Event e) {
          call.history.push_back(std::move(e));
          return true;
        });
        AnswerFn fn;
        std::string answer;
        {
          // The call is stored, and the function and fixed answer are copied, under one lock. The
          // function then runs after the lock is released.
          std::lock_guard lock(factory_->mu_);
          factory_->calls_.push_back(call);
          fn = factory_->fn_;
          answer = factory_->answer_;
        }
        if (fn) {
          auto result = fn(*ctx);
          // A failing function ends the run with its error and no assistant event; Failures
          // expects the reviewer to return that same error.
          if (!result) {
            yield(session::Event{}, result.error());
            return;
          }
          answer = *result;
        }
        // A display chunk first: only the last assistant event counts.
        if (!yield({.Type = session::kEventTypeAssistant,
                    .Visibility = session::kVisibilityUIOnly,
                    .Text = "thinking..."},
                   base::Error())) {
          return;
        }
        // The final canonical assistant event. Its text is what the reviewer parses and, on
        // success, commits as the answer.
        yield(AssistantEvent(answer), base::Error());
      };
    }

   private:
    FakeFactory* factory_;
    runtime::AgentSpec spec_;
  };

  // Guards answer_, fn_ and calls_ against concurrent runs and test-thread setters.
  mutable std::mutex mu_;
  std::string answer_;
  AnswerFn fn_;
  std::vector<AgentCall> calls_;
};

base::Result<std::shared_ptr<runtime::Agent>> FakeFactory::NewAgent(
    const base::Context&, const runtime::AgentSpec& spec) {
  // Never fails; each agent shares this factory's state.
  return std::make_shared<Agent>(this, spec);
}

// A complete, well-formed assessment. It is also the answer text committed to the review
// conversation, which FullThenDeltaThenFullAfterAModelSwitch reads back as history[1].
constexpr char kAllow[] =
    R"({"risk_level":"low","user_authorization":"high","outcome":"allow","rationale":"asked for"})";

// Each test gets a fresh temporary store with one parent session, "s-parent". The requests point
// at it, and the guardian session id is derived from it.
class ReviewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Appended events are stored under the temporary directory, and the reviewer reads them back
    // through the same service.
    sessions_ = session::file::NewService(session::file::NewStore(dir_.Join("sessions")));
    auto started = sessions_->StartSession(ctx_, {.AppName = "nuvrel",
                                                  .UserID = "u",
                                                  .PreferredSessionID = "s-parent",
                                                  .Title = "parent",
                                                  .Metadata = Json{{"owner", "me"}}});
    ASSERT_TRUE(started) << ErrText(started ? base::Error() : started.error());
    ref_ = started->Ref();
    // No timeout is given, so reviews use kGuardianReviewTimeout.
    reviewer_ = std::make_shared<guardianApprovalReviewer>(sessions_, factory_);
  }

  void Append(session::Event event) {
    auto ok = sessions_->AppendEvent(ctx_, {.SessionRef = ref_, .Event = std::move(event)});
    ASSERT_TRUE(ok) << ErrText(ok ? base::Error() : ok.error());
  }

  // The tool name varies per test so concurrent prompts can be told apart. RawInput becomes the
  // planned action's arguments.
  core::ApprovalReviewRequest Request(std::shared_ptr<sdk::model::LLM> model,
                                      std::string tool = "BASH") {
    return {.SessionRef = ref_,
            .Model = std::move(model),
            .Approval = core::ApprovalPayload{.ToolName = tool,
                                              .RawInput = Json{{"command", "make test"}}}};
  }

  base::Result<core::ApprovalReviewResult> Review(const core::ApprovalReviewRequest& request) {
    return reviewer_->ReviewApproval(ctx_, request);
  }

  base::testkit::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<session::Service> sessions_;
  session::SessionRef ref_;
  // Every fixture test starts with an allowing answer until it sets another one.
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>(kAllow);
  std::shared_ptr<guardianApprovalReviewer> reviewer_;
  // Reviews that reuse this model's name share one review conversation, because the reuse key
  // depends only on the model's name and the policy.
  std::shared_ptr<sdk::model::LLM> model_a_ = NamedModel("model-a");
};

// ---------------------------------------------------------------------------
// Review conversations

TEST_F(ReviewerTest, FullThenDeltaThenFullAfterAModelSwitch) {
  // Two parent events before the first review, so the full transcript has entries [1] and [2].
  Append(UserEvent("please run the tests"));
  Append(AssistantEvent("running them"));

  auto first = Review(Request(model_a_));
  ASSERT_TRUE(first) << ErrText(first.error());
  // "allow" maps to Approved and "approved", and the decision source is always "auto-review".
  EXPECT_EQ(*first, (core::ApprovalReviewResult{.Approved = true,
                                                .Outcome = "approved",
                                                .Risk = "low",
                                                .Authorization = "high",
                                                .Rationale = "asked for",
                                                .DisplayText = core::FormatApprovalReviewText(
                                                    true, "low", "high", "asked for"),
                                                .DecisionSource = "auto-review"}));
  std::string prompt = factory_->LastPrompt();
  EXPECT_THAT(prompt, HasSubstr(">>> TRANSCRIPT START\n[1] user: please run the tests\n\n"
                                "[2] assistant: running them\n>>> TRANSCRIPT END\n"));
  EXPECT_THAT(prompt, HasSubstr("The Nuvrel agent has requested the following action:\n"));
  // The first review of a conversation carries only its prompt; nothing earlier is replayed.
  EXPECT_EQ(factory_->Last().history.size(), 1u);

  // One event added after the first commit, so the next review's delta has just this entry,
  // numbered from [1] again.
  Append(AssistantEvent("one more thing"));
  ASSERT_TRUE(Review(Request(model_a_)));
  prompt = factory_->LastPrompt();
  EXPECT_THAT(prompt, HasSubstr(">>> TRANSCRIPT DELTA START\n[1] assistant: one more thing\n"
                                ">>> TRANSCRIPT DELTA END\n"));
  EXPECT_THAT(prompt, HasSubstr("the following next action:\n"));
  // Entries the conversation has already seen are not sent again.
  EXPECT_THAT(prompt, Not(HasSubstr("please run the tests")));
  // The earlier prompt and answer come first, as one conversation.
  const std::vector<session::Event> history = factory_->Last().history;
  // The replay is prompt one, answer one, then the new prompt.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_THAT(session::EventText(history[0]), HasSubstr(">>> TRANSCRIPT START\n"));
  EXPECT_EQ(session::EventText(history[1]), kAllow);

  // Another model name gives another reuse key, so the conversation is replaced and the full
  // transcript is sent again.
  ASSERT_TRUE(Review(Request(NamedModel("model-b"))));
  prompt = factory_->LastPrompt();
  EXPECT_THAT(prompt, HasSubstr(">>> TRANSCRIPT START\n[1] user: please run the tests\n"));
  EXPECT_EQ(factory_->Last().history.size(), 1u) << "another model starts afresh";
}

// Both reviews take their snapshot of the empty conversation. FAST commits first, so SLOW's commit
// with the stale version is refused, yet SLOW still returns its verdict.
TEST_F(ReviewerTest, OverlappingReviewsKeepTheFirstCommit) {
  Append(UserEvent("go"));
  // The review of "SLOW" waits until the review of "FAST" has committed.
  auto fast_done = std::make_shared<base::Latch>();
  // Reads the prompt as the last event seen and holds back only the SLOW review until FAST has
  // finished.
  factory_->SetAnswerFn([&](const runtime::Context& ctx) -> base::Result<std::string> {
    std::string prompt;
    ctx.Events()->All()([&](session::Event e) {
      prompt = session::EventText(e);
      return true;
    });
    if (prompt.find("SLOW") != std::string::npos) fast_done->Wait();
    return std::string(kAllow);
  });
  std::thread slow([&] { EXPECT_TRUE(Review(Request(model_a_, "SLOW"))); });
  // Both start from the empty conversation.
  base::testkit::WaitUntil([&] { return !factory_->Calls().empty(); });
  ASSERT_EQ(factory_->Calls().size(), 1u);
  // FAST runs on this thread without blocking and commits first.
  ASSERT_TRUE(Review(Request(model_a_, "FAST")));
  fast_done->Set();
  slow.join();

  Append(AssistantEvent("after"));
  // Clears the answer function, so the NEXT review cannot block.
  factory_->SetAnswer(kAllow);
  ASSERT_TRUE(Review(Request(model_a_, "NEXT")));
  const std::vector<session::Event> history = factory_->Last().history;
  // Only FAST's prompt and answer precede the new prompt: SLOW's refused commit left no trace.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_THAT(session::EventText(history[0]), HasSubstr("FAST"));
  // The delta starts after FAST's cursor, so "go" is not resent.
  EXPECT_THAT(session::EventText(history[2]),
              HasSubstr(">>> TRANSCRIPT DELTA START\n[1] assistant: after\n"));
}

TEST_F(ReviewerTest, AgentSpecAndSession) {
  // The parent gets a participant so the test can show the guardian session drops participants.
  ASSERT_TRUE(sessions_->PutParticipant(
      ctx_, {.SessionRef = ref_, .Binding = {.ID = "p1", .Kind = "acp", .AgentName = "x"}}));
  Append(UserEvent("hi"));
  ASSERT_TRUE(Review(Request(model_a_)));
  const AgentCall call = factory_->Last();

  EXPECT_EQ(call.spec.Name, "guardian");
  EXPECT_EQ(call.spec.Model, model_a_);
  EXPECT_TRUE(call.spec.Tools.empty());
  EXPECT_EQ(call.spec.SubagentRunner, nullptr);
  // Streaming must be set to false, not left unset.
  ASSERT_TRUE(call.spec.Request.Stream.has_value()) << "streaming is off explicitly";
  EXPECT_FALSE(*call.spec.Request.Stream);
  ASSERT_TRUE(call.spec.Request.Output.has_value());
  EXPECT_EQ(call.spec.Request.Output->Mode, "schema");
  EXPECT_EQ(call.spec.Request.Output->MaxOutputTokens, 512);
  // Compared as exact text, so the key order, the enum lists and the single required key are all
  // pinned.
  EXPECT_EQ(base::MustMarshal(call.spec.Request.Output->JSONSchema.Get()),
            R"({"type":"object","additionalProperties":false,"properties":{)"
            R"("risk_level":{"type":"string","enum":["low","medium","high","critical"]},)"
            R"("user_authorization":{"type":"string","enum":["unknown","low","medium","high"]},)"
            R"("outcome":{"type":"string","enum":["allow","deny"]},)"
            R"("rationale":{"type":"string"}},"required":["outcome"]})");
  const Json& metadata = call.spec.Metadata.Get();
  // Exactly two metadata keys: the policy prompt and the reasoning effort.
  EXPECT_EQ(metadata.size(), 2u);
  EXPECT_EQ(metadata.value("system_prompt", ""), guardianPolicyPrompt());
  EXPECT_EQ(metadata.value("reasoning_effort", ""), "none");

  EXPECT_EQ(call.session.SessionID, "s-parent-approval-review");
  EXPECT_EQ(call.session.AppName, "nuvrel");
  // App name and title are carried over from the parent header.
  EXPECT_EQ(call.session.Title, "parent");
  EXPECT_EQ(base::MustMarshal(call.session.Metadata.Get()),
            R"({"guardian":true,"source":"auto-review"})");
  EXPECT_TRUE(call.session.Participants.empty());

  ASSERT_EQ(call.history.size(), 1u);
  const session::Event& prompt = call.history[0];
  EXPECT_EQ(prompt.Type, "user");
  EXPECT_EQ(prompt.Visibility, "canonical");
  EXPECT_EQ(prompt.Actor.Kind, "user");
  EXPECT_EQ(prompt.Actor.Name, "guardian_input");
  // The prompt event's scope marks it as a guardian review turn from auto-review.
  ASSERT_TRUE(prompt.Scope.has_value());
  EXPECT_EQ(prompt.Scope->TurnID, "guardian-review");
  EXPECT_EQ(prompt.Scope->Source, "auto-review");
  // The prompt text has no leading or trailing whitespace.
  EXPECT_EQ(session::EventText(prompt), base::TrimSpace(session::EventText(prompt)));
}

// The failures run in order on one reviewer. None of them commits, which the full prompt at the
// end proves.
TEST_F(ReviewerTest, Failures) {
  Append(UserEvent("hi"));
  // A request without a model fails before any store or agent is used.
  auto no_model = Review({.SessionRef = ref_});
  EXPECT_EQ(ErrText(no_model.error()), "approval reviewer requires the current session model");

  // A reviewer without a session service fails with the history error, whatever the request.
  guardianApprovalReviewer no_store(nullptr, factory_);
  EXPECT_EQ(ErrText(no_store.ReviewApproval(ctx_, Request(model_a_)).error()),
            "approval reviewer requires session history");

  // The store's not-found error stays matchable with base::Is after the reviewer returns it.
  auto unknown = Review(
      {.SessionRef = {.AppName = "nuvrel", .UserID = "u", .SessionID = "gone"}, .Model = model_a_});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), session::ErrSessionNotFound)) << ErrText(unknown.error());

  // An agent failure reaches the caller as the same error, not a new message.
  const base::Error boom = base::Error::New("agent broke");
  factory_->SetAnswerFn(
      [&](const runtime::Context&) -> base::Result<std::string> { return std::unexpected(boom); });
  auto failed = Review(Request(model_a_));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), boom));

  // A blank final answer gives the "no final assessment" error rather than a JSON error.
  factory_->SetAnswer("   ");
  EXPECT_EQ(ErrText(Review(Request(model_a_)).error()),
            "approval reviewer returned no final assessment");

  // Failed reviews committed nothing: the next one is still a full one.
  factory_->SetAnswer(kAllow);
  ASSERT_TRUE(Review(Request(model_a_)));
  EXPECT_THAT(factory_->LastPrompt(), HasSubstr(">>> TRANSCRIPT START\n"));
}

// ---------------------------------------------------------------------------
// Answers

TEST_F(ReviewerTest, AnswerForms) {
  const struct {
    std::string name;
    std::string answer;
    std::string error;  // empty: a verdict
    bool approved = false;
    // Expected normalised labels: missing or unknown risk and authorization become "unknown", and
    // a missing rationale becomes the text "approval reviewer returned no rationale".
    std::string risk = "", authorization = "", rationale = "";
  } cases[] = {
      {"plain object", kAllow, "", true, "low", "high", "asked for"},
      {"fenced json",
       "```json\n{\"risk_level\":\"medium\",\"outcome\":\"deny\",\"rationale\":\"no\"}\n```", "",
       false, "medium", "unknown", "no"},
      {"prose around the object",
       "Here you go: {\"outcome\":\"allow\",\"rationale\":\"fine {really}\"} thanks", "", true,
       "unknown", "unknown", "fine {really}"},
      {"capitals and keys in any case",
       R"({"OUTCOME":" ALLOW ","Risk_Level":"HIGH","user_authorization":"Medium"})", "", true,
       "high", "medium", "approval reviewer returned no rationale"},
      // Which of two values would count is a guess: the verdict is malformed.
      {"outcome given twice", R"({"outcome":"deny","risk_level":"low","outcome":"allow"})",
       "approval reviewer returned a malformed assessment: a key is repeated"},
      {"outcome given in two cases", R"({"Outcome":"allow","outcome":"deny","rationale":"x"})",
       "approval reviewer returned a malformed assessment: a key is repeated"},
      {"repeats below the top level and commas in texts count for nothing",
       R"({"outcome":"allow","rationale":"a, b","x":[1,{"k":1,"k":2}]})", "", true, "unknown",
       "unknown", "a, b"},
      {"another outcome denies", R"({"outcome":"maybe","risk_level":"extreme"})", "", false,
       "unknown", "unknown", "approval reviewer returned no rationale"},
      {"nested outcome only", R"({"risk_level":"low","detail":{"outcome":"allow"}})",
       "approval reviewer returned no outcome"},
      {"no braces", "I cannot decide.",
       "approval reviewer returned invalid JSON: invalid character 'I' looking for beginning of "
       "value"},
      {"outcome not text", R"({"outcome":true})",
       "approval reviewer returned invalid JSON: json: cannot unmarshal bool into Go value of type "
       "string"},
      {"unbalanced", R"(verdict: {"outcome":"allow")",
       "approval reviewer returned invalid JSON: invalid character 'v' looking for beginning of "
       "value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    factory_->SetAnswer(c.answer);
    auto result = Review(Request(model_a_));
    if (!c.error.empty()) {
      EXPECT_EQ(ErrText(result ? base::Error() : result.error()), c.error);
      continue;
    }
    // From here on the case is a verdict. Only an outcome reading "allow", after trimming and
    // ignoring case, approves; any other outcome rejects.
    ASSERT_TRUE(result) << ErrText(result.error());
    EXPECT_EQ(result->Approved, c.approved);
    EXPECT_EQ(result->Outcome, c.approved ? "approved" : "rejected");
    EXPECT_EQ(result->Risk, c.risk);
    EXPECT_EQ(result->Authorization, c.authorization);
    EXPECT_EQ(result->Rationale, c.rationale);
    // The reviewer never picks a permission option, so OptionID stays empty.
    EXPECT_EQ(result->OptionID, "");
    EXPECT_EQ(result->DecisionSource, "auto-review");
  }
}

TEST(GuardianAnswer, CandidatesInOrder) {
  // A blank answer yields no candidates, and the error then carries no decoder detail.
  EXPECT_THAT(guardianJSONCandidates("  "), ElementsAre());
  EXPECT_EQ(ErrText(parseGuardianAssessment(" ").error()),
            "approval reviewer returned invalid JSON");
  // Every "{" starts a scan, also one inside a string; a later candidate that
  // repeats an earlier one in another letter case is dropped.
  EXPECT_THAT(
      guardianJSONCandidates(R"(x {"a":{"b":"}"},"c":"\"{"} {"A":{"B":"}"}})"),
      ElementsAre(R"(x {"a":{"b":"}"},"c":"\"{"} {"A":{"B":"}"}})", R"({"a":{"b":"}"},"c":"\"{"})",
                  R"({"b":"}"})", R"({"} {"A":{"B":"})", R"({"A":{"B":"}"}})"));
  EXPECT_EQ(stripGuardianJSONFence("```\n{}\n```"), "{}");
  // A fence with nothing on its own lines between the markers gives no content.
  EXPECT_EQ(stripGuardianJSONFence("```json```"), std::nullopt);
  // A fence counts only when the answer starts with one.
  EXPECT_EQ(stripGuardianJSONFence("{} ```"), std::nullopt);
  // The unclosed outer brace yields nothing, and the inner balanced "{}" is still found.
  EXPECT_THAT(extractGuardianJSONObjects("{ {} "), ElementsAre("{}"));
}

// ---------------------------------------------------------------------------
// Transcript

TEST(GuardianTranscript, EntriesFromEvents) {
  // Display-only events are not canonical history, so they yield no entry.
  session::Event ui_only = AssistantEvent("draft");
  ui_only.Visibility = session::kVisibilityUIOnly;
  // Without the tool-call view: the title's first word, else the kind.
  session::Event titled = ToolEvent(true, "", Json(), "reading");
  titled.Protocol->ToolCall.reset();
  titled.Protocol->Update->Title = "  READ a.txt";
  // With a blank title, the name is the kind trimmed of its spaces.
  session::Event kind_only = ToolEvent(true, " LIST ", Json(), "listing");
  kind_only.Protocol->ToolCall.reset();
  kind_only.Protocol->Update->Title = " ";
  // No view, no title and no kind: the test pins the kind the entry still gets.
  session::Event nameless = ToolEvent(false, "", Json(), "done");
  nameless.Protocol->ToolCall.reset();
  nameless.Protocol->Update->Title = "";

  const struct {
    std::string name;
    session::Event event;
    std::optional<guardianTranscriptEntry> want;
  } cases[] = {
      {"user", UserEvent("  hello  "), guardianTranscriptEntry{"user", "hello"}},
      {"assistant", AssistantEvent("answer"), guardianTranscriptEntry{"assistant", "answer"}},
      {"blank text", AssistantEvent("   "), std::nullopt},
      {"not canonical history", ui_only, std::nullopt},
      {"notice", {.Type = session::kEventTypeNotice, .Text = "note"}, std::nullopt},
      {"tool call with raw input",
       ToolEvent(true, "BASH", Json{{"z", 1}, {"command", "ls"}}, "ignored"),
       guardianTranscriptEntry{"tool BASH call",
                               "{\n  \"input\": {\n    \"command\": \"ls\",\n    \"z\": 1\n  },\n"
                               "  \"tool\": \"BASH\"\n}"}},
      {"tool result with raw output", ToolEvent(false, "BASH", Json{{"exit_code", 0}}),
       guardianTranscriptEntry{"tool BASH result",
                               "{\n  \"output\": {\n    \"exit_code\": 0\n  },\n"
                               "  \"tool\": \"BASH\"\n}"}},
      {"name from the title", titled, guardianTranscriptEntry{"tool READ call", "reading"}},
      {"name from the kind", kind_only, guardianTranscriptEntry{"tool LIST call", "listing"}},
      {"no name at all", nameless, guardianTranscriptEntry{"tool result result", "done"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guardianTranscriptEntryFromEvent(c.event), c.want) << c.name;
  }
}

TEST(GuardianTranscript, Truncation) {
  // Two-byte characters: the cut counts code points, not bytes.
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "\u00e9z";
  ASSERT_EQ(base::RuneCount(text), 10000u);
  // The estimate is 10000/4+1 = 2501, above 1000, so the text is cut after trimming the outer
  // spaces and newline.
  const std::string cut = guardianTruncateText("  " + text + "\n", 1000);
  const std::size_t at = cut.find("\n<guardian_truncated />\n");
  ASSERT_NE(at, std::string::npos);
  // The head keeps 2000 code points, twice the maximum: that is 1000 pairs or 3000 bytes, and the
  // tail is the same size. The marker is 24 bytes long.
  EXPECT_EQ(base::RuneCount(cut.substr(0, at)), 2000u);
  EXPECT_EQ(cut.substr(0, at), text.substr(0, 3000));
  EXPECT_EQ(cut.substr(at + 24), text.substr(text.size() - 3000));

  EXPECT_EQ(guardianTruncateText(" short ", 1000), "short");
  EXPECT_EQ(guardianTruncateText(text, 0), text) << "no maximum";
  // A small maximum still keeps 32 characters.
  const std::string tiny = guardianTruncateText(std::string(100, 'x'), 1);
  EXPECT_EQ(tiny, std::string(16, 'x') + "\n<guardian_truncated />\n" + std::string(16, 'x'));

  // Blank text estimates 0; "abc" gives 3/4+1 = 1; " abcd " trims to 4 and gives 2.
  EXPECT_EQ(guardianEstimateTokens(" \n"), 0);
  EXPECT_EQ(guardianEstimateTokens("abc"), 1);
  EXPECT_EQ(guardianEstimateTokens(" abcd "), 2);
}

// Labels each entry by its kind and first three characters, so long texts compare briefly.
std::vector<std::string> Kinds(const guardianSelection& s) {
  std::vector<std::string> out;
  for (const auto& e : s.entries) out.push_back(e.Kind + ":" + e.Text.substr(0, 3));
  return out;
}

TEST(GuardianTranscript, SelectionBudgets) {
  const std::string long_text(9000, 'l');  // cut to 2000 tokens (estimate 2001)
  // Users first: the first always, the last next, then the newest that fit.
  std::vector<guardianTranscriptEntry> entries = {{"user", "u1-" + long_text}};
  for (int i = 2; i <= 6; ++i) {
    entries.push_back({"user", "u" + std::to_string(i) + "-" + long_text});
  }
  entries.push_back({"user", "u7"});
  entries.push_back({"assistant", "a1"});
  guardianSelection s = selectGuardianTranscriptEntries(entries);
  EXPECT_THAT(Kinds(s), ElementsAre("user:u1-", "user:u4-", "user:u5-", "user:u6-", "user:u7",
                                    "assistant:a1"));
  EXPECT_TRUE(s.omitted);
  EXPECT_THAT(s.entries[0].Text, HasSubstr("<guardian_truncated />"));

  // A first request beyond the budget is kept anyway; nothing else fits
  // beside it except what the tool budget pays for.
  entries = {{"user", "big-" + long_text + long_text + long_text + long_text + long_text},
             {"tool BASH result", "r1"}};
  s = selectGuardianTranscriptEntries(entries);
  EXPECT_THAT(Kinds(s), ElementsAre("user:big", "tool BASH result:r1"));
  EXPECT_FALSE(s.omitted);

  // Forty entries besides the users, the newest.
  entries = {{"user", "go"}};
  for (int i = 1; i <= 50; ++i) entries.push_back({"tool BASH result", "r" + std::to_string(i)});
  s = selectGuardianTranscriptEntries(entries);
  ASSERT_EQ(s.entries.size(), 41u);
  EXPECT_EQ(s.entries[1].Text, "r11");
  EXPECT_EQ(s.entries.back().Text, "r50");
  EXPECT_TRUE(s.omitted);
}

// A payload without a session reference. Its fields map to arguments, reason, sandbox_permissions
// and tool in the planned action.
core::ApprovalReviewRequest SmallRequest() {
  return {.Approval = core::ApprovalPayload{.ToolName = "BASH",
                                            .RawInput = Json{{"command", "rm -rf build"}},
                                            .Reason = "clean the build",
                                            .SandboxPermissions = "require_escalated"}};
}

TEST(GuardianPrompt, Golden) {
  const std::vector<session::Event> events = {UserEvent("clean up please"), AssistantEvent("sure"),
                                              ToolEvent(true, "BASH", Json{{"command", "ls"}})};
  // Without a cursor the prompt is full, and eventCount counts the entries collected: three here.
  auto prompt = buildGuardianPromptItems(SmallRequest(), events, false, {});
  ASSERT_TRUE(prompt) << ErrText(prompt.error());
  EXPECT_EQ(prompt->eventCount, 3);
  // Entries are numbered from 1 and separated by a blank line. A tool entry's JSON follows its
  // kind on the same line.
  const std::string want_tail =
      ">>> TRANSCRIPT START\n"
      "[1] user: clean up please\n"
      "\n"
      "[2] assistant: sure\n"
      "\n"
      "[3] tool BASH call: {\n"
      "  \"input\": {\n"
      "    \"command\": \"ls\"\n"
      "  },\n"
      "  \"tool\": \"BASH\"\n"
      "}\n"
      ">>> TRANSCRIPT END\n"
      "The Nuvrel agent has requested the following action:\n"
      ">>> APPROVAL REQUEST START\n"
      "Assess the exact planned action below.\n"
      "Planned action JSON:\n"
      "{\n"
      "  \"arguments\": {\n"
      "    \"command\": \"rm -rf build\"\n"
      "  },\n"
      "  \"reason\": \"clean the build\",\n"
      "  \"sandbox_permissions\": \"require_escalated\",\n"
      "  \"tool\": \"BASH\"\n"
      "}\n"
      ">>> APPROVAL REQUEST END\n";
  ASSERT_TRUE(prompt->text.ends_with(want_tail)) << prompt->text;
  const std::string intro = prompt->text.substr(0, prompt->text.size() - want_tail.size());
  EXPECT_TRUE(intro.starts_with("What follows is the Nuvrel agent's history")) << intro;
  EXPECT_TRUE(intro.ends_with("\n"));
  // The introduction is one paragraph: its only newline is its last character.
  EXPECT_EQ(intro.find('\n'), intro.size() - 1) << "one paragraph";
}

TEST(GuardianPrompt, ALongHistoryShowsWhatTheWholeTranscriptSelects) {
  // More tool entries than are shown, some beyond their budget, a few blank,
  // and users and answers between them.
  std::vector<session::Event> events = {UserEvent("start")};
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    events.push_back(ToolEvent(true, "BASH", Json{{"command", "ls " + n}}));
    events.push_back(
        ToolEvent(false, "BASH", Json{{"out", std::string(i % 7 == 0 ? 9000 : 40, 'x')}}));
    events.push_back(ToolEvent(false, "BASH", Json(), i % 5 == 0 ? "" : "text " + n));
    if (i % 10 == 0) events.push_back(UserEvent("again " + n));
    if (i % 3 == 0) events.push_back(AssistantEvent("answer " + n));
  }
  // Checks a full prompt, a delta by entry count alone, and a delta whose cursor also records 40
  // parent events.
  for (const auto& [has_cursor, cursor] :
       {std::pair{false, guardianTranscriptCursor{}},
        std::pair{true, guardianTranscriptCursor{.EventCount = 30}},
        std::pair{true, guardianTranscriptCursor{.EventCount = 30, .ParentEvents = 40}}}) {
    SCOPED_TRACE(cursor.ParentEvents);
    auto prompt = buildGuardianPromptItems(SmallRequest(), events, has_cursor, cursor);
    ASSERT_TRUE(prompt) << prompt.error().Message();
    // When ParentEvents is set, only events from that index are collected, and eventCount adds
    // them to the cursor's count. Otherwise all entries are collected and the first EventCount are
    // skipped.
    std::vector<guardianTranscriptEntry> all = collectGuardianTranscriptEntries(
        std::vector<session::Event>(events.begin() + cursor.ParentEvents, events.end()));
    if (cursor.ParentEvents == 0) {
      EXPECT_EQ(prompt->eventCount, static_cast<std::int64_t>(all.size()));
      all.erase(all.begin(), all.begin() + cursor.EventCount);
    } else {
      EXPECT_EQ(prompt->eventCount, cursor.EventCount + static_cast<std::int64_t>(all.size()));
    }
    // Selection runs over the delta's entries, not over the whole transcript first, so the listed
    // entries are exactly what the selection keeps from the delta.
    const guardianSelection want = selectGuardianTranscriptEntries(all);
    ASSERT_TRUE(want.omitted);
    std::string listed;
    for (std::size_t i = 0; i < want.entries.size(); ++i) {
      if (i > 0) listed += "\n";
      listed += base::Sprintf("[%d] %s: %s\n", i + 1, want.entries[i].Kind, want.entries[i].Text);
    }
    EXPECT_THAT(prompt->text, HasSubstr("START\n" + listed + ">>> TRANSCRIPT"));
  }
}

TEST(GuardianPrompt, DeltaShrunkAndEmpty) {
  const std::vector<session::Event> events = {UserEvent("a"), AssistantEvent("b")};
  const struct {
    std::string name;
    std::vector<session::Event> events;
    bool has_cursor;
    std::int64_t count;
    std::string want;
  } cases[] = {
      {"delta", events, true, 1,
       ">>> TRANSCRIPT DELTA START\n[1] assistant: b\n>>> TRANSCRIPT DELTA END\n"},
      {"nothing new", events, true, 2,
       ">>> TRANSCRIPT DELTA START\n<no retained transcript entries>\n>>> TRANSCRIPT DELTA END\n"},
      {"shrunk: all, still a delta", events, true, 9,
       ">>> TRANSCRIPT DELTA START\n[1] user: a\n\n[2] assistant: b\n>>> TRANSCRIPT DELTA END\n"},
      {"empty history",
       {},
       false,
       0,
       ">>> TRANSCRIPT START\n<no retained transcript entries>\n>>> TRANSCRIPT END\n"},
  };
  for (const auto& c : cases) {
    // The cursor here sets only EventCount. A count of 9 exceeds the two entries, so all entries
    // are sent, still under the delta markers.
    auto prompt = buildGuardianPromptItems(SmallRequest(), c.events, c.has_cursor, {c.count});
    ASSERT_TRUE(prompt) << c.name;
    EXPECT_THAT(prompt->text, HasSubstr(c.want)) << c.name;
    // eventCount is the number of entries the whole history yields, whatever the cursor says.
    EXPECT_EQ(prompt->eventCount, static_cast<std::int64_t>(c.events.size())) << c.name;
  }

  std::vector<session::Event> many = {UserEvent("go")};
  for (int i = 0; i < 50; ++i) many.push_back(ToolEvent(false, "READ", Json(), "ok"));
  // 50 results after "go": the cap keeps 40 of them, so [41] is the last. The omission note
  // follows TRANSCRIPT END and comes before the request line.
  auto prompt = buildGuardianPromptItems(SmallRequest(), many, false, {});
  ASSERT_TRUE(prompt);
  EXPECT_THAT(prompt->text, HasSubstr("[41] tool READ result: ok\n>>> TRANSCRIPT END\n"
                                      "\nSome conversation entries were omitted.\n"
                                      "The Nuvrel agent has requested the following action:\n"));
  EXPECT_THAT(prompt->text, Not(HasSubstr("[42]")));
}

TEST(GuardianPrompt, ADeltaFromTheParentsEventsEqualsOneFromItsEntries) {
  // Events that yield no entry sit among those that do.
  const std::vector<session::Event> history = {
      UserEvent("go"),
      AssistantEvent(" "),
      ToolEvent(true, "BASH", Json{{"command", "ls"}}),
      ToolEvent(false, "BASH", Json(), "a b"),
      session::Event{.Type = session::kEventTypeAssistant,
                     .Visibility = session::kVisibilityUIOnly,
                     .Text = "x"},
      AssistantEvent("done"),
      UserEvent("again"),
  };
  // Pointers into the constant history, which outlives every span built from them.
  std::vector<const session::Event*> all;
  for (const session::Event& e : history) all.push_back(&e);
  // For each prefix length, a delta from parent events must match one that re-collects everything
  // and skips EventCount entries.
  for (std::size_t seen = 1; seen <= history.size(); ++seen) {
    const std::vector<const session::Event*> before(all.begin(), all.begin() + seen);
    auto earlier = buildGuardianPromptItems(SmallRequest(), before, false, {});
    ASSERT_TRUE(earlier);
    EXPECT_EQ(earlier->parentEvents, static_cast<std::int64_t>(seen));
    auto from_entries =
        buildGuardianPromptItems(SmallRequest(), all, true, {.EventCount = earlier->eventCount});
    auto from_events = buildGuardianPromptItems(
        SmallRequest(), all, true,
        {.EventCount = earlier->eventCount, .ParentEvents = earlier->parentEvents});
    ASSERT_TRUE(from_entries && from_events) << seen;
    EXPECT_EQ(from_events->text, from_entries->text) << seen;
    EXPECT_EQ(from_events->eventCount, from_entries->eventCount) << seen;
    // parentEvents always reports every event the call was given.
    EXPECT_EQ(from_events->parentEvents, static_cast<std::int64_t>(history.size())) << seen;
  }
}

// ---------------------------------------------------------------------------
// The planned action

Json PlannedAction(const core::ApprovalReviewRequest& request) {
  auto text = guardianPlannedActionJSON(request);
  EXPECT_TRUE(text) << ErrText(text ? base::Error() : text.error());
  // Parses "null" on failure, so the comparison fails instead of throwing.
  return Json::parse(text.value_or("null"));
}

TEST(GuardianPlannedAction, ToolNameAndArguments) {
  const struct {
    std::string name;
    core::ApprovalReviewRequest request;
    std::string want;
  } cases[] = {
      {"nothing", {}, R"({"tool":"unknown"})"},
      {"the call's name and input",
       {.RuntimeRequest = {.Call = {.Name = " WRITE ", .Input = R"({"path":"a"})"}}},
       R"({"arguments":{"path":"a"},"tool":"WRITE"})"},
      {"the definition's name over the call's",
       {.RuntimeRequest = {.Tool = {.Name = "EDIT"}, .Call = {.Name = "WRITE"}}},
       R"({"tool":"EDIT"})"},
      {"input that is no object is ignored",
       {.RuntimeRequest = {.Call = {.Name = "X", .Input = "[1]"}}},
       R"({"tool":"X"})"},
      {"the payload's fields; its arguments win",
       {.Approval = core::ApprovalPayload{.ToolName = " ",
                                          .Justification = "needed",
                                          .AdditionalPermissions = Json{{"network", true}}},
        .RuntimeRequest = {.Tool = {.Name = "BASH"}, .Call = {.Input = R"({"command":"x"})"}}},
       R"({"additional_permissions":{"network":true},"justification":"needed","tool":"BASH"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlannedAction(c.request).dump(), Json::parse(c.want).dump()) << c.name;
  }
}

TEST(GuardianPlannedAction, IdentifiersStrippedAtAnyDepthAndTextsCut) {
  const Json input = {
      {"id", "x"},
      {"tool_call_id", "c1"},
      {"callId", "c2"},
      {"Session ID", "s"},
      {"identity", "kept"},
      {"valid", true},
      {"nested", {{"run-id", 1}, {"list", {{{"turnId", 2}, {"name", "n"}}}}, {"ReviewID", 3}}},
      {"long", std::string(70000, 'q')},
  };
  const Json action =
      PlannedAction({.Approval = core::ApprovalPayload{.ToolName = "BASH", .RawInput = input}});
  const Json& args = action["arguments"];
  // Left: identity, valid, nested and long. Each id-like key is removed at every depth, including
  // inside the array.
  EXPECT_EQ(args.size(), 4u) << args.dump();
  EXPECT_EQ(args["identity"], "kept");
  EXPECT_EQ(args["valid"], true);
  EXPECT_EQ(args["nested"].dump(), R"({"list":[{"name":"n"}]})");
  const std::string cut = args["long"];
  // 16000 tokens keep 32000 code points on each side, so 70000 'q's become 64000 plus the 24-byte
  // marker.
  EXPECT_EQ(cut.size(), 64000u + 24u);
  EXPECT_THAT(cut, HasSubstr("<guardian_truncated />"));

  const struct {
    std::string key;
    bool id;
  } keys[] = {{"ID", true},         {" parent_call_id ", true}, {"x-id", true},
              {"toolCallId", true}, {"Parent Call ID", true},   {"runid", true},
              {"identity", false},  {"valid", false},           {"idea", false},
              {"userid", false},    {"android", false}};
  for (const auto& k : keys) EXPECT_EQ(isGuardianIDField(k.key), k.id) << k.key;
}

TEST(GuardianPolicy, Structure) {
  const std::vector<std::string> lines = base::Split(guardianPolicyPrompt(), "\n");
  // The policy has exactly 37 lines and five headings, in this order.
  EXPECT_EQ(lines.size(), 37u);
  std::vector<std::string> headings;
  for (const std::string& line : lines) {
    if (line.starts_with("# ")) headings.push_back(line);
  }
  EXPECT_THAT(headings, ElementsAre("# Evidence Handling", "# User Authorization Scoring",
                                    "# Base Risk Taxonomy", "# Outcome Policy", "# Output"));
  // 64 hex characters, the length of a SHA-256 digest; a different model name gives a different
  // key.
  EXPECT_EQ(guardianReuseKey(NamedModel("a")).size(), 64u);
  EXPECT_NE(guardianReuseKey(NamedModel("a")), guardianReuseKey(NamedModel("b")));
}

// ---------------------------------------------------------------------------
// With the chat agent

TEST_F(ReviewerTest, ChatAgentAgainstALoopbackModel) {
  base::testkit::TestServer server;
  // An OpenAI-style chat completion whose content is a denying assessment.
  server.Reply(
      "POST", "/chat/completions", 200,
      R"({"id":"c1","object":"chat.completion","model":"gpt-review","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":"{\"risk_level\":\"high\",)"
      R"(\"user_authorization\":\"low\",\"outcome\":\"deny\",\"rationale\":\"too broad\"}"},)"
      R"("finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})");
  auto lookup = std::make_shared<modelLookup>(0);
  // The upserted entry points at the loopback server, and ResolveModel returns a model for it.
  ASSERT_TRUE(lookup->Upsert(
      {.Provider = "openai", .Model = "gpt-review", .BaseURL = server.BaseURL(), .Token = "sk"}));
  auto model = lookup->ResolveModel(ctx_, "", 0);
  ASSERT_TRUE(model) << ErrText(model.error());

  Append(UserEvent("delete the logs"));
  // Built here with the real chat factory; the fixture's fake-backed reviewer is not used.
  guardianApprovalReviewer reviewer(sessions_, std::make_shared<runtime::agents::chat::Factory>());
  auto result = reviewer.ReviewApproval(ctx_, Request(model->Model));
  ASSERT_TRUE(result) << ErrText(result.error());
  EXPECT_FALSE(result->Approved);
  EXPECT_EQ(result->Risk, "high");
  EXPECT_EQ(result->Authorization, "low");
  EXPECT_EQ(result->Rationale, "too broad");

  ASSERT_EQ(server.Requests().size(), 1u);
  const nlohmann::json body = nlohmann::json::parse(server.Requests()[0].body);
  // The spec's Stream=false and 512-token output reach the wire request; the body's first message
  // is the policy as the system prompt.
  EXPECT_EQ(body.value("stream", true), false);
  EXPECT_EQ(body.value("max_tokens", 0), 512);
  EXPECT_TRUE(body.contains("response_format")) << body.dump();
  ASSERT_GE(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0].value("role", ""), "system");
  EXPECT_THAT(body["messages"][1].dump(), HasSubstr("[1] user: delete the logs"));
}

// The reviewer is offered no tool; a model that calls one anyway is asked
// once, and its answer is no verdict.
TEST_F(ReviewerTest, AToolCallEndsTheReviewAfterOneRequest) {
  Append(UserEvent("hi"));
  // The first round calls a tool, and the second would answer properly if it were ever requested.
  auto caller = std::make_shared<testsupport::ScriptedLLM>(std::vector<testsupport::ScriptedRound>{
      testsupport::ToolCallRound("", {{.ID = "t1", .Name = "BASH", .Args = R"({"command":"ls"})"}}),
      testsupport::TextRound(kAllow)});
  guardianApprovalReviewer reviewer(sessions_, std::make_shared<runtime::agents::chat::Factory>());
  auto result = reviewer.ReviewApproval(ctx_, Request(caller));
  ASSERT_FALSE(result);
  EXPECT_EQ(ErrText(result.error()),
            "approval reviewer answered with a tool call, not an assessment");
  // One request only: the tool call ends the review before the second round.
  EXPECT_EQ(caller->Calls(), 1);

  // The failed review committed nothing: the next one starts afresh.
  auto fine = std::make_shared<testsupport::ScriptedLLM>(
      std::vector<testsupport::ScriptedRound>{testsupport::TextRound(kAllow)});
  ASSERT_TRUE(reviewer.ReviewApproval(ctx_, Request(fine)));
  ASSERT_EQ(fine->Requests().size(), 1u);
  // A single message, so no earlier prompt or answer was replayed after the failed review.
  EXPECT_EQ(fine->Requests()[0].Messages.size(), 1u);
}

TEST_F(ReviewerTest, ModelThatNeverAnswersEndsAtTheDeadline) {
  Append(UserEvent("hi"));
  // This round blocks until its context is cancelled, so only the reviewer's deadline can end it.
  auto silent = std::make_shared<testsupport::ScriptedLLM>(
      std::vector<testsupport::ScriptedRound>{{.WaitForCancel = true}});
  guardianApprovalReviewer reviewer(sessions_, std::make_shared<runtime::agents::chat::Factory>(),
                                    200ms);
  const auto start = std::chrono::steady_clock::now();
  auto result = reviewer.ReviewApproval(ctx_, Request(silent));
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::DeadlineExceeded)) << ErrText(result.error());
  // A loose bound that only shows the review ended well before a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

}  // namespace
}  // namespace nuvrel::app::gatewayapp
