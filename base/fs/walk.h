#pragma once
// Depth-first traversal of a directory tree in name order, like Go's
// filepath.WalkDir.

#include <functional>
#include <string>

#include "base/errors/errors.h"
#include "base/fs/fs.h"

namespace nuvrel::base {

// Returned by a WalkFunc: on a directory, its contents are skipped; on any
// other entry, the rest of its directory is skipped.
const Error& SkipDir();
// Returned by a WalkFunc: the walk stops and Walk succeeds.
const Error& SkipAll();

// Called for every path visited. `entry` is null only when the root itself
// cannot be examined; `err` is then that failure. A directory that cannot be
// read is reported twice: first with a nil `err` (before reading), then with
// the read error. Returning an error other than SkipDir/SkipAll stops the
// walk and Walk returns that error.
using WalkFunc =
    std::function<Status(const std::string& path, const DirEntry* entry, const Error& err)>;

// Visits `root` and everything below it: each directory before its entries,
// entries in byte order of name, paths formed with Join. Symlinks are
// reported, never followed.
Status Walk(const std::string& root, const WalkFunc& fn);

}  // namespace nuvrel::base
