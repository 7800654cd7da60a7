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
                                       const ApprovalResolver& resolver,
                                       const RefusalNotifier& refused) {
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
      if (!decision->Approved && refused) refused(payload);
      auto submitted = handle->Submit(
          ctx, {.Kind = core::kSubmissionApproval, .Approval = std::move(*decision)});
      if (!submitted) return {std::move(result), submitted.error()};
      continue;
    }
    if (event.Kind == core::kEventApprovalReview && event.ApprovalPayload &&
        event.ApprovalPayload->ReviewStatus == core::kReviewDenied && refused) {
      refused(&*event.ApprovalPayload);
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

std::string RefusedApprovalWarning(const core::ApprovalPayload* payload,
                                   const std::vector<std::string>& secrets) {
  // The first line of `text`, masked and then cut to `cells`.
  const auto firstLine = [&secrets](const std::string& text, int cells) {
    const std::string masked = base::MaskSecretsIn(base::TrimSpace(text), secrets);
    const std::size_t nl = masked.find('\n');
    std::string shown = base::term::Truncate(masked.substr(0, nl), cells, "...");
    if (nl != std::string::npos && !shown.ends_with("...")) shown += "...";
    return shown;
  };
  std::string call = "a tool call";
  if (payload != nullptr && !base::IsBlank(payload->ToolName)) {
    call = base::TrimSpace(payload->ToolName);
    if (!base::IsBlank(payload->ToolCallID))
      call += " call " + base::TrimSpace(payload->ToolCallID);
    // What the call would do, as far as one short line tells it.
    for (std::string_view key : {"command", "path", "file_path"}) {
      const base::Json* value = base::Field(*payload->RawInput, key);
      if (value == nullptr || !value->is_string() || base::IsBlank(value->get<std::string>())) {
        continue;
      }
      constexpr int kMostCells = 80;
      call += " (" + firstLine(value->get<std::string>(), kMostCells) + ")";
      break;
    }
  }
  std::string why = "nobody can approve in a headless run";
  if (payload != nullptr && payload->ReviewStatus == core::kReviewDenied) {
    constexpr int kMostReviewCells = 240;
    why = base::IsBlank(payload->ReviewText) ? "the automatic approval review denied it"
                                             : firstLine(payload->ReviewText, kMostReviewCells);
  }
  return "approval refused for " + call + ": " + why;
}

std::string ForOutput(std::string_view text, bool terminal) {
  return terminal ? tui::tuikit::SanitizeLogText(text) : std::string(text);
}

bool IsTerminal(int fd) {
  return ::isatty(fd) == 1;
}

}  // namespace nuvrel::headless
