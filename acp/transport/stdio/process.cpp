/*
 * Starts an agent program as a child process with piped standard streams in a new process group,
 * and hands its pipes out as JSON-RPC readers and a writer. Start checks its input, reads the
 * nesting depth from the parent environment, merges the overlay, writes the depth plus one,
 * spawns, and only then registers a kill for when the start context ends. The streams, the context
 * callback and Process all share one base::Process through shared_ptr, so a stream can outlive its
 * Process. Close and the destructor both end with a group kill and a reap.
 */
#include "acp/transport/stdio/process.h"

#include <charconv>
#include <unordered_map>
#include <utility>

#include "base/fs/fs.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"

// The process's own environment block, read only when StartOptions carries no ParentEnv.
extern char** environ;

namespace nuvrel::acp::transport::stdio {
namespace {

// The process's output streams as a connection's readers. Closing one wakes
// every reader of the process, which is what ending a connection needs.
class OutputReader final : public jsonrpc::ClosableReader {
 public:
  OutputReader(std::shared_ptr<base::Process> proc, bool stderr_stream)
      : proc_(std::move(proc)), stderr_(stderr_stream) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // stderr_ alone picks the pipe; both readers share one process and so one Close.
    return stderr_ ? proc_->ReadStderr(buf, n) : proc_->ReadStdout(buf, n);
  }
  void Close() override { proc_->Close(); }

 private:
  std::shared_ptr<base::Process> proc_;
  bool stderr_;
};

class InputWriter final : public jsonrpc::Writer {
 public:
  explicit InputWriter(std::shared_ptr<base::Process> proc) : proc_(std::move(proc)) {}
  base::Status Write(std::string_view data) override { return proc_->WriteStdin(data); }

 private:
  std::shared_ptr<base::Process> proc_;
};

std::vector<std::string> OwnEnv() {
  std::vector<std::string> env;
  // The strings are copied, and a null environ yields an empty list rather than a crash.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

base::EnvList ToPairs(const std::vector<std::string>& entries) {
  base::EnvList pairs;
  pairs.reserve(entries.size());
  for (const auto& entry : entries) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;  // cannot be passed on
    // Only the first '=' splits, so "B=x=y" passes name B with value "x=y".
    pairs.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return pairs;
}

// Sets `name` once, in place of every earlier entry of that name.
void SetEntry(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  // The '=' must follow the name directly, so setting "A" leaves "AB=1" alone. For
  // {"D=1","X=1","D=1"} and D=2 both old entries go and "D=2" ends up last.
  std::erase_if(env, [&](const std::string& entry) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
           entry[name.size()] == '=';
  });
  env.push_back(name + "=" + value);
}

}  // namespace

std::vector<std::string> MergedEnv(
    const std::vector<std::string>& parent,
    const std::optional<std::map<std::string, std::string>>& overlay) {
  // Returned as is, duplicates and entries without '=' included; the spawn drops those later.
  if (!overlay || overlay->empty()) return parent;
  std::vector<std::string> names;
  std::unordered_map<std::string, std::string> values;
  // names keeps first-seen order while values keeps the last value. Parent
  // {"A=1","junk","B=x=y","A=3"} with overlay {A:"",C:"c"} gives "A=", "B=x=y", "C=c".
  auto set = [&](const std::string& name, std::string value) {
    auto [it, inserted] = values.insert_or_assign(name, std::move(value));
    if (inserted) names.push_back(name);
  };
  for (const auto& entry : parent) {
    size_t eq = entry.find('=');
    // An entry such as "=x" passes here with an empty name; ToPairs drops it before the spawn.
    if (eq == std::string::npos) continue;
    set(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& [name, value] : *overlay) set(name, value);
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(name + "=" + values[name]);
  return out;
}

int DepthOf(const std::vector<std::string>& env) {
  std::string_view prefix = kDepthVariable;
  std::optional<std::string_view> value;
  for (const auto& entry : env) {
    std::string_view e = entry;
    if (e.size() > prefix.size() && e.starts_with(prefix) && e[prefix.size()] == '=') {
      value = e.substr(prefix.size() + 1);  // the last entry wins, as getenv's callers see it
    }
  }
  if (!value) return 0;
  // Surrounding spaces are allowed. "x", "2a", "-1" and a value too big for int all read as 0,
  // through the error, end and sign checks below.
  std::string text = base::TrimSpace(*value);
  int depth = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), depth);
  if (ec != std::errc{} || end != text.data() + text.size() || depth < 0) return 0;
  return depth;
}

base::Result<std::unique_ptr<Process>> Start(const std::optional<base::Context>& ctx,
                                             const StartOptions& options) {
  if (!ctx) return std::unexpected(base::Error::New("acp/transport/stdio: context is required"));
  std::string command = base::TrimSpace(options.Command);
  if (command.empty()) {
    return std::unexpected(base::Error::New("acp/transport/stdio: command is required"));
  }
  std::vector<std::string> parent = options.ParentEnv ? *options.ParentEnv : OwnEnv();
  // Depth comes from the parent alone; an overlay's NUVREL_ACP_DEPTH is overwritten by SetEntry
  // below. With kMaxDepth 3, a parent at 2 starts a child at 3, and that child's own starts are
  // refused.
  int depth = DepthOf(parent);
  if (depth >= kMaxDepth) {
    return std::unexpected(
        base::Errorf("acp/transport/stdio: ACP agent nesting limit (%d) reached", kMaxDepth));
  }
  std::string dir = base::TrimSpace(options.WorkDir);
  // A relative "sub" becomes "<cwd>/sub"; absolute paths and an empty dir are kept.
  if (!dir.empty() && dir[0] != '/') {
    auto cwd = base::Getwd();
    if (!cwd) return std::unexpected(cwd.error());
    dir = *cwd + "/" + dir;
  }
  // Checked before the spawn, so a context that has already ended leaves no child behind.
  if (auto err = ctx->Err()) return std::unexpected(err);

  std::vector<std::string> env = MergedEnv(parent, options.Env);
  SetEntry(env, kDepthVariable, std::to_string(depth + 1));

  base::SpawnOptions spawn;
  spawn.args.reserve(options.Args.size() + 1);
  spawn.args.push_back(command);
  spawn.args.insert(spawn.args.end(), options.Args.begin(), options.Args.end());
  spawn.dir = dir;
  // The child gets exactly the merged list, minus the entries ToPairs cannot pass on.
  spawn.inherit_env = false;
  spawn.env = ToPairs(env);
  spawn.stdin_mode = spawn.stdout_mode = spawn.stderr_mode = base::Stdio::kPipe;
  spawn.group = base::ProcessGroup::kNewGroup;
  auto spawned = base::Spawn(spawn);
  if (!spawned) return std::unexpected(spawned.error());

  // Zero or negative means the 2s default.
  auto timeout = options.CloseTimeout > std::chrono::nanoseconds::zero()
                     ? options.CloseTimeout
                     : std::chrono::nanoseconds(kDefaultCloseTimeout);
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Process> process(new Process(std::move(*spawned), timeout));
  // Kill, not close: the child is bound to the context that started it.
  process->on_ctx_done_ = ctx->OnDone([proc = process->proc_] { (void)proc->Kill(); });
  return process;
}

Process::Process(std::shared_ptr<base::Process> proc, std::chrono::nanoseconds timeout)
    : Stdin(std::make_shared<InputWriter>(proc)),
      Stdout(std::make_shared<OutputReader>(proc, false)),
      Stderr(std::make_shared<OutputReader>(proc, true)),
      proc_(std::move(proc)),
      timeout_(timeout) {}

Process::~Process() {
  // The context registration goes first, before the kill and the wait.
  on_ctx_done_.Reset();
  // Whoever still holds a stream keeps the base::Process alive; the child
  // goes now all the same.
  (void)proc_->Kill();
  (void)proc_->Wait();
}

base::Status Process::Close(const base::Context& ctx) {
  // Children that read to end of input, such as cat, exit on this alone.
  proc_->CloseStdin();
  auto limit = std::chrono::steady_clock::now() + timeout_;
  // A 60s grace with a context deadline 200ms away waits only about 200ms.
  if (auto deadline = ctx.Deadline(); deadline && *deadline < limit) limit = *deadline;
  auto [wait_ctx, cancel] = base::WithDeadline(ctx, limit);
  base::Status exited = proc_->AwaitExit(wait_ctx);
  cancel();
  // The leader is a zombie until reaped, so its group id is still ours to
  // kill: whatever it left running goes with it, and the pipes it held
  // reach their end.
  (void)proc_->Kill();
  // The wait reaps the child; its result matters only when the child exited within the limit.
  auto status = proc_->Wait();
  if (!exited) {
    // A cancelled caller hears of it; a deadline only shortened the grace.
    if (ctx.Done() && !base::Is(ctx.Err(), base::DeadlineExceeded)) {
      return std::unexpected(ctx.Err());
    }
    // The grace ran out; the kill above already ended the child, and that is not an error.
    return base::Ok();
  }
  if (!status) {
    if (base::Is(status.error(), base::ErrProcessDone)) return base::Ok();
    return std::unexpected(status.error());
  }
  // A non-zero exit becomes an error such as "exit status 3".
  if (!status->success()) return std::unexpected(status->ToError());
  return base::Ok();
}

}  // namespace nuvrel::acp::transport::stdio
