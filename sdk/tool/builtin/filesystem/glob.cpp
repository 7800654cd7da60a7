/*
 * Implements the GLOB tool, which finds paths matching a pattern and returns the first matches by
 * full path. Call parses pattern, exclude and respect_gitignore, joins a relative pattern to the
 * sandbox working directory and cleans it. A pattern without wildcards is answered with a single
 * Stat. Otherwise the pattern is split into a literal root and a remainder, the root is walked,
 * and each path whose root-relative form matches the remainder goes to firstMatches. globResult
 * turns the kept matches into JSON, adding truncated and a note only when more were found than
 * fit.
 */
#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/path_error.h"
#include "base/fs/walk.h"
#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "sdk/tool/builtin/filesystem/discovery.h"
#include "sdk/tool/builtin/filesystem/runtime.h"
#include "sdk/tool/builtin/internal/toolutil/toolutil.h"
#include "sdk/tool/internal/argparse/argparse.h"

namespace nuvrel::sdk::tool::builtin::filesystem {
namespace {

using base::Json;
namespace argparse = tool::internal::argparse;
namespace toolutil = internal::toolutil;

// Only '*', '?' and '[' count; a pattern without them names one path, checked by Stat instead of a
// walk.
bool hasWildcard(std::string_view pattern) {
  return pattern.find_first_of("*?[") != std::string_view::npos;
}

// Gitignore rules read from dir come first, then the caller's exclude patterns; with
// respect_gitignore false only the latter apply.
std::vector<pathExcludeRule> rulesOf(sandbox::FileSystem* fs, const std::string& dir,
                                     bool respect_gitignore,
                                     const std::vector<std::string>& exclude) {
  std::vector<pathExcludeRule> rules;
  if (respect_gitignore) rules = gitignoreExcludePatterns(fs, dir);
  for (pathExcludeRule& rule : excludeRulesFromPatterns(exclude)) rules.push_back(std::move(rule));
  return rules;
}

// The first matches by full path, up to the limit, found among any number:
// a max-heap holds the smallest ones seen, so a walk over a huge tree keeps
// only as many paths as it can return.
class firstMatches {
 public:
  // found_ counts every path offered, dropped ones included, so the note can report the total.
  // Once kMaxGlobMatches paths are held, heap_.front() is the largest kept path; a smaller
  // newcomer replaces it, and anything not smaller is dropped. With a limit of 1000, a.d/f
  // arriving after a/f0000 to a/f0999 is smaller than a/f0999 and evicts it.
  void Add(std::string path) {
    ++found_;
    if (heap_.size() < kMaxGlobMatches) {
      heap_.push_back(std::move(path));
      std::push_heap(heap_.begin(), heap_.end());
    } else if (path < heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.back() = std::move(path);
      std::push_heap(heap_.begin(), heap_.end());
    }
  }

  std::size_t found() const { return found_; }

  // The kept paths in ascending byte order.
  std::vector<std::string> Sorted() && {
    std::sort_heap(heap_.begin(), heap_.end());
    return std::move(heap_);
  }

 private:
  std::vector<std::string> heap_;
  std::size_t found_ = 0;
};

// The reported pattern is the cleaned absolute one. A result of exactly kMaxGlobMatches paths
// carries neither truncated nor note.
base::Result<tool::Result> globResult(const std::string& pattern, firstMatches matches) {
  const std::size_t found = matches.found();
  std::vector<std::string> sorted = std::move(matches).Sorted();
  Json result = Json::object();
  result["pattern"] = pattern;
  result["count"] = sorted.size();
  result["matches"] = std::move(sorted);
  if (found > kMaxGlobMatches) {
    result["truncated"] = true;
    result["note"] = base::Sprintf(
        "matches cut: the first %d of %d matches by path are shown; narrow the pattern or add "
        "exclude patterns for the rest",
        kMaxGlobMatches, found);
  }
  return toolutil::JSONResult(kGlobName, result);
}

}  // namespace

base::Result<std::shared_ptr<GlobTool>> NewGlob(std::shared_ptr<sandbox::Runtime> runtime) {
  if (!runtime) return std::unexpected(base::Error::New("tool: sandbox runtime is required"));
  return std::shared_ptr<GlobTool>(new GlobTool(std::move(runtime)));
}

tool::Definition GlobTool::Definition() const {
  Json properties = Json::object();
  properties["pattern"] = Json{{"type", "string"}, {"description", "glob pattern"}};
  properties["exclude"] =
      Json{{"type", "array"},
           {"description", "Optional relative path patterns to exclude after filtering."},
           {"items", Json{{"type", "string"}}}};
  properties["respect_gitignore"] =
      Json{{"type", "boolean"},
           {"description", "When true, filter matches ignored by .gitignore at the search root."}};
  return tool::Definition{
      .Name = kGlobName,
      .Description = "Match files by glob pattern.",
      .InputSchema = Json{{"type", "object"},
                          {"properties", std::move(properties)},
                          {"required", Json::array({"pattern"})}},
  };
}

base::Result<tool::Result> GlobTool::Call(const base::Context& ctx, const tool::Call& call) {
  // A cancelled context ends the call before any argument is read or file touched.
  if (auto ok = toolutil::WithContextCancel(ctx); !ok) return std::unexpected(ok.error());
  auto args = toolutil::DecodeArgs(call);
  if (!args) return std::unexpected(args.error());
  auto pattern_arg = argparse::String(*args, "pattern", true);
  if (!pattern_arg) return std::unexpected(pattern_arg.error());
  auto exclude = parseStringSliceArg(*args, "exclude");
  if (!exclude) return std::unexpected(exclude.error());
  auto respect_gitignore = argparse::Bool(*args, "respect_gitignore", false);
  if (!respect_gitignore) return std::unexpected(respect_gitignore.error());

  auto fs = fileSystemFromRuntime(runtime_, call.Metadata);
  if (!fs) return std::unexpected(base::Error::New("tool: filesystem is required"));
  // No "~/" expansion: a glob names what lies below the working directory.
  std::string pattern = *pattern_arg;
  // An absolute pattern is used as given; a relative one is joined to the working directory before
  // cleaning.
  if (!pattern.starts_with('/')) {
    auto wd = fs->Getwd();
    if (!wd) return std::unexpected(wd.error());
    pattern = base::path::Join(*wd, pattern);
  }
  pattern = base::path::Clean(pattern);

  // For a literal path, a missing path gives an empty result and other Stat errors fail the call.
  // Rules come from the path's parent directory, and the path is returned only if they do not
  // exclude it, so "sub" with a .gitignore naming sub/ returns nothing.
  if (!hasWildcard(pattern)) {
    auto info = fs->Stat(pattern);
    if (!info) {
      if (base::IsNotExist(info.error())) return globResult(pattern, {});
      return std::unexpected(info.error());
    }
    const std::string dir = base::path::Dir(pattern);
    const auto rules = rulesOf(fs.get(), dir, *respect_gitignore, *exclude);
    firstMatches single;
    if (!shouldExcludePath(dir, pattern, info->IsDir(), rules)) single.Add(pattern);
    return globResult(pattern, std::move(single));
  }

  // Gitignore rules load from root, the literal part, and rest is matched against paths relative
  // to that root.
  const auto [root, rest] = splitAbsoluteGlobPattern(pattern);
  const excludeMatcher rules(rulesOf(fs.get(), root, *respect_gitignore, *exclude));
  const globPattern match(rest);
  if (auto info = fs->Stat(root); !info) {
    if (base::IsNotExist(info.error())) return globResult(pattern, {});
    return std::unexpected(info.error());
  }
  firstMatches matches;
  auto walked = walkIncluded(
      fs.get(), root, rules, [&](const std::string& path, const base::DirEntry&) -> base::Status {
        // The root itself, relative ".", is never a match, and a path relativePath cannot express
        // is skipped; the walk continues after every path.
        if (auto rel = relativePath(root, path); rel && *rel != "." && match.matches(*rel)) {
          matches.Add(path);
        }
        return base::Ok();
      });
  if (!walked) return std::unexpected(walked.error());
  return globResult(pattern, std::move(matches));
}

}  // namespace nuvrel::sdk::tool::builtin::filesystem
