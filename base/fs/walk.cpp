/*
 * Visits a tree depth first: the callback sees each entry before its directory is read,
 * directories recurse through ReadDir, and the two sentinel errors become skips or a successful
 * stop.
 */
#include "base/fs/walk.h"

#include "base/text/path.h"

namespace nuvrel::base {

// Sentinels are single static objects matched with SameAs, not by text.
const Error& SkipDir() {
  static const Error err = Error::New("skip this directory");
  return err;
}

const Error& SkipAll() {
  static const Error err = Error::New("skip everything and stop the walk");
  return err;
}

namespace {

bool IsSkipDir(const Error& e) {
  return e.SameAs(SkipDir());
}

// Returns the callback's stopping error, or nil to go on.
Error WalkEntry(const std::string& path, const DirEntry& entry, const WalkFunc& fn) {
  Error err = ErrorOf(fn(path, &entry, Error()));
  // SkipDir on a directory is consumed here so its siblings go on; on a file it is passed up so
  // the parent's loop breaks.
  if (err || !entry.IsDir()) {
    if (err && entry.IsDir() && IsSkipDir(err)) return Error();
    return err;
  }
  auto entries = ReadDir(path);
  if (!entries) {
    err = ErrorOf(fn(path, &entry, entries.error()));
    if (err && IsSkipDir(err)) return Error();
    return err;
  }
  for (const DirEntry& child : *entries) {
    Error child_err = WalkEntry(base::path::Join(path, child.name), child, fn);
    if (!child_err) continue;
    // A file asked to skip the rest of this directory.
    if (IsSkipDir(child_err)) break;
    return child_err;
  }
  return Error();
}

}  // namespace

Status Walk(const std::string& root, const WalkFunc& fn) {
  Error err;
  if (auto info = Lstat(root); !info) {
    err = ErrorOf(fn(root, nullptr, info.error()));
  } else {
    DirEntry entry{info->name, info->type};
    err = WalkEntry(root, entry, fn);
  }
  // SkipAll climbs unchanged from any depth and ends as success here, as does a SkipDir from a
  // root that is not a directory or could not be examined.
  if (!err || err.SameAs(SkipDir()) || err.SameAs(SkipAll())) return Ok();
  return std::unexpected(err);
}

}  // namespace nuvrel::base
