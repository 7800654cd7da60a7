#pragma once
// Approval requests as prompts: what the prompt shows (question, detail rows,
// choices), and the waiter that turns the user's answer into the one decision
// submitted on the turn. Every text here comes from the model's tool call, so
// each row is cleaned of terminal sequences and kept to one line.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/sync/chan.h"
#include "gateway/core/event.h"
#include "gateway/core/turn.h"
#include "tui/driver/driver.h"
#include "tui/program/app_messages.h"
#include "tui/program/program_sender.h"

namespace nuvrel::tui::tuiapp {

inline constexpr char kApprovalPromptTitle[] = "Approval Required";
// The detail row added when the tool call's input holds control characters.
inline constexpr char kApprovalControlWarning[] =
    "the command holds control characters (shown as ␛ ␇ ^X \\xNN <U+XXXX>); read it whole "
    "before allowing it";

using PromptReply = std::shared_ptr<base::Chan<PromptResponse>>;

// The prompt for `approval` (none: a bare question with free-form input).
PromptRequestMsg approvalToPromptRequest(const gateway::core::ApprovalPayload* approval,
                                         PromptReply reply);
// (tool name trimmed, whole command preview); both empty without a payload.
std::pair<std::string, std::string> approvalToolSummary(
    const gateway::core::ApprovalPayload* approval);
// "network: <what the grant opens>; read: a, b, c, ...; write: ..." compacted
// to 240.
std::string approvalPermissionsPreview(const gateway::core::JSONMap& perms);
// The texts of a list (or a single text), trimmed, blanks and non-texts dropped.
std::vector<std::string> approvalStringList(const base::Json& value);
// The list joined with ", ", cut to `limit` entries and "..." when longer.
std::string compactStringList(const base::Json& value, int limit);

// The option allows when its kind, name or id (trimmed, any case) begins
// with "allow" or "approve".
bool approvalOptionAllows(std::string_view kind, std::string_view name, std::string_view id);
// The first option that does not allow, selected; else (every option
// allows, none, or no payload) the outcome "rejected".
gateway::core::ApprovalDecision rejectionApprovalDecision(
    const gateway::core::ApprovalPayload* approval);

// The decision for the answer: an option by id, a yes-word, else the
// rejection (the first option that does not allow, or "rejected").
gateway::core::ApprovalDecision approvalDecisionFromPrompt(
    const gateway::core::ApprovalPayload& approval, const std::string& line,
    const std::optional<base::Error>& err);

// Posts the prompt through `send` and starts the waiter on the sender; the
// waiter submits exactly one decision on the turn, or none once `ctx` ends,
// and sends `allowed` (when not empty) once a decision that allows the call
// was taken: the transcript stops showing the call as waiting. Returns at
// once; does nothing without a turn, a payload or a send function.
void sendApprovalPrompt(const base::Context& ctx, const std::shared_ptr<driver::Turn>& turn,
                        const gateway::core::ApprovalPayload* approval, const SendFunc& send,
                        ProgramSender* sender, TranscriptEventsMsg allowed = {});
// The waiter's body: blocks until the reply or the end of `ctx`.
void awaitApprovalPrompt(const base::Context& ctx, const std::shared_ptr<driver::Turn>& turn,
                         const gateway::core::ApprovalPayload& approval, const PromptReply& reply,
                         const SendFunc& send, const TranscriptEventsMsg& allowed = {});

}  // namespace nuvrel::tui::tuiapp
