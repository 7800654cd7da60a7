#pragma once
// Running a child to its end with its output captured, for simple uses and
// tests.

#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/proc/exit_status.h"
#include "base/proc/process.h"

namespace nuvrel::base {

struct RunResult {
  std::string stdout_data;
  std::string stderr_data;  // empty when merged into stdout_data
  ExitStatus status;
};

// Payload of Run's error when the context ended: what had been captured by
// then, and how the killed child ended.
struct RunError : ErrorPayload {
  RunResult partial;
};

// Starts the child, writes `stdin_data` to its stdin and closes it, and
// captures stdout and stderr completely (always through pipes; with
// merge_stderr both land in stdout_data). Without stdin data stdin follows
// options.stdin_mode, a pipe being closed at once. A non-zero exit is not an
// error here: see status (status.ToError()).
//
// When `ctx` ends first the child's group is killed and the child reaped;
// the error then wraps ctx.Err() (Is(err, Canceled) holds) and carries a
// RunError.
Result<RunResult> Run(const Context& ctx, const SpawnOptions& options,
                      std::string_view stdin_data = {});

// Like Run, but done once the child itself has exited: what it started and
// left holding its output open (a server that forks, such as a clipboard
// program's) is neither waited for nor killed. The output captured is what
// could be read by then.
Result<RunResult> RunUntilExit(const Context& ctx, const SpawnOptions& options,
                               std::string_view stdin_data = {});

}  // namespace nuvrel::base
