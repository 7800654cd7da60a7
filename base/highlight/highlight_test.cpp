/*
 * Checks the highlighter from outside: for each sample, that the tokens rejoin to the input and
 * that chosen substrings carry the expected classes. Further tests cover diff headers against hunk
 * lines, the fallback for unknown or empty input, language-name parsing, unclosed strings and
 * comments, a random-input round trip over every table, and markdown rendering with palette
 * colours. HasClass is the shared probe, mapping each byte to its token's class and comparing a
 * needle's bytes.
 */
#include "base/highlight/highlight.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/highlight/lang.h"
#include "base/term/style/parse.h"

namespace nuvrel::base::highlight {
namespace {

using markdown::Token;
using C = markdown::TokenClass;

// Concatenates token texts; it equals the input only if no byte was dropped, duplicated or
// reordered.
std::string Join(const std::vector<Token>& tokens) {
  std::string out;
  for (const Token& t : tokens) out += t.text;
  return out;
}

// The class of every byte of `needle`'s first place in the code, or a note
// saying where the classes differ.
testing::AssertionResult HasClass(std::string_view lang, const std::string& code,
                                  const std::string& needle, C want) {
  const auto tokens = Highlight(lang, code);
  std::vector<C> per_byte;
  // Index k in per_byte matches index k in code only when the tokens rejoin to the code, which the
  // case loop checks first.
  for (const Token& t : tokens) per_byte.insert(per_byte.end(), t.text.size(), t.cls);
  // Only the first occurrence is checked, so needles are picked whose first place is the one
  // meant: in the bash case "\\n" first appears inside "$HOME\\n", a double-quoted string.
  const std::size_t at = code.find(needle);
  if (at == std::string::npos) return testing::AssertionFailure() << "no " << needle;
  for (std::size_t k = at; k < at + needle.size(); ++k) {
    if (per_byte[k] != want) {
      return testing::AssertionFailure()
             << lang << ": '" << needle << "' byte " << k - at << " has class "
             << static_cast<int>(per_byte[k]) << ", want " << static_cast<int>(want);
    }
  }
  return testing::AssertionSuccess();
}

// One language sample; expect pairs a needle with the class each of its bytes must have.
struct Case {
  std::string lang;
  std::string code;
  std::vector<std::pair<std::string, C>> expect;
};

TEST(Highlight, EachLanguageClassesItsTokens) {
  // Among the expectations: bash and SQL single quotes have no escapes, so "'a\\b'" is all string;
  // Python r'\\d' stays plain string; the Rust lifetime 'a is not a char but 'x' is; C++ 1'000 is
  // one number; SQL 'it''s' yields a doubled-quote escape and spans a line; a YAML key after "- "
  // is a tag; CSS "#fff" in a value is a number while ".box" is a class.
  const std::vector<Case> cases = {
      {"bash",
       "#!/bin/bash\n# note\nif [ -n \"$HOME\\n\" ]; then echo 'a\\b' $x 42; "
       "fi\nmulti=\"one\ntwo\"\n",
       {{"#!/bin/bash", C::kCommentPreproc},
        {"# note", C::kComment},
        {"if", C::kKeyword},
        {"\\n", C::kLiteralStringEscape},
        {"'a\\b'", C::kLiteralString},
        {"echo", C::kNameBuiltin},
        {"42", C::kLiteralNumber},
        {"$x", C::kName},
        {"\"one\ntwo\"", C::kLiteralString}}},
      {"py",
       "import os\n@cached\ndef fetch(x: int) -> None:\n    \"\"\"doc\nstill doc\"\"\"\n"
       "    return print(r'\\d', 'a\\tb', 0x1F, True)  # done\nclass Box: pass\n",
       {{"import", C::kKeywordNamespace},
        {"@cached", C::kNameDecorator},
        {"def", C::kKeyword},
        {"fetch", C::kNameFunction},
        {"int", C::kKeywordType},
        {"None", C::kNameConstant},
        {"\"\"\"doc\nstill doc\"\"\"", C::kLiteralString},
        {"print", C::kNameBuiltin},
        {"r'\\d'", C::kLiteralString},
        {"\\t", C::kLiteralStringEscape},
        {"0x1F", C::kLiteralNumber},
        {"True", C::kNameConstant},
        {"# done", C::kComment},
        {"Box", C::kNameClass}}},
      {"tsx",
       "import { a } from \"m\";\n/* block\n comment */\ninterface Shape { n: number }\n"
       "const s = `line ${a}\nnext`; let v = foo(1.5e-3, null, '\\u0041');\n",
       {{"import", C::kKeywordNamespace},
        {"/* block\n comment */", C::kComment},
        {"Shape", C::kNameClass},
        {"number", C::kKeywordType},
        {"const", C::kKeyword},
        {"`line ${a}\nnext`", C::kLiteralString},
        {"foo", C::kNameFunction},
        {"1.5e-3", C::kLiteralNumber},
        {"null", C::kNameConstant},
        {"\\u", C::kLiteralStringEscape},
        {"=", C::kOperator},
        {";", C::kPunctuation}}},
      {"jsonc",
       "{\n  // c\n  \"name\": \"a\\\"b\", \"n\": -12.5e3, \"ok\": true, \"z\": null\n}",
       {{"\"name\"", C::kNameTag},
        {"// c", C::kComment},
        {"\\\"", C::kLiteralStringEscape},
        {"12.5e3", C::kLiteralNumber},
        {"true", C::kNameConstant},
        {"{", C::kPunctuation}}},
      {"go",
       "package main\n\nimport \"fmt\"\n\ntype Pos struct{ X int }\n\n/* multi\nline */\n"
       "func main() {\n\ts := `raw\\d\nstill`\n\tfmt.Println(\"hi\\n\", 3, nil, len(s))\n}\n",
       {{"package", C::kKeywordNamespace},
        {"Pos", C::kNameClass},
        {"struct", C::kKeyword},
        {"int", C::kKeywordType},
        {"/* multi\nline */", C::kComment},
        {"`raw\\d\nstill`", C::kLiteralString},
        {"Println", C::kNameFunction},
        {"\\n", C::kLiteralStringEscape},
        {"3", C::kLiteralNumber},
        {"nil", C::kNameConstant},
        {"len", C::kNameBuiltin}}},
      {"rs",
       "use std::io;\nstruct P<'a> { s: &'a u8 }\nfn main() {\n    let r = r#\"raw \"q\"\n\"#;\n"
       "    println!(\"{}\\n\", 0xff_u8, Some(1));\n    let c = 'x';\n    // end\n}\n",
       {{"use", C::kKeywordNamespace},
        {"P", C::kNameClass},
        {"fn", C::kKeyword},
        {"u8", C::kKeywordType},
        {"r#\"raw \"q\"\n\"#", C::kLiteralString},
        {"println", C::kNameBuiltin},
        {"\\n", C::kLiteralStringEscape},
        {"0xff_u8", C::kLiteralNumber},
        {"Some", C::kNameConstant},
        {"// end", C::kComment},
        {"'x'", C::kLiteralString}}},
      {"c++",
       "#include <vector>\nnamespace n {\nstruct Foo { unsigned long v = 1'000; };\n"
       "auto s = R\"x(raw \\n\nline)x\";\nint f() { return lookup('\\0') ? true : nullptr; } /* "
       "c\nc "
       "*/\n}\n",
       {{"#include <vector>", C::kCommentPreproc},
        {"namespace", C::kKeywordNamespace},
        {"Foo", C::kNameClass},
        {"unsigned", C::kKeywordType},
        {"1'000", C::kLiteralNumber},
        {"R\"x(raw \\n\nline)x\"", C::kLiteralString},
        {"lookup", C::kNameFunction},
        {"\\0", C::kLiteralStringEscape},
        {"return", C::kKeyword},
        {"true", C::kNameConstant},
        {"/* c\nc */", C::kComment}}},
      {"java",
       "package a.b;\n@Override\npublic class Main {\n  /** doc\n   */\n"
       "  int f() { goto_(); return \"x\\ty\".length() + 07; }\n  Object o = null;\n}\n",
       {{"package", C::kKeywordNamespace},
        {"@Override", C::kNameDecorator},
        {"Main", C::kNameClass},
        {"public", C::kKeyword},
        {"/** doc\n   */", C::kComment},
        {"int", C::kKeywordType},
        {"\\t", C::kLiteralStringEscape},
        {"length", C::kNameFunction},
        {"07", C::kLiteralNumber},
        {"null", C::kNameConstant}}},
      {"sql",
       "SELECT name, count(*) FROM t -- rows\nWHERE note = 'it''s\nlong' AND n > 10 /* x\ny */;",
       {{"SELECT", C::kKeyword},
        {"count", C::kNameBuiltin},
        {"-- rows", C::kComment},
        {"''", C::kLiteralStringEscape},
        {"s\nlong'", C::kLiteralString},
        {"10", C::kLiteralNumber},
        {"/* x\ny */", C::kComment},
        {">", C::kOperator}}},
      {"yml",
       "# config\nname: app\nitems:\n  - key: \"v\\n\"\n    on: true\n    port: 8080\n",
       {{"# config", C::kComment},
        {"name", C::kNameTag},
        {"key", C::kNameTag},
        {"\\n", C::kLiteralStringEscape},
        {"true", C::kNameConstant},
        {"8080", C::kLiteralNumber},
        {"port", C::kNameTag}}},
      {"toml",
       "[server]\nhost = \"a\\tb\" # c\nport = 80\ntext = \"\"\"\nmany\nlines\"\"\"\nok = false\n",
       {{"[server]", C::kNameClass},
        {"host", C::kNameTag},
        {"\\t", C::kLiteralStringEscape},
        {"# c", C::kComment},
        {"80", C::kLiteralNumber},
        {"\"\"\"\nmany\nlines\"\"\"", C::kLiteralString},
        {"false", C::kNameConstant}}},
      {"svg",
       "<!-- a\nb -->\n<svg width=\"10\" class='x'>&amp; text</svg>",
       {{"<!-- a\nb -->", C::kComment},
        {"svg", C::kNameTag},
        {"width", C::kNameAttribute},
        {"\"10\"", C::kLiteralString},
        {"&amp;", C::kLiteralStringEscape},
        {" text", C::kText},
        {"</", C::kPunctuation}}},
      {"css",
       "/* top\n */\n@media screen {\n  .box > li { color: #fff; margin: 0 1.5em !important; "
       "content: \"\\201C\"; }\n}\n",
       {{"/* top\n */", C::kComment},
        {"@media", C::kKeyword},
        {".box", C::kNameClass},
        {"li", C::kNameTag},
        {"color", C::kNameAttribute},
        {"#fff", C::kLiteralNumber},
        {"1.5em", C::kLiteralNumber},
        {"\\2", C::kLiteralStringEscape}}},
  };
  for (const Case& c : cases) {
    // Checked before the classes so a lost byte shows as its own failure and HasClass's byte
    // indices hold.
    EXPECT_EQ(Join(Highlight(c.lang, c.code)), c.code) << c.lang;
    for (const auto& [needle, cls] : c.expect) EXPECT_TRUE(HasClass(c.lang, c.code, needle, cls));
  }
}

TEST(Highlight, DiffLines) {
  const std::string code =
      "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@ f()\n ctx\n-old\n+new\n--- gone\n";
  // The "patch" name is expected to give the same hunk header class as "diff".
  EXPECT_TRUE(HasClass("patch", code, "@@ -1,2 +1,2 @@ f()", C::kGenericSubheading));
  EXPECT_TRUE(HasClass("diff", code, "-old", C::kGenericDeleted));
  EXPECT_TRUE(HasClass("diff", code, "+new", C::kGenericInserted));
  // Inside a hunk "---" is a removed line, before it the file header.
  EXPECT_TRUE(HasClass("diff", code, "--- gone", C::kGenericDeleted));
  // Before the first "@@" the same prefix marks a file header.
  EXPECT_TRUE(HasClass("diff", code, "--- a/x", C::kGenericStrong));
  // A context line starting with a space stays plain text.
  EXPECT_TRUE(HasClass("diff", code, " ctx", C::kText));
}

TEST(Highlight, UnknownOrEmptyLanguageIsOneTextToken) {
  // Covers an empty name, an unknown one, and an info string whose first word is unknown.
  for (const std::string_view lang : {"", "brainfuck", "not a language"}) {
    const auto tokens = Highlight(lang, "int x = 1;\n");
    ASSERT_EQ(tokens.size(), 1u) << lang;
    EXPECT_EQ(tokens[0].cls, C::kText);
    EXPECT_EQ(tokens[0].text, "int x = 1;\n");
  }
  // Empty code gives no tokens even for a known language.
  EXPECT_TRUE(Highlight("go", "").empty());
}

TEST(Highlight, LanguageNameIsFirstWordCaseAside) {
  EXPECT_TRUE(Known("Go"));
  // Words after the first, such as "title=x.py", do not affect the lookup.
  EXPECT_TRUE(Known("PY title=x.py"));
  EXPECT_TRUE(Known("C++"));
  // A longer word beginning with a known name does not match it.
  EXPECT_FALSE(Known("gopher"));
  // Highlight reads the info string the same way Known does.
  EXPECT_TRUE(HasClass("GO extra", "func f()", "func", C::kKeyword));
}

TEST(Highlight, OpenStringOrCommentRunsToTheEndWithoutLosingBytes) {
  // The unclosed block comment takes the newline and everything after it.
  EXPECT_TRUE(HasClass("c", "a /* never closed\nstill", "/* never closed\nstill", C::kComment));
  // A stray quote on a one-line string kind stops at its line.
  EXPECT_TRUE(HasClass("go", "x := \"open\ny := 1", "1", C::kLiteralNumber));
  // An operator stops where a comment starts.
  EXPECT_TRUE(HasClass("c", "a =// note", "// note", C::kComment));
}

// Random bytes, invalid UTF-8 and lone quotes included: every language gives
// the input back and the scan ends.
TEST(Highlight, TokensJoinedGiveTheInputBack) {
  // A fixed seed makes every run see the same inputs.
  std::mt19937 rng(20261214);
  // Weighted towards bytes that open strings, comments, prefixes, tags and escapes, plus bytes at
  // 0x80 and above.
  const std::string alphabet = "\"'`#/*-+@$<>{}[]()=:;., \t\n\\rRbxX019aZ_\x80\xff\xc3";
  int n = 0;
  const Lang* const* langs = AllLangs(&n);
  for (int round = 0; round < 300; ++round) {
    // Lengths from 0 to 199 bytes.
    std::string code(rng() % 200, '\0');
    for (char& c : code) {
      // One byte in four is drawn from all 256 values, NUL included.
      c = rng() % 4 == 0 ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
    }
    for (int i = 0; i < n; ++i) {
      // ASSERT stops at the first failing table and round; a scan that never ended would hang here
      // rather than fail.
      ASSERT_EQ(Join(Highlight(langs[i]->name, code)), code)
          << langs[i]->name << " round " << round;
    }
  }
}

TEST(Highlight, FencedGoInRenderedMarkdownTakesThePaletteColours) {
  markdown::Options o;
  // The palette is indexed by token class value.
  o.style.palette[static_cast<std::size_t>(C::kKeyword)].color = "#ff0001";
  o.style.palette[static_cast<std::size_t>(C::kLiteralString)].color = "#00ff02";
  // Highlight fits the renderer's highlighter hook directly.
  o.highlighter = Highlight;
  const markdown::Renderer r(o);
  const auto out = r.Render("```go\nfunc main() { println(\"hi\") }\n```");
  ASSERT_TRUE(out.has_value());
  const auto rows = term::ParseStyled(*out);
  // The one-line fence renders as a single styled row.
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_NE(rows[0].RunAt("func"), nullptr);
  // The keyword colour reaches "func" and the string colour the quoted "hi", both set only through
  // the palette.
  EXPECT_EQ(rows[0].RunAt("func")->fg, term::Color::FromText("#ff0001"));
  ASSERT_NE(rows[0].RunAt("\"hi\""), nullptr);
  EXPECT_EQ(rows[0].RunAt("\"hi\"")->fg, term::Color::FromText("#00ff02"));
}

}  // namespace
}  // namespace nuvrel::base::highlight
