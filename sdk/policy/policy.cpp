/*
 * Implements policy modes and a registry that finds them by name, plus copies and the JSON form of
 * the policy records. A MemoryRegistry keys each mode on its name lowercased and trimmed, so a
 * lookup ignores case and surrounding blanks. NamedMode wraps an optional decision callback: it
 * passes the callback a copy of the tool context and normalizes what comes back. The clone helpers
 * trim text and drop blank list entries rather than copying verbatim, so a copy can differ from
 * its source. Each JSON decoder reads the same keys its encoder writes.
 */
#include "sdk/policy/policy.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/json/record_reader.h"

namespace nuvrel::sdk::policy {
namespace {

using base::Json;
using base::DecodeRecord;
using Reader = base::RecordReader;

// Lowercases, then trims, so " Plan " and "plan" map to the same key "plan".
std::string registryKey(std::string_view name) {
  return base::TrimSpace(base::ToLower(name));
}

// Trims each entry and drops the blank ones: {" /a ", " ", ""} gives {"/a"}.
std::vector<std::string> cloneStringSlice(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    std::string trimmed = base::TrimSpace(value);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// NamedMode and the registry

base::Result<Decision> NamedMode::DecideTool(const base::Context& ctx, const ToolContext& input) {
  // A mode with no callback allows every call.
  if (!Decide) return Decision{.Action = kActionAllow};
  // The callback gets its own copy of the context, so changes it makes never reach the caller's
  // input.
  auto decision = Decide(ctx, CloneToolContext(input));
  // A failed decision is returned as it is, error included.
  if (!decision) return decision;
  // A successful decision is normalized: action and reason are trimmed, and the constraints go
  // through NormalizeConstraints.
  return CloneDecision(*decision);
}

std::string NamedMode::Name() const {
  // Register keys on this trimmed ID, so an ID that is only blanks cannot be registered.
  return base::TrimSpace(ID);
}

base::Status MemoryRegistry::Register(std::shared_ptr<Mode> mode) {
  // Delegates to the free Register, so both entry points apply the same checks; this is never null
  // here.
  return policy::Register(this, std::move(mode));
}

base::Status Register(MemoryRegistry* registry, std::shared_ptr<Mode> mode) {
  if (registry == nullptr) return std::unexpected(base::Error::New("sdk/policy: registry is nil"));
  if (!mode) return std::unexpected(base::Error::New("sdk/policy: mode is required"));
  std::string key = registryKey(mode->Name());
  // A name that is blank after trimming is rejected, so the map never holds an empty key.
  if (key.empty()) return std::unexpected(base::Error::New("sdk/policy: mode name is required"));
  // Assignment replaces any mode already under the key, so registering "Plan" after "plan" keeps
  // only the later one.
  registry->modes_[std::move(key)] = std::move(mode);
  return base::Ok();
}

base::Result<LookupResult> MemoryRegistry::Lookup(const base::Context& /*ctx*/,
                                                  std::string_view name) const {
  auto it = modes_.find(registryKey(name));
  // An unknown name is not an error: it returns an empty LookupResult, and only a match sets
  // Found.
  if (it == modes_.end()) return LookupResult{};
  return LookupResult{.Mode = it->second, .Found = true};
}

// Takes the modes by value and moves each one into the registry.
base::Result<std::shared_ptr<MemoryRegistry>> NewMemory(std::vector<std::shared_ptr<Mode>> modes) {
  auto registry = std::make_shared<MemoryRegistry>();
  for (std::shared_ptr<Mode>& mode : modes) {
    // Stops at the first mode that fails to register and returns its error; the modes registered
    // before it are discarded with the registry.
    if (auto ok = registry->Register(std::move(mode)); !ok) return std::unexpected(ok.error());
  }
  return registry;
}

// ---------------------------------------------------------------------------
// Copies

ToolContext CloneToolContext(const ToolContext& input) {
  ToolContext out;
  out.Session = session::CloneSession(input.Session);
  out.State = session::CloneState(input.State.Get());
  out.Tool = tool::CloneDefinition(input.Tool);
  out.Call = tool::CloneCall(input.Call);
  out.Sandbox = sandbox::CloneDescriptor(input.Sandbox);
  // The mode name is copied unchanged; only the options are trimmed.
  out.Mode = input.Mode;
  out.Options = CloneModeOptions(input.Options);
  return out;
}

ModeOptions CloneModeOptions(const ModeOptions& options) {
  // The copy is normalized: both roots are trimmed, and blank extra roots are dropped.
  return ModeOptions{
      .WorkspaceRoot = base::TrimSpace(options.WorkspaceRoot),
      .TempRoot = base::TrimSpace(options.TempRoot),
      .ExtraReadRoots = cloneStringSlice(options.ExtraReadRoots),
      .ExtraWriteRoots = cloneStringSlice(options.ExtraWriteRoots),
  };
}

Decision CloneDecision(const Decision& decision) {
  Decision out;
  out.Action = base::TrimSpace(decision.Action);
  out.Reason = base::TrimSpace(decision.Reason);
  out.Constraints = sandbox::NormalizeConstraints(decision.Constraints);
  out.Metadata = decision.Metadata;
  out.Approval = decision.Approval;
  return out;
}

// ---------------------------------------------------------------------------
// JSON

Json ToJson(const ModeOptions& options) {
  Json out = Json::object();
  base::PutString(out, "workspace_root", options.WorkspaceRoot);
  base::PutString(out, "temp_root", options.TempRoot);
  base::PutStringList(out, "extra_read_roots", options.ExtraReadRoots);
  base::PutStringList(out, "extra_write_roots", options.ExtraWriteRoots);
  return out;
}

Json ToJson(const ToolContext& input) {
  Json out = Json::object();
  out["session"] = session::ToJson(input.Session);
  // State is written only when it is not empty.
  if (!input.State.Empty()) out["state"] = base::SortKeys(input.State.Get());
  out["tool"] = tool::ToJson(input.Tool);
  out["call"] = tool::ToJson(input.Call);
  out["sandbox"] = sandbox::ToJson(input.Sandbox);
  base::PutString(out, "mode", input.Mode);
  // Options go through PutObject rather than plain assignment, so their key can be left out.
  base::PutObject(out, "options", ToJson(input.Options));
  return out;
}

Json ToJson(const Decision& decision) {
  Json out = Json::object();
  base::PutString(out, "action", decision.Action);
  base::PutString(out, "reason", decision.Reason);
  // Constraints are written only when they differ from default-constructed ones.
  if (decision.Constraints != sandbox::Constraints{}) {
    out["constraints"] = sandbox::ToJson(decision.Constraints);
  }
  if (!decision.Metadata.Empty()) out["metadata"] = base::SortKeys(decision.Metadata.Get());
  // Approval is optional and written only when present.
  if (decision.Approval) out["approval"] = session::ToJson(*decision.Approval);
  return out;
}

base::Status FromJson(const Json& json, ModeOptions& out) {
  return DecodeRecord(json, "policy.ModeOptions", out, [](Reader& r, ModeOptions& v) {
    r.String("workspace_root", v.WorkspaceRoot);
    r.String("temp_root", v.TempRoot);
    r.StringList("extra_read_roots", v.ExtraReadRoots);
    r.StringList("extra_write_roots", v.ExtraWriteRoots);
  });
}

base::Status FromJson(const Json& json, ToolContext& out) {
  return DecodeRecord(json, "policy.ToolContext", out, [](Reader& r, ToolContext& v) {
    r.Record("session", v.Session);
    r.Map("state", v.State);
    r.Record("tool", v.Tool);
    r.Record("call", v.Call);
    r.Record("sandbox", v.Sandbox);
    r.String("mode", v.Mode);
    r.Record("options", v.Options);
  });
}

base::Status FromJson(const Json& json, Decision& out) {
  return DecodeRecord(json, "policy.Decision", out, [](Reader& r, Decision& v) {
    r.String("action", v.Action);
    r.String("reason", v.Reason);
    r.Record("constraints", v.Constraints);
    r.Map("metadata", v.Metadata);
    // approval is read as an optional field, matching the encoder, which writes it only when set.
    r.Optional("approval", v.Approval);
  });
}

}  // namespace nuvrel::sdk::policy
