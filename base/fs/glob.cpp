/*
 * Expands a shell-style pattern into the paths that exist. GlobDepth first checks the pattern's
 * syntax; a pattern without meta characters yields itself if Lstat finds it. Otherwise it splits
 * off the last part: when the directory part is literal its entries are matched there, else that
 * part is globbed recursively and each directory found is searched. Unreadable or non-directory
 * parts are skipped silently, while malformed patterns and a recursion as deep as kMaxDepth return
 * ErrBadPattern or the match error.
 */
#include "base/fs/glob.h"

#include <algorithm>

#include "base/fs/fs.h"
#include "base/text/path.h"

namespace nuvrel::base {
namespace {

// Bounds the recursion over directory parts, as Go does.
constexpr int kMaxDepth = 10000;

// The directory part without its trailing slash.
std::string CleanGlobPath(const std::string& dir) {
  // "a*" gives ".", "/x*" keeps "/", "a/b*" gives "a".
  if (dir.empty()) return ".";
  if (dir == "/") return dir;
  return dir.substr(0, dir.size() - 1);
}

// Appends the entries of `dir` that match `pattern`.
Status GlobIn(const std::string& dir, const std::string& pattern,
              std::vector<std::string>& matches) {
  auto info = Stat(dir);
  if (!info || !info->IsDir()) return Ok();
  auto entries = ReadDir(dir);
  if (!entries) return Ok();
  for (const DirEntry& entry : *entries) {
    auto matched = path::Match(pattern, entry.name);
    if (!matched) return std::unexpected(matched.error());
    if (*matched) matches.push_back(path::Join(dir, entry.name));
  }
  return Ok();
}

Result<std::vector<std::string>> GlobDepth(const std::string& pattern, int depth) {
  // Matching the empty string surfaces a syntax error even when no entry would be tested.
  if (auto ok = path::Match(pattern, ""); !ok) return std::unexpected(ok.error());
  if (depth == kMaxDepth) return std::unexpected(path::ErrBadPattern);
  std::vector<std::string> matches;
  if (!path::HasMeta(pattern)) {
    if (Lstat(pattern)) matches.push_back(pattern);
    return matches;
  }
  auto [dir_part, file] = path::Split(pattern);
  const std::string dir = CleanGlobPath(dir_part);
  if (!path::HasMeta(dir)) {
    if (auto st = GlobIn(dir, file, matches); !st) return std::unexpected(st.error());
    return matches;
  }
  // An unchanged directory part would recurse on the same pattern forever.
  if (dir == pattern) return std::unexpected(path::ErrBadPattern);
  auto dirs = GlobDepth(dir, depth + 1);
  if (!dirs) return dirs;
  for (const std::string& d : *dirs) {
    if (auto st = GlobIn(d, file, matches); !st) return std::unexpected(st.error());
  }
  return matches;
}

}  // namespace

Result<std::vector<std::string>> Glob(const std::string& pattern) {
  return GlobDepth(pattern, 0);
}

}  // namespace nuvrel::base
