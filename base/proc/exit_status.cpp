/*
 * Turns a waitpid status into an ExitStatus and renders it as text: signals 1 to 31 take fixed
 * names from a table indexed by signal number, any other number becomes "signal N", and ToError
 * wraps a failed status in an error that carries it as its payload.
 */
#include "base/proc/exit_status.h"

#include <sys/wait.h>

#include <array>

namespace nuvrel::base {
namespace {

// Go's names for the Linux signals 1..31; the C library's descriptions with
// the first letter lowered, fixed here so the texts do not depend on it.
constexpr std::array<const char*, 32> kSignalNames = {
    nullptr,
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

}  // namespace

// A signaled status keeps its core-dump flag; every other status is read as an exit through
// WEXITSTATUS, so W_EXITCODE(3, 0) gives code 3.
ExitStatus ExitStatus::FromWaitStatus(int wait_status) {
  if (WIFSIGNALED(wait_status)) return Signaled(WTERMSIG(wait_status), WCOREDUMP(wait_status));
  return Exited(WEXITSTATUS(wait_status));
}

std::string SignalText(int signal) {
  // Index 0 holds nullptr, so the lower bound of 1 keeps it from reaching std::string; 40 falls
  // past 31 and gives "signal 40".
  if (signal > 0 && signal < static_cast<int>(kSignalNames.size())) {
    return kSignalNames[static_cast<size_t>(signal)];
  }
  return "signal " + std::to_string(signal);
}

std::string ExitStatus::String() const {
  std::string text =
      signaled() ? "signal: " + SignalText(signal_) : "exit status " + std::to_string(code_);
  if (core_dumped_) text += " (core dumped)";
  return text;
}

Error ExitStatus::ToError() const {
  if (success()) return Error();
  ExitError payload;
  payload.status = *this;
  return Error::WithPayload(String(), payload);
}

}  // namespace nuvrel::base
