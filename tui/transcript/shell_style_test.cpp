/*
 * Tests the shell tokenizer and its styling. They cover the classes given to sample commands, how
 * blanks and line breaks are grouped, and that the tokens always join back to the normalized
 * input. They also test the classifier and the path and assignment checks on their own, and the
 * exact styled output under the dark true-colour theme. Table cases pass their input as the
 * failure message, so a failing row names itself.
 */
#include "tui/transcript/shell_style.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/term/text/text.h"
#include "tui/tuikit/theme.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {
namespace {

using C = shellTokenClass;
using Tokens = std::vector<std::pair<std::string, C>>;

// The tokens without the blanks between them.
Tokens words(std::string_view command) {
  // Dropping Space tokens keeps the class tables short; blank handling is checked separately.
  Tokens out;
  for (const auto& t : shellCommandTokens(command)) {
    if (t.Class != C::Space) out.emplace_back(t.Text, t.Class);
  }
  return out;
}

// Cases worth noting: "a&b" stays whole because a lone "&" is not an operator, and "b" after "|"
// is a Command again. "grep" after "if" is a Word, since "if" does not return to command position
// while "then" and "do" do. "A=1" after ";" is an Assignment but after "echo" is a Word, and "EOF"
// after "<<" is a Word because it is the redirection's target.
TEST(ShellStyleTest, Tokens) {
  const struct {
    const char* command;
    Tokens want;
  } cases[] = {
      {"FOO=1 BAR=2 make -j4",
       {{"FOO=1", C::Assignment},
        {"BAR=2", C::Assignment},
        {"make", C::Command},
        {"-j4", C::Option}}},
      {"cd /tmp && ls -la",
       {{"cd", C::Command},
        {"/tmp", C::Path},
        {"&&", C::Operator},
        {"ls", C::Command},
        {"-la", C::Option}}},
      {"ls 2>&1 | grep x",
       {{"ls", C::Command},
        {"2>&1", C::Redirect},
        {"|", C::Operator},
        {"grep", C::Command},
        {"x", C::Word}}},
      {"cat <<EOF", {{"cat", C::Command}, {"<<", C::Redirect}, {"EOF", C::Word}}},
      {"echo a|b", {{"echo", C::Command}, {"a", C::Word}, {"|", C::Operator}, {"b", C::Command}}},
      {"echo a&b", {{"echo", C::Command}, {"a&b", C::Word}}},
      {"if grep -q x f; then echo ok; fi",
       {{"if", C::Keyword},
        {"grep", C::Word},
        {"-q", C::Option},
        {"x", C::Word},
        {"f", C::Word},
        {";", C::Operator},
        {"then", C::Keyword},
        {"echo", C::Command},
        {"ok", C::Word},
        {";", C::Operator},
        {"fi", C::Keyword}}},
      {"\"cmd\" arg", {{"\"cmd\"", C::String}, {"arg", C::Word}}},
      {"echo 'unclosed str", {{"echo", C::Command}, {"'unclosed str", C::String}}},
      {R"(echo "a \" b" 'c \' d' x)",
       {{"echo", C::Command},
        {R"("a \" b")", C::String},
        {R"('c \' d')", C::String},
        {"x", C::Word}}},
      {"curl https://x.io/a ~/bin/tool src/main",
       {{"curl", C::Command},
        {"https://x.io/a", C::Word},
        {"~/bin/tool", C::Path},
        {"src/main", C::Path}}},
      {"cmd > ./x", {{"cmd", C::Command}, {">", C::Redirect}, {"./x", C::Path}}},
      {"x2>y", {{"x", C::Command}, {"2>", C::Redirect}, {"y", C::Word}}},
      {"echo $HOME", {{"echo", C::Command}, {"$HOME", C::Variable}}},
      {"A=1 ; B=2", {{"A=1", C::Assignment}, {";", C::Operator}, {"B=2", C::Assignment}}},
      {"echo A=1", {{"echo", C::Command}, {"A=1", C::Word}}},
      {"while true; do make; done",
       {{"while", C::Keyword},
        {"true", C::Word},
        {";", C::Operator},
        {"do", C::Keyword},
        {"make", C::Command},
        {";", C::Operator},
        {"done", C::Keyword}}},
      {"(cd a) > out 2>> err",
       {{"(", C::Operator},
        {"cd", C::Command},
        {"a", C::Word},
        {")", C::Operator},
        {">", C::Redirect},
        {"out", C::Word},
        {"2>>", C::Redirect},
        {"err", C::Word}}},
      {"time go test", {{"time", C::Keyword}, {"go", C::Command}, {"test", C::Word}}},
  };
  for (const auto& c : cases) EXPECT_EQ(words(c.command), c.want) << c.command;
}

// Here the Space tokens are compared too. "a\r\nb" gives a single "\n". "a \rb" gives " \n"
// because the converted CR joins the blank before it. A mixed run of tab, line feed and space
// stays one token.
TEST(ShellStyleTest, SpacesAndLineBreaks) {
  const struct {
    const char* command;
    std::vector<shellCommandToken> want;
  } cases[] = {
      {"", {}},
      {"   ", {{"   ", C::Space}}},
      {"a\r\nb", {{"a", C::Command}, {"\n", C::Space}, {"b", C::Word}}},
      {"a \rb", {{"a", C::Command}, {" \n", C::Space}, {"b", C::Word}}},
      {"a\t\n b", {{"a", C::Command}, {"\t\n ", C::Space}, {"b", C::Word}}},
  };
  for (const auto& c : cases) EXPECT_EQ(shellCommandTokens(c.command), c.want) << c.command;
}

// Whatever the input, the tokens give it back.
TEST(ShellStyleTest, TokensCoverTheInput) {
  // These inputs stress the scanner: unclosed quotes, trailing backslashes, runs of operators,
  // non-ASCII bytes and stray carriage returns.
  const char* corpus[] = {
      "echo \"unterminated \\",
      "a\\",
      "''",
      "\"\"\"",
      "`date` && $(ls) || {x;}",
      "&>>out 1>&2 <<< here >| clobber |& tee",
      "ünïcödé -ø ~/ñ",
      "a=;b= c==d",
      ";;;;||&&&",
      "\\\"x y\\\"",
      "x\r\r\ny",
      "echo 'a\\'' b",
  };
  for (const char* command : corpus) {
    std::string joined;
    for (const auto& t : shellCommandTokens(command)) {
      // The round trip also requires that no token is empty.
      EXPECT_FALSE(t.Text.empty()) << command;
      joined += t.Text;
    }
    std::string normalized = command;
    // Mirrors the tokenizer's CRLF handling. The CR of each pair is erased and the search resumes
    // at that point, so "x\r\r\ny" becomes "x\r\ny", not "x\ny". The next loop then turns it into
    // "x\n\ny".
    for (std::size_t i = 0; (i = normalized.find("\r\n", i)) != std::string::npos;) {
      normalized.erase(i, 1);
    }
    // Any CR left over becomes a line feed.
    for (char& ch : normalized) ch = ch == '\r' ? '\n' : ch;
    EXPECT_EQ(joined, normalized) << command;
  }
}

// Tests the flags in isolation. Quoting outranks the others, and a redirection target is only Path
// or Word, even for "-x" and "$x". An assignment counts only in command position, and reserved
// words are Keywords outside command position too. Matching is case-sensitive, so "In" is a
// Command.
TEST(ShellStyleTest, Classifier) {
  const struct {
    const char* word;
    bool quoted, expected, redirect;
    C want;
  } cases[] = {
      {"x", true, true, true, C::String},         {"-x", false, false, true, C::Word},
      {"$x", false, false, true, C::Word},        {"a/b", false, false, true, C::Path},
      {"A=1", false, true, false, C::Assignment}, {"A=1", false, false, false, C::Word},
      {"in", false, false, false, C::Keyword},    {"In", false, true, false, C::Command},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyShellToken(c.word, c.quoted, c.expected, c.redirect), c.want) << c.word;
  }
  const struct {
    const char* word;
    bool assignment, path;
  } words[] = {
      {"_A1=x", true, false},  {"1A=x", false, false},     {"=x", false, false},
      {"A-B=x", false, false}, {"'/etc'", false, true},    {"\"\"", false, false},
      {"../x", false, true},   {"s3://b/k", false, false}, {"a/b", false, true},
  };
  for (const auto& w : words) {
    EXPECT_EQ(isShellEnvAssignment(w.word), w.assignment) << w.word;
    EXPECT_EQ(isShellPathToken(w.word), w.path) << w.word;
  }
}

TEST(ShellStyleTest, Styling) {
  // Uses the dark theme in true colour so the expected escape sequences stay fixed.
  BlockRenderContext ctx{
      .Width = 80,
      .Theme = tuikit::namedTheme("dark", base::term::Profile::kTrueColor, true, std::nullopt)};
  const tuikit::Theme& theme = ctx.Theme;
  // An empty command takes the early return and renders an empty string in the tool-argument
  // style.
  EXPECT_EQ(styleShellCommandText("", ctx), theme.Tokens().ToolArgs.Render(""));
  // Blank-only input comes back as it is, with no style codes.
  EXPECT_EQ(styleShellCommandText("  ", ctx), "  ");
  const std::string styled = styleShellCommandText("git -C ./r log\n| head", ctx);
  // Stripping the styles must give the input back unchanged, line break included.
  EXPECT_EQ(base::term::Strip(styled), "git -C ./r log\n| head");
  // "git" is the Command, "-C" an Option, "./r" a Path, and "log" a plain Word in the
  // tool-argument style. "head" is a Command again after "|". Blanks and the line break are joined
  // unstyled.
  EXPECT_EQ(styled, tuikit::fgStyle(theme.Success).Bold().Render("git") + " " +
                        tuikit::fgStyle(theme.Warning).Render("-C") + " " +
                        tuikit::fgStyle(theme.LinkFg).Render("./r") + " " +
                        theme.Tokens().ToolArgs.Render("log") + "\n" +
                        tuikit::quietStyle(theme, theme.MutedText).Render("|") + " " +
                        tuikit::fgStyle(theme.Success).Bold().Render("head"));
  EXPECT_EQ(shellTokenStyle(C::Keyword, ctx).Render("if"),
            tuikit::fgStyle(theme.Focus).Bold().Render("if"));
  // A value outside the enum takes the default branch.
  EXPECT_EQ(shellTokenStyle(static_cast<C>(42), ctx).Render("x"),
            theme.Tokens().ToolArgs.Render("x"));
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
