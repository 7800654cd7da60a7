/*
 * Finds skill directories under a list of discovery directories and reads a name and description
 * from each one's SKILL.md. DiscoverMeta resolves every discovery directory with ResolvePath,
 * lists it, and passes each candidate SKILL.md to ParseMeta. ParseMeta reads the file through
 * ReadInstructionFile, normalises it with NormalizeText and splits off the header with
 * ParseFrontMatter. For keys the header lacks, it falls back to FirstHeading, FirstParagraph and
 * the directory name. Per-directory and per-file failures become Skipped entries. Discovery ends
 * with an error only when a path is blank or resolving fails for a reason other than having no
 * home directory.
 */
#include "sdk/skill/skill.h"

#include <set>

#include "base/fs/contained_read.h"
#include "base/fs/fs.h"
#include "base/fs/path_error.h"
#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"

namespace nuvrel::sdk::skill {
namespace {

// The UTF-8 byte-order mark, removed only when it opens the text.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A value holding only whitespace counts as blank, so FirstNonBlank moves on to the next
// candidate.
bool Blank(std::string_view s) {
  return base::TrimSpace(s).empty();
}

// The first of the candidates that is not blank, trimmed.
std::string FirstNonBlank(std::initializer_list<std::string_view> candidates) {
  // Candidates are tried in order, e.g. {"", " ", " Deploy "} gives "Deploy"; when all are blank
  // the result is "".
  for (std::string_view c : candidates) {
    if (!Blank(c)) return base::TrimSpace(c);
  }
  return "";
}

// A missing key reads as "", which FirstNonBlank treats like a blank value.
std::string Lookup(const std::map<std::string, std::string>& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

std::string SkippedWarning(const SkippedSkill& skipped) {
  return "skill skipped: " + skipped.Error;
}

// The "~/" entry stays unexpanded here; ResolvePath expands it later, so having no home directory
// drops only that entry in DiscoverMeta. For example, " /w " adds "/w/.agents/skills" and
// "/w/skills".
std::vector<std::string> DefaultDiscoveryDirs(std::string_view workspace_dir) {
  std::vector<std::string> dirs = {"~/.agents/skills"};
  const std::string workspace = base::TrimSpace(workspace_dir);
  if (!workspace.empty()) {
    dirs.push_back(base::path::Join(workspace, ".agents", "skills"));
    dirs.push_back(base::path::Join(workspace, "skills"));
  }
  return dirs;
}

base::Result<std::string> ResolvePath(std::string_view path) {
  std::string p = base::TrimSpace(path);
  if (p.empty()) return std::unexpected(base::Error::New("empty skill path"));
  // Only the "~/" form is expanded; "~other/x" stays relative and is joined to the working
  // directory.
  if (p.starts_with("~/")) {
    auto home = base::HomeDir();
    if (!home) return std::unexpected(home.error());
    p = base::path::Join(*home, p.substr(2));
  }
  // Relative paths are anchored at the working directory as it is at call time.
  if (!base::path::IsAbs(p)) {
    auto wd = base::Getwd();
    if (!wd) return std::unexpected(wd.error());
    p = base::path::Join(*wd, p);
  }
  // Cleaning removes "." and ".." segments and doubled or trailing slashes, e.g. "/a/./b/../c"
  // becomes "/a/c". DiscoverMeta relies on this to compare SKILL.md paths as strings.
  return base::path::Clean(p);
}

base::Result<Discovery> DiscoverMeta(const std::vector<std::string>& dirs,
                                     std::string_view workspace_dir) {
  // A non-empty list is used exactly as given, without the defaults added.
  const std::vector<std::string> roots = dirs.empty() ? DefaultDiscoveryDirs(workspace_dir) : dirs;
  Discovery out;
  // Cleaned SKILL.md paths seen so far, across all roots, so the first root that reaches a file
  // keeps it.
  std::set<std::string> taken;
  for (const std::string& root : roots) {
    auto dir = ResolvePath(root);
    if (!dir) {
      // Without a home directory there is simply no global skills directory.
      if (base::Is(dir.error(), base::ErrHomeNotDefined())) continue;
      return std::unexpected(dir.error());
    }
    // A missing root is passed over silently. Any other stat failure, such as a file standing
    // where a parent directory should be, is reported under the root's path.
    auto info = base::Stat(*dir);
    if (!info) {
      if (!base::IsNotExist(info.error())) out.Skipped.push_back({*dir, info.error().Message()});
      continue;
    }
    if (!info->IsDir()) continue;
    auto entries = base::ReadDir(*dir);
    if (!entries) {
      out.Skipped.push_back({*dir, entries.error().Message()});
      continue;
    }
    for (const base::DirEntry& entry : *entries) {
      if (!entry.IsDir()) continue;  // a symbolic link is no skill directory
      const std::string path = base::path::Join(*dir, entry.name, kSkillFileName);
      // Only a SKILL.md that does not exist is passed over silently. Other stat errors fall
      // through, and so does a SKILL.md that is a directory or FIFO, so ParseMeta reports them.
      if (auto st = base::Stat(path); !st && base::IsNotExist(st.error())) continue;
      // Taken before parsing, so a broken skill is also reported only once.
      if (!taken.insert(path).second) continue;
      // The discovery directory is the containment root, so a SKILL.md link that resolves outside
      // it is skipped rather than read.
      auto meta = ParseMeta(path, *dir);
      if (!meta) {
        out.Skipped.push_back({path, meta.error().Message()});
        continue;
      }
      out.Skills.push_back(std::move(*meta));
    }
  }
  return out;
}

base::Result<std::string> ReadInstructionFile(const std::string& path, const std::string& root) {
  return base::ReadFileContained(path, root, kMaxInstructionFileBytes);
}

base::Result<Meta> ParseMeta(const std::string& path, const std::string& root) {
  // A blank root falls back to the SKILL.md's own directory, which is what the default argument
  // gives.
  auto data = ReadInstructionFile(path, root.empty() ? base::path::Dir(path) : root);
  if (!data) return std::unexpected(data.error());
  // Normalising first means that a file holding only a byte-order mark and whitespace fails as
  // empty, not as invalid metadata.
  const std::string text = NormalizeText(*data);
  if (text.empty()) return std::unexpected(base::Errorf("empty SKILL.md: %s", path));
  const auto [front, body] = ParseFrontMatter(text);
  Meta meta;
  // For example, a text with no header and no "# " heading at .../fallback/SKILL.md is named
  // "fallback".
  meta.Name = FirstNonBlank(
      {Lookup(front, "name"), FirstHeading(body), base::path::Base(base::path::Dir(path))});
  // The description has no fallback to the path. A file holding only a heading therefore fails as
  // invalid metadata.
  meta.Description = FirstNonBlank({Lookup(front, "description"), FirstParagraph(body)});
  if (meta.Name.empty() || meta.Description.empty()) {
    return std::unexpected(base::Errorf("invalid skill metadata: %s", path));
  }
  meta.Path = path;
  return meta;
}

std::pair<std::map<std::string, std::string>, std::string> ParseFrontMatter(std::string_view text) {
  std::map<std::string, std::string> values;
  std::string_view rest = text;
  const size_t start = rest.find_first_not_of("\n\r\t ");
  rest.remove_prefix(start == std::string_view::npos ? rest.size() : start);
  // The opening line must be exactly "---" followed by a line feed, which is why CR line ends must
  // already be converted.
  if (!rest.starts_with("---\n")) return {values, std::string(text)};
  rest.remove_prefix(4);
  // The closing line needs a line feed after it: a text that ends right
  // after "---" (trimmed, as normalised text is) has no header.
  const size_t end = rest.find("\n---\n");
  if (end == std::string_view::npos) return {values, std::string(text)};
  // Each line is split at its first colon, so a value may itself contain colons. Blank lines, "#"
  // comment lines and lines without a colon are ignored.
  for (const std::string& line : base::Split(rest.substr(0, end), "\n")) {
    const std::string trimmed = base::TrimSpace(line);
    if (trimmed.empty() || trimmed.starts_with("#")) continue;
    const size_t colon = trimmed.find(':');
    if (colon == std::string::npos) continue;
    // Keys are lower-cased, and a later duplicate overwrites an earlier one. Quote characters are
    // dropped only at either end, e.g. 'Ship it.' becomes Ship it.
    values[base::TrimSpace(base::ToLower(trimmed.substr(0, colon)))] =
        base::Trim(base::TrimSpace(trimmed.substr(colon + 1)), "\"'");
  }
  // The body starts just past the five characters of "\n---\n".
  return {values, std::string(rest.substr(end + 5))};
}

std::string FirstHeading(std::string_view body) {
  // Lines are trimmed first, so "  #  Title  " counts, while "##x" and "## y" do not start with "#
  // ".
  for (const std::string& line : base::Split(body, "\n")) {
    const std::string trimmed = base::TrimSpace(line);
    if (trimmed.starts_with("# ")) return base::TrimSpace(trimmed.substr(2));
  }
  return "";
}

std::string FirstParagraph(std::string_view body) {
  std::vector<std::string> taken;
  for (const std::string& line : base::Split(body, "\n")) {
    std::string trimmed = base::TrimSpace(line);
    // Blank lines before any text are skipped; the first blank line after text ends the paragraph.
    if (trimmed.empty()) {
      if (!taken.empty()) break;
      continue;
    }
    // These lines are skipped rather than ending the paragraph, so the lines inside a code fence
    // can still become the description.
    if (trimmed.starts_with("#") || trimmed.starts_with("```") || trimmed.starts_with("- ") ||
        trimmed.starts_with("* ")) {
      continue;
    }
    taken.push_back(std::move(trimmed));
    // At most two lines are kept: "a\nb\nc" gives "a b".
    if (taken.size() == 2) break;
  }
  return base::Join(taken, " ");
}

std::string NormalizeText(std::string_view text) {
  // CRLF is replaced before a lone CR, so a CRLF pair becomes one line feed, not two.
  std::string out = base::ReplaceAll(base::ReplaceAll(text, "\r\n", "\n"), "\r", "\n");
  // The check comes before trimming, so a mark behind leading spaces stays in the text.
  if (std::string_view(out).starts_with(kByteOrderMark)) out.erase(0, kByteOrderMark.size());
  return base::TrimSpace(out);
}

}  // namespace nuvrel::sdk::skill
