/*
 * Waits for a piped process on a waiter thread. That thread starts one reader thread per pipe,
 * which copies 8 KiB chunks into an ActivityWriter. It then awaits the shell's exit, kills what
 * remains of the group, reaps, joins the readers and records the outcome before setting a latch.
 * The calling thread waits on the latch either for the context alone or in 250 ms ticks that
 * compare the shared last-output cell with the idle limit. Giving up kills the group and joins the
 * waiter, and the normal path joins it too, so the lambdas' references to locals end before the
 * call returns.
 */
#include "sdk/sandbox/internal/procutil/process_watch.h"

#include <chrono>
#include <thread>
#include <utility>

#include "base/sync/latch.h"

namespace nuvrel::sdk::sandbox::procutil {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kIdleTick = 250ms;
constexpr std::size_t kReadChunk = 8192;

template <typename Read>
void Copy(Read read, ActivityWriter* writer) {
  char buf[kReadChunk];
  for (;;) {
    auto n = read(buf, sizeof buf);
    // A failed read or a read of zero bytes, which is the end of the pipe, ends the copy.
    if (!n || *n == 0) return;
    // With no writer, chunks are read and dropped, so the pipe is still drained. A failing write
    // stops the copy.
    if (writer != nullptr && !writer->Write(std::string_view(buf, *n))) return;
  }
}

}  // namespace

const base::Error ErrProcessIdleTimeout = base::Error::New("process idle timeout exceeded");

std::int64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ActivityWriter::ActivityWriter(std::string stream, CappedOutput* buffer,
                               std::shared_ptr<LastOutputCell> last_output, OutputFn on_output)
    : stream_(std::move(stream)),
      buffer_(buffer),
      last_output_(std::move(last_output)),
      on_output_(std::move(on_output)) {}

base::Result<std::size_t> ActivityWriter::Write(std::string_view data) {
  // Stamped before the emptiness check, so an empty write also counts as activity.
  if (last_output_) last_output_->store(NowUnixNano());
  if (on_output_ && !data.empty()) on_output_(stream_, data);
  if (buffer_ != nullptr) buffer_->Append(data);
  return data.size();
}

base::Status KillProcess(base::Process* process) {
  if (process == nullptr) return base::Ok();
  return process->Kill();
}

base::Status WaitWithIdleTimeout(const base::Context& ctx, base::Process* process,
                                 base::Duration idle,
                                 const std::shared_ptr<LastOutputCell>& last_output,
                                 ActivityWriter* stdout_writer, ActivityWriter* stderr_writer) {
  if (process == nullptr) return std::unexpected(base::Error::New("nil command"));

  base::Latch ended;
  base::Error outcome;
  std::thread waiter([&] {
    std::thread out([&] {
      Copy([&](char* b, std::size_t n) { return process->ReadStdout(b, n); }, stdout_writer);
    });
    std::thread err([&] {
      Copy([&](char* b, std::size_t n) { return process->ReadStderr(b, n); }, stderr_writer);
    });
    (void)process->AwaitExit(base::Context::Background());
    // The shell is gone: what is left of its group only holds the pipes. It
    // goes now, and the readers take what the pipes hold.
    (void)process->Kill();
    auto status = process->Wait();
    out.join();
    err.join();
    // A nonzero exit becomes its exit error, and a failed Wait passes on its own error.
    outcome = status ? status->ToError() : status.error();
    ended.Set();
  });

  // Kills the group and lets the waiter finish, then answers `why`.
  auto give_up = [&](base::Error why) -> base::Status {
    (void)KillProcess(process);
    waiter.join();
    return std::unexpected(std::move(why));
  };

  // With no limit or no cell, only the context can end the wait early.
  if (idle <= 0ns || !last_output) {
    if (!ended.Wait(ctx)) return give_up(ctx.Err());
  } else {
    for (;;) {
      // Each round makes a fresh 250 ms child context and cancels it afterwards. For example, with
      // idle = 3 s and the last output at t = 0, the checks at 0.25 s, 0.5 s and so on pass until
      // the first one past 3 s, near 3.25 s, kills the group.
      auto [tick, cancel] = base::WithTimeout(ctx, kIdleTick);
      const bool done = ended.Wait(tick);
      cancel();
      if (done) break;
      if (ctx.Done()) return give_up(ctx.Err());
      // Both values are nanoseconds since the epoch, so their difference is the silence in
      // nanoseconds.
      const base::Duration silent(NowUnixNano() - last_output->load());
      if (silent > idle) return give_up(ErrProcessIdleTimeout);
    }
  }
  waiter.join();
  if (outcome) return std::unexpected(outcome);
  return base::Ok();
}

}  // namespace nuvrel::sdk::sandbox::procutil
