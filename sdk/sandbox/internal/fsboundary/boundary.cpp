/*
 * Turns user-supplied paths into absolute, link-free forms and tests them against sets of allowed
 * roots. Paths and roots go through the same pipeline: ResolveAbsPath or ResolveAbsRoot makes them
 * absolute, ResolvePathWithSymlinks runs walk, and PathIsUnder compares the results byte by byte.
 * walk keeps a queue of pending elements and pushes a link's target onto its front, so the target
 * is walked before the rest of the path. The only state outside the arguments is the file system,
 * the process's working directory, HOME and TMPDIR, all read fresh on each call.
 */
#include "sdk/sandbox/internal/fsboundary/boundary.h"

#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <optional>
#include <vector>

#include "base/fs/fs.h"
#include "base/text/path.h"
#include "base/text/text.h"

namespace nuvrel::sdk::sandbox::internal::fsboundary {
namespace {

// The most links one resolution follows: a bound against link loops.
constexpr int kMaxLinks = 255;

// readlink writes no terminator and fills the whole buffer when the target may be longer, so a
// full buffer means retry with double the size: a 300-byte target fills 256 bytes, then fits in
// 512.
std::optional<std::string> readLink(const std::string& path) {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// Empty elements are dropped, so "a//b/" yields "a" and "b". They go in front of the queue in
// their own order, ahead of what remains of the original path.
void pushElems(std::deque<std::string>& queue, std::string_view path) {
  std::vector<std::string> elems;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) elems.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  queue.insert(queue.begin(), elems.begin(), elems.end());
}

// An empty dir is the start of a relative path, and "/" must not become "//".
std::string joinElem(const std::string& dir, const std::string& elem) {
  if (dir.empty()) return elem;
  if (dir == "/") return "/" + elem;
  return dir + "/" + elem;
}

// The parent of an already resolved path; ".." piles up on a relative path
// that has nothing left to drop.
std::string parentOf(const std::string& dir) {
  // Examples: "/a" gives "/", "a" gives "", "" gives "..", and "../.." gives "../../..".
  if (dir == "/") return dir;
  if (dir.empty() || dir == ".." || dir.ends_with("/..")) return joinElem(dir, "..");
  const size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return dir.substr(0, slash);
}

// Walks the cleaned path element by element. Elements that exist are taken as
// the file system has them, links replaced by their targets; from the first
// element that cannot be examined on, the rest is appended as written.
std::optional<std::string> walk(const std::string& cleaned) {
  std::string dest = cleaned.starts_with('/') ? "/" : "";
  std::deque<std::string> rest;
  pushElems(rest, cleaned);
  bool missing = false;
  int links = 0;
  while (!rest.empty()) {
    std::string elem = std::move(rest.front());
    rest.pop_front();
    if (elem == ".") continue;
    // Once missing, ".." is appended as written too; the Clean at the end removes it lexically.
    if (missing) {
      dest = joinElem(dest, elem);
      continue;
    }
    if (elem == "..") {
      dest = parentOf(dest);
      continue;
    }
    std::string next = joinElem(dest, elem);
    auto info = base::Lstat(next);
    if (!info) {
      missing = true;
      dest = std::move(next);
      continue;
    }
    if (info->type != base::FileType::kSymlink) {
      dest = std::move(next);
      continue;
    }
    // Exceeding the bound or failing to read the link returns nullopt; ResolvePathWithSymlinks
    // then keeps the cleaned input.
    if (++links > kMaxLinks) return std::nullopt;
    auto target = readLink(next);
    if (!target || target->empty()) return std::nullopt;
    // A relative target continues from the link's directory, which is `dest`.
    if (target->starts_with('/')) dest = "/";
    pushElems(rest, *target);
  }
  // An empty dest means a relative path that resolved to the current directory.
  return dest.empty() ? std::string(".") : base::path::Clean(dest);
}

// The context's working directory, or the process's when it gives nothing.
std::string workingDir(PathContext* ctx) {
  if (ctx != nullptr) {
    if (auto wd = ctx->Getwd(); wd && !wd->empty()) return *wd;
  }
  auto wd = base::Getwd();
  return wd ? *wd : "";
}

// Like workingDir, an empty result from the context falls back to the process's home directory.
std::string homeDir(PathContext* ctx) {
  if (ctx != nullptr) {
    if (auto home = ctx->UserHomeDir(); home && !home->empty()) return *home;
  }
  auto home = base::HomeDir();
  return home ? *home : "";
}

// Roots are resolved again on every call; use ResolveRoots with IsUnderAny when checking many
// paths.
bool isWithin(std::string_view path, const std::vector<std::string>& roots, PathContext* ctx) {
  return IsUnderAny(ResolvePathWithSymlinks(ResolveAbsPath(path, ctx)), ResolveRoots(roots, ctx));
}

}  // namespace

std::string ResolveAbsPath(std::string_view path, PathContext* ctx) {
  std::string p = base::TrimSpace(path);
  if (p.empty()) return "";
  if (p.starts_with("~/")) {
    // Without a home directory the path stays as written.
    std::string home;
    // With a context, only the context's home counts; the process's home is not consulted. A bare
    // "~" or "~user" is not expanded.
    if (ctx != nullptr) {
      if (auto h = ctx->UserHomeDir()) home = *h;
    } else if (auto h = base::HomeDir()) {
      home = *h;
    }
    if (!home.empty()) p = base::path::Join(home, std::string_view(p).substr(2));
  }
  if (!p.starts_with('/')) p = base::path::Join(workingDir(ctx), p);
  return base::path::Clean(p);
}

std::string ResolveAbsRoot(std::string_view root, PathContext* ctx) {
  const std::string r = base::TrimSpace(root);
  if (r.empty()) return "";
  if (r.starts_with('/')) return base::path::Clean(r);
  const std::string wd = workingDir(ctx);
  // Returning "" here lets ResolveRoots drop the root rather than compare against a relative one.
  if (wd.empty()) return "";
  return base::path::Join(wd, r);
}

std::string ResolvePathWithSymlinks(std::string_view path) {
  const std::string trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return "";
  const std::string cleaned = base::path::Clean(trimmed);
  return walk(cleaned).value_or(cleaned);
}

bool PathIsUnder(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (root.empty()) return false;
  // A root ending in '/', such as "/", contains any path with that prefix.
  if (root.back() == '/') return path.starts_with(root);
  // For "/w/bc" under "/w/b", the byte after the prefix is 'c', so the result is false.
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::vector<std::string> ResolveRoots(const std::vector<std::string>& roots, PathContext* ctx) {
  std::vector<std::string> out;
  for (const std::string& root : roots) {
    std::string r = ResolvePathWithSymlinks(ResolveAbsRoot(root, ctx));
    // Dropping blank roots matters because PathIsUnder("", "") is true.
    if (!r.empty()) out.push_back(std::move(r));
  }
  return out;
}

bool IsUnderAny(std::string_view resolved, const std::vector<std::string>& resolved_roots) {
  for (const std::string& root : resolved_roots) {
    if (PathIsUnder(resolved, root)) return true;
  }
  return false;
}

bool IsWithinRoots(std::string_view path, const std::vector<std::string>& roots, PathContext* ctx) {
  return isWithin(path, roots, ctx);
}

bool IsWithinReadOnlySubpaths(std::string_view path, const std::vector<std::string>& subpaths,
                              PathContext* ctx) {
  return isWithin(path, subpaths, ctx);
}

std::vector<std::string> scratchRoots(PathContext* ctx) {
  std::vector<std::string> roots;
  auto add = [&](std::string_view p) {
    // Each candidate is cleaned before resolving; blank ones are skipped.
    if (!base::TrimSpace(p).empty()) roots.push_back(ResolvePathWithSymlinks(base::path::Clean(p)));
  };
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string tmp = base::TrimSpace(tmpdir == nullptr ? "" : tmpdir);
  add(tmp.empty() ? "/tmp" : tmp);
  for (const char* dir : {"/tmp", "/var/tmp", "/private/tmp"}) add(dir);
  if (const std::string home = homeDir(ctx); !base::TrimSpace(home).empty()) {
    add(base::path::Join(home, ".cache"));
  }
  // TMPDIR usually duplicates "/tmp"; NormalizeNames removes the repeat.
  return base::NormalizeNames(roots);
}

bool IsWithinScratchRoots(std::string_view path, PathContext* ctx) {
  // TMPDIR and the home directory are read at each call, so the result follows the current
  // environment.
  return IsUnderAny(ResolvePathWithSymlinks(ResolveAbsPath(path, ctx)), scratchRoots(ctx));
}

}  // namespace nuvrel::sdk::sandbox::internal::fsboundary
