#pragma once
// An external ACP agent as a child process: its three standard streams are
// pipes, its environment is ours with an overlay laid over it, and it runs in
// a process group of its own, so that closing it (stdin closed, a grace
// period, then a kill of the whole group) leaves nothing behind, not even the
// grandchildren of a wrapper such as `npx` or `bash -lc`.
//
//   auto proc = stdio::Start(ctx, {.Command = "node", .Args = {"agent.mjs"}});
//   ... speak JSON-RPC over proc->Stdin / proc->Stdout ...
//   auto st = proc->Close(ctx);
//
// Agents may start agents (ourselves included); every child is told its depth
// in NUVREL_ACP_DEPTH and a start at the nesting limit is refused, so a
// configuration that spawns itself cannot grow an unbounded process tree.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acp/jsonrpc/stream.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/proc/process.h"

namespace nuvrel::acp::transport::stdio {

// The variable that tells a child how deep in a chain of agents it runs.
inline constexpr char kDepthVariable[] = "NUVREL_ACP_DEPTH";
// Starts are refused from this depth on.
inline constexpr int kMaxDepth = 3;
inline constexpr std::chrono::seconds kDefaultCloseTimeout{2};

struct StartOptions {
  std::string Command{};                                    // trimmed; looked up in our own PATH
  std::vector<std::string> Args{};                          // passed as given
  std::optional<std::map<std::string, std::string>> Env{};  // overlay; may be missing
  std::string WorkDir{};  // trimmed; relative is taken from our current directory
  // Grace period of Close; kDefaultCloseTimeout unless positive.
  std::chrono::nanoseconds CloseTimeout{0};
  // The environment the child's is built from, as "NAME=value" entries;
  // missing means this process's own. Our depth is read from it too.
  std::optional<std::vector<std::string>> ParentEnv{};
};

class Process {
 public:
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills and reaps a child that was never closed.
  ~Process();

  // The pipes: write end of the child's stdin, read ends of its stdout and
  // stderr. Closing Stdout ends a blocked read of it (and of Stderr: the
  // process has one wake-up for its readers).
  const std::shared_ptr<jsonrpc::Writer> Stdin;
  const std::shared_ptr<jsonrpc::ClosableReader> Stdout;
  const std::shared_ptr<jsonrpc::Reader> Stderr;

  pid_t Pid() const { return proc_->pid(); }
  std::chrono::nanoseconds Timeout() const { return timeout_; }

  // Closes stdin and waits for the child to exit, at most the grace period
  // or until ctx's deadline when that is nearer; then kills its group. What
  // the child left running in its group is killed in every case, so no
  // reader of the pipes is held up by an orphan. Returns the child's exit
  // error (a non-zero status), none when the grace ran out, ctx's error when
  // ctx ended first.
  base::Status Close(const base::Context& ctx);

 private:
  friend base::Result<std::unique_ptr<Process>> Start(const std::optional<base::Context>& ctx,
                                                      const StartOptions& options);
  Process(std::shared_ptr<base::Process> proc, std::chrono::nanoseconds timeout);

  std::shared_ptr<base::Process> proc_;
  std::chrono::nanoseconds timeout_;
  base::Registration on_ctx_done_;  // kills the group when the start context ends
};

// Starts the child. Fails with "acp/transport/stdio: context is required"
// without a context, "acp/transport/stdio: command is required" for a blank
// command, the nesting-limit error at depth kMaxDepth, or the spawn's error;
// nothing is left running on failure. When `ctx` ends while the child runs,
// its whole group is killed.
base::Result<std::unique_ptr<Process>> Start(const std::optional<base::Context>& ctx,
                                             const StartOptions& options);

// The child's environment from the parent's entries and an overlay. Without
// an overlay (or an empty one) the parent's entries come back unchanged;
// otherwise one entry per name, the overlay's values winning, entries
// without "=" dropped.
std::vector<std::string> MergedEnv(
    const std::vector<std::string>& parent,
    const std::optional<std::map<std::string, std::string>>& overlay);

// The depth a process with this environment runs at: NUVREL_ACP_DEPTH read
// as a non-negative integer, 0 when absent or unreadable.
int DepthOf(const std::vector<std::string>& env);

}  // namespace nuvrel::acp::transport::stdio
