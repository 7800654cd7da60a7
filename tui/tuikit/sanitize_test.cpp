/*
 * Table-driven tests for the text cleaners declared in sanitize.h. Each case feeds one input to
 * one function and compares the output byte for byte, with the case name or input attached to any
 * failure. The SanitizeLogText cases cover escape sequences, control characters, carriage returns
 * and invalid UTF-8, and a chunk test shows that no state carries over between calls. The
 * ShowControlCharacters cases also check HasControlCharacters and that marking twice changes
 * nothing. The skipANSISequence cases give the index just past each sequence, and stripBrokenOSC8
 * and LinkifyText share one table.
 */
#include "tui/tuikit/sanitize.h"

#include <gtest/gtest.h>

namespace nuvrel::tui::tuikit {
namespace {

// Several inputs are split into adjacent string literals because a hex escape runs on through
// every following hex digit: "\x1b7a" would be one out-of-range escape rather than ESC, '7', 'a'.
TEST(SanitizeLogTextTest, Cases) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Among these cases, "ESC ( B" shows that only the two-byte escape ESC ( is removed, so the B
  // survives, and "ESC before a high byte" drops just the ESC and keeps the following é. The
  // "controls dropped" input is built with an explicit length of 9 because its embedded NUL would
  // otherwise end the C string at the second byte.
  const Case cases[] = {
      {"empty", "", ""},
      {"tab", "a\tb", "a    b"},
      {"CR LF", "one\r\ntwo", "one\ntwo"},
      {"progress line keeps the last figure", "10%\r50%\r100%\n", "100%\n"},
      {"CR at the end leaves the line", "done\r", "done"},
      {"CR then LF after dropped bytes", "abc\r\x1b[K\nnext", "abc\nnext"},
      {"CR only rewrites its own line", "a\nb\rc", "a\nc"},
      {"CSI colour", "\x1b[31mred\x1b[0m", "red"},
      {"OSC 8 link with BEL", "\x1b]8;;https://x.test\alink\x1b]8;;\a", "link"},
      {"OSC 8 link with ST", "\x1b]8;;https://x.test\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"title with ST", "\x1b]0;title\x1b\\text", "text"},
      {"unfinished CSI", "keep\x1b[12", "keep"},
      {"unfinished OSC", "keep\x1b]0;title", "keep"},
      {"lone ESC at the end", "keep\x1b", "keep"},
      {"two-byte escapes",
       "\x1b"
       "7a\x1b"
       "8b\x1b=c",
       "abc"},
      {"ESC ( B leaves the B", "\x1b(Bx", "Bx"},
      {"ESC before a high byte", "\x1b\xc3\xa9", "\xc3\xa9"},
      {"controls dropped",
       std::string("a\0b\a\bc\f\x7f"
                   "d",
                   9),
       "abcd"},
      {"C1 CSI dropped",
       "\xc2\x9b"
       "31mred",
       "31mred"},
      {"C1 OSC dropped",
       "\xc2\x9d"
       "0;t\xc2\x9c",
       "0;t"},
      {"NEL and NBSP", "\xc2\x85x\xc2\xa0", "x\xc2\xa0"},
      {"0xFF dropped, é kept", "\xff\xc3\xa9", "\xc3\xa9"},
      {"stray continuation",
       "a\x80"
       "b",
       "ab"},
      {"overlong",
       "\xc0\xaf"
       "x",
       "x"},
      {"truncated", "x\xe2\x82", "x"},
      {"encoded U+FFFD kept", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"surrogate dropped",
       "\xed\xa0\x80"
       "x",
       "x"},
  };
  // Streaming c.name after EXPECT_EQ labels a failing row, since every row runs through the same
  // line.
  for (const Case& c : cases) EXPECT_EQ(SanitizeLogText(c.in), c.want) << c.name;
}

// The OSC 0 title and the OSC 52 payload, each ended by BEL, disappear, while both lone CRs
// survive, including the final one.
TEST(SanitizeLogTextTest, KeepCRLeavesLoneCarriageReturns) {
  // Everything else is cleaned as before; CR LF still becomes one line feed.
  EXPECT_EQ(SanitizeLogTextKeepCR("10%\r\x1b]0;x\x07"
                                  "50%\r\n\x1b]52;c;aGk=\x07"
                                  "done\r"),
            "10%\r50%\ndone\r");
  // Sanitising with CR kept and then applying the carriage returns leaves only the last segment,
  // "b".
  EXPECT_EQ(ApplyCarriageReturns(SanitizeLogTextKeepCR("a\rb")), "b");
}

// Cleaning chunk by chunk leaks text: the unfinished CSI in the first chunk is dropped up to the
// chunk's end, and the second chunk's "1m" then reads as plain text.
TEST(SanitizeLogTextTest, EscapeSplitAcrossChunks) {
  EXPECT_EQ(SanitizeLogText("red \x1b[3"), "red ");
  EXPECT_EQ(SanitizeLogText("1mbold"), "1mbold");
  // Joined, the sequence is recognised.
  EXPECT_EQ(SanitizeLogText("red \x1b[3"
                            "1mbold"),
            "red bold");
}

// What runs is shown to its last byte: every control character marked, none
// dropped, so an escape sequence cannot hide the text after it.
TEST(ShowControlCharactersTest, Cases) {
  // The field marked is the expected answer of HasControlCharacters for the same input.
  struct Case {
    const char* name;
    std::string in, want;
    bool marked;
  };
  const Case cases[] = {
      {"plain", "ls -la", "ls -la", false},
      {"empty", "", "", false},
      {"an OSC payload up to its BEL", "echo SAFE \x1b] ; touch PWNED.txt #\x07",
       "echo SAFE \u241b] ; touch PWNED.txt #\u2407", true},
      {"CSI sequences", "a\x1b[8mb\x1b[0m", "a\u241b[8mb\u241b[0m", true},
      {"other C0 controls and DEL", std::string("a\0b\bc\x7f", 6), "a^@b^Hc^?", true},
      {"a lone CR", "safe\rrm -rf /", "safe^Mrm -rf /", true},
      {"line breaks lay the text out", "a\nb\r\nc", "a\nb\nc", false},
      {"a tab", "a\tb", "a    b", false},
      {"C1 controls", "a\u009bb\u0085", "a\\x9bb\\x85", true},
      {"bytes that are not UTF-8",
       "a\xff\xc3"
       "b",
       "a\\xff\\xc3b", true},
      {"bidirectional overrides and isolates", "echo SAFE \u202e;touch X #\u2066\u2069",
       "echo SAFE <U+202E>;touch X #<U+2066><U+2069>", true},
      {"characters that draw nothing", "a\u200bb\u2060c\ufeffd\u00ad",
       "a<U+200B>b<U+2060>c<U+FEFF>d<U+00AD>", true},
      {"a format character past the basic plane", "a\U000e0041", "a<U+E0041>", true},
      {"other characters stay", "caf\u00e9 \u2192 \u241b", "caf\u00e9 \u2192 \u241b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShowControlCharacters(c.in), c.want);
    EXPECT_EQ(HasControlCharacters(c.in), c.marked);
    // The marks themselves (␛, ␇, ^, backslash, angle brackets) are printable, so marking an
    // already marked string must return it unchanged.
    EXPECT_EQ(ShowControlCharacters(c.want), c.want) << "shown once, shown as it is";
  }
}

// The notable rows are "long line\rab", where the later segment replaces the whole line rather
// than its first two columns, and "a\r\rb\r", where empty segments are skipped. The escape row
// shows that this function leaves escape sequences untouched.
TEST(ApplyCarriageReturnsTest, Cases) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"50%\r60%\r100%\ndone", "100%\ndone"},
      {"a\r\nb", "a\nb"},
      {"kept\r", "kept"},
      {"x\r\r\n", "x\n"},
      {"long line\rab", "ab"},  // the segment replaces the line, not its first columns
      {"\r\n\n", "\n\n"},
      {"a\r\rb\r", "b"},  // empty segments never win
      {"ab\r\r\nc", "ab\nc"},
      {"\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ApplyCarriageReturns(c.in), c.want) << c.in;
}

// An unfinished sequence ends at the text's size ("\x1b[12" gives 4). Inside an OSC, an ESC not
// followed by a backslash does not end the string: "\x1b]0;\x1bX\a" runs to the BEL at index 6 and
// returns 7. ESC ESC consumes two bytes, and an ESC before a non-ASCII byte consumes only itself.
TEST(SkipANSISequenceTest, Cases) {
  struct Case {
    std::string text;
    std::size_t want;
  };
  const Case cases[] = {
      {"\x1b", 1},
      {"\x1b[1;31mX", 7},
      {"\x1b[\nabcX", 4},  // malformed: text up to the final byte belongs to it
      {"\x1b[12", 4},
      {"\x1b]0;t\aX", 6},
      {"\x1b]0;t\x1b\\X", 7},
      {"\x1b]0;\x1bX\a", 7},
      {"\x1b]0;t", 5},
      {"\x1bP$qm\x1b\\X", 7},  // a device control string to ST
      {"\x1b_app\aX", 6},
      {"\x1b"
       "7X",
       2},
      {"\x1b\x1bX", 2},
      {"\x1b\xc3\xa9", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(skipANSISequence(c.text, 0), c.want) << c.text;
}

// A remain is cut from "]8;;", with or without its ESC, up to the next BEL, even across a line
// feed or past an ST, so "a\x1b]8;;x\x1b\\link tail\a!" keeps only "a!". Without any BEL the text
// stays as it is, and bytes that are not UTF-8 around a remain are kept.
TEST(StripBrokenOSC8Test, Cases) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"]8;;https://x.test\aword]8;;\a", "word"},
      {"\x1b]8;;https://x.test\aword\x1b]8;;\a", "word"},
      {"a]8;;line\nbreak\ab", "ab"},  // the target may span a line feed
      {"a\x1b]8;;x\x1b\\link tail\a!", "a!"},
      {"]8;;no bel", "]8;;no bel"},
      {"\xff]8;;\a\xfe", "\xff\xfe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stripBrokenOSC8(c.in), c.want) << c.in;
    // LinkifyText must give exactly what stripBrokenOSC8 gives for every row.
    EXPECT_EQ(LinkifyText(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuikit
