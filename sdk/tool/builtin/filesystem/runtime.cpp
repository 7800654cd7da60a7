#include "sdk/tool/builtin/filesystem/runtime.h"

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "sdk/tool/builtin/internal/toolutil/toolutil.h"

namespace nuvrel::sdk::tool::builtin::filesystem {
namespace {

base::Error filesystemRequired() {
  return base::Error::New("tool: filesystem is required");
}

// The shell-style matcher of one name; a malformed pattern matches nothing.
bool matchSegment(std::string_view pattern, std::string_view name) {
  auto matched = base::path::Match(pattern, name);
  return matched && *matched;
}

// The text of a regular file, read through a descriptor opened without
// blocking; nothing for anything else.
std::optional<std::string> readRegularFile(sandbox::FileSystem& fs, const std::string& path) {
  auto file = fs.Open(path);
  if (!file) return std::nullopt;
  std::unique_ptr<sandbox::File> f = std::move(*file);
  auto info = f->Stat();
  if (!info || !info->IsRegular()) {
    (void)f->Close();
    return std::nullopt;
  }
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    auto n = f->Read(buf, sizeof buf);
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

bool hasGlobMeta(std::string_view s) {
  return s.find_first_of("*?[") != std::string_view::npos;
}

}  // namespace

std::shared_ptr<sandbox::FileSystem> fileSystemFromRuntime(
    const std::shared_ptr<sandbox::Runtime>& runtime, const model::JSONMap& metadata) {
  if (!runtime) return nullptr;
  const sandbox::Constraints constraints =
      internal::toolutil::constraintsFromMetadata(metadata).value_or(sandbox::Constraints{});
  if (auto fs = runtime->FileSystemFor(constraints)) return fs;
  return runtime->FileSystem();
}

base::Result<std::string> normalizePathWithFS(sandbox::FileSystem* fs, std::string_view path) {
  if (fs == nullptr) return std::unexpected(filesystemRequired());
  std::string p = base::TrimSpace(path);
  if (p.empty()) return std::unexpected(base::Error::New("tool: empty path"));
  // A lone "~" and "~user" are names like any other.
  if (p.starts_with("~/")) {
    auto home = fs->UserHomeDir();
    if (!home) return std::unexpected(home.error());
    p = base::path::Join(*home, std::string_view(p).substr(2));
  }
  if (!p.starts_with('/')) {
    auto wd = fs->Getwd();
    if (!wd) return std::unexpected(wd.error());
    p = base::path::Join(*wd, p);
  }
  return base::path::Clean(p);
}

base::Status walkDir(sandbox::FileSystem* fs, const std::string& root, const base::WalkFunc& fn) {
  if (fs == nullptr) return std::unexpected(filesystemRequired());
  return fs->WalkDir(root, fn);
}

base::Result<std::vector<std::string>> parseStringSliceArg(const base::Json& args,
                                                           std::string_view key) {
  std::vector<std::string> out;
  if (!args.is_object()) return out;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return out;
  auto fail = [&] {
    return std::unexpected(base::Errorf("tool: arg %q must be an array of strings", key));
  };
  if (!it->is_array()) return fail();
  for (const base::Json& element : *it) {
    if (!element.is_string()) return fail();
    std::string text = base::TrimSpace(element.get_ref<const std::string&>());
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

bool pathExcludeRule::matches(std::string_view rel, bool is_dir) const {
  const std::string p = normalizeRelativeMatchPath(pattern);
  if (p.empty()) return false;
  if (pathGlobMatch(p, rel)) return true;
  if (recursive && pathGlobMatch("**/" + p, rel)) return true;
  if (!dirOnly) return false;
  if (rel.starts_with(p + "/")) return true;
  if (recursive && pathHasMatchingDirSegment(rel, p)) return true;
  return is_dir && rel == p;
}

std::vector<pathExcludeRule> excludeRulesFromPatterns(const std::vector<std::string>& patterns) {
  std::vector<pathExcludeRule> rules;
  for (const std::string& pattern : patterns) {
    std::string p = normalizeRelativeMatchPath(pattern);
    if (!p.empty()) rules.push_back(pathExcludeRule{.pattern = std::move(p)});
  }
  return rules;
}

std::vector<pathExcludeRule> gitignoreExcludePatterns(sandbox::FileSystem* fs,
                                                      const std::string& dir) {
  std::vector<pathExcludeRule> rules;
  if (fs == nullptr || base::TrimSpace(dir).empty()) return rules;
  const std::optional<std::string> text = readRegularFile(*fs, base::path::Join(dir, ".gitignore"));
  if (!text) return rules;
  const std::string unified = base::ReplaceAll(base::ReplaceAll(*text, "\r\n", "\n"), "\r", "\n");
  for (const std::string& raw : base::Split(unified, "\n")) {
    std::string line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    pathExcludeRule rule;
    if (line.starts_with('!')) {
      rule.negated = true;
      line = base::TrimSpace(std::string_view(line).substr(1));
    }
    bool anchored = false;
    if (line.starts_with('/')) {
      anchored = true;
      line.erase(0, 1);
    }
    if (line.ends_with('/')) {
      rule.dirOnly = true;
      line.pop_back();
    }
    rule.pattern = normalizeRelativeMatchPath(line);
    if (rule.pattern.empty()) continue;
    rule.recursive = !anchored && rule.pattern.find('/') == std::string::npos;
    rules.push_back(std::move(rule));
  }
  return rules;
}

bool shouldExcludePath(std::string_view base, std::string_view target, bool is_dir,
                       const std::vector<pathExcludeRule>& rules) {
  if (rules.empty()) return false;
  std::string rel(target);
  if (!base.empty()) {
    if (auto r = base::path::Rel(base, target)) rel = std::move(*r);
  }
  rel = normalizeRelativeMatchPath(rel);
  bool excluded = false;
  for (const pathExcludeRule& rule : rules) {
    if (rule.matches(rel, is_dir)) excluded = !rule.negated;
  }
  return excluded;
}

bool pathHasMatchingDirSegment(std::string_view rel, std::string_view pattern) {
  const std::vector<std::string> segments = splitPathSegments(rel);
  if (segments.size() <= 1) return false;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (matchSegment(pattern, segments[i])) return true;
  }
  return false;
}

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
  const std::string p = normalizeRelativeMatchPath(pattern);
  const std::string target = normalizeRelativeMatchPath(path);
  if (p.empty()) return target.empty();
  return matchPathGlobSegments(splitPathSegments(p), splitPathSegments(target));
}

std::vector<std::string> splitPathSegments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool matchPathGlobSegments(const std::vector<std::string>& pattern,
                           const std::vector<std::string>& path) {
  // can[i][j]: pattern segments from i on match path segments from j on.
  // Filled from the end, so several "**" never make the match exponential.
  const std::size_t np = pattern.size();
  const std::size_t ns = path.size();
  std::vector<char> can((np + 1) * (ns + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> char& { return can[i * (ns + 1) + j]; };
  at(np, ns) = 1;
  for (std::size_t i = np; i-- > 0;) {
    const bool globstar = pattern[i] == "**";
    for (std::size_t j = ns + 1; j-- > 0;) {
      if (globstar) {
        // Zero segments, or this one and then still the globstar.
        at(i, j) = at(i + 1, j) || (j < ns && at(i, j + 1));
      } else {
        at(i, j) = j < ns && at(i + 1, j + 1) && matchSegment(pattern[i], path[j]);
      }
    }
  }
  return at(0, 0) != 0;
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
  if (absolute) root_parts.push_back("/");
  root_parts.insert(root_parts.end(), fields.begin(), fields.begin() + first);
  std::string root = base::path::Join(root_parts);
  if (root.empty()) root = ".";
  std::vector<std::string> rest(fields.begin() + first, fields.end());
  return {base::path::Clean(root), base::Join(rest, "/")};
}

}  // namespace nuvrel::sdk::tool::builtin::filesystem
