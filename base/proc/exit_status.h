#pragma once
// How a child process ended, with the texts Go's os.ProcessState prints
// ("exit status 2", "signal: killed").

#include <string>

#include "base/errors/errors.h"

namespace nuvrel::base {

class ExitStatus {
 public:
  // Exit code 0.
  ExitStatus() = default;
  static ExitStatus Exited(int code) { return ExitStatus(code, 0, false); }
  static ExitStatus Signaled(int signal, bool core_dumped = false) {
    return ExitStatus(-1, signal, core_dumped);
  }
  // From a status filled in by waitpid().
  static ExitStatus FromWaitStatus(int wait_status);

  bool exited() const { return signal_ == 0; }
  bool signaled() const { return signal_ != 0; }
  bool success() const { return signal_ == 0 && code_ == 0; }
  // The exit code, or -1 when a signal ended the process.
  int code() const { return code_; }
  // The signal that ended the process, or 0 when it exited.
  int signal() const { return signal_; }
  bool core_dumped() const { return core_dumped_; }

  // "exit status 2", "signal: terminated", "signal: segmentation fault (core dumped)".
  std::string String() const;

  // Nil on success, else an error whose text is String() and whose payload
  // is an ExitError.
  Error ToError() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  ExitStatus(int code, int signal, bool core_dumped)
      : code_(code), signal_(signal), core_dumped_(core_dumped) {}
  int code_ = 0;
  int signal_ = 0;
  bool core_dumped_ = false;
};

// Payload of ExitStatus::ToError(), found with As<ExitError>().
struct ExitError : ErrorPayload {
  ExitStatus status;
};

// A signal's name as Go prints it: "killed", "hangup", "broken pipe";
// "signal 34" for one without a name.
std::string SignalText(int signal);

}  // namespace nuvrel::base
