#pragma once
// What every route of a tool call's shell command shares, whether it runs
// within the call, in the background or behind a client's terminal: where it
// runs, how it is confined, and how a failure the sandbox caused reads. Its
// environment is the backend's (CommandEnv), the same on every route.

#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "sdk/sandbox/sandbox.h"

namespace nuvrel::sdk::sandbox {

// The directory a call's command runs in. An absolute `workdir` is taken as
// it is; a relative one against the call's workspace (the base the policy
// judged the call by), or the runtime's own directory when the call names
// none, never against this process's directory; an empty one is that base.
// "~" is a name like any other.
base::Result<std::string> CallCommandDir(std::string_view workdir,
                                         const std::optional<Constraints>& constraints,
                                         Runtime& runtime);

// The request that runs `command` for a call: in CallCommandDir, under the
// call's constraints, or on the sandbox route with workspace writes when the
// call carries none.
base::Result<CommandRequest> CallCommandRequest(std::string command, std::string_view workdir,
                                                const std::optional<Constraints>& constraints,
                                                Runtime& runtime);

// How a finished command's failure reads to the model.
struct CommandFailure {
  std::string Error{};
  // The sandbox refused what the command tried: Error is the hint, then the
  // command's own words (SandboxPermissionDetail).
  bool SandboxPermissionDenied = false;
};

// Nothing for a command that succeeded, or that only exited non-zero with
// nothing the sandbox refused. Otherwise the refusal when the sandbox caused
// it, else the error's message.
std::optional<CommandFailure> DescribeCommandFailure(const CommandOutcome& outcome);

}  // namespace nuvrel::sdk::sandbox
