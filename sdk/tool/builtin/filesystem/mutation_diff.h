#pragma once
// The line diff behind WRITE and PATCH: how many lines a change adds and
// removes, and the changed regions as unified-diff hunks with context, capped
// for display. The terminal UI reads the hunks back from tool results.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors/errors.h"
#include "base/json/json.h"

namespace nuvrel::sdk::tool::builtin::filesystem {

// One hunk. Starts are 1-based, 0 when the hunk has no line on that side;
// counts include the context lines. Each line is a marker (" ", "-" or "+")
// and the line's text without its line end.
struct MutationDiffHunk {
  std::string Header{};  // "@@ -%d,%d +%d,%d @@"
  std::int64_t OldStart = 0;
  std::int64_t OldLines = 0;
  std::int64_t NewStart = 0;
  std::int64_t NewLines = 0;
  std::vector<std::string> Lines{};

  friend bool operator==(const MutationDiffHunk&, const MutationDiffHunk&) = default;
};

// Every key is written: "header", "old_start", "old_lines", "new_start",
// "new_lines", "lines".
base::Json ToJson(const MutationDiffHunk& hunk);
base::Status FromJson(const base::Json& json, MutationDiffHunk& out);

// The lines of a text as the diff sees them: "\r\n" and a lone "\r" end a
// line like "\n", one final line end is dropped, an empty text has none. The
// views point into `text`.
std::vector<std::string_view> splitDiffLines(std::string_view text);

// Lines added and removed from `old_text` to `new_text`: the common prefix
// and suffix set aside, the changed middles matched by a longest common
// subsequence while their line counts multiply to at most 250,000, else
// counted whole.
struct LineDiffCount {
  std::int64_t Added = 0;
  std::int64_t Removed = 0;
  friend bool operator==(const LineDiffCount&, const LineDiffCount&) = default;
};
LineDiffCount CountLineDiff(std::string_view old_text, std::string_view new_text);

// The changed regions with `context` lines around each (negative: 0), changes
// at most 2*context unchanged lines apart sharing a hunk; at most `max_hunks`
// hunks (0 or less: 64) and `max_lines` lines, one header line per hunk
// counted (0 or less: 800). A change too large to match line by line is one
// replace block. The flag says whether a cap cut the result.
struct MutationDiff {
  std::vector<MutationDiffHunk> Hunks{};
  bool Truncated = false;
};
MutationDiff BuildMutationDiffHunks(std::string_view old_text, std::string_view new_text,
                                    int context, int max_hunks, int max_lines);

// "@@ -%d,%d +%d,%d @@", a start of 0 or less on a side with lines made 1.
std::string buildDiffHunkHeader(std::int64_t old_start, std::int64_t old_lines,
                                std::int64_t new_start, std::int64_t new_lines);

}  // namespace nuvrel::sdk::tool::builtin::filesystem
