/*
 * Path and filter helpers shared by the filesystem tools. They pick the sandbox filesystem for a
 * call, turn a user path into a clean absolute one, and walk a tree while pruning excluded
 * entries. Glob and exclude matching both normalize the path to a relative form, split it into
 * segments and run matchSegments, a table over pattern and path segments in which a whole "**"
 * segment stands for any number of segments. excludeMatcher compiles its rules once and applies
 * them in order, so the last matching rule decides, and a negated one can take a path back in.
 */
#include "sdk/tool/builtin/filesystem/runtime.h"

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "sdk/tool/builtin/internal/toolutil/toolutil.h"

namespace nuvrel::sdk::tool::builtin::filesystem {
namespace {

// The one error for a missing filesystem, shared by the helpers that need one.
base::Error filesystemRequired() {
  return base::Error::New("tool: filesystem is required");
}

// The shell-style matcher of one name; a malformed pattern matches nothing.
bool matchSegment(std::string_view pattern, std::string_view name) {
  // An error from Match, for a malformed pattern, counts as no match.
  auto matched = base::path::Match(pattern, name);
  return matched && *matched;
}

// The text of a regular file, read through a descriptor opened without
// blocking; nothing for anything else.
std::optional<std::string> readRegularFile(sandbox::FileSystem& fs, const std::string& path) {
  // Every failure gives nullopt, so a missing or unreadable .gitignore simply yields no rules.
  auto file = fs.Open(path);
  if (!file) return std::nullopt;
  std::unique_ptr<sandbox::File> f = std::move(*file);
  auto info = f->Stat();
  // A directory or FIFO with the name gives nothing, and its content is never read.
  if (!info || !info->IsRegular()) {
    (void)f->Close();
    return std::nullopt;
  }
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    auto n = f->Read(buf, sizeof buf);
    // A read error discards the text gathered so far.
    if (!n) {
      (void)f->Close();
      return std::nullopt;
    }
    if (*n == 0) break;
    text.append(buf, *n);
  }
  (void)f->Close();
  return text;
}

}  // namespace

std::optional<std::string> relativePath(std::string_view base, std::string_view target) {
  // A walk's paths lie below its root and are clean: the rest is the answer.
  if (base == "/" && target.size() > 1 && target.starts_with('/') && target[1] != '/') {
    return std::string(target.substr(1));
  }
  // The "/" after the prefix keeps base "/src" from claiming "/srcx": "/src/x/y" gives "x/y",
  // while "/srcx" falls through to Rel.
  if (target.size() > base.size() && target.starts_with(base) && target[base.size()] == '/' &&
      base != "/") {
    return std::string(target.substr(base.size() + 1));
  }
  // The general case can yield a path that climbs with "..". A failure gives nullopt.
  auto rel = base::path::Rel(base, target);
  if (!rel) return std::nullopt;
  return std::move(*rel);
}

// Empty segments are dropped, so "/a//b/" gives ["a","b"]. The views point into path, which must
// outlive them.
std::vector<std::string_view> viewSegments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The `<=` reads the text after the last "/"; once end is at path.size(), start passes it and
  // the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

namespace {

// Whether a segment other than the last matches the one-segment pattern.
bool hasMatchingDirSegment(const std::vector<std::string_view>& segments,
                           std::string_view pattern) {
  // The last segment is the entry itself, so only the directories above it are tried.
  // ["node_modules","x.js"] matches the pattern "node_modules".
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (matchSegment(pattern, segments[i])) return true;
  }
  return false;
}

// Whether the pattern segments match the path segments, a whole "**" segment
// standing for any number of them; with `any_start` the pattern may begin at
// any segment, as if led by "**". can[i][j]: pattern segments from i on match
// path segments from j on, filled from the end, so several "**" never make
// the match exponential.
bool matchSegments(const std::vector<std::string>& pattern,
                   const std::vector<std::string_view>& path, bool any_start) {
  const std::size_t np = pattern.size();
  const std::size_t ns = path.size();
  const std::size_t cells = (np + 1) * (ns + 1);
  // Up to 256 cells live on the stack. Pattern 3 by path 10 needs 4*11 = 44; larger tables go to
  // the heap.
  char small[256];
  std::vector<char> large;
  char* can = small;
  if (cells > sizeof small) {
    large.resize(cells);
    can = large.data();
  }
  std::fill(can, can + cells, 0);
  auto at = [&](std::size_t i, std::size_t j) -> char& { return can[i * (ns + 1) + j]; };
  // An exhausted pattern matches only an exhausted path; every other cell starts at 0.
  at(np, ns) = 1;
  // Both loops run from the end, so at(i+1,·) and at(i,j+1) are filled before at(i,j) reads them.
  for (std::size_t i = np; i-- > 0;) {
    const bool globstar = pattern[i] == "**";
    for (std::size_t j = ns + 1; j-- > 0;) {
      if (globstar) {
        // Zero segments, or this one and then still the globstar.
        at(i, j) = at(i + 1, j) || (j < ns && at(i, j + 1));
      } else {
        // A plain segment consumes exactly one path segment, matched with shell rules.
        at(i, j) = j < ns && at(i + 1, j + 1) && matchSegment(pattern[i], path[j]);
      }
    }
  }
  if (!any_start) return at(0, 0) != 0;
  // Any starting segment will do. ["*.log"] fails against ["a","b.log"] at 0 but matches at 1.
  for (std::size_t j = 0; j <= ns; ++j) {
    if (at(0, j)) return true;
  }
  return false;
}

bool hasGlobMeta(std::string_view s) {
  return s.find_first_of("*?[") != std::string_view::npos;
}

}  // namespace

std::shared_ptr<sandbox::FileSystem> fileSystemFromRuntime(
    const std::shared_ptr<sandbox::Runtime>& runtime, const base::JSONMap& metadata) {
  if (!runtime) return nullptr;
  // Metadata without usable constraints falls back to default constraints.
  const sandbox::Constraints constraints =
      internal::toolutil::constraintsFromMetadata(metadata).value_or(sandbox::Constraints{});
  if (auto fs = runtime->FileSystemFor(constraints)) return fs;
  // When no filesystem fits the constraints, the runtime's own is used.
  return runtime->FileSystem();
}

base::Result<std::string> normalizePathWithFS(sandbox::FileSystem* fs, std::string_view path) {
  if (fs == nullptr) return std::unexpected(filesystemRequired());
  // Surrounding blanks are trimmed first, so " " counts as an empty path.
  std::string p = base::TrimSpace(path);
  if (p.empty()) return std::unexpected(base::Error::New("tool: empty path"));
  // A lone "~" and "~user" are names like any other.
  if (p.starts_with("~/")) {
    auto home = fs->UserHomeDir();
    if (!home) return std::unexpected(home.error());
    p = base::path::Join(*home, std::string_view(p).substr(2));
  }
  // A relative path is taken from the filesystem's working directory.
  if (!p.starts_with('/')) {
    auto wd = fs->Getwd();
    if (!wd) return std::unexpected(wd.error());
    p = base::path::Join(*wd, p);
  }
  // Clean removes "." and "..": "/t/sub/../sub/f.txt" becomes "/t/sub/f.txt".
  return base::path::Clean(p);
}

base::Status walkDir(sandbox::FileSystem* fs, const std::string& root, const base::WalkFunc& fn) {
  if (fs == nullptr) return std::unexpected(filesystemRequired());
  return fs->WalkDir(root, fn);
}

base::Status walkIncluded(
    sandbox::FileSystem* fs, const std::string& root, const excludeMatcher& rules,
    const std::function<base::Status(const std::string& path, const base::DirEntry& entry)>& fn) {
  return walkDir(fs, root,
                 [&](const std::string& path, const base::DirEntry* entry,
                     const base::Error& err) -> base::Status {
                   // Entries that report an error, and the root itself, are passed over and the
                   // walk goes on.
                   if (err || entry == nullptr || path == root) return base::Ok();
                   if (rules.excluded(root, path, entry->IsDir())) {
                     // SkipDir prunes the whole excluded directory, so nothing below it reaches
                     // fn.
                     if (entry->IsDir()) return std::unexpected(base::SkipDir());
                     return base::Ok();
                   }
                   // The status from fn goes back to the walk, so fn can end or prune the walk.
                   return fn(path, *entry);
                 });
}

base::Result<std::vector<std::string>> parseStringSliceArg(const base::Json& args,
                                                           std::string_view key) {
  std::vector<std::string> out;
  // A missing key, a null value or non-object args all give an empty list. Blank strings are
  // trimmed and dropped: [" a ", "", "b"] gives ["a","b"].
  if (!args.is_object()) return out;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return out;
  auto fail = [&] {
    return std::unexpected(base::Errorf("tool: arg %q must be an array of strings", key));
  };
  if (!it->is_array()) return fail();
  for (const base::Json& element : *it) {
    // A single non-string element fails the whole argument.
    if (!element.is_string()) return fail();
    std::string text = base::TrimSpace(element.get_ref<const std::string&>());
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

bool pathExcludeRule::matches(std::string_view rel, bool is_dir) const {
  // Reports whether the pattern matches; the negated flag plays no part here.
  const excludeMatcher one({*this});
  const std::string normalized = normalizeRelativeMatchPath(rel);
  return one.ruleMatches(0, normalized, viewSegments(normalized), is_dir);
}

std::vector<pathExcludeRule> excludeRulesFromPatterns(const std::vector<std::string>& patterns) {
  std::vector<pathExcludeRule> rules;
  for (const std::string& pattern : patterns) {
    // Patterns that normalize to nothing are left out.
    std::string p = normalizeRelativeMatchPath(pattern);
    if (!p.empty()) rules.push_back(pathExcludeRule{.pattern = std::move(p)});
  }
  return rules;
}

std::vector<pathExcludeRule> gitignoreExcludePatterns(sandbox::FileSystem* fs,
                                                      const std::string& dir) {
  std::vector<pathExcludeRule> rules;
  // Reads only the .gitignore in dir itself; parent directories are not consulted.
  if (fs == nullptr || base::TrimSpace(dir).empty()) return rules;
  const std::optional<std::string> text = readRegularFile(*fs, base::path::Join(dir, ".gitignore"));
  if (!text) return rules;
  // CR LF and lone CR both become LF before the split.
  const std::string unified = base::ReplaceAll(base::ReplaceAll(*text, "\r\n", "\n"), "\r", "\n");
  for (const std::string& raw : base::Split(unified, "\n")) {
    std::string line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    pathExcludeRule rule;
    // "!" marks a rule that takes paths back in; blanks after it are trimmed.
    if (line.starts_with('!')) {
      rule.negated = true;
      line = base::TrimSpace(std::string_view(line).substr(1));
    }
    bool anchored = false;
    // A leading "/" anchors the rule at the root of the walk.
    if (line.starts_with('/')) {
      anchored = true;
      line.erase(0, 1);
    }
    // A trailing "/" limits the rule to directories and what lies below them.
    if (line.ends_with('/')) {
      rule.dirOnly = true;
      line.pop_back();
    }
    rule.pattern = normalizeRelativeMatchPath(line);
    if (rule.pattern.empty()) continue;
    // "build/" is recursive and dir-only. "/build" and "docs/tmp" match only from the root.
    rule.recursive = !anchored && rule.pattern.find('/') == std::string::npos;
    rules.push_back(std::move(rule));
  }
  return rules;
}

bool shouldExcludePath(std::string_view base, std::string_view target, bool is_dir,
                       const std::vector<pathExcludeRule>& rules) {
  // Compiles the rules afresh on every call.
  return excludeMatcher(rules).excluded(base, target, is_dir);
}

bool pathHasMatchingDirSegment(std::string_view rel, std::string_view pattern) {
  return hasMatchingDirSegment(viewSegments(rel), pattern);
}

// " ./a/b/ " gives "a/b", "/x/../y" gives "y", and "." gives "".
std::string normalizeRelativeMatchPath(std::string_view path) {
  const std::string trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return "";
  std::string p = base::path::Clean(trimmed);
  if (p.starts_with("./")) p.erase(0, 2);
  if (p.starts_with('/')) p.erase(0, 1);
  if (p == ".") return "";
  return p;
}

bool pathGlobMatch(std::string_view pattern, std::string_view path) {
  return globPattern(pattern).matches(path);
}

std::vector<std::string> splitPathSegments(std::string_view path) {
  std::vector<std::string> out;
  for (std::string_view segment : viewSegments(path)) out.emplace_back(segment);
  return out;
}

bool matchPathGlobSegments(const std::vector<std::string>& pattern,
                           const std::vector<std::string>& path) {
  // The views point into the caller's strings, which outlive the match.
  return matchSegments(pattern, std::vector<std::string_view>(path.begin(), path.end()), false);
}

// empty_ records a pattern that normalizes to nothing; such a pattern matches only an empty
// target, such as "." or "./".
globPattern::globPattern(std::string_view pattern)
    : empty_(normalizeRelativeMatchPath(pattern).empty()),
      segments_(splitPathSegments(normalizeRelativeMatchPath(pattern))) {}

bool globPattern::matches(std::string_view path) const {
  const std::string target = normalizeRelativeMatchPath(path);
  if (empty_) return target.empty();
  return matchSegments(segments_, viewSegments(target), false);
}

excludeMatcher::excludeMatcher(const std::vector<pathExcludeRule>& rules) {
  // Each rule's pattern is normalized and split once here, not on every path.
  rules_.reserve(rules.size());
  for (const pathExcludeRule& rule : rules) {
    std::string pattern = normalizeRelativeMatchPath(rule.pattern);
    std::vector<std::string> segments = splitPathSegments(pattern);
    rules_.push_back(
        {.rule = rule, .pattern = std::move(pattern), .segments = std::move(segments)});
  }
}

bool excludeMatcher::excluded(std::string_view base, std::string_view target, bool is_dir) const {
  if (rules_.empty()) return false;
  std::string rel(target);
  // Without a base, or when no relative path can be formed, the target is matched as given.
  if (!base.empty()) {
    if (auto r = relativePath(base, target)) rel = std::move(*r);
  }
  rel = normalizeRelativeMatchPath(rel);
  const std::vector<std::string_view> segments = viewSegments(rel);
  bool out = false;
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    // The last matching rule wins. With "*.log" then "!keep.log", "keep.log" is first excluded,
    // then taken back.
    if (ruleMatches(i, rel, segments, is_dir)) out = !rules_[i].rule.negated;
  }
  return out;
}

bool excludeMatcher::ruleMatches(std::size_t i, std::string_view rel,
                                 const std::vector<std::string_view>& segments, bool is_dir) const {
  const compiled& c = rules_[i];
  // A rule whose pattern normalized to nothing never matches.
  if (c.pattern.empty()) return false;
  // Tried first against the whole path from its start.
  if (matchSegments(c.segments, segments, false)) return true;
  // As if led by "**/": the pattern may start at any segment.
  if (c.rule.recursive && matchSegments(c.segments, segments, true)) return true;
  // A rule that is not dir-only has nothing more to try.
  if (!c.rule.dirOnly) return false;
  // A path below the directory matches: dir-only "build" catches "build/out/a.o".
  if (rel.size() > c.pattern.size() && rel.starts_with(c.pattern) && rel[c.pattern.size()] == '/') {
    return true;
  }
  // A recursive dir-only rule also catches a directory deeper down, as in "src/build/a.o".
  if (c.rule.recursive && hasMatchingDirSegment(segments, c.pattern)) return true;
  // The directory itself matches only when the entry is a directory.
  return is_dir && rel == c.pattern;
}

std::pair<std::string, std::string> splitAbsoluteGlobPattern(std::string_view pattern) {
  const std::string cleaned = base::path::Clean(pattern);
  const bool absolute = cleaned.starts_with('/');
  const std::vector<std::string> fields =
      splitPathSegments(absolute ? std::string_view(cleaned).substr(1) : std::string_view(cleaned));
  std::size_t first = 0;
  while (first < fields.size() && !hasGlobMeta(fields[first])) ++first;
  if (first == fields.size()) return {cleaned, ""};
  std::vector<std::string> root_parts;
  // The leading "/" entry keeps the joined root absolute.
  if (absolute) root_parts.push_back("/");
  root_parts.insert(root_parts.end(), fields.begin(), fields.begin() + first);
  std::string root = base::path::Join(root_parts);
  // A relative pattern that starts with a glob gets "." as root: "*.txt" gives {".", "*.txt"}.
  if (root.empty()) root = ".";
  std::vector<std::string> rest(fields.begin() + first, fields.end());
  return {base::path::Clean(root), base::Join(rest, "/")};
}

}  // namespace nuvrel::sdk::tool::builtin::filesystem
