#pragma once
// The frame the file tools share. None of them touches the file system
// directly: every call asks the sandbox runtime for a file system checked
// against that call's constraints, and paths, walks, exclusion rules and glob
// patterns go through the functions here so that all six tools read them alike.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors/errors.h"
#include "base/fs/walk.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "sdk/sandbox/sandbox.h"

namespace nuvrel::sdk::tool::builtin::filesystem {

// The file system of one call: the runtime's FileSystemFor with the
// constraints the policy gate put into the call metadata (empty ones when
// there are none or they do not read as constraints), or its default file
// system when that gives none. Null without a runtime.
std::shared_ptr<sandbox::FileSystem> fileSystemFromRuntime(
    const std::shared_ptr<sandbox::Runtime>& runtime, const base::JSONMap& metadata);

// A path argument made absolute and clean: "~/" taken from the file system's
// home directory, a relative path from its working directory (the session's
// workspace). "tool: filesystem is required" without a file system, "tool:
// empty path" for a blank one; the file system's own errors unchanged.
base::Result<std::string> normalizePathWithFS(sandbox::FileSystem* fs, std::string_view path);

// The file system's walk: the root first, then depth first in lexical order.
base::Status walkDir(sandbox::FileSystem* fs, const std::string& root, const base::WalkFunc& fn);

// A list-of-text argument: each element trimmed, empty ones dropped. Missing
// or null gives nothing; anything but an array of texts fails with
// "tool: arg %q must be an array of strings".
base::Result<std::vector<std::string>> parseStringSliceArg(const base::Json& args,
                                                           std::string_view key);

// One exclusion rule: a relative glob pattern and how it applies.
struct pathExcludeRule {
  std::string pattern{};   // normalised with normalizeRelativeMatchPath
  bool negated = false;    // a matching path is included again
  bool recursive = false;  // may also match at any depth, as if led by "**/"
  bool dirOnly = false;    // came with a trailing "/"; also matches what lies below

  // Whether the rule matches the relative path.
  bool matches(std::string_view rel, bool is_dir) const;

  friend bool operator==(const pathExcludeRule&, const pathExcludeRule&) = default;
};

// Rules of a tool's `exclude` argument: each pattern normalised, empty ones
// dropped, every flag false.
std::vector<pathExcludeRule> excludeRulesFromPatterns(const std::vector<std::string>& patterns);

// Rules of the ".gitignore" in `dir` alone. A file that is missing, unreadable
// or not a regular file gives none, without error.
std::vector<pathExcludeRule> gitignoreExcludePatterns(sandbox::FileSystem* fs,
                                                      const std::string& dir);

// Whether the last rule matching the target's path relative to `base` (the
// target itself when there is none) excludes it. No rules: not excluded.
bool shouldExcludePath(std::string_view base, std::string_view target, bool is_dir,
                       const std::vector<pathExcludeRule>& rules);

// Whether the single-segment pattern matches a segment of `rel` other than the last.
bool pathHasMatchingDirSegment(std::string_view rel, std::string_view pattern);

// Trimmed, cleaned, without a leading "./" or "/"; "." becomes "".
std::string normalizeRelativeMatchPath(std::string_view path);

// Whether the relative path matches the pattern, in which a whole "**" segment
// stands for any number of segments and every other segment is matched by the
// shell-style matcher of one name (`*`, `?`, classes with ranges and `^`, `\`
// escapes; code points, not bytes). A malformed pattern matches nothing.
bool pathGlobMatch(std::string_view pattern, std::string_view path);

std::vector<std::string> splitPathSegments(std::string_view path);
bool matchPathGlobSegments(const std::vector<std::string>& pattern,
                           const std::vector<std::string>& path);

// The lexical path from `base` to `target` (it may climb with ".."); nothing
// when one is absolute and the other is not.
std::optional<std::string> relativePath(std::string_view base, std::string_view target);

// The segments of a path, as views into it; empty segments dropped.
std::vector<std::string_view> viewSegments(std::string_view path);

// A glob pattern normalised and split once, for matching many paths as
// pathGlobMatch does.
class globPattern {
 public:
  explicit globPattern(std::string_view pattern);
  bool matches(std::string_view path) const;

 private:
  bool empty_;
  std::vector<std::string> segments_;
};

// A rule list made ready once for deciding about many paths, as
// shouldExcludePath and pathExcludeRule::matches decide.
class excludeMatcher {
 public:
  explicit excludeMatcher(const std::vector<pathExcludeRule>& rules);
  bool excluded(std::string_view base, std::string_view target, bool is_dir) const;
  // Rule `i` against a normalised relative path and its segments.
  bool ruleMatches(std::size_t i, std::string_view rel,
                   const std::vector<std::string_view>& segments, bool is_dir) const;

 private:
  struct compiled {
    pathExcludeRule rule;
    std::string pattern{};  // normalised
    std::vector<std::string> segments{};
  };
  std::vector<compiled> rules_;
};

// What a search of a tree visits: each entry below `root` that the walk reads
// without error and `rules` do not exclude; an excluded directory is not
// entered. `fn` may answer base::SkipAll() to end the walk, which is then no
// error. The walk's other errors are the result.
base::Status walkIncluded(
    sandbox::FileSystem* fs, const std::string& root, const excludeMatcher& rules,
    const std::function<base::Status(const std::string& path, const base::DirEntry& entry)>& fn);

// An absolute glob cut before its first element holding `*`, `?` or `[`: the
// literal root (cleaned; "." when empty) and the wildcard rest. Without
// wildcards, the whole cleaned pattern and an empty rest.
std::pair<std::string, std::string> splitAbsoluteGlobPattern(std::string_view pattern);

}  // namespace nuvrel::sdk::tool::builtin::filesystem
