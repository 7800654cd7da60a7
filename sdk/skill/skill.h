#pragma once
// Skill discovery: a skill is a directory holding a SKILL.md that tells the
// model how to do one kind of task. Discovery finds the skill directories
// directly inside a list of discovery directories and reads each one's name
// and short description, so the system prompt can list them.
//
// One broken skill must not hide the others, nor stop the program that lists
// them: a SKILL.md that cannot be read or says nothing usable, and a
// discovery directory that cannot be examined or listed, are reported as
// skipped beside the skills that were read.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"

namespace nuvrel::sdk::skill {

// The file that makes a directory a skill.
inline constexpr char kSkillFileName[] = "SKILL.md";

// One skill. Name and Description are never blank.
struct Meta {
  std::string Name{};
  std::string Description{};
  std::string Path{};  // cleaned absolute path of its SKILL.md

  friend bool operator==(const Meta&, const Meta&) = default;
};

// A skill, or a discovery directory, that discovery passed over.
struct SkippedSkill {
  std::string Path{};   // the SKILL.md or the discovery directory
  std::string Error{};  // why, e.g. "empty SKILL.md: /w/skills/x/SKILL.md"

  friend bool operator==(const SkippedSkill&, const SkippedSkill&) = default;
};

// The text under which a skipped skill is reported: "skill skipped: " and
// the error text.
std::string SkippedWarning(const SkippedSkill& skipped);

struct Discovery {
  std::vector<Meta> Skills{};  // in discovery order
  std::vector<SkippedSkill> Skipped{};
};

// "~/.agents/skills", then, for a non-blank workspace directory, its
// ".agents/skills" and "skills" directories.
std::vector<std::string> DefaultDiscoveryDirs(std::string_view workspace_dir);

// The trimmed path with a leading "~/" expanded to the home directory,
// joined to the working directory when relative, and cleaned. Fails with
// "empty skill path" for a blank path, base::ErrHomeNotDefined() for "~/..."
// without a home directory, or the working directory's error.
base::Result<std::string> ResolvePath(std::string_view path);

// The skills of `dirs` (the default list of the workspace when empty): the
// skill directories of each discovery directory in name order, a symbolic
// link not counting as one, and each cleaned SKILL.md path listed once, under
// the first directory that led to it. A discovery directory that does not
// exist or is not a directory is passed over silently, and so is one under
// "~/" while there is no home directory. Fails only for a blank entry
// ("empty skill path") or when the working directory cannot be read.
base::Result<Discovery> DiscoverMeta(const std::vector<std::string>& dirs,
                                     std::string_view workspace_dir);

// The parts of reading a SKILL.md.

// The most of an instruction file (a SKILL.md, an AGENTS.md) that is read;
// a larger one is skipped, since every turn would carry it.
inline constexpr std::size_t kMaxInstructionFileBytes = 1 << 20;

// The bytes of an instruction file found under `root`. Such files belong to
// whoever wrote the workspace, so only a regular file of at most
// kMaxInstructionFileBytes whose path, links resolved, stays inside `root` is
// read (see base::ReadFileContained); a missing one fails with an error for
// which base::IsNotExist holds.
base::Result<std::string> ReadInstructionFile(const std::string& path, const std::string& root);

// The metadata of the SKILL.md at `path`, read with ReadInstructionFile
// inside `root` (blank: the skill's own directory). Fails with the read
// error, "empty SKILL.md: <path>" or "invalid skill metadata: <path>".
base::Result<Meta> ParseMeta(const std::string& path, const std::string& root = "");
// The header between a first line "---" and a later line "---" (keys
// lower-cased, values without surrounding quotes) and the body after it;
// without such a header, no keys and the whole text as body.
std::pair<std::map<std::string, std::string>, std::string> ParseFrontMatter(std::string_view text);
// The text of the first "# " heading line; "" when there is none.
std::string FirstHeading(std::string_view body);
// The first one or two lines of the first paragraph of text, joined by a
// space; headings, code fences and list items are passed over.
std::string FirstParagraph(std::string_view body);
// Line ends as line feeds, no leading byte-order mark, trimmed.
std::string NormalizeText(std::string_view text);

}  // namespace nuvrel::sdk::skill
