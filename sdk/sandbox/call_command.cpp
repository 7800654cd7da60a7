/*
 * Works out where a tool call's shell command runs and what request runs it, and turns a finished
 * command's outcome into the failure the model reads. CallCommandRequest calls CallCommandDir
 * first and returns its error unchanged. It then either copies the call's constraints into the
 * request or, when the call has none, falls back to the sandbox route with workspace writes.
 */
#include "sdk/sandbox/call_command.h"

#include <utility>

#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "sdk/sandbox/errors.h"

namespace nuvrel::sdk::sandbox {

base::Result<std::string> CallCommandDir(std::string_view workdir,
                                         const std::optional<Constraints>& constraints,
                                         Runtime& runtime) {
  // An absolute workdir never looks at the workspace or the runtime; it is only cleaned, so
  // "/abs/../dir" becomes "/dir".
  if (!workdir.empty() && base::path::IsAbs(workdir)) return base::path::Clean(workdir);
  std::string base;
  // An empty or relative Workspace is passed over. The runtime's file system then supplies the
  // base, but only when Getwd succeeds and returns an absolute path.
  if (constraints && base::path::IsAbs(constraints->Workspace)) {
    base = constraints->Workspace;
  } else if (auto fs = runtime.FileSystem()) {
    if (auto wd = fs->Getwd(); wd && base::path::IsAbs(*wd)) base = *wd;
  }
  if (workdir.empty()) return base;  // empty: the backend's own directory
  // With no absolute base, a relative workdir is refused rather than resolved against this
  // process's directory.
  if (base.empty()) {
    return std::unexpected(
        base::Errorf("tool: arg %q must be absolute without a workspace: %q", "workdir", workdir));
  }
  return base::path::Join(base, workdir);
}

base::Result<CommandRequest> CallCommandRequest(std::string command, std::string_view workdir,
                                                const std::optional<Constraints>& constraints,
                                                Runtime& runtime) {
  auto dir = CallCommandDir(workdir, constraints, runtime);
  if (!dir) return std::unexpected(dir.error());
  CommandRequest request{.Command = std::move(command), .Dir = std::move(*dir)};
  if (constraints) {
    request.Permission = constraints->Permission;
    request.RouteHint = constraints->Route;
    request.Backend = constraints->Backend;
    request.Constraints = *constraints;
  } else {
    // Only the route hint and the embedded Constraints are set here; request.Permission and
    // request.Backend keep their defaults.
    request.RouteHint = kRouteSandbox;
    request.Constraints = Constraints{.Route = kRouteSandbox,
                                      .Permission = kPermissionWorkspaceWrite,
                                      .Network = kNetworkInherit};
  }
  return request;
}

std::optional<CommandFailure> DescribeCommandFailure(const CommandOutcome& outcome) {
  // A background session reports a non-zero exit by its code alone, where a
  // blocking run makes it an error too: both are failures the sandbox may
  // have caused.
  if (!outcome.Err && outcome.Result.ExitCode == 0) return std::nullopt;
  // This check comes before the check on Err, so a bare non-zero exit that the sandbox refused
  // still reports as a refusal.
  if (auto detail = SandboxPermissionDetail(outcome.Result, outcome.Err)) {
    return CommandFailure{.Error = std::move(*detail), .SandboxPermissionDenied = true};
  }
  // A non-zero exit with no error and no sandbox refusal is not described as a failure.
  if (!outcome.Err) return std::nullopt;
  return CommandFailure{.Error = outcome.Err.Message()};
}

}  // namespace nuvrel::sdk::sandbox
