#pragma once
// Finding a program in $PATH the way Go's os/exec does.

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace nuvrel::base {

extern const Error ErrExecNotFound;  // "executable file not found in $PATH"
// A $PATH entry that is relative (or empty, meaning ".") led to the program;
// running it would depend on the working directory, so it is refused.
extern const Error ErrExecDot;  // "cannot run executable found relative to current directory"

// Payload of a failed lookup; the text is `exec: "<name>": <cause>` and the
// cause (ErrExecNotFound, ErrExecDot, a PathError of stat, ...) is wrapped.
struct ExecError : ErrorPayload {
  std::string name;
};

// A program name containing a slash is checked as it stands; any other is
// searched in the directories of $PATH. The result is an executable regular
// file's path.
Result<std::string> LookPath(std::string_view program);

}  // namespace nuvrel::base
