#pragma once
// How file checks see a path: made absolute against a working directory and
// the home directory, resolved through symbolic links, also when the path does
// not exist yet, so that a link inside an allowed directory cannot carry a
// later access outside it; and whether such a path lies within a set of roots.

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace nuvrel::sdk::sandbox::internal::fsboundary {

// Where relative paths and "~/" are taken from. Every file system offers both;
// a null context means the process's working directory and home directory.
class PathContext {
 public:
  virtual ~PathContext() = default;
  virtual base::Result<std::string> Getwd() = 0;
  virtual base::Result<std::string> UserHomeDir() = 0;
};

// The trimmed path made absolute and cleaned: "~/" taken from the home
// directory (kept as written when there is none), a relative path joined to
// the working directory (the context's, or the process's when that gives
// nothing). "" for a blank path.
std::string ResolveAbsPath(std::string_view path, PathContext* ctx);

// A root made absolute the same way, without "~/" expansion; "" for a blank
// root, or a relative one when no working directory can be found.
std::string ResolveAbsRoot(std::string_view root, PathContext* ctx);

// The trimmed, cleaned path with every symbolic link on it resolved; "" for a
// blank path. The part that exists is resolved as the file system has it and
// the rest is appended lexically, so a file not created yet under a linked
// directory reads as the file under the link's target. A link whose target
// does not exist is still followed to that target, since creating the path
// through it would create the target. When resolution fails (a link loop, an
// unreadable link) the cleaned path comes back unchanged.
std::string ResolvePathWithSymlinks(std::string_view path);

// Whether the resolved `path` is the resolved `root` or lies below it,
// compared byte by byte: a root ".../b" never contains ".../bc".
bool PathIsUnder(std::string_view path, std::string_view root);

// The roots, each made absolute as ResolveAbsRoot does and resolved through
// its links; blank ones left out. For a check of many paths against the same
// roots, which resolving each root again for every path would make cost a
// dozen lookups per path.
std::vector<std::string> ResolveRoots(const std::vector<std::string>& roots, PathContext* ctx);
// Whether the resolved path is one of the resolved roots or lies below one.
bool IsUnderAny(std::string_view resolved, const std::vector<std::string>& resolved_roots);

// Whether the path, resolved through its links, lies within one of the roots
// (each resolved the same way as a root; blank ones skipped).
bool IsWithinRoots(std::string_view path, const std::vector<std::string>& roots, PathContext* ctx);
// The same rule over the read-only subpaths.
bool IsWithinReadOnlySubpaths(std::string_view path, const std::vector<std::string>& subpaths,
                              PathContext* ctx);

// The temporary directories file checks allow: TMPDIR (or "/tmp"), "/tmp",
// "/var/tmp", "/private/tmp" and the home directory's ".cache", each resolved
// through its links; no repeats.
std::vector<std::string> scratchRoots(PathContext* ctx);
bool IsWithinScratchRoots(std::string_view path, PathContext* ctx);

}  // namespace nuvrel::sdk::sandbox::internal::fsboundary
