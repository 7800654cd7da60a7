/*
 * Provides lexical operations on slash-separated paths plus shell-style matching. Clean underlies
 * Dir, JoinElems, Abs and Rel, and Rel underlies IsWithin; only Abs consults the working
 * directory, through Getwd. Match walks the pattern chunk by chunk: ScanChunk splits off leading
 * stars and the text up to the next star, MatchChunk matches that text at the start of the name,
 * and GetEsc reads one character of a bracket range.
 */
#include "base/text/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/text/utf8.h"

namespace nuvrel::base::path {
namespace {

Error RelError(std::string_view base, std::string_view target) {
  return Error::New("Rel: can't make " + std::string(target) + " relative to " + std::string(base));
}

// Go's os.Getwd: $PWD when it names the current directory (keeps the spelling
// through symbolic links), otherwise getcwd.
Result<std::string> Getwd() {
  // Equal device and inode for $PWD and "." accept $PWD only when it names this very directory,
  // however it is spelled.
  struct stat dot {};
  if (::stat(".", &dot) != 0) {
    return std::unexpected(Error::New("getwd: stat .: " + std::system_category().message(errno)));
  }
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat st {};
    if (::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) {
      return std::string(pwd);
    }
  }
  std::string buf(256, '\0');
  // getcwd fails with ERANGE while the buffer is too small, so the buffer doubles (256, 512, 1024)
  // until the path fits; any other errno becomes an error.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      return std::unexpected(Error::New("getwd: " + std::system_category().message(errno)));
    }
    buf.resize(buf.size() * 2);
  }
  buf.resize(buf.find('\0'));
  return buf;
}

}  // namespace

// Collapses repeated slashes, drops "." elements and removes each ".." with the element before it;
// leading ".." stay on relative paths and vanish at the root, e.g. "a//b/./../c/" gives "a/c",
// "/../x" gives "/x".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where a ".." may no longer back up over
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up over the previous element.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // Moving dotdot past a kept ".." stops a later ".." from cancelling it, so "../.." stays
        // intact.
        dotdot = out.size();
      }
    } else {
      // A separator precedes every element but the first; the root's "/" already counts as one.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  // A path that cancels out, such as "a/..", leaves out empty and yields ".".
  if (out.empty()) return ".";
  return out;
}

// Empty elements before the first non-empty one are skipped, later ones add only a slash Clean
// collapses: {"", "a", "", "b"} gives "a/b". All-empty input gives "" rather than ".".
std::string JoinElems(std::span<const std::string_view> elems) {
  std::string joined;
  bool started = false;
  for (std::string_view e : elems) {
    if (!started && e.empty()) continue;
    if (started) joined += '/';
    joined += e;
    started = true;
  }
  return started ? Clean(joined) : std::string();
}

std::string Join(const std::vector<std::string>& elems) {
  std::vector<std::string_view> views(elems.begin(), elems.end());
  return JoinElems(views);
}

// Trailing slashes go first, so "a/b/" gives "b"; all slashes give "/".
std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  if (const std::size_t i = path.rfind('/'); i != std::string_view::npos) path.remove_prefix(i + 1);
  return std::string(path);
}

// Cleans everything through the last slash: "a/b/c" gives "a/b", "/x" gives "/", and no slash
// gives ".".
std::string Dir(std::string_view path) {
  const std::size_t i = path.rfind('/');
  return Clean(i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1));
}

// The backward scan stops at a slash, so a dot in a directory is ignored: "a.d/b" gives "",
// "x.tar.gz" gives ".gz".
std::string Ext(std::string_view path) {
  for (std::size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) {
  return !path.empty() && path[0] == '/';
}

// The slash stays with the directory, so the two parts concatenate back to the input: "a/b" gives
// ("a/", "b").
std::pair<std::string, std::string> Split(std::string_view path) {
  const std::size_t i = path.rfind('/');
  if (i == std::string_view::npos) return {"", std::string(path)};
  return {std::string(path.substr(0, i + 1)), std::string(path.substr(i + 1))};
}

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  Result<std::string> wd = Getwd();
  if (!wd) return wd;
  return Join(*wd, path);
}

// Skips the leading elements both cleaned paths share, climbs out of each leftover base element
// with "..", then descends into the rest of the target. Example: base "a/b/c", target "a/x" share
// "a", leftover "b/c" gives "../..", result "../../x". Fails when one path is absolute and the
// other is not, or the leftover base starts with "..".
Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  const std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  // "." becomes empty so a relative target shares no elements with it: Rel(".", "a/b") is "a/b".
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return std::unexpected(RelError(basepath, targpath));
  // Move base[b0:bi] and targ[t0:ti] to the first elements that differ.
  const std::size_t bl = base.size();
  const std::size_t tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") {
    return std::unexpected(RelError(basepath, targpath));
  }
  // Base used up: the target's remainder is already relative to it, e.g. Rel("a", "a/b/c") is
  // "b/c".
  if (b0 == bl) return targ.substr(t0);
  // Base elements are left: climb out of each before going down.
  std::string out = "..";
  for (std::size_t i = b0; i < bl; ++i) {
    if (base[i] == '/') out += "/..";
  }
  // When the target ran out, only the climb is returned: Rel("a/b", "a") is "..".
  if (t0 != tl) {
    out += '/';
    out.append(targ, t0);
  }
  return out;
}

// True for root itself (".") and anything beneath; false when Rel fails or the result climbs out.
// "..x" does not count as climbing, since only ".." and a "../" prefix do.
bool IsWithin(std::string_view path, std::string_view root) {
  const Result<std::string> rel = Rel(root, path);
  if (!rel) return false;
  return *rel != ".." && !rel->starts_with("../");
}

}  // namespace nuvrel::base::path

namespace nuvrel::base::path {

const Error ErrBadPattern = Error::New("syntax error in pattern");

namespace {

struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

// The leading stars, then everything up to the next star outside a range.
Chunk ScanChunk(std::string_view pattern) {
  Chunk out;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    out.star = true;
  }
  bool in_range = false;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // A backslash skips the next character, so an escaped "*" or "[" neither ends the chunk nor
    // opens a range; a lone trailing backslash is left for MatchChunk to reject.
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  out.chunk = pattern.substr(0, i);
  out.rest = pattern.substr(i);
  return out;
}

// One possibly quoted character of a range.
Result<char32_t> GetEsc(std::string_view& chunk) {
  // An unescaped "-" or "]" cannot start a range endpoint, and an empty chunk means the bracket
  // was never closed.
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') {
    return std::unexpected(ErrBadPattern);
  }
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return std::unexpected(ErrBadPattern);
  }
  const DecodedRune d = DecodeRune(chunk);
  chunk.remove_prefix(d.width);
  // Invalid UTF-8 is rejected, and so is a character that ends the chunk, since "]" must still
  // follow.
  if ((d.rune == kRuneError && d.width == 1) || chunk.empty()) {
    return std::unexpected(ErrBadPattern);
  }
  return d.rune;
}

struct ChunkMatch {
  bool ok = false;
  std::string_view rest;
};

// Matches `chunk` against the start of `s`. The whole chunk is always read,
// so a malformed one is reported even when `s` has run out.
Result<ChunkMatch> MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    // Once the name runs out every later item fails and s is no longer read, so front() and
    // DecodeRune never see an empty view.
    if (!failed && s.empty()) failed = true;
    switch (chunk.front()) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          const DecodedRune d = DecodeRune(s);
          r = d.rune;
          s.remove_prefix(d.width);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk.front() == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int ranges = 0;
        for (;;) {
          // "]" closes the class only after one range; as the first item it reaches GetEsc, which
          // rejects it, so "[]" is a syntax error.
          if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = GetEsc(chunk);
          if (!lo) return std::unexpected(lo.error());
          char32_t hi = *lo;
          if (chunk.front() == '-') {
            chunk.remove_prefix(1);
            auto h = GetEsc(chunk);
            if (!h) return std::unexpected(h.error());
            hi = *h;
          }
          if (*lo <= r && r <= hi) match = true;
          ++ranges;
        }
        // With negation a hit fails and a miss passes: "[^a-c]" fails on "b" and passes on "x".
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s.front() == '/') failed = true;
          s.remove_prefix(DecodeRune(s).width);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return std::unexpected(ErrBadPattern);
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk.front() != s.front()) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkMatch{};
  return ChunkMatch{.ok = true, .rest = s};
}

}  // namespace

// Reports whether the whole name matches, with "*" and "?" never crossing "/". Each chunk is tried
// at the current position; failing that, a preceding star grows one character at a time. Example:
// "a*c" on "abbc": "a" leaves "bbc", "c" fails there, fails at "bc", and matches "c" leaving
// nothing.
Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star matches the rest unless it crosses a separator.
      return name.find('/') == std::string_view::npos;
    }
    auto m = MatchChunk(c.chunk, name);
    // Accepted if the name is used up or more chunks follow; a final chunk leaving text behind
    // falls through so the star can try later starts.
    if (m && m->ok && (m->rest.empty() || !pattern.empty())) {
      name = m->rest;
      continue;
    }
    if (!m) return std::unexpected(m.error());
    bool advanced = false;
    if (c.star) {
      // Let the star eat characters, never a separator.
      for (std::size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto t = MatchChunk(c.chunk, name.substr(i + 1));
        if (t && t->ok) {
          // The last chunk must reach the end of the name.
          if (pattern.empty() && !t->rest.empty()) continue;
          name = t->rest;
          advanced = true;
          break;
        }
        if (!t) return std::unexpected(t.error());
      }
    }
    if (advanced) continue;
    // No match; still report a malformed remainder.
    while (!pattern.empty()) {
      const Chunk rest = ScanChunk(pattern);
      pattern = rest.rest;
      if (auto t = MatchChunk(rest.chunk, ""); !t) return std::unexpected(t.error());
    }
    return false;
  }
  // Pattern used up: the match holds only if the name is too, so "a" does not match "ab".
  return name.empty();
}

// A backslash counts as special here, so a pattern holding only escaped literals still reports
// true.
bool HasMeta(std::string_view pattern) {
  return pattern.find_first_of("*?[\\") != std::string_view::npos;
}

}  // namespace nuvrel::base::path
