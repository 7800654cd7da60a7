#pragma once
// What the completion menus share: the row limit, the match score, the order
// of rows, and the workspace walk behind file completion with its bounds (a
// deadline, five levels, the usual generated or vendored directories skipped
// whole, and a stop once enough rows are in).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "tui/driver/driver.h"

namespace nuvrel::tui::gatewaydriver {

// Rows a menu asks for when it gives no usable limit, and the most it gets.
inline constexpr int kDefaultCompletionLimit = 8;
inline constexpr int kMaxCompletionLimit = 50;
// How long one file completion may walk the workspace.
inline constexpr std::chrono::milliseconds kFileCompletionBudget{150};
// Entries deeper than this below the walk's start are not offered.
inline constexpr int kMaxCompletionDepth = 5;

// Below 1: the default; above the maximum: the maximum.
int normalizeCompletionLimit(int limit);

// Ends the workspace walk early; never reaches a caller.
const base::Error& errCompletionStopped();

// One row while a list is built; lower scores rank first.
struct scoredCompletion {
  driver::CompletionCandidate candidate{};
  int score = 0;
};

// How well `query` matches the best of `fields`, or nothing. Both sides are
// trimmed and lower-cased; an empty query matches everything with 0. A field
// the query starts is 0, one it occurs in is its byte position + 10, one it
// is a subsequence of is 100 + the bytes passed over before its letters.
std::optional<int> fuzzyMatchScore(std::string_view query,
                                   const std::vector<std::string_view>& fields);

// The rows by score, then by shorter Display, then by Display lower-cased;
// ties keep the order found. At most `limit` rows.
std::vector<driver::CompletionCandidate> sortAndTrimCandidates(std::vector<scoredCompletion> rows,
                                                               int limit);

// The query without surrounding blanks and one leading "./"; "." is empty.
std::string trimCompletionQuery(std::string_view query);

// A query split at its last "/": the directory part and the last element,
// each without outer slashes.
std::pair<std::string, std::string> pathSplitForQuery(std::string_view query);

// Where a file completion walks and what it matches there. When the query's
// directory part names a directory below the root, the walk starts there and
// matches the last element; otherwise it walks the whole root with the whole
// query. Nothing for a query that leads outside the root.
struct walkTarget {
  std::string root{};
  std::string query{};

  friend bool operator==(const walkTarget&, const walkTarget&) = default;
};
std::optional<walkTarget> walkRootForQuery(std::string_view root, std::string_view query);

// Whether the walk skips a directory of that name (any case).
bool shouldIgnoreCompletionDir(std::string_view name);

// `path` relative to `root` as a row shows it ("" for the root itself), with
// "/" after a directory.
std::string relativeDisplayPath(std::string_view root, std::string_view path, bool is_dir);

// A short form of `path` for a detail text: relative to `base` when inside
// it, else "~" or "~/..." under the home directory, else the path.
std::string displayPathHint(std::string_view base, std::string_view path);

// Called with the walk's context before each entry is looked at; tests stall
// the walk past its deadline through it.
using completionWalkHook = std::function<void(const base::Context& walk_ctx)>;

// Files and directories of the workspace `root` that match `query`, best
// first, at most `limit` rows. Ends early at the deadline, at the caller's
// cancellation or once 4 x limit rows are in, and returns what it has.
// Unreadable entries are passed over; no root, or a query leading outside
// it, gives no rows.
base::Result<std::vector<driver::CompletionCandidate>> completeWorkspaceFiles(
    const base::Context& ctx, std::string_view root, std::string_view query, int limit,
    const completionWalkHook& before_entry = {});

// A skill's match against its name, description and path hint.
std::optional<int> scoreSkillMeta(std::string_view query, std::string_view name,
                                  std::string_view description, std::string_view path,
                                  std::string_view workspace_dir);

// A stored session's match against its id, title, prompt, model and workspace.
std::optional<int> scoreResumeCandidate(std::string_view query,
                                        const driver::ResumeCandidate& candidate);

}  // namespace nuvrel::tui::gatewaydriver
