/*
 * Implements the plan tool, which replaces the agent's whole step list on each call. Call decodes
 * the raw input into Args, trims and checks every entry, then answers with a JSON object holding a
 * fixed message, the cleaned entries and the trimmed explanation. Nothing is stored between calls;
 * the entries are only echoed back. ToJson and FromJson at the end convert Entry and Args to and
 * from JSON, and decodeArgs relies on them.
 */
#include "sdk/tool/builtin/plan/plan.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/tool/builtin/internal/toolutil/toolutil.h"

namespace nuvrel::sdk::tool::builtin::plan {
namespace {

using base::Json;

// Unlike toolutil::DecodeArgs, this parses the input directly, so empty input fails as a syntax
// error. Parse errors and shape errors are both wrapped with the tool name.
base::Result<Args> decodeArgs(const tool::Call& call) {
  Args args;
  auto parsed = base::Parse(call.Input);
  base::Status decoded = parsed ? FromJson(*parsed, args) : std::unexpected(parsed.error());
  if (!decoded) {
    return std::unexpected(base::Errorf("tool: decode args for %q: %w", kName, decoded.error()));
  }
  return args;
}

bool validStatus(std::string_view status) {
  return status == kStatusPending || status == kStatusInProgress || status == kStatusCompleted;
}

// Builds a new list and leaves the input untouched; validation stops at the first bad entry.
base::Result<std::vector<Entry>> normalizeEntries(const std::vector<Entry>& entries) {
  std::vector<Entry> out;
  out.reserve(entries.size());
  int in_progress = 0;
  for (const Entry& entry : entries) {
    // Trimming comes before the checks, so " completed " is accepted and content of only spaces
    // counts as empty.
    Entry e{.Content = base::TrimSpace(entry.Content), .Status = base::TrimSpace(entry.Status)};
    if (e.Content.empty()) {
      return std::unexpected(base::Errorf("tool: %q entries.content is required", kName));
    }
    if (!validStatus(e.Status)) {
      return std::unexpected(base::Errorf(
          "tool: %q entries.status must be pending, in_progress, or completed", kName));
    }
    if (e.Status == kStatusInProgress) ++in_progress;
    out.push_back(std::move(e));
  }
  // The in_progress limit is checked after the loop, so two in_progress entries fail only when
  // every entry is otherwise valid. Zero in_progress entries is allowed.
  if (in_progress > 1) {
    return std::unexpected(base::Errorf("tool: %q allows at most one in_progress entry", kName));
  }
  return out;
}

Json schema() {
  Json entry_properties = Json::object();
  entry_properties["content"] = Json{{"type", "string"}};
  entry_properties["status"] =
      Json{{"type", "string"},
           {"enum", Json::array({kStatusPending, kStatusInProgress, kStatusCompleted})}};
  Json entry = Json::object();
  entry["type"] = "object";
  entry["properties"] = std::move(entry_properties);
  entry["required"] = Json::array({"content", "status"});

  Json properties = Json::object();
  properties["explanation"] = Json{
      {"type", "string"}, {"description", "Optional short note explaining why the plan changed."}};
  properties["entries"] = Json{{"type", "array"},
                               {"description", "The complete current plan."},
                               {"items", std::move(entry)}};

  Json out = Json::object();
  out["type"] = "object";
  out["properties"] = std::move(properties);
  out["required"] = Json::array({"entries"});
  return out;
}

}  // namespace

tool::Definition Tool::Definition() const {
  return tool::Definition{
      .Name = kName,
      .Description =
          "Replace the current execution plan for non-trivial multi-step work. Keep "
          "steps concise and provide the full current list.",
      .InputSchema = schema(),
  };
}

// The context is unused: the call neither checks for cancellation nor blocks.
base::Result<tool::Result> Tool::Call(const base::Context& /*ctx*/, const tool::Call& call) {
  auto args = decodeArgs(call);
  if (!args) return std::unexpected(args.error());
  auto entries = normalizeEntries(args->Entries);
  if (!entries) return std::unexpected(entries.error());

  Json listed = Json::array();
  for (const Entry& e : *entries) listed.push_back(ToJson(e));
  Json object = Json::object();
  object["message"] = "Plan updated";
  object["entries"] = std::move(listed);
  // Explanation is always present in the output; whitespace-only text becomes an empty string.
  object["explanation"] = base::TrimSpace(args->Explanation);

  auto result = internal::toolutil::JSONResult(kName, object);
  if (!result) return std::unexpected(result.error());
  // JSONResult leaves ID empty, so the trimmed call ID is set afterwards.
  result->ID = base::TrimSpace(call.ID);
  return result;
}

Json ToJson(const Entry& v) {
  return Json{{"content", v.Content}, {"status", v.Status}};
}

base::Status FromJson(const Json& json, Entry& out) {
  // A non-object element is rejected with "plan.Entry" as the type name in the error.
  if (auto ok = base::CheckObject(json, "plan.Entry"); !ok) return ok;
  auto content = base::GetString(json, "content");
  if (!content) return std::unexpected(content.error());
  auto status = base::GetString(json, "status");
  if (!status) return std::unexpected(status.error());
  out = Entry{.Content = std::move(*content), .Status = std::move(*status)};
  return base::Ok();
}

// Decodes into a local Args and moves it into out only on success, so a failed decode leaves out
// unchanged.
base::Status FromJson(const Json& json, Args& out) {
  if (auto ok = base::CheckObject(json, "plan.Args"); !ok) return ok;
  Args args;
  auto explanation = base::GetString(json, "explanation");
  if (!explanation) return std::unexpected(explanation.error());
  args.Explanation = std::move(*explanation);
  if (const Json* entries = base::Field(json, "entries");
      entries != nullptr && !entries->is_null()) {
    if (!entries->is_array()) {
      return std::unexpected(base::JsonTypeError(*entries, "[]plan.Entry"));
    }
    for (const Json& element : *entries) {
      Entry entry;
      // The first bad element ends decoding with that element's error.
      if (auto ok = FromJson(element, entry); !ok) return ok;
      args.Entries.push_back(std::move(entry));
    }
  }
  out = std::move(args);
  return base::Ok();
}

}  // namespace nuvrel::sdk::tool::builtin::plan
