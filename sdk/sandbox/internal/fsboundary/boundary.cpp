#include "sdk/sandbox/internal/fsboundary/boundary.h"

#include <unistd.h>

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

std::optional<std::string> readLink(const std::string& path) {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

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

std::string joinElem(const std::string& dir, const std::string& elem) {
  if (dir.empty()) return elem;
  if (dir == "/") return "/" + elem;
  return dir + "/" + elem;
}

// The parent of an already resolved path; ".." piles up on a relative path
// that has nothing left to drop.
std::string parentOf(const std::string& dir) {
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
    if (++links > kMaxLinks) return std::nullopt;
    auto target = readLink(next);
    if (!target || target->empty()) return std::nullopt;
    // A relative target continues from the link's directory, which is `dest`.
    if (target->starts_with('/')) dest = "/";
    pushElems(rest, *target);
  }
  return dest.empty() ? std::string(".") : base::path::Clean(dest);
}

}  // namespace

std::string ResolvePathWithSymlinks(std::string_view path) {
  const std::string trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return "";
  const std::string cleaned = base::path::Clean(trimmed);
  return walk(cleaned).value_or(cleaned);
}

}  // namespace nuvrel::sdk::sandbox::internal::fsboundary
