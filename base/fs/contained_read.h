#pragma once
// Reading a small file that someone else may control (an instruction file in
// a workspace, say) without letting it hold, flood or redirect the reader: a
// FIFO, a device, a huge file or a link that leads out of its directory tree
// is refused instead of read.

#include <cstddef>
#include <string>

#include "base/errors/errors.h"

namespace nuvrel::base {

// The bytes of the file at `path` when it is a regular file of at most
// `max_bytes` whose path, links resolved, lies inside `root` (links resolved
// too). The file is opened without following links and without blocking, at
// the resolved path, so a link or FIFO swapped in after the check fails the
// open instead of redirecting or holding it. A missing file (a dangling link
// included) fails with a PathError for which IsNotExist holds. Other errors:
// "<path> resolves outside <root>", "<path> is not a regular file",
// "<path> is larger than <n> bytes", or the system call's.
Result<std::string> ReadFileContained(const std::string& path, const std::string& root,
                                      std::size_t max_bytes);

}  // namespace nuvrel::base
