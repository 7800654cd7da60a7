/*
 * Tests LineReader and NdjsonReader on inputs fed in each chunking that Splits returns, so that a
 * line end falling on a chunk border cannot change what comes out. The table test reads each input
 * twice: once line by line through Next, using ReadChunks, and once as bulk stretches through
 * Lines and Consume, which it splits on "\n" itself. Further tests check that the too-long error
 * sticks and carries Go's text, check the 8 MiB default, check that nothing comes out before a
 * line completes, check Skip, and check that NdjsonReader drops blank lines.
 */
#include "base/http/line_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/http/reader_test_util.h"

namespace nuvrel::base {
namespace {

using Lines = std::vector<std::string>;

struct LineCase {
  std::string name;
  std::string input;
  Lines want;
  bool too_long = false;  // after `want`, the reader fails with ErrTokenTooLong
  // The limit counts the line end: with 4, "abc\n" fits in 4 bytes, while "abcd\n" and "abc\r\n"
  // take 5 and fail.
  size_t max = LineReader::kDefaultMaxLine;
};

TEST(LineReaderTest, Table) {
  const std::vector<LineCase> cases = {
      {"empty input", "", {}},
      {"lf", "a\nbc\n", {"a", "bc"}},
      {"crlf", "a\r\nbc\r\n", {"a", "bc"}},
      {"mixed line ends", "a\r\nb\nc\r\n", {"a", "b", "c"}},
      {"blank lines kept", "\n\na\n\n", {"", "", "a", ""}},
      {"final line without newline", "a\nlast", {"a", "last"}},
      {"final line keeps no cr", "a\nlast\r", {"a", "last"}},
      {"lone cr is data", "a\rb\n", {"a\rb"}},
      {"only the cr before lf goes", "x\r\r\n", {"x\r"}},
      {"utf-8 passes through",
       "h\xC3\xA9llo\n\xF0\x9F\x98\x80\n",
       {"h\xC3\xA9llo", "\xF0\x9F\x98\x80"}},
      {"line at the limit with its end", "abc\n", {"abc"}, false, 4},
      {"crlf counts toward the limit", "ab\r\n", {"ab"}, false, 4},
      {"line over the limit", "abcd\n", {}, true, 4},
      {"crlf pushes over the limit", "abc\r\n", {}, true, 4},
      {"lines before the long one come out", "ab\nabcdef\nx\n", {"ab"}, true, 4},
      {"unterminated long rest fails", "ab\nabcdefgh", {"ab"}, true, 4},
      {"unterminated rest at the limit is a line", "ab\nabcd", {"ab", "abcd"}, false, 4},
  };
  for (const LineCase& c : cases) {
    for (const auto& chunks : Splits(c.input)) {
      SCOPED_TRACE(c.name + " in " + std::to_string(chunks.size()) + " chunks, first " +
                   std::to_string(chunks[0].size()) + " bytes");
      LineReader reader(c.max);
      auto out = ReadChunks<std::string>(reader, chunks);
      EXPECT_EQ(out.items, c.want);
      if (c.too_long) {
        EXPECT_TRUE(Is(out.err, ErrTokenTooLong)) << out.err.Message();
      } else {
        EXPECT_FALSE(out.err) << out.err.Message();
      }
      // The stretches Lines hands out frame the same lines.
      LineReader bulk(c.max);
      Lines got;
      Error err;
      // Takes each stretch Lines offers until one is empty, splits it into lines as Next would,
      // and consumes exactly that stretch. It returns false once an error has been stored in err.
      auto drain = [&] {
        for (;;) {
          auto lines = bulk.Lines();
          if (!lines) {
            err = lines.error();
            return false;
          }
          if (lines->empty()) return true;
          std::string_view rest = *lines;
          while (!rest.empty()) {
            const size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            // Only one "\r" right before the line end goes, matching Next, so "x\r\r\n" yields
            // "x\r".
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            got.emplace_back(line);
            // An unterminated last piece comes only after Finish; npos then removes the rest
            // whole.
            rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
          }
          bulk.Consume(lines->size());
        }
      };
      bool ok = true;
      for (std::string_view chunk : chunks) {
        bulk.Feed(chunk);
        // After an error, draining stops, since every later Lines call fails the same way.
        if (ok) ok = drain();
      }
      bulk.Finish();
      // Picks up the unterminated rest that Finish makes available.
      if (ok) drain();
      EXPECT_EQ(got, c.want) << "through Lines";
      // err is set only when Lines failed, so its presence must match too_long exactly.
      EXPECT_EQ(static_cast<bool>(err), c.too_long) << "through Lines";
    }
  }
}

// Later input, even a complete short line followed by Finish, cannot clear the failure of the
// first long line.
TEST(LineReaderTest, TooLongIsStickyAndNamedLikeGo) {
  LineReader reader(4);
  reader.Feed("abcdefgh\nok\n");
  auto first = reader.Next();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "bufio.Scanner: token too long");
  reader.Feed("more\n");
  reader.Finish();
  EXPECT_FALSE(reader.Next());
}

TEST(LineReaderTest, DefaultLimitIsEightMiB) {
  // A line of limit - 1 bytes plus its "\n" is exactly the 8388608-byte limit and passes; limit
  // bytes plus "\n" is one over and fails.
  const size_t limit = 8 << 20;
  {
    LineReader reader;
    reader.Feed(std::string(limit - 1, 'a') + "\n");
    auto line = reader.Next();
    ASSERT_TRUE(line && *line);
    EXPECT_EQ((*line)->size(), limit - 1);
  }
  {
    LineReader reader;
    reader.Feed(std::string(limit, 'a') + "\n");
    EXPECT_FALSE(reader.Next());
  }
}

TEST(LineReaderTest, NothingUntilALineCompletes) {
  LineReader reader;
  // "partial" holds no "\n", so Next must give nullopt until " line\n" arrives; the unterminated
  // "next" then waits for Finish.
  reader.Feed("partial");
  auto none = reader.Next();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  reader.Feed(" line\nnext");
  auto line = reader.Next();
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "partial line");
  auto again = reader.Next();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value()) << "an unterminated line came out before Finish";
}

// Skipping the first `skip` lines, chunk by chunk as they arrive, leaves the
// lines Next would have given after them, whatever the chunking.
TEST(LineReaderTest, SkipDropsLinesWithoutChangingTheRest) {
  struct Case {
    std::string name;
    std::string input;
    size_t skip;
    Lines want;  // what Next gives after the skip
    bool too_long = false;
    size_t max = LineReader::kDefaultMaxLine;
  };
  const std::vector<Case> cases = {
      {"none", "a\nb\n", 0, {"a", "b"}},
      {"some", "a\nb\r\nc\nd", 2, {"c", "d"}},
      {"all complete lines", "a\nb\n", 2, {}},
      {"the unterminated last line too", "a\nb\nlast", 3, {}},
      {"more than there are", "a\n\n", 9, {}},
      {"blank lines count", "\n\n\nx\n", 3, {"x"}},
      {"a long line before the target fails", "ab\nabcdef\nx\n", 2, {}, true, 4},
      {"a long line after the target is Next's", "ab\nx\nabcdef\n", 1, {"x"}, true, 4},
  };
  for (const Case& c : cases) {
    for (const auto& chunks : Splits(c.input)) {
      SCOPED_TRACE(c.name + " in " + std::to_string(chunks.size()) + " chunks, first " +
                   std::to_string(chunks[0].size()) + " bytes");
      LineReader reader(c.max);
      size_t left = c.skip;
      Lines got;
      Error err;
      // Each Skip may drop fewer lines than asked when a chunk holds fewer, so left shrinks by the
      // count Skip reports, and only then does Next drain what follows.
      auto step = [&] {
        if (left > 0) {
          auto skipped = reader.Skip(left);
          if (!skipped) {
            err = skipped.error();
            return false;
          }
          left -= *skipped;
        }
        for (;;) {
          auto line = reader.Next();
          if (!line) {
            err = line.error();
            return false;
          }
          if (!*line) return true;
          // A line from Next before the skip is done would mean Skip left a line it should have
          // dropped.
          EXPECT_EQ(left, 0u) << "a line came out before the skip was done";
          got.push_back(**line);
        }
      };
      bool ok = true;
      for (std::string_view chunk : chunks) {
        reader.Feed(chunk);
        if (ok) ok = step();
      }
      reader.Finish();
      if (ok) step();
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(static_cast<bool>(err), c.too_long) << err.Message();
    }
  }
}

// The line "  \t\r" holds only blanks and a "\r", so it is dropped like the empty lines.
TEST(NdjsonReaderTest, SkipsBlankLines) {
  const std::string input = "{\"a\":1}\n\n  \t\r\n{\"b\":2}\r\n\n{\"c\":3}";
  for (const auto& chunks : Splits(input)) {
    SCOPED_TRACE(std::to_string(chunks.size()) + " chunks, first " +
                 std::to_string(chunks[0].size()) + " bytes");
    NdjsonReader reader;
    auto out = ReadChunks<std::string>(reader, chunks);
    EXPECT_FALSE(out.err);
    EXPECT_EQ(out.items, (Lines{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}));
  }
}

// With a limit of 8, "{\"long\":true}\n" is 14 bytes and fails, but the "{}" before it still comes
// out.
TEST(NdjsonReaderTest, OverLongLineFails) {
  NdjsonReader reader(8);
  auto out = ReadChunks<std::string>(reader, {"{}\n{\"long\":true}\n"});
  EXPECT_EQ(out.items, Lines{"{}"});
  EXPECT_TRUE(Is(out.err, ErrTokenTooLong));
}

}  // namespace
}  // namespace nuvrel::base
