#pragma once
// Watching a blocking sandboxed run: the time of its latest output, and a
// wait that kills the command's group when the caller gives up or when the
// command has been silent for too long.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/proc/process.h"
#include "base/time/duration.h"
#include "sdk/sandbox/output_cap.h"

namespace nuvrel::sdk::sandbox::procutil {

// The instant of the latest output, in nanoseconds since the Unix epoch; the
// stdout and stderr writers of one command share one cell.
using LastOutputCell = std::atomic<std::int64_t>;

// Now, as stored in a LastOutputCell.
std::int64_t NowUnixNano();

// "process idle timeout exceeded"; compare with base::Is.
extern const base::Error ErrProcessIdleTimeout;

// Where one output stream of a command goes.
class ActivityWriter {
 public:
  using OutputFn = std::function<void(std::string_view stream, std::string_view text)>;

  // Each part may be absent. `buffer` is the caller's and must outlive the
  // writer; it keeps the head and tail of what passes, never all of it.
  ActivityWriter(std::string stream, CappedOutput* buffer,
                 std::shared_ptr<LastOutputCell> last_output, OutputFn on_output);

  // Stamps the cell (also for an empty write), hands non-empty bytes to the
  // callback on this thread, then appends them to the buffer.
  base::Result<std::size_t> Write(std::string_view data);

 private:
  std::string stream_;
  CappedOutput* buffer_;
  std::shared_ptr<LastOutputCell> last_output_;
  OutputFn on_output_;
};

// Copies the process's stdout and stderr pipes into the two writers (either
// may be null: the stream is drained and dropped) and waits for it:
// - no error for exit status 0, the exit error ("exit status 3") otherwise;
// - when `ctx` ends first, kills the group, reaps and returns ctx's error;
// - with `idle` above zero and a cell, checks every 250 ms and, once the cell
//   is older than `idle`, kills the group, reaps and returns
//   ErrProcessIdleTimeout.
// Once the process has exited, what is left of its group is killed and each
// stream gives only what its pipe held, so a background child holding the
// pipes never keeps the wait going. A null process fails with "nil command".
base::Status WaitWithIdleTimeout(const base::Context& ctx, base::Process* process,
                                 base::Duration idle,
                                 const std::shared_ptr<LastOutputCell>& last_output,
                                 ActivityWriter* stdout_writer, ActivityWriter* stderr_writer);

// SIGKILL to the process's group; nothing for a null or ended process.
base::Status KillProcess(base::Process* process);

}  // namespace nuvrel::sdk::sandbox::procutil
