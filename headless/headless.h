#pragma once
// Runs exactly one gateway turn to its end without user interaction and
// returns the final answer: the core of the command line's headless mode.
// It needs only something that can begin a turn.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "gateway/core/contracts.h"
#include "gateway/core/event.h"
#include "gateway/core/gateway.h"
#include "gateway/core/turn.h"
#include "sdk/session/session.h"

namespace nuvrel::headless {

// The one capability RunOnce needs.
class Starter {
 public:
  virtual ~Starter() = default;
  virtual base::Result<gateway::core::BeginTurnResult> BeginTurn(
      const base::Context& ctx, const gateway::core::BeginTurnRequest& request) = 0;
};

// A Starter that begins its turns on `gateway`.
std::shared_ptr<Starter> GatewayStarter(std::shared_ptr<gateway::core::Gateway> gateway);

// Decides an approval request; `payload` may be null.
using ApprovalResolver = std::function<base::Result<gateway::core::ApprovalDecision>(
    const base::Context& ctx, const gateway::core::ApprovalPayload* payload)>;

// The one policy word with a meaning: approve every request.
inline constexpr char kApproveAll[] = "approve_all";

struct Result {
  sdk::session::Session Session{};  // as BeginTurn returned it
  // The trimmed text of the last assistant narrative whose text is not blank.
  std::string Output{};
  // The cursor of the last envelope read, error envelopes included.
  std::string Cursor{};
  // Of the last event whose usage reported more than 0.
  std::int64_t PromptTokens = 0;
};

// Told of each approval refused in a run: by its resolver or policy, or by
// the automatic reviewer (an approval review event that says denied).
// `payload` may be null.
using RefusalNotifier = std::function<void(const gateway::core::ApprovalPayload* payload)>;

// Begins the turn, reads its events until the queue closes and answers its
// approval requests, then closes the handle; `refused` (may be null) hears
// of each refusal. Returns what was gathered and the error that ended the
// run early (nil when the turn ran to its end): the BeginTurn error (with an
// empty result), the gateway Error of an error envelope, or the resolver's
// or Submit's error.
std::pair<Result, base::Error> RunOnce(const base::Context& ctx, Starter& starter,
                                       const gateway::core::BeginTurnRequest& request,
                                       std::string_view approval_policy,
                                       const ApprovalResolver& resolver,
                                       const RefusalNotifier& refused = nullptr);

// The resolver's answer when there is one; otherwise "approved" for exactly
// "approve_all" and "rejected" for any other word.
base::Result<gateway::core::ApprovalDecision> resolveApproval(
    const base::Context& ctx, std::string_view approval_policy, const ApprovalResolver& resolver,
    const gateway::core::ApprovalPayload* payload);

// The warning a run without a user gives for an approval it refused, naming
// the call: "approval refused for BASH call c1 (touch /x): nobody can
// approve in a headless run", or, where the automatic reviewer denied it,
// the first line of the review's text after the call. The command or path
// is cut to one short line, the review's text to one line; each of
// `secrets` is masked in them first (base::MaskSecretsIn), so that a key cut
// in half is never left. `payload` may be null.
std::string RefusedApprovalWarning(const gateway::core::ApprovalPayload* payload,
                                   const std::vector<std::string>& secrets = {});

// The text to write on an output stream. Bound for a terminal (`terminal`),
// it loses escape sequences and control characters as the UI's transcript
// does: a model's answer or a provider's error body could otherwise retitle
// the window, write the clipboard or make the terminal type replies into
// the session. Bound for a pipe or file, every byte stays.
std::string ForOutput(std::string_view text, bool terminal);

// Whether descriptor `fd` is a terminal.
bool IsTerminal(int fd);

}  // namespace nuvrel::headless
