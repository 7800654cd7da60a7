// Which paths a file tool's call touches, and whether they lie within the
// session's roots once symbolic links are resolved.

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "sdk/policy/presets/internal.h"
#include "sdk/sandbox/internal/fsboundary/boundary.h"

namespace nuvrel::sdk::policy::presets {
namespace {

using base::Json;

// Trims each string and drops it when blank; arrays are walked recursively at any depth, so ["/x",
// ["z", 3, null]] yields "/x" and "z", while numbers, null, objects and booleans add nothing.
void appendStringValues(const Json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    std::string entry = base::TrimSpace(value.get_ref<const std::string&>());
    if (!entry.empty()) out.push_back(std::move(entry));
    return;
  }
  if (value.is_array()) {
    for (const Json& element : value) appendStringValues(element, out);
  }
}

// Roots and targets compare as absolute, cleaned paths.
std::string normalizeForContainment(std::string_view path) {
  const std::string trimmed = base::TrimSpace(path);
  if (trimmed.starts_with('/')) return base::path::Clean(trimmed);
  // A relative path is taken from "/" rather than from the workspace, so "w/a" compares as "/w/a"
  // and a root written "w" covers "/w/a".
  return base::path::Join("/", trimmed);
}

// Single roots come before the lists, and each list keeps its order; blank entries are dropped and
// the rest are trimmed and cleaned, so " /w/ " becomes "/w". Duplicates are kept.
std::vector<std::string> cleanRoots(std::initializer_list<const std::string*> single,
                                    std::initializer_list<const std::vector<std::string>*> lists) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& root) {
    const std::string trimmed = base::TrimSpace(root);
    if (!trimmed.empty()) out.push_back(base::path::Clean(trimmed));
  };
  for (const std::string* root : single) add(*root);
  for (const std::vector<std::string>* list : lists) {
    for (const std::string& root : *list) add(root);
  }
  return out;
}

// Roots are normalized first and then followed through links, except those nested in another root.
// Each candidate is checked in order, and the first one outside every root ends the loop with its
// error.
base::Status ensureWithinRoots(const std::vector<candidatePath>& candidates,
                               const std::vector<std::string>& roots, std::string_view verb) {
  std::vector<std::string> normalized;
  normalized.reserve(roots.size());
  for (const std::string& root : roots) normalized.push_back(normalizeForContainment(root));
  std::vector<std::string> resolved_roots;
  resolved_roots.reserve(roots.size());
  for (const std::string& root : normalized) {
    // A root inside another is covered by it, and a command may have replaced
    // it by a link since it was named: followed, it would lead anywhere.
    const bool nested = std::any_of(normalized.begin(), normalized.end(), [&](const auto& other) {
      return other != root && withinAnyRoot(root, {other});
    });
    // The outer root that covers a nested root is itself resolved. Example: with workspace /r/ws
    // and extra root /r/ws/build, where build is a link to /r/shared, only /r/ws is kept, so
    // /r/shared is not admitted.
    if (!nested) resolved_roots.push_back(resolveLinks(root));
  }
  for (const candidatePath& candidate : candidates) {
    if (base::TrimSpace(candidate.path).empty()) continue;
    // An unknown candidate has no resolved form, so the message names its unexpanded "~/..." text.
    if (!candidate.known) {
      return std::unexpected(
          base::Errorf("%s target %q is outside allowed roots", verb, candidate.path));
    }
    // Targets are resolved the same way as the roots, so ws/etc-link/x, with etc-link leading to
    // /etc, is checked and reported as "/etc/x".
    const std::string target = resolveLinks(normalizeForContainment(candidate.path));
    if (!withinAnyRoot(target, resolved_roots)) {
      return std::unexpected(base::Errorf("%s target %q is outside allowed roots", verb, target));
    }
  }
  return base::Ok();
}

}  // namespace

std::string resolveLinks(const std::string& path) {
  // A relative path is returned unchanged.
  if (!path.starts_with('/')) return path;
  return sandbox::internal::fsboundary::ResolvePathWithSymlinks(path);
}

std::vector<std::string> stringValues(const Json& value) {
  std::vector<std::string> out;
  appendStringValues(value, out);
  return out;
}

// Only a "~/" prefix is expanded; "~" alone or "~name" is joined to the workspace like any other
// relative value. A blank workspace root falls back to "/". Example: " a/../b " with workspace
// "/w" becomes "/w/b".
candidatePath resolvePolicyPath(std::string_view value, std::string_view workspace_root) {
  const std::string trimmed = base::TrimSpace(value);
  if (trimmed.empty()) return {};
  if (trimmed.starts_with("~/")) {
    // The expansion the file tools apply themselves.
    auto home = base::HomeDir();
    // The path keeps its "~/..." text, so the denial can name what the call gave.
    if (!home) return {.path = trimmed, .known = false};
    return {.path = base::path::Join(*home, trimmed.substr(2))};
  }
  if (trimmed.starts_with('/')) return {.path = base::path::Clean(trimmed)};
  std::string root = base::TrimSpace(workspace_root);
  if (root.empty()) root = "/";
  return {.path = base::path::Join(root, trimmed)};
}

candidatePath globRoot(std::string_view pattern, std::string_view workspace_root) {
  candidatePath resolved = resolvePolicyPath(pattern, workspace_root);
  if (!resolved.known || resolved.path.empty()) return resolved;
  std::string root = resolved.path.substr(0, resolved.path.find_first_of("*?["));
  // Only whole directories are literal: "/w?" also matches "/w2", so the
  // element holding the first wildcard is dropped with it.
  if (root.size() < resolved.path.size()) root.erase(root.rfind('/') + 1);
  while (!root.empty() && root.back() == '/') root.pop_back();
  if (root.empty()) root = "/";
  return {.path = std::move(root)};
}

// Only file tools produce candidates: "path" for five of them and "pattern" for GLOB. Any other
// tool, or GLOB given only "path", returns an empty list, which passes every check. The name must
// already be upper-case.
std::vector<candidatePath> candidatePaths(std::string_view tool_name, const Json& args,
                                          const ModeOptions& options) {
  std::vector<candidatePath> out;
  if (tool_name == "READ" || tool_name == "LIST" || tool_name == "SEARCH" || tool_name == "WRITE" ||
      tool_name == "PATCH") {
    if (const Json* value = argValue(args, "path")) {
      for (const std::string& path : stringValues(*value)) {
        candidatePath candidate = resolvePolicyPath(path, options.WorkspaceRoot);
        if (!candidate.path.empty()) out.push_back(std::move(candidate));
      }
    }
  } else if (tool_name == "GLOB") {
    if (const Json* value = argValue(args, "pattern")) {
      for (const std::string& pattern : stringValues(*value)) {
        candidatePath candidate = globRoot(pattern, options.WorkspaceRoot);
        if (!candidate.path.empty()) out.push_back(std::move(candidate));
      }
    }
  }
  return out;
}

std::vector<std::string> readableRoots(const ModeOptions& options) {
  // Write roots are readable too. The order is workspace, temp, extra write, extra read.
  return cleanRoots({&options.WorkspaceRoot, &options.TempRoot},
                    {&options.ExtraWriteRoots, &options.ExtraReadRoots});
}

std::vector<std::string> writableRoots(const ModeOptions& options) {
  return cleanRoots({&options.WorkspaceRoot, &options.TempRoot}, {&options.ExtraWriteRoots});
}

// The comparison is lexical and done after cleaning, so "/w/../etc" is "/etc" and lies outside
// "/w". The appended "/" keeps "/w2" out of "/w". Blank roots are skipped, and a blank target
// counts as inside.
bool withinAnyRoot(std::string_view target, const std::vector<std::string>& roots) {
  if (base::TrimSpace(target).empty()) return true;
  const std::string normalized = normalizeForContainment(target);
  for (const std::string& root : roots) {
    if (base::TrimSpace(root).empty()) continue;
    std::string prefix = normalizeForContainment(root);
    if (normalized == prefix) return true;
    // The file-system root contains every absolute path.
    if (!prefix.ends_with('/')) prefix += '/';
    if (normalized.starts_with(prefix)) return true;
  }
  return false;
}

base::Status ensureReadPathsWithinRoots(const std::vector<candidatePath>& candidates,
                                        const ModeOptions& options) {
  return ensureWithinRoots(candidates, readableRoots(options), "read");
}

base::Status ensureWritePathsWithinRoots(const std::vector<candidatePath>& candidates,
                                         const ModeOptions& options) {
  return ensureWithinRoots(candidates, writableRoots(options), "write");
}

}  // namespace nuvrel::sdk::policy::presets
