/*
 * Builds the prompt shown when a tool call needs approval, and turns the user's typed answer into
 * the single decision submitted on the turn. approvalToPromptRequest assembles the question,
 * detail rows and choices from the payload, using the list and permission helpers to shorten long
 * values. sendApprovalPrompt posts that request and hands the ProgramSender a waiter that runs
 * awaitApprovalPrompt. The waiter blocks on the one-slot reply channel, maps the line through
 * approvalDecisionFromPrompt and submits the result. A refusal goes through
 * rejectionApprovalDecision, which prefers the payload's own first non-allowing option over a bare
 * "rejected".
 */
#include "tui/overlays/approval_prompt.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/sandbox/sandbox.h"
#include "tui/transcript/approval_text.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {

namespace core = gateway::core;

namespace {

// Cap on the whole permissions preview, applied after its parts are joined with "; ".
constexpr int kPermissionsLimit = 240;
// Paths kept per read or write list; four read paths /a../d show as "/a, /b, /c, ...".
constexpr int kPathListLimit = 3;

// One row of text from the tool call on one line, its control characters
// shown rather than dropped: what is approved is seen to its last byte.
std::string cleanRow(std::string_view text) {
  // Escapes become visible marks first, so "\x1b[1m" shows as "␛[1m". Any newline still left then
  // becomes a space so the row stays one line, and the trim runs last.
  std::string clean = tuikit::ShowControlCharacters(text);
  std::replace(clean.begin(), clean.end(), '\n', ' ');
  return base::TrimSpace(clean);
}

// Any text of the input, at any depth, with a control character in it.
bool holdsControlCharacters(const base::Json& value) {
  // Checks strings, object keys and the values beneath them, and array elements. Numbers, booleans
  // and null never count; for an array the keys are index strings, which hold no controls.
  if (value.is_string()) {
    return tuikit::HasControlCharacters(value.get_ref<const std::string&>());
  }
  if (value.is_object() || value.is_array()) {
    for (const auto& [key, item] : value.items()) {
      if (tuikit::HasControlCharacters(key) || holdsControlCharacters(item)) return true;
    }
  }
  return false;
}

bool optionAllows(const core::ApprovalOption& option) {
  return approvalOptionAllows(option.Kind, option.Name, option.ID);
}

}  // namespace

// Each field is judged by its prefix after trimming and lowercasing, so " ALLOW_ALWAYS " and
// "approve-1" allow and "disallow" does not. One allowing field is enough, even when the other two
// read as a refusal.
bool approvalOptionAllows(std::string_view kind, std::string_view name, std::string_view id) {
  for (std::string_view field : {kind, name, id}) {
    const std::string v = base::ToLower(base::TrimSpace(field));
    if (v.starts_with("allow") || v.starts_with("approve")) return true;
  }
  return false;
}

// Option order decides. With options a (allow), " r1 " (reject) and r2, the result selects "r1",
// trimmed. Approved is left at its default.
core::ApprovalDecision rejectionApprovalDecision(const core::ApprovalPayload* approval) {
  if (approval != nullptr) {
    for (const core::ApprovalOption& option : approval->Options) {
      if (!optionAllows(option)) {
        return core::ApprovalDecision{.Outcome = "selected",
                                      .OptionID = base::TrimSpace(option.ID)};
      }
    }
  }
  return core::ApprovalDecision{.Outcome = "rejected"};
}

// Takes an array or a single value. Non-strings such as 7 and blank strings are skipped, so the
// result may be empty.
std::vector<std::string> approvalStringList(const base::Json& value) {
  std::vector<std::string> out;
  auto add = [&out](const base::Json& v) {
    if (!v.is_string()) return;
    std::string t = base::TrimSpace(v.get_ref<const std::string&>());
    if (!t.empty()) out.push_back(std::move(t));
  };
  if (value.is_array()) {
    for (const base::Json& v : value) add(v);
  } else {
    add(value);
  }
  return out;
}

std::string compactStringList(const base::Json& value, int limit) {
  std::vector<std::string> items = approvalStringList(value);
  // A limit of zero or less means no cut. Five items with limit 3 give "a, b, c, ...".
  if (limit > 0 && static_cast<int>(items.size()) > limit) {
    items.resize(static_cast<std::size_t>(limit));
    items.push_back("...");
  }
  return base::Join(items, ", ");
}

std::string approvalPermissionsPreview(const core::JSONMap& perms) {
  const base::Json& m = perms.Get();
  // Returns "" for null, a non-object or an empty map.
  if (!m.is_object() || m.empty()) return "";
  std::vector<std::string> parts;
  if (auto net = m.find("network"); net != m.end() && net->is_object()) {
    // Only a JSON boolean true adds the network part; the text "true" or false adds nothing.
    if (auto en = net->find("enabled"); en != net->end() && en->is_boolean() && en->get<bool>()) {
      parts.push_back(std::string("network: ") + sdk::sandbox::kNetworkGrantText);
    }
  }
  if (auto fs = m.find("file_system"); fs != m.end() && fs->is_object()) {
    // Read always comes before write. A missing key, or a list with no usable strings, adds no
    // part.
    for (const char* key : {"read", "write"}) {
      auto it = fs->find(key);
      if (it == fs->end()) continue;
      const std::string list = compactStringList(*it, kPathListLimit);
      if (!list.empty()) parts.push_back(std::string(key) + ": " + list);
    }
  }
  return compactString(base::Join(parts, "; "), kPermissionsLimit);
}

std::pair<std::string, std::string> approvalToolSummary(const core::ApprovalPayload* approval) {
  // Without a payload both strings are empty. Limit 0 means the preview is not cut.
  if (approval == nullptr) return {};
  // The whole command: what is approved must be seen to its end.
  return {base::TrimSpace(approval->ToolName), approvalCommandPreview(approval->RawInput, 0)};
}

PromptRequestMsg approvalToPromptRequest(const core::ApprovalPayload* approval, PromptReply reply) {
  PromptRequestMsg req;
  req.Title = kApprovalPromptTitle;
  req.Response = std::move(reply);
  // Without a payload the prompt has no details or choices, so it accepts free-form input.
  if (approval == nullptr) {
    req.Prompt = "approval required";
    req.AllowFreeformInput = true;
    return req;
  }
  const auto [tool, command] = approvalToolSummary(approval);
  req.Prompt = cleanRow(tool);
  if (req.Prompt.empty()) req.Prompt = "approval required";
  // Empty values give no row at all. Callers compact before cleaning, so shown escapes can
  // lengthen a row after its cut.
  auto row = [&req](const char* label, std::string value, bool emphasis) {
    value = cleanRow(value);
    if (!value.empty()) req.Details.push_back(PromptDetail{label, std::move(value), emphasis});
  };
  // The command keeps its lines (the preview has shown its controls).
  if (!command.empty()) req.Details.push_back(PromptDetail{"Command", command, true});
  // Scans the raw input, not the preview, so a control anywhere in it, even in a key, adds the
  // warning.
  if (holdsControlCharacters(approval->RawInput.Get())) {
    req.Details.push_back(PromptDetail{"Warning", kApprovalControlWarning, true});
  }
  row("Reason", compactString(approval->Reason, kApprovalPreviewLimit), false);
  row("Justification", compactString(approval->Justification, kApprovalPreviewLimit), false);
  row("Sandbox", compactString(approval->SandboxPermissions, kApprovalPreviewLimit), false);
  // An empty rule list adds no row; {"git", "push"} shows as "git push".
  if (!approval->PrefixRule.empty()) {
    row("Prefix rule", compactString(base::Join(approval->PrefixRule, " "), kApprovalPreviewLimit),
        false);
  }
  row("Permissions", approvalPermissionsPreview(approval->AdditionalPermissions), false);
  for (const core::ApprovalOption& option : approval->Options) {
    const std::string id = base::TrimSpace(option.ID);
    // An option with a blank id is left out, because answers are matched by id. A blank name falls
    // back to the id, so {"deny", " ", ...} shows as "deny".
    if (id.empty()) continue;
    std::string label = cleanRow(option.Name);
    if (label.empty()) label = cleanRow(id);
    req.Choices.push_back(PromptChoice{std::move(label), id, cleanRow(option.Kind), false});
  }
  // Uses the first option even when it was skipped for a blank id, so the default can be "".
  if (!approval->Options.empty()) req.DefaultChoice = base::TrimSpace(approval->Options[0].ID);
  // Free-form input is offered only when no usable choice is left.
  req.AllowFreeformInput = req.Choices.empty();
  return req;
}

core::ApprovalDecision approvalDecisionFromPrompt(const core::ApprovalPayload& approval,
                                                  const std::string& line,
                                                  const std::optional<base::Error>& err) {
  const std::string answer = base::TrimSpace(line);
  // A prompt error or an empty line always refuses, even if the line names an allowing option.
  if (err || answer.empty()) return rejectionApprovalDecision(&approval);
  for (const core::ApprovalOption& option : approval.Options) {
    // Compares trimmed ids but returns the option's untrimmed ID. Ids are tried before the
    // yes-words, so an option whose id is "yes" wins over them.
    if (!base::TrimSpace(option.ID).empty() && base::TrimSpace(option.ID) == answer) {
      return core::ApprovalDecision{
          .Outcome = "selected", .OptionID = option.ID, .Approved = optionAllows(option)};
    }
  }
  const std::string word = base::ToLower(answer);
  // Yes-words give "approved" with no option id, even when the payload has options.
  if (word == "y" || word == "yes" || word == "allow" || word == "approve") {
    return core::ApprovalDecision{.Outcome = "approved", .Approved = true};
  }
  return rejectionApprovalDecision(&approval);
}

void awaitApprovalPrompt(const base::Context& ctx, const std::shared_ptr<driver::Turn>& turn,
                         const core::ApprovalPayload& approval, const PromptReply& reply,
                         const SendFunc& send, const TranscriptEventsMsg& allowed) {
  // An empty result, such as a closed channel, ends the waiter without a submission. The Done
  // check also drops an answer that is popped after the context has ended.
  std::optional<PromptResponse> response = reply->Pop(ctx);
  if (!response || ctx.Done()) return;
  core::SubmitRequest request;
  request.Kind = core::kSubmissionApproval;
  request.Approval = approvalDecisionFromPrompt(approval, response->Line, response->Err);
  // Submission does not depend on `send`, which is used only to report the outcome afterwards.
  base::Status submitted = turn->Submit(ctx, request);
  if (!send) return;
  if (!submitted) {
    send(LogChunkMsg{base::Sprintf("approval submit failed: %v\n", submitted.error())});
  } else if (request.Approval->Approved && !allowed.Events.empty()) {
    send(allowed);
  }
}

void sendApprovalPrompt(const base::Context& ctx, const std::shared_ptr<driver::Turn>& turn,
                        const core::ApprovalPayload* approval, const SendFunc& send,
                        ProgramSender* sender, TranscriptEventsMsg allowed) {
  if (!turn || approval == nullptr || !send) return;
  // Capacity one lets the prompt push its answer without blocking. The waiter pops only once, so
  // at most one decision is made.
  auto reply = std::make_shared<base::Chan<PromptResponse>>(1);
  send(approvalToPromptRequest(approval, reply));
  // The payload is captured by value, so the waiter does not read through the caller's pointer
  // after this function returns.
  auto waiter = [ctx, turn, payload = *approval, reply, send, allowed = std::move(allowed)] {
    awaitApprovalPrompt(ctx, turn, payload, reply, send, allowed);
  };
  // Without a sender the prompt is still shown, but nothing waits for its answer.
  if (sender != nullptr) sender->startWaiter(std::move(waiter));
}

}  // namespace nuvrel::tui::tuiapp
