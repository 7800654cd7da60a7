#pragma once
// Where the running program lives, for starting another copy of it.

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace nuvrel::base {

// The absolute path of the running executable, as the kernel knows it
// (/proc/self/exe).
Result<std::string> Executable();

// The name the process was started under (its first argument), made absolute
// against the directory the process started in when it is a relative path
// with a slash; a bare name (found through $PATH) is returned as it is.
// Empty when it cannot be read.
std::string StartName();

// `argv0` resolved as StartName describes, against `start_dir`.
std::string ResolveStartName(std::string_view argv0, std::string_view start_dir);

}  // namespace nuvrel::base
