/*
 * Builds the rows of the driver's completion menus for files, skills, resumable sessions and
 * mentions. Files, skills and sessions are scored by fuzzyMatchScore against a few of their text
 * fields, where a lower score ranks first and no score drops the candidate; mentions use a prefix
 * test instead. File and skill rows are then ordered and cut by sortAndTrimCandidates, while
 * session and mention rows keep the order their source gives. File completion first resolves where
 * to walk with walkRootForQuery, then walks the tree under a deadline and a row cap, ranking each
 * entry by score plus depth.
 */
#include "tui/gatewaydriver/completion.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "base/fs/fs.h"
#include "base/fs/walk.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "sdk/skill/skill.h"
#include "tui/gatewaydriver/gateway_driver.h"
#include "tui/gatewaydriver/text_fields.h"

namespace nuvrel::tui::gatewaydriver {

using base::TrimSpace;

namespace {

// Higher than any real score: no field matched.
constexpr int kNoMatch = 1 << 30;

// Version control, build output, dependencies and editor state: large, and
// never what the user means to mention.
constexpr std::array<std::string_view, 14> kIgnoredDirs = {
    ".git",  ".hg",          ".svn",   ".next", ".turbo", ".cache", ".direnv",
    ".idea", "node_modules", "vendor", "dist",  "build",  "target", "coverage",
};

// Whether `rel`, a cleaned relative path, climbs out of where it starts.
bool leadsOutside(std::string_view rel) {
  // Only a whole first element of ".." counts: ".." and "../x" climb out, while a name such as
  // "..foo" stays inside.
  return rel == ".." || rel.starts_with("../");
}

// Whether the query's code points appear in `field` in order; the bytes
// passed over before each match are added to `gaps`.
bool subsequenceGaps(std::string_view query, std::string_view field, int& gaps) {
  // `f` is shared by all query letters and never moves back, so each letter is sought only after
  // the previous match, taking the first occurrence. Example: "pgo" in "parse.go" matches p at
  // byte 0, passes "arse." (5 bytes) before g, then o follows at once, so gaps is 5.
  std::size_t f = 0;
  for (std::size_t q = 0; q < query.size();) {
    const base::DecodedRune want = base::DecodeRune(query.substr(q));
    q += want.width;
    bool found = false;
    while (f < field.size()) {
      const base::DecodedRune got = base::DecodeRune(field.substr(f));
      f += got.width;
      if (got.rune == want.rune) {
        found = true;
        break;
      }
      // Gaps count bytes, not letters: passing "é" adds 2.
      gaps += static_cast<int>(got.width);
    }
    if (!found) return false;
  }
  return true;
}

// `path` below `root`, both cleaned and `path` inside `root`.
std::string_view underRoot(std::string_view root, std::string_view path) {
  // For root "/w" the path "/w/src/a" gives "src/a", skipping the root and its separator; "." and
  // "/" have no separator to skip, and the root itself gives an empty view.
  if (root == ".") return path;
  if (root == "/") return path.substr(1);
  return path.size() > root.size() ? path.substr(root.size() + 1) : std::string_view();
}

}  // namespace

// Examples: -1 and 0 give 8, 1 gives 1, 500 gives 50.
int normalizeCompletionLimit(int limit) {
  if (limit < 1) return kDefaultCompletionLimit;
  return std::min(limit, kMaxCompletionLimit);
}

// One function-local instance built on first use; completeWorkspaceFiles ends its walk with it and
// afterwards tells it apart from real walk errors by comparing against it.
const base::Error& errCompletionStopped() {
  static const base::Error err = base::Error::New("tui/gatewaydriver: completion stopped");
  return err;
}

std::optional<int> fuzzyMatchScore(std::string_view query,
                                   const std::vector<std::string_view>& fields) {
  const std::string q = base::ToLower(TrimSpace(query));
  if (q.empty()) return 0;
  int best = kNoMatch;
  for (std::string_view raw : fields) {
    const std::string field = base::ToLower(TrimSpace(raw));
    // A candidate made only of blank fields never matches a non-empty query.
    if (field.empty()) continue;
    int score = kNoMatch;
    // The prefix test comes first because a prefix would also be found at 0 and score 10;
    // substring scores here are at least 11. Example: "me" is found at byte 4 of "readme.md" and
    // scores 14.
    if (field.starts_with(q)) {
      score = 0;
    } else if (std::size_t at = field.find(q); at != std::string::npos) {
      score = static_cast<int>(at) + 10;
    } else if (int gaps = 0; subsequenceGaps(q, field, gaps)) {
      score = 100 + gaps;
    }
    // The best field wins: for "pgo" with "parse.go" (105) and "pgo/parse.go" (0) the result is 0.
    best = std::min(best, score);
  }
  if (best == kNoMatch) return std::nullopt;
  return best;
}

// Sorts pointers into the by-value `rows`, which live until the call returns, then moves each
// chosen candidate out. Display is lower-cased once per row rather than in every comparison.
std::vector<driver::CompletionCandidate> sortAndTrimCandidates(std::vector<scoredCompletion> rows,
                                                               int limit) {
  struct keyed {
    std::string lower;
    scoredCompletion* row;
  };
  std::vector<keyed> order;
  order.reserve(rows.size());
  for (scoredCompletion& row : rows) order.push_back({base::ToLower(row.candidate.Display), &row});
  // Rows that tie on all three keys keep their input order; length is Display's byte count, so
  // "café.txt" counts 9.
  std::stable_sort(order.begin(), order.end(), [](const keyed& a, const keyed& b) {
    if (a.row->score != b.row->score) return a.row->score < b.row->score;
    const std::size_t la = a.row->candidate.Display.size(), lb = b.row->candidate.Display.size();
    if (la != lb) return la < lb;
    return a.lower < b.lower;
  });
  // A negative limit takes no rows rather than turning into a huge size.
  const std::size_t n = std::min(order.size(), static_cast<std::size_t>(std::max(limit, 0)));
  std::vector<driver::CompletionCandidate> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(order[i].row->candidate));
  return out;
}

std::string trimCompletionQuery(std::string_view query) {
  std::string q = TrimSpace(query);
  // Only one leading "./" goes: "././a" becomes "./a".
  if (q.starts_with("./")) q.erase(0, 2);
  if (q == ".") q.clear();
  return q;
}

std::pair<std::string, std::string> pathSplitForQuery(std::string_view query) {
  // Only the last slash splits, so "/a//b/" keeps "a//b" as the directory and leaves an empty last
  // element.
  const std::size_t slash = query.rfind('/');
  if (slash == std::string_view::npos) return {"", base::Trim(query, "/")};
  return {base::Trim(query.substr(0, slash), "/"), base::Trim(query.substr(slash + 1), "/")};
}

std::optional<walkTarget> walkRootForQuery(std::string_view root, std::string_view query) {
  const std::string clean_root = base::path::Clean(TrimSpace(root));
  std::string q = trimCompletionQuery(query);
  // "src\ap" splits like "src/ap"; dropping outer slashes makes "/src/" search the root for "src".
  std::replace(q.begin(), q.end(), '\\', '/');
  q = base::Trim(q, "/");
  if (q.empty()) return walkTarget{clean_root, ""};

  auto [dir, last] = pathSplitForQuery(q);
  // ".." names the parent, not a file to look for.
  if (last == "..") return std::nullopt;
  // The joined directory is checked relative to the root again: "src/../src" resolves to src,
  // while "src/../../x" or "../outside" climbs out and gives nothing.
  const std::string target = dir.empty() ? clean_root : base::path::Join(clean_root, dir);
  auto rel = base::path::Rel(clean_root, target);
  if (!rel || leadsOutside(*rel)) return std::nullopt;
  // Lstat: a link to a directory elsewhere is not a place to walk into.
  if (auto info = base::Lstat(target); info && info->type == base::FileType::kDir) {
    return walkTarget{target, std::move(last)};
  }
  // When the directory part is no real directory, as with "sr/ap", the whole query is matched from
  // the root, where "src/app.ts" still matches it as a subsequence.
  return walkTarget{clean_root, std::move(q)};
}

bool shouldIgnoreCompletionDir(std::string_view name) {
  const std::string n = base::ToLower(TrimSpace(name));
  return std::find(kIgnoredDirs.begin(), kIgnoredDirs.end(), n) != kIgnoredDirs.end();
}

std::string relativeDisplayPath(std::string_view root, std::string_view path, bool is_dir) {
  auto rel = base::path::Rel(root, path);
  // With no relative form, as for a relative root and an absolute path, the path shows as given;
  // the root itself becomes "".
  std::string shown = rel ? std::move(*rel) : std::string(path);
  if (shown == ".") shown.clear();
  if (is_dir && !shown.empty() && !shown.ends_with('/')) shown += '/';
  return shown;
}

std::string displayPathHint(std::string_view base_dir, std::string_view path) {
  const std::string p = TrimSpace(path);
  if (p.empty()) return p;
  if (const std::string b = TrimSpace(base_dir); !b.empty()) {
    // A relative form that climbs out of the base falls through to the home form.
    if (auto rel = base::path::Rel(b, p); rel && !leadsOutside(*rel)) return *rel;
  }
  if (auto home = base::HomeDir(); home && !base::IsBlank(*home)) {
    const std::string h = base::path::Clean(*home);
    const std::string cleaned = base::path::Clean(p);
    // The "/" boundary keeps "/home/meta/x" from being shortened under home "/home/me"; a home of
    // "/" puts "~" before the whole cleaned path.
    if (cleaned == h) return "~";
    if (h == "/") return "~" + cleaned;
    if (cleaned.starts_with(h + "/")) return "~/" + cleaned.substr(h.size() + 1);
  }
  return p;
}

base::Result<std::vector<driver::CompletionCandidate>> completeWorkspaceFiles(
    const base::Context& ctx, std::string_view root, std::string_view query, int limit,
    const completionWalkHook& before_entry) {
  if (base::IsBlank(root)) return std::vector<driver::CompletionCandidate>();
  const std::string workspace = base::path::Clean(TrimSpace(root));
  const std::optional<walkTarget> target = walkRootForQuery(workspace, query);
  if (!target) return std::vector<driver::CompletionCandidate>();

  // The walk runs under its own context that ends at the budget or when `ctx` ends; `cancel`
  // releases it after the walk.
  auto [walk_ctx, cancel] = completionContext(ctx, kFileCompletionBudget);
  // A limit below 1 counts as 1 here; for limit 8 the walk collects at most 32 rows to rank.
  const std::size_t cap = 4 * static_cast<std::size_t>(std::max(limit, 1));
  std::vector<scoredCompletion> rows;
  rows.reserve(2 * static_cast<std::size_t>(std::max(limit, 1)));
  // Names that differ only in case are one file on some systems: one row.
  std::vector<std::string> seen;
  seen.reserve(rows.capacity());

  // With a trailing slash the start is read through a link: a workspace
  // reached through a linked directory is still walked. Links below it are
  // listed, never followed.
  const std::string start = target->root == "/" ? target->root : target->root + "/";
  auto visit = [&](const std::string& path, const base::DirEntry* entry,
                   const base::Error& err) -> base::Status {
    // The hook runs first, even for entries that failed to read.
    if (before_entry) before_entry(walk_ctx);
    // An unreadable directory is not descended into; any other failed entry is passed over.
    if (err) {
      if (entry != nullptr && entry->IsDir()) return std::unexpected(base::SkipDir());
      return base::Ok();
    }
    // Deadline and caller cancellation both end the walk with the stop error, which the end of the
    // function turns into a normal return of the rows so far.
    if (walk_ctx.Done()) return std::unexpected(errCompletionStopped());
    if (path == start) return base::Ok();
    const bool is_dir = entry->IsDir();
    // An ignored directory is skipped with its contents, but a plain file named "build" is still
    // offered.
    if (is_dir && shouldIgnoreCompletionDir(entry->name)) return std::unexpected(base::SkipDir());
    const std::string_view below = underRoot(target->root, path);
    // Depth counts from the walk's own start, which may be a subdirectory:
    // "deep1/deep2/deep3/deep4/five.txt" has 4 slashes, depth 5, and is offered; a file one level
    // lower is not.
    const int depth = static_cast<int>(std::count(below.begin(), below.end(), '/')) + 1;
    if (depth > kMaxCompletionDepth) {
      return is_dir ? base::Status(std::unexpected(base::SkipDir())) : base::Ok();
    }
    // A directory at the last level is listed but not read: nothing in it
    // could be offered.
    const base::Status after = is_dir && depth == kMaxCompletionDepth
                                   ? base::Status(std::unexpected(base::SkipDir()))
                                   : base::Ok();

    // Shown relative to the workspace, not the walk start, so a walk from src still shows
    // "src/app.ts".
    std::string shown = relativeDisplayPath(workspace, path, is_dir);
    if (shown.empty()) return after;
    // Matching the shown path as well as the name lets "sr/ap" match "src/app.ts".
    const std::optional<int> score =
        fuzzyMatchScore(target->query, {TrimSpace(entry->name), shown});
    if (!score) return after;
    std::string key = base::ToLower(shown);
    // The first spelling met is kept; later case twins are dropped.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return after;
    seen.push_back(std::move(key));

    driver::CompletionCandidate row{
        .Value = shown,
        .Display = menuText(shown),
        .Detail = is_dir ? "directory" : "file",
        .Path = path,
    };
    // Depth is added so shallower entries rank first: for "README", README.md at depth 1 scores 1
    // and docs/readme-old.txt, a name prefix at depth 2, scores 2.
    rows.push_back({std::move(row), *score + depth});
    // Only the entries walked so far are ranked once the cap is reached.
    if (rows.size() >= cap) return std::unexpected(errCompletionStopped());
    return after;
  };
  base::Status walked = base::Walk(start, visit);
  cancel();
  // The stop error keeps the collected rows; any other walk error goes to the caller.
  if (!walked && !walked.error().SameAs(errCompletionStopped())) {
    return std::unexpected(walked.error());
  }
  return sortAndTrimCandidates(std::move(rows), limit);
}

std::optional<int> scoreSkillMeta(std::string_view query, std::string_view name,
                                  std::string_view description, std::string_view path,
                                  std::string_view workspace_dir) {
  const std::string hint = displayPathHint(workspace_dir, path);
  return fuzzyMatchScore(query, {name, description, hint});
}

std::optional<int> scoreResumeCandidate(std::string_view query,
                                        const driver::ResumeCandidate& candidate) {
  return fuzzyMatchScore(query, {candidate.SessionID, candidate.Title, candidate.Prompt,
                                 candidate.Model, candidate.Workspace});
}

// ---------------------------------------------------------------------------
// The driver's completion sources

base::Result<std::vector<driver::CompletionCandidate>> GatewayDriver::CompleteFile(
    const base::Context& ctx, const std::string& query, int limit) {
  // Normalizing first means the walk's 4 x limit cap uses the normalized value.
  return completeWorkspaceFiles(ctx, WorkspaceDir(), query, normalizeCompletionLimit(limit));
}

base::Result<std::vector<driver::CompletionCandidate>> GatewayDriver::CompleteSkill(
    const base::Context&, const std::string& query, int limit) {
  limit = normalizeCompletionLimit(limit);
  const std::string workspace = WorkspaceDir();
  // The context is not used; a discovery error goes back to the caller.
  auto found = sdk::skill::DiscoverMeta({}, workspace);
  if (!found) return std::unexpected(found.error());
  std::vector<scoredCompletion> rows;
  for (const sdk::skill::Meta& skill : found->Skills) {
    const std::optional<int> score =
        scoreSkillMeta(query, skill.Name, skill.Description, skill.Path, workspace);
    if (!score) continue;
    // Names and descriptions come from SKILL.md files of any repository.
    const std::string name = TrimSpace(skill.Name);
    // Value is the trimmed name as written; Display and Detail are cleaned, Detail joining the
    // description with the path hint.
    driver::CompletionCandidate row{
        .Value = name,
        .Display = menuText(name),
        .Detail = menuDetail({skill.Description, displayPathHint(workspace, skill.Path)}),
        .Path = TrimSpace(skill.Path),
    };
    rows.push_back({std::move(row), *score});
  }
  return sortAndTrimCandidates(std::move(rows), limit);
}

base::Result<std::vector<driver::ResumeCandidate>> GatewayDriver::CompleteResume(
    const base::Context& ctx, const std::string& query, int limit) {
  limit = normalizeCompletionLimit(limit);
  // The score only decides whether a session stays; rows keep the list's order and the loop stops
  // at `limit`.
  auto listed = ListSessions(ctx, limit);
  if (!listed) return std::unexpected(listed.error());
  const std::string q = base::ToLower(TrimSpace(query));
  std::vector<driver::ResumeCandidate> rows;
  for (driver::ResumeCandidate& row : *listed) {
    if (rows.size() >= static_cast<std::size_t>(limit)) break;
    if (!q.empty() && !scoreResumeCandidate(q, row)) continue;
    // Titles are the sessions' first prompts: anything may be in them. The
    // id stays exact, since choosing the row resumes by it.
    row.Title = menuText(row.Title);
    row.Prompt = menuText(row.Prompt);
    row.Model = menuText(row.Model);
    row.Workspace = menuText(row.Workspace);
    rows.push_back(std::move(row));
  }
  return rows;
}

base::Result<std::vector<driver::CompletionCandidate>> GatewayDriver::CompleteMention(
    const base::Context& ctx, const std::string& query, int limit) {
  limit = normalizeCompletionLimit(limit);
  // With no current session the gateway is not asked.
  const std::optional<sdk::session::Session> session = currentSession();
  if (!session) return std::vector<driver::CompletionCandidate>();
  const std::shared_ptr<GatewayService> gateway = stack_->Gateway;
  if (!gateway) return std::unexpected(errGatewayUnavailable());
  auto state = gateway->ControlPlaneState(ctx, {.SessionRef = session->Ref()});
  if (!state) return std::unexpected(state.error());

  // Only one leading "@" is dropped, so "@@al" still starts with "@" and matches nothing.
  const std::string q = base::ToLower(base::TrimPrefix(TrimSpace(query), "@"));
  std::vector<driver::CompletionCandidate> rows;
  for (const ParticipantState& p : state->Participants) {
    if (rows.size() >= static_cast<std::size_t>(limit)) break;
    if (p.Role != "sidecar" || p.Kind != "acp") continue;
    const std::string handle = base::TrimPrefix(TrimSpace(p.Label), "@");
    if (handle.empty()) continue;
    // An agent whose name is blank falls back to its id, which is then matched and shown.
    const std::string agent = firstNonBlank({p.AgentName, p.ID});
    // The query must be a case-insensitive prefix of one of these; rows keep the participants'
    // order.
    if (!hasSlashArgPrefix(q, {handle, agent, p.SessionID, p.DelegationID})) continue;
    rows.push_back({
        .Value = handle,
        .Display = menuText(handle),
        .Detail = menuDetail({agent, p.Role, p.SessionID}),
    });
  }
  return rows;
}

}  // namespace nuvrel::tui::gatewaydriver
