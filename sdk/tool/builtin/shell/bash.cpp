/*
 * Builds the BASH tool: a JSON schema for its arguments, a factory that normalizes the
 * configuration, and Call, which validates arguments, builds a sandbox command request from the
 * call's metadata constraints, runs it on the runtime and packs the outcome into a JSON result.
 * Call checks cancellation first, then reads arguments in a fixed order, so the first failing
 * reader decides the error and nothing runs on any argument error. sandbox_permissions,
 * justification, with_escalation and yield_time_ms are read only to check their types, and
 * prefix_rule and additional_permissions are not read at all.
 */
#include "sdk/tool/builtin/shell/bash.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/strfmt/strfmt.h"
#include "sdk/sandbox/call_command.h"
#include "sdk/tool/builtin/internal/toolutil/toolutil.h"
#include "sdk/tool/internal/argparse/argparse.h"

namespace nuvrel::sdk::tool::builtin::shell {
namespace {

using base::Json;
namespace argparse = tool::internal::argparse;
namespace toolutil = internal::toolutil;

// A property of the schema: its type and description.
Json property(const char* type, const char* description) {
  Json out = Json::object();
  out["type"] = type;
  out["description"] = description;
  return out;
}

Json stringList() {
  return Json{{"type", "string"}};
}

// Each call builds a new object, so a caller that edits one Definition's schema leaves later
// definitions unchanged.
Json schema() {
  Json network = property("object", "Optional network permission overlay.");
  network["additionalProperties"] = false;
  network["properties"] =
      Json{{"enabled", property("boolean", "Set to true to request network access.")}};

  Json read = property("array", "Paths to grant read access to.");
  read["items"] = stringList();
  Json write = property("array", "Paths to grant write access to.");
  write["items"] = stringList();
  Json file_system = property("object", "Optional filesystem permission overlay.");
  file_system["additionalProperties"] = false;
  file_system["properties"] = Json{{"read", std::move(read)}, {"write", std::move(write)}};

  // additionalProperties is false at each nested object level, closing the schema to unlisted
  // keys; Call itself never reads additional_permissions.
  Json additional = property(
      "object",
      "Only set when sandbox_permissions is \"with_additional_permissions\". Requests extra "
      "permissions while keeping execution inside the sandbox.");
  additional["additionalProperties"] = false;
  additional["properties"] =
      Json{{"network", std::move(network)}, {"file_system", std::move(file_system)}};

  Json sandbox_permissions = property(
      "string",
      "Sandbox permissions for this command. Use \"with_additional_permissions\" to request a "
      "narrow sandboxed filesystem or network grant, or \"require_escalated\" to request host "
      "execution; defaults to \"use_default\".");
  sandbox_permissions["enum"] =
      Json::array({"use_default", "with_additional_permissions", "require_escalated"});

  Json prefix_rule = property(
      "array",
      "Only set when sandbox_permissions is \"require_escalated\". Suggests a narrow reusable "
      "command prefix, for example [\"git\", \"pull\"] or [\"go\", \"test\"].");
  prefix_rule["items"] = stringList();

  Json properties = Json::object();
  properties["command"] = property("string", "shell command to execute");
  properties["workdir"] = property("string", "Optional working directory.");
  properties["yield_time_ms"] =
      property("integer",
               "Optional wait window before control returns when runtime-backed async execution is "
               "available.");
  properties["with_escalation"] = property(
      "boolean",
      "Deprecated alias for sandbox_permissions=require_escalated. Request host execution outside "
      "the sandbox only when sandboxed execution cannot complete the task.");
  properties["sandbox_permissions"] = std::move(sandbox_permissions);
  properties["additional_permissions"] = std::move(additional);
  properties["justification"] = property(
      "string",
      "Only set when sandbox_permissions is \"require_escalated\". A short user-facing approval "
      "question explaining why host execution is needed.");
  properties["prefix_rule"] = std::move(prefix_rule);

  Json out = Json::object();
  out["type"] = "object";
  out["required"] = Json::array({"command"});
  out["properties"] = std::move(properties);
  return out;
}

// Milliseconds as a time limit; zero or less is none, and a count too large
// to hold in nanoseconds is as good as none too, so it saturates.
base::Duration timeLimit(std::int64_t ms) {
  if (ms <= 0) return base::Duration::zero();
  // The bound is checked before converting because a millisecond count above it, times one million
  // nanoseconds, would overflow the Duration's count; timeout_ms 9223372036854775807 lies above it
  // and becomes Duration::max().
  constexpr std::int64_t kMaxMS = std::numeric_limits<base::Duration::rep>::max() / 1000000;
  if (ms > kMaxMS) return base::Duration::max();
  return std::chrono::milliseconds(ms);
}

}  // namespace

// The constructor is private, so this is the only way to build a BashTool. A timeout of zero or
// less becomes thirty minutes, so such a config gives calls a default timeout_ms of 1800000.
base::Result<std::shared_ptr<BashTool>> NewBash(BashConfig config) {
  if (!config.Runtime)
    return std::unexpected(base::Error::New("tool: sandbox runtime is required"));
  if (config.Timeout <= base::Duration::zero()) config.Timeout = kDefaultBashTimeout;
  if (config.IdleTimeout < base::Duration::zero()) config.IdleTimeout = base::Duration::zero();
  return std::shared_ptr<BashTool>(new BashTool(std::move(config)));
}

tool::Definition BashTool::Definition() const {
  return tool::Definition{
      .Name = kBashName,
      .Description =
          "Run a shell command. Use it for commands that are simpler in the shell than via file "
          "tools.",
      .InputSchema = schema(),
  };
}

base::Result<tool::Result> BashTool::Call(const base::Context& ctx, const tool::Call& call) {
  // Cancellation is checked before decoding, so a cancelled context fails with the cancel error
  // whatever the input, and the runtime is never reached.
  if (auto ok = toolutil::WithContextCancel(ctx); !ok) return std::unexpected(ok.error());
  // Empty input decodes to an object with no keys, so the first error it yields is the missing
  // command.
  auto args = toolutil::DecodeArgs(call);
  if (!args) return std::unexpected(args.error());

  // Command is read first: a missing, non-string or blank command is reported before any other
  // argument is looked at.
  auto command = argparse::String(*args, "command", true);
  if (!command) return std::unexpected(command.error());
  auto workdir = argparse::String(*args, "workdir", false);
  if (!workdir) return std::unexpected(workdir.error());
  // The escalation arguments are the policy's to judge; only their types are
  // checked here, so a malformed call fails the same way wherever it lands.
  if (auto v = argparse::Int(*args, "yield_time_ms", 0); !v) return std::unexpected(v.error());
  if (auto v = argparse::Bool(*args, "with_escalation", false); !v) {
    return std::unexpected(v.error());
  }
  if (auto v = argparse::String(*args, "sandbox_permissions", false); !v) {
    return std::unexpected(v.error());
  }
  if (auto v = argparse::String(*args, "justification", false); !v) {
    return std::unexpected(v.error());
  }
  // The default is the configured timeout in whole milliseconds, truncated by duration_cast; a
  // value such as 2.5 or one outside integer range fails here, while 2.0 is accepted as 2.
  auto timeout_ms =
      argparse::Int(*args, "timeout_ms",
                    std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.Timeout).count());
  if (!timeout_ms) return std::unexpected(timeout_ms.error());

  // CallCommandRequest resolves the working directory against the constraints' workspace or the
  // file system's directory; a request that cannot be built fails here, before Run.
  auto request = sandbox::CallCommandRequest(
      std::move(*command), *workdir, toolutil::constraintsFromMetadata(call.Metadata), *runtime_);
  if (!request) return std::unexpected(request.error());
  // The timeout is set after the request is built, so timeLimit's mapping alone decides the limit.
  request->Timeout = timeLimit(*timeout_ms);

  // Run reports command failures in the outcome rather than as an error, so from here on Call
  // returns a result unless JSONResult fails.
  const sandbox::CommandOutcome outcome = runtime_->Run(ctx, *request);
  const sandbox::CommandResult& result = outcome.Result;
  Json object = Json::object();
  object["stdout"] = result.Stdout;
  object["stderr"] = result.Stderr;
  object["exit_code"] = result.ExitCode;
  object["route"] = result.Route;
  object["backend"] = result.Backend;
  // The error and sandbox_permission_denied keys appear only when DescribeCommandFailure returns a
  // description, and the flag is written only when true, so otherwise it is absent rather than
  // false.
  if (auto failure = sandbox::DescribeCommandFailure(outcome)) {
    object["error"] = std::move(failure->Error);
    if (failure->SandboxPermissionDenied) object["sandbox_permission_denied"] = true;
  }
  auto out = toolutil::JSONResult(kBashName, object);
  if (!out) return std::unexpected(out.error());
  // IsError follows the runtime's error, not the exit code, keeping command failures inside a
  // result while argument errors are returned as errors.
  out->IsError = static_cast<bool>(outcome.Err);
  return out;
}

}  // namespace nuvrel::sdk::tool::builtin::shell
