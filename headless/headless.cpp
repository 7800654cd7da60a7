#include "headless/headless.h"

#include <unistd.h>

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/term/text/text.h"
#include "base/text/text.h"
#include "gateway/core/errors.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::headless {
namespace {

namespace core = gateway::core;

class gatewayStarter : public Starter {
 public:
  explicit gatewayStarter(std::shared_ptr<core::Gateway> gateway) : gateway_(std::move(gateway)) {}
  base::Result<core::BeginTurnResult> BeginTurn(const base::Context& ctx,
                                                const core::BeginTurnRequest& request) override {
    return gateway_->BeginTurn(ctx, request);
  }

 private:
  std::shared_ptr<core::Gateway> gateway_;
};

// Closes the handle on every way out.
class HandleCloser {
 public:
  explicit HandleCloser(core::TurnHandle& handle) : handle_(handle) {}
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  ~HandleCloser() { (void)handle_.Close(); }

 private:
  core::TurnHandle& handle_;
};

}  // namespace

std::shared_ptr<Starter> GatewayStarter(std::shared_ptr<core::Gateway> gateway) {
  return std::make_shared<gatewayStarter>(std::move(gateway));
}

base::Result<core::ApprovalDecision> resolveApproval(const base::Context& ctx,
                                                     std::string_view approval_policy,
                                                     const ApprovalResolver& resolver,
                                                     const core::ApprovalPayload* payload) {
  if (resolver) return resolver(ctx, payload);
  // Only the exact word approves: no trimming, no case folding.
  if (approval_policy == kApproveAll) {
    return core::ApprovalDecision{.Outcome = core::kApprovalApproved, .Approved = true};
  }
  return core::ApprovalDecision{.Outcome = core::kApprovalRejected, .Approved = false};
}

std::pair<Result, base::Error> RunOnce(const base::Context& ctx, Starter& starter,
                                       const core::BeginTurnRequest& request,
                                       std::string_view approval_policy,
                                       const ApprovalResolver& resolver) {
  auto begun = starter.BeginTurn(ctx, request);
  if (!begun) return {Result{}, begun.error()};
  Result result;
  result.Session = begun->Session;
  std::shared_ptr<core::TurnHandle> handle = begun->Handle;
  if (!handle) return {std::move(result), base::Error()};
  HandleCloser closer(*handle);

  while (std::optional<core::EventEnvelope> envelope = handle->Events().Pop()) {
    result.Cursor = envelope->Cursor;
    if (envelope->Err) return {std::move(result), envelope->Err->AsError()};
    const core::Event& event = envelope->Event;
    if (event.Kind == core::kEventApprovalRequested) {
      const core::ApprovalPayload* payload =
          event.ApprovalPayload ? &*event.ApprovalPayload : nullptr;
      auto decision = resolveApproval(ctx, approval_policy, resolver, payload);
      if (!decision) return {std::move(result), decision.error()};
      auto submitted = handle->Submit(
          ctx, {.Kind = core::kSubmissionApproval, .Approval = std::move(*decision)});
      if (!submitted) return {std::move(result), submitted.error()};
      continue;
    }
    if (event.Narrative && event.Narrative->Role == core::kRoleAssistant) {
      if (std::string text = base::TrimSpace(event.Narrative->Text); !text.empty()) {
        result.Output = std::move(text);
      }
    }
    if (event.Usage && event.Usage->PromptTokens > 0) {
      result.PromptTokens = event.Usage->PromptTokens;
    }
  }
  return {std::move(result), base::Error()};
}

std::string RefusedApprovalWarning(const core::ApprovalPayload* payload) {
  std::string call = "a tool call";
  if (payload != nullptr && !base::IsBlank(payload->ToolName)) {
    call = base::TrimSpace(payload->ToolName);
    if (!base::IsBlank(payload->ToolCallID))
      call += " call " + base::TrimSpace(payload->ToolCallID);
    // What the call would do, as far as one short line tells it.
    for (std::string_view key : {"command", "path", "file_path"}) {
      const base::Json* value = base::Field(*payload->RawInput, key);
      if (value == nullptr || !value->is_string()) continue;
      const std::string text = base::TrimSpace(value->get<std::string>());
      if (text.empty()) continue;
      const std::size_t nl = text.find('\n');
      constexpr int kMostCells = 80;
      std::string shown = base::term::Truncate(text.substr(0, nl), kMostCells, "...");
      if (nl != std::string::npos && !shown.ends_with("...")) shown += "...";
      call += " (" + shown + ")";
      break;
    }
  }
  return "approval refused for " + call + ": nobody can approve in a headless run";
}

std::string ForOutput(std::string_view text, bool terminal) {
  return terminal ? tui::tuikit::SanitizeLogText(text) : std::string(text);
}

bool IsTerminal(int fd) {
  return ::isatty(fd) == 1;
}

}  // namespace nuvrel::headless
