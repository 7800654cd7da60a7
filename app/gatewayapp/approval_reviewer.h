#pragma once
// The LLM approval reviewer: in the approval mode "auto-review" each approval
// request is judged by a one-shot "guardian" agent on the session's model. It
// sees a budgeted transcript of the parent session and the planned action as
// JSON, with a fixed policy as its system prompt, and answers with one JSON
// object (risk, the user's authorization, allow or deny, a rationale).
//
// The reviewer keeps one review conversation per parent session: the first
// review sends the transcript, later ones only what the session added since,
// after the earlier prompts and answers, so the reviewing model continues one
// conversation. A change of model starts a new one.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/time/duration.h"
#include "gateway/core/contracts.h"
#include "sdk/model/model.h"
#include "sdk/model/request.h"
#include "sdk/runtime/runtime.h"
#include "sdk/session/service.h"
#include "sdk/session/session.h"

namespace nuvrel::app::gatewayapp {

// The time-out of one review when none (or a non-positive one) is given.
inline constexpr base::Duration kGuardianReviewTimeout = std::chrono::seconds(90);

// How much of the parent transcript a review conversation has seen.
struct guardianTranscriptCursor {
  std::int64_t EventCount = 0;  // transcript entries at the last committed review
  // The parent's history events those entries came from; 0 when unknown.
  std::int64_t ParentEvents = 0;
};

// One entry of the transcript the reviewer is shown.
struct guardianTranscriptEntry {
  std::string Kind{};  // "user", "assistant", "tool <name> call", "tool <name> result"
  std::string Text{};

  friend bool operator==(const guardianTranscriptEntry&, const guardianTranscriptEntry&) = default;
};

// The reviewing model's answer.
struct guardianReviewModelOutput {
  std::string RiskLevel{};          // "risk_level"
  std::string UserAuthorization{};  // "user_authorization"
  std::string Outcome{};            // "outcome"
  std::string Rationale{};          // "rationale"

  friend bool operator==(const guardianReviewModelOutput&,
                         const guardianReviewModelOutput&) = default;
};

// One review conversation.
class guardianReviewSession {
 public:
  explicit guardianReviewSession(std::string reuse_key) : reuseKey(std::move(reuse_key)) {}

  const std::string reuseKey;

  struct snapshot {
    std::vector<sdk::session::SharedEvent> events;
    bool hasCursor = false;
    guardianTranscriptCursor cursor;
    std::uint64_t version = 0;
  };
  snapshot take() const;
  // Appends the prompt and the answer and moves the cursor, unless another
  // review committed since `version` was taken. Returns whether it did.
  bool commit(std::uint64_t version, const sdk::session::Event& prompt,
              const sdk::session::Event& answer, const guardianTranscriptCursor& cursor);

 private:
  mutable std::mutex mu_;
  std::vector<sdk::session::SharedEvent> events_;
  guardianTranscriptCursor cursor_;
  std::uint64_t version_ = 0;
};

class guardianApprovalReviewer : public gateway::core::ApprovalReviewer {
 public:
  // `sessions` reads the parent session; `factory` builds the reviewing agent
  // (the chat agent's factory); a non-positive `timeout` means 90 s.
  guardianApprovalReviewer(std::shared_ptr<sdk::session::Service> sessions,
                           std::shared_ptr<sdk::runtime::AgentFactory> factory,
                           base::Duration timeout = kGuardianReviewTimeout);

  // The verdict on one approval request. Errors: "approval reviewer requires
  // the current session model", "approval reviewer requires session
  // history", the store's and the agent's errors, the deadline's error when
  // the review outlasts the time-out, and the answer's faults (no final
  // assessment, invalid JSON, no outcome).
  base::Result<gateway::core::ApprovalReviewResult> ReviewApproval(
      const base::Context& ctx, const gateway::core::ApprovalReviewRequest& request) override;

  // The review's answer text; commits the prompt and answer to the session's
  // review conversation.
  base::Result<std::string> runGuardianReview(const base::Context& ctx,
                                              const gateway::core::ApprovalReviewRequest& request);
  // The conversation of the request's session, created (or replaced) when
  // none exists with the request's reuse key.
  std::shared_ptr<guardianReviewSession> reviewSessionFor(
      const gateway::core::ApprovalReviewRequest& request, const sdk::session::Session& header);

 private:
  std::shared_ptr<sdk::session::Service> sessions_;
  std::shared_ptr<sdk::runtime::AgentFactory> factory_;
  base::Duration timeout_;
  std::mutex mu_;
  // Never pruned: a conversation lives as long as the reviewer.
  std::map<std::string, std::shared_ptr<guardianReviewSession>> sessionsByParent_;
};

// ---------------------------------------------------------------------------
// The pieces of a review

// The fixed system prompt of the reviewing agent.
const std::string& guardianPolicyPrompt();
// "schema" output of at most 512 tokens: risk_level, user_authorization,
// outcome (required) and rationale.
sdk::model::OutputSpec guardianOutputSpec();
// SHA-256 hex of the model's name, a zero byte and the policy prompt.
std::string guardianReuseKey(const std::shared_ptr<sdk::model::LLM>& model);

// Transcript entries of the parent's canonical history: user and assistant
// texts, tool calls and results (their raw input or output as indented JSON
// when the event carries one). Blank texts give no entry.
std::vector<guardianTranscriptEntry> collectGuardianTranscriptEntries(
    const std::vector<sdk::session::Event>& events);
std::vector<guardianTranscriptEntry> collectGuardianTranscriptEntries(
    std::span<const sdk::session::Event* const> events);
std::optional<guardianTranscriptEntry> guardianTranscriptEntryFromEvent(
    const sdk::session::Event& event);
// The tool-call record's name, else the first word of the update's title,
// else the update's kind; blank when none.
std::string toolNameFromSessionEvent(const sdk::session::Event& event);
// Two-space indentation, object keys sorted.
std::string mustPrettyJSON(const base::Json& value);

// The entries that fit the budgets (10000 estimated tokens for user and
// assistant texts, another 10000 for tool entries, at most 40 entries besides
// user messages; the first and last user messages first), in transcript
// order with their texts cut, and whether any entry was left out.
struct guardianSelection {
  std::vector<guardianTranscriptEntry> entries;
  bool omitted = false;
};
guardianSelection selectGuardianTranscriptEntries(
    const std::vector<guardianTranscriptEntry>& entries);
bool isGuardianToolEntry(const guardianTranscriptEntry& entry);
// The trimmed text; when its estimate (code points / 4 + 1) exceeds
// `max_tokens`, its head and tail around "\n<guardian_truncated />\n".
std::string guardianTruncateText(std::string_view text, std::int64_t max_tokens);
// Code points of the trimmed text / 4 + 1; 0 for a blank text.
std::int64_t guardianEstimateTokens(std::string_view text);

// The planned action as indented JSON with sorted keys: the tool, the
// payload's reason, justification, permissions and arguments (else the
// call's input), without identifier keys, every text cut to 16000 tokens.
base::Result<std::string> guardianPlannedActionJSON(
    const gateway::core::ApprovalReviewRequest& request);
// Removes identifier keys from objects at every depth.
void stripIDFields(base::Json& value);
bool isGuardianIDField(std::string_view key);

// The prompt of one review, with the number of transcript entries the parent
// yielded and of the events they came from (what the cursor records once the
// review is committed).
struct guardianPrompt {
  std::string text;
  std::int64_t eventCount = 0;
  std::int64_t parentEvents = 0;
};
base::Result<guardianPrompt> buildGuardianPromptItems(
    const gateway::core::ApprovalReviewRequest& request,
    const std::vector<sdk::session::Event>& parent_events, bool has_cursor,
    const guardianTranscriptCursor& cursor);
// The same over events held elsewhere. A delta whose cursor knows the
// parent's events looks only at the events added since: a history only grows.
base::Result<guardianPrompt> buildGuardianPromptItems(
    const gateway::core::ApprovalReviewRequest& request,
    std::span<const sdk::session::Event* const> parent_events, bool has_cursor,
    const guardianTranscriptCursor& cursor);
// The review prompt as a canonical user event of "guardian_input".
sdk::session::Event guardianUserEvent(std::string_view prompt);
// The parent header as the reviewing agent's session: id "<id>-approval-review",
// metadata {"guardian": true, "source": "auto-review"}, no participants.
sdk::session::Session guardianSessionForParent(const sdk::session::Session& parent);

struct guardianAnswer {
  sdk::session::Event event;
  std::string text;
};
// Runs the reviewing agent over `history` and returns its last assistant event.
base::Result<guardianAnswer> runGuardianAgent(const base::Context& ctx,
                                              sdk::runtime::AgentFactory& factory,
                                              const std::shared_ptr<sdk::model::LLM>& model,
                                              const std::vector<sdk::session::SharedEvent>& history,
                                              const sdk::model::OutputSpec& output,
                                              const sdk::session::Session& parent);

// The assessment in the answer: the answer itself, its fenced content, or
// any balanced object in it, whichever decodes first.
base::Result<guardianReviewModelOutput> parseGuardianAssessment(std::string_view answer);
std::vector<std::string> guardianJSONCandidates(std::string_view answer);
std::optional<std::string> stripGuardianJSONFence(std::string_view answer);
std::vector<std::string> extractGuardianJSONObjects(std::string_view answer);
// "low", "medium", "high", "critical" or "unknown".
std::string normalizeReviewLabel(std::string_view label);
// "low", "medium", "high" or "unknown".
std::string normalizeAuthorizationLabel(std::string_view label);

}  // namespace nuvrel::app::gatewayapp
