/*
 * Normalises the sandbox value types and converts them to and from JSON. The Normalize and Clone
 * functions trim every string field, so that routing and backend matching compare trimmed values.
 * EffectiveConstraints folds a request's route hint, backend and permission into its constraints,
 * filling only fields the constraints leave empty. Each ToJson writes snake_case keys, and the
 * matching FromJson reads the same keys through DecodeRecord. Durations are written as integer
 * counts, stdin bytes as standard base64, and times in RFC 3339 with nanoseconds.
 */
#include "sdk/sandbox/sandbox.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/encoding/base64.h"
#include "base/fs/fs.h"
#include "base/json/record_reader.h"
#include "base/text/path.h"
#include "base/text/text.h"

namespace nuvrel::sdk::sandbox {
namespace {

using base::DecodeRecord;
using base::Json;
using Reader = base::RecordReader;

// The current value goes in as the starting integer, and the integer read is turned back into a
// Duration, mirroring ToJson, which writes count().
void ReadDuration(Reader& r, std::string_view key, base::Duration& out) {
  std::int64_t ns = out.count();
  r.Int(key, ns);
  out = base::Duration(ns);
}

// Bytes as Go's decoder reads them: base64 text, null for none.
void ReadBytes(Reader& r, std::string_view key, std::string& out) {
  // Reads the key as text and decodes it from standard base64. On a decode error the error is
  // noted on the reader and out is left unchanged.
  std::string text;
  r.String(key, text);
  auto decoded = base::Base64StdDecode(text);
  if (!decoded) return r.Note(decoded.error());
  out = std::move(*decoded);
}

// Times are written as RFC 3339 text with nanoseconds. r.Time reads them back in
// FromJson(SessionStatus).
void PutTime(Json& obj, std::string_view key, const base::Time& t) {
  obj[std::string(key)] = t.FormatRFC3339Nano();
}

// Yields an empty array when there are no rules, so "path_rules" is still written.
Json PathRulesJson(const std::vector<PathRule>& rules) {
  Json out = Json::array();
  for (const PathRule& rule : rules) out.push_back(ToJson(rule));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Clone and normalise functions

Config NormalizeConfig(const Config& config) {
  // Builds a new Config field by field, so only the fields named below carry over.
  Config out;
  out.CWD = base::TrimSpace(config.CWD);
  // A blank CWD falls back to the process working directory. If that lookup fails, the CWD stays
  // empty and Abs is skipped.
  if (out.CWD.empty()) {
    if (auto wd = base::Getwd()) out.CWD = *wd;
  }
  if (!out.CWD.empty()) {
    // A relative CWD is made absolute. If Abs fails, the trimmed value is kept.
    if (auto abs = base::path::Abs(out.CWD)) out.CWD = *abs;
  }
  const std::string requested = base::TrimSpace(config.RequestedBackend);
  const std::string lowered = base::ToLower(requested);
  // "auto" and "default" in any case mean automatic and leave RequestedBackend empty. Any other
  // name keeps its case, so "Bwrap" survives here and is rejected later as unsupported.
  if (lowered != "auto" && lowered != "default") out.RequestedBackend = requested;
  out.HelperPath = base::TrimSpace(config.HelperPath);
  // As the tests show, NormalizeNames trims and merges duplicate entries, so {" a ", "a"} becomes
  // {"a"}.
  out.ReadableRoots = base::NormalizeNames(config.ReadableRoots);
  out.WritableRoots = base::NormalizeNames(config.WritableRoots);
  out.ReadOnlySubpaths = base::NormalizeNames(config.ReadOnlySubpaths);
  out.CredentialEnv = base::NormalizeNames(config.CredentialEnv);
  out.ProtectedPaths = base::NormalizeNames(config.ProtectedPaths);
  // EditJournal is copied as is. It has no JSON key in ToJson or FromJson.
  out.EditJournal = config.EditJournal;
  return out;
}

Constraints NormalizeConstraints(const Constraints& constraints) {
  // Every string field is trimmed, and the path rules are trimmed one by one through
  // ClonePathRules.
  return Constraints{
      .Route = base::TrimSpace(constraints.Route),
      .Backend = base::TrimSpace(constraints.Backend),
      .Permission = base::TrimSpace(constraints.Permission),
      .Isolation = base::TrimSpace(constraints.Isolation),
      .Network = base::TrimSpace(constraints.Network),
      .PathRules = ClonePathRules(constraints.PathRules),
      .Workspace = base::TrimSpace(constraints.Workspace),
  };
}

// Keeps the order, duplicates and empty entries, trimming only each rule's path and access.
std::vector<PathRule> ClonePathRules(const std::vector<PathRule>& rules) {
  std::vector<PathRule> out;
  out.reserve(rules.size());
  for (const PathRule& rule : rules) {
    out.push_back({.Path = base::TrimSpace(rule.Path), .Access = base::TrimSpace(rule.Access)});
  }
  return out;
}

CommandRequest CloneRequest(const CommandRequest& request) {
  // Copies every field first, then replaces only the command, dir, backend and constraints with
  // trimmed values. RouteHint and Permission keep their spaces here, and EffectiveConstraints
  // trims them when it uses them.
  CommandRequest out = request;
  out.Command = base::TrimSpace(request.Command);
  out.Dir = base::TrimSpace(request.Dir);
  out.Backend = base::TrimSpace(request.Backend);
  out.Constraints = NormalizeConstraints(request.Constraints);
  return out;
}

SessionRef CloneSessionRef(const SessionRef& ref) {
  return SessionRef{.Backend = base::TrimSpace(ref.Backend),
                    .SessionID = base::TrimSpace(ref.SessionID)};
}

SessionStatus CloneSessionStatus(const SessionStatus& status) {
  SessionStatus out = status;
  // Assigns through the SessionRef base to overwrite only the backend and session id with trimmed
  // copies. The other fields keep what the copy above gave them.
  static_cast<SessionRef&>(out) = CloneSessionRef(status);
  out.Terminal = CloneTerminalRef(status.Terminal);
  return out;
}

Descriptor CloneDescriptor(const Descriptor& descriptor) {
  // Capabilities are plain flags and are copied as they are.
  return Descriptor{
      .Backend = base::TrimSpace(descriptor.Backend),
      .Isolation = base::TrimSpace(descriptor.Isolation),
      .Capabilities = descriptor.Capabilities,
      .DefaultConstraints = NormalizeConstraints(descriptor.DefaultConstraints),
      .FallbackReason = base::TrimSpace(descriptor.FallbackReason),
  };
}

Constraints EffectiveConstraints(const CommandRequest& request) {
  // Fields set in the constraints win over the request's own. For example, constraints with
  // Permission "read_only" keep it even when the request says "danger_full_access". A blank route
  // is filled from RouteHint.
  Constraints out = NormalizeConstraints(request.Constraints);
  if (out.Route.empty()) out.Route = base::TrimSpace(request.RouteHint);
  if (out.Backend.empty()) out.Backend = base::TrimSpace(request.Backend);
  if (out.Permission.empty()) out.Permission = base::TrimSpace(request.Permission);
  return out;
}

// ---------------------------------------------------------------------------
// JSON

Json ToJson(const Config& v) {
  // Writes the string and list fields under snake_case keys. FromJson(Config) reads back these
  // same keys.
  Json out = Json::object();
  base::PutString(out, "cwd", v.CWD);
  base::PutString(out, "requested_backend", v.RequestedBackend);
  base::PutString(out, "helper_path", v.HelperPath);
  base::PutStringList(out, "readable_roots", v.ReadableRoots);
  base::PutStringList(out, "writable_roots", v.WritableRoots);
  base::PutStringList(out, "read_only_subpaths", v.ReadOnlySubpaths);
  base::PutStringList(out, "credential_env", v.CredentialEnv);
  base::PutStringList(out, "protected_paths", v.ProtectedPaths);
  return out;
}

Json ToJson(const PathRule& v) {
  Json out = Json::object();
  base::PutString(out, "path", v.Path);
  base::PutString(out, "access", v.Access);
  return out;
}

Json ToJson(const Constraints& v) {
  Json out = Json::object();
  base::PutString(out, "route", v.Route);
  base::PutString(out, "backend", v.Backend);
  base::PutString(out, "permission", v.Permission);
  base::PutString(out, "isolation", v.Isolation);
  base::PutString(out, "network", v.Network);
  // Rules are nested as an array of {path, access} objects.
  base::PutArray(out, "path_rules", PathRulesJson(v.PathRules));
  base::PutString(out, "workspace", v.Workspace);
  return out;
}

Json ToJson(const CommandRequest& v) {
  Json out = Json::object();
  base::PutString(out, "command", v.Command);
  base::PutString(out, "dir", v.Dir);
  // Durations are written as raw integer counts, and ReadDuration turns them back into Durations.
  base::PutInt(out, "timeout", v.Timeout.count());
  base::PutInt(out, "idle_timeout", v.IdleTimeout.count());
  base::PutBool(out, "tty", v.TTY);
  base::PutStringMap(out, "env", v.Env);
  // Stdin is written only when non-empty, as standard base64, which ReadBytes decodes on the way
  // back.
  if (!v.Stdin.empty()) out["stdin"] = base::Base64StdEncode(v.Stdin);
  base::PutString(out, "permission", v.Permission);
  base::PutString(out, "route_hint", v.RouteHint);
  base::PutString(out, "backend", v.Backend);
  // The constraints are nested as their own object, which r.Record reads back into v.Constraints.
  out["constraints"] = ToJson(v.Constraints);
  return out;
}

Json ToJson(const OutputChunk& v) {
  Json out = Json::object();
  base::PutString(out, "stream", v.Stream);
  base::PutString(out, "text", v.Text);
  return out;
}

Json ToJson(const CommandResult& v) {
  Json out = Json::object();
  base::PutString(out, "stdout", v.Stdout);
  base::PutString(out, "stderr", v.Stderr);
  base::PutInt(out, "exit_code", v.ExitCode);
  base::PutString(out, "route", v.Route);
  base::PutString(out, "backend", v.Backend);
  return out;
}

Json ToJson(const CapabilitySet& v) {
  Json out = Json::object();
  base::PutBool(out, "file_system", v.FileSystem);
  base::PutBool(out, "command_exec", v.CommandExec);
  base::PutBool(out, "async_sessions", v.AsyncSessions);
  base::PutBool(out, "tty", v.TTY);
  base::PutBool(out, "network_control", v.NetworkControl);
  base::PutBool(out, "path_policy", v.PathPolicy);
  base::PutBool(out, "env_policy", v.EnvPolicy);
  return out;
}

Json ToJson(const Descriptor& v) {
  Json out = Json::object();
  base::PutString(out, "backend", v.Backend);
  base::PutString(out, "isolation", v.Isolation);
  // Capabilities and default constraints are nested objects, read back with r.Record.
  out["capabilities"] = ToJson(v.Capabilities);
  out["default_constraints"] = ToJson(v.DefaultConstraints);
  base::PutString(out, "fallback_reason", v.FallbackReason);
  return out;
}

Json ToJson(const Status& v) {
  Json out = Json::object();
  base::PutString(out, "requested_backend", v.RequestedBackend);
  base::PutString(out, "resolved_backend", v.ResolvedBackend);
  base::PutBool(out, "fallback_to_host", v.FallbackToHost);
  base::PutString(out, "fallback_reason", v.FallbackReason);
  return out;
}

Json ToJson(const SessionRef& v) {
  Json out = Json::object();
  base::PutString(out, "backend", v.Backend);
  base::PutString(out, "session_id", v.SessionID);
  return out;
}

Json ToJson(const SessionStatus& v) {
  // Starts from the SessionRef object, so "backend" and "session_id" sit at the top level next to
  // the status fields.
  Json out = ToJson(static_cast<const SessionRef&>(v));
  out["terminal"] = ToJson(v.Terminal);
  base::PutBool(out, "running", v.Running);
  base::PutBool(out, "supports_input", v.SupportsInput);
  base::PutInt(out, "exit_code", v.ExitCode);
  PutTime(out, "started_at", v.StartedAt);
  PutTime(out, "updated_at", v.UpdatedAt);
  return out;
}

base::Status FromJson(const Json& json, Config& out) {
  // Each FromJson hands DecodeRecord a label and a lambda that reads the keys the matching ToJson
  // writes, into the fields of out.
  return DecodeRecord(json, "sandbox.Config", out, [](Reader& r, Config& v) {
    r.String("cwd", v.CWD);
    r.String("requested_backend", v.RequestedBackend);
    r.String("helper_path", v.HelperPath);
    r.StringList("readable_roots", v.ReadableRoots);
    r.StringList("writable_roots", v.WritableRoots);
    r.StringList("read_only_subpaths", v.ReadOnlySubpaths);
    r.StringList("credential_env", v.CredentialEnv);
    r.StringList("protected_paths", v.ProtectedPaths);
  });
}

base::Status FromJson(const Json& json, PathRule& out) {
  return DecodeRecord(json, "sandbox.PathRule", out, [](Reader& r, PathRule& v) {
    r.String("path", v.Path);
    r.String("access", v.Access);
  });
}

base::Status FromJson(const Json& json, Constraints& out) {
  return DecodeRecord(json, "sandbox.Constraints", out, [](Reader& r, Constraints& v) {
    r.String("route", v.Route);
    r.String("backend", v.Backend);
    r.String("permission", v.Permission);
    r.String("isolation", v.Isolation);
    r.String("network", v.Network);
    // Each element of the "path_rules" array is read as a PathRule record.
    r.List("path_rules", v.PathRules);
    r.String("workspace", v.Workspace);
  });
}

base::Status FromJson(const Json& json, CommandRequest& out) {
  return DecodeRecord(json, "sandbox.CommandRequest", out, [](Reader& r, CommandRequest& v) {
    r.String("command", v.Command);
    r.String("dir", v.Dir);
    // Both timeouts go through ReadDuration, which reads the integer counts that ToJson wrote.
    ReadDuration(r, "timeout", v.Timeout);
    ReadDuration(r, "idle_timeout", v.IdleTimeout);
    r.Bool("tty", v.TTY);
    r.StringMap("env", v.Env);
    // "stdin" holds base64 text, and a decode error is noted on the reader instead of overwriting
    // Stdin.
    ReadBytes(r, "stdin", v.Stdin);
    r.String("permission", v.Permission);
    r.String("route_hint", v.RouteHint);
    r.String("backend", v.Backend);
    r.Record("constraints", v.Constraints);
  });
}

base::Status FromJson(const Json& json, OutputChunk& out) {
  return DecodeRecord(json, "sandbox.OutputChunk", out, [](Reader& r, OutputChunk& v) {
    r.String("stream", v.Stream);
    r.String("text", v.Text);
  });
}

base::Status FromJson(const Json& json, CommandResult& out) {
  return DecodeRecord(json, "sandbox.CommandResult", out, [](Reader& r, CommandResult& v) {
    r.String("stdout", v.Stdout);
    r.String("stderr", v.Stderr);
    r.Int("exit_code", v.ExitCode);
    r.String("route", v.Route);
    r.String("backend", v.Backend);
  });
}

base::Status FromJson(const Json& json, CapabilitySet& out) {
  return DecodeRecord(json, "sandbox.CapabilitySet", out, [](Reader& r, CapabilitySet& v) {
    r.Bool("file_system", v.FileSystem);
    r.Bool("command_exec", v.CommandExec);
    r.Bool("async_sessions", v.AsyncSessions);
    r.Bool("tty", v.TTY);
    r.Bool("network_control", v.NetworkControl);
    r.Bool("path_policy", v.PathPolicy);
    r.Bool("env_policy", v.EnvPolicy);
  });
}

base::Status FromJson(const Json& json, Descriptor& out) {
  return DecodeRecord(json, "sandbox.Descriptor", out, [](Reader& r, Descriptor& v) {
    r.String("backend", v.Backend);
    r.String("isolation", v.Isolation);
    r.Record("capabilities", v.Capabilities);
    r.Record("default_constraints", v.DefaultConstraints);
    r.String("fallback_reason", v.FallbackReason);
  });
}

base::Status FromJson(const Json& json, Status& out) {
  return DecodeRecord(json, "sandbox.Status", out, [](Reader& r, Status& v) {
    r.String("requested_backend", v.RequestedBackend);
    r.String("resolved_backend", v.ResolvedBackend);
    r.Bool("fallback_to_host", v.FallbackToHost);
    r.String("fallback_reason", v.FallbackReason);
  });
}

base::Status FromJson(const Json& json, SessionRef& out) {
  return DecodeRecord(json, "sandbox.SessionRef", out, [](Reader& r, SessionRef& v) {
    r.String("backend", v.Backend);
    r.String("session_id", v.SessionID);
  });
}

base::Status FromJson(const Json& json, SessionStatus& out) {
  return DecodeRecord(json, "sandbox.SessionStatus", out, [](Reader& r, SessionStatus& v) {
    // The ref fields are read flat from the top level, matching the layout ToJson(SessionStatus)
    // writes.
    r.String("backend", v.Backend);
    r.String("session_id", v.SessionID);
    r.Record("terminal", v.Terminal);
    r.Bool("running", v.Running);
    r.Bool("supports_input", v.SupportsInput);
    r.Int("exit_code", v.ExitCode);
    // Both times are read from the RFC 3339 text that PutTime writes.
    r.Time("started_at", v.StartedAt);
    r.Time("updated_at", v.UpdatedAt);
  });
}

}  // namespace nuvrel::sdk::sandbox
