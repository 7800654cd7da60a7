#pragma once
// Opening a path without following any symbolic link on it, for accesses that
// were checked against the path's link-free form: a link that appears on the
// path after the check makes the open fail instead of leading elsewhere.

#include <sys/types.h>

#include <string>

#include "base/errors/errors.h"

namespace nuvrel::base {

// Opens the absolute, clean `path` with `flags` (O_CLOEXEC added; no O_CREAT)
// and gives the descriptor. A symbolic link anywhere on the path, the last
// element included, fails with ELOOP. Errors read "open <name>: ...".
// openat2 with RESOLVE_NO_SYMLINKS where the kernel has it; elsewhere the path
// is opened with O_NOFOLLOW and the descriptor's real path, read back from
// /proc/self/fd, must be `path` itself.
Result<int> OpenNoFollow(const std::string& path, int flags, const std::string& name);

namespace nofollow_testing {
// Makes OpenNoFollow take its path without openat2, as on an older kernel.
void ForceFallback(bool on);
}  // namespace nofollow_testing

}  // namespace nuvrel::base
