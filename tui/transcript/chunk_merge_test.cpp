/*
 * Table tests for chunk normalisation and merging. The byte-order mark and replacement character
 * are built as raw UTF-8 bytes so that each test can place them exactly.
 */
#include "tui/transcript/chunk_merge.h"

#include <gtest/gtest.h>

#include <string>

namespace nuvrel::tui::tuiapp {
namespace {

const std::string kBOM = "\xEF\xBB\xBF";
const std::string kRepl = "\xEF\xBF\xBD";

// Replacement characters survive only when nothing has accumulated. Byte-order marks are stripped
// either way, but only at the front of the chunk.
TEST(ChunkMergeTest, Boundary) {
  const struct {
    const char* name;
    std::string acc, chunk, want;
  } cases[] = {
      {"empty chunk", "x", "", ""},
      {"leading marks at the start", "", kBOM + kBOM + "a", "a"},
      {"replacement kept at the start", "", kRepl + "a", kRepl + "a"},
      {"any mix later", "x", kRepl + kBOM + kRepl + "a", "a"},
      {"marks inside stay", "x", "a" + kBOM, "a" + kBOM},
      {"spaces are not trimmed", "x", "  a\n", "  a\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeSubagentChunkBoundary(c.acc, c.chunk), c.want) << c.name;
  }
}

// The last case shows that comparison is by bytes: the lone byte \xC3 is the first byte of é, so
// it counts as a repeated start and is dropped.
TEST(ChunkMergeTest, Merge) {
  const struct {
    const char* name;
    std::string acc, chunk, want;
  } cases[] = {
      {"empty piece", "ab", kBOM, "ab"},
      {"nothing yet", "", "ab", "ab"},
      {"same text", "ab", "ab", "ab"},
      {"snapshot", "ab", "abc", "abc"},
      {"repeated start", "abc", "ab", "abc"},
      {"delta", "ab", "cd", "abcd"},
      {"snapshot after a mark", "ab", kRepl + "abc", "abc"},
      {"bytes, not characters", "é", "\xC3", "é"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mergeSubagentStreamChunk(c.acc, c.chunk), c.want) << c.name;
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
