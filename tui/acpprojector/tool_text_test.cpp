/*
 * Table tests of the tool-call text helpers. Each case is JSON text, parsed into a value, run
 * through FormatToolStart, FormatToolResult or a building block, and compared with an exact
 * expected string. start and result pass a null pointer for a nullopt case, and result always
 * passes an empty input object, which FormatToolResult never reads. The cases cover placeholders,
 * kind-specific keys, code-point limits, key order, exit codes, ACP content blocks, escape
 * stripping and deep nesting.
 */
#include "tui/acpprojector/tool_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace nuvrel::tui::acpprojector {
namespace {

// Inputs are written as JSON text; nullopt stands for an absent map.
Json parse(const std::string& text) {
  // Json::parse throws on malformed text, so a mistyped case fails with an exception rather than
  // yielding a value.
  return Json::parse(text);
}

std::string start(const char* name, std::optional<std::string> input) {
  // A null pointer stands for an absent input, which FormatToolStart treats as null.
  if (!input) return FormatToolStart(name, nullptr);
  const Json value = parse(*input);
  return FormatToolStart(name, &value);
}

std::string result(const char* name, std::optional<std::string> output, const char* status) {
  const Json input = Json::object();
  if (!output) return FormatToolResult(name, &input, nullptr, status);
  const Json value = parse(*output);
  return FormatToolResult(name, &input, &value, status);
}

std::string repeat(char c, int n) {
  return std::string(static_cast<std::size_t>(n), c);
}

TEST(ToolTextTest, CallSummaries) {
  // Lengths sit around the limits: 300 exceeds every limit, to show that _display is not cut; 100
  // exceeds kSearchQueryLimit (96); 120 and 121 lie on either side of kCallSummaryLimit.
  const std::string long_display = repeat('d', 300);
  const std::string q100 = repeat('q', 100);
  const std::string c120 = repeat('c', 120);
  const std::string c121 = repeat('c', 121);
  struct Case {
    const char* name;
    std::optional<std::string> input;
    std::string want;
  };
  // The _display cases show that blank or placeholder values let the other keys decide, while a
  // long _display stays whole. The kind cases check that _acp_kind beats kind, that blank values
  // are skipped, and that a query is cut to 95 characters plus "…" before it is quoted.
  const Case cases[] = {
      {"bash", std::nullopt, ""},
      {"bash", "{}", ""},
      {"bash", R"({"_display": "  "})", ""},
      {"bash", R"({"_display": " ", "path": "a.txt"})", "a.txt"},
      {"bash", R"({"_display": "null", "command": "ls"})", "ls"},
      {"bash", R"({"_display": ")" + long_display + R"(", "path": "a"})", long_display},
      {"grep", R"({"kind": "search", "pattern": "TODO"})", "for \"TODO\""},
      {"grep", R"({"kind": "search", "query": ")" + q100 + R"("})",
       "for \"" + repeat('q', 95) + "…\""},
      {"sh", R"({"kind": "execute", "command": "  ", "cmd": "make"})", "make"},
      {"ed", R"({"_acp_kind": "EDIT", "target": "t.go", "command": "x"})", "t.go"},
      {"rd", R"({"_acp_kind": " ", "kind": "Read", "path": "", "source": "s.txt"})", "s.txt"},
      {"get", R"({"kind": "fetch", "uri": "https://x.test/a"})", "https://x.test/a"},
      {"bash", R"({"_acp_kind": "other", "_acp_title": "BaSh run the tests"})", "run the tests"},
      {"bash", R"({"_acp_title": "bash"})", "bash"},
      {"agent", R"({"_acp_kind": "think", "_acp_title": "Think about it"})", "about it"},
      {"x", R"({"command": ")" + c120 + R"("})", c120},
      {"x", R"({"command": ")" + c121 + R"("})", repeat('c', 119) + "…"},
      {"x", R"({"path": "a\tb\nc"})", "a b c"},
      {"x", R"({"n": 1, "z": "<b>"})", R"({"n":1,"z":"\u003cb\u003e"})"},
      // What tools and agents send never styles or moves the terminal.
      {"x", R"({"command": "ls \u001b[31mred\u001b[0m"})", "ls red"},
      {"x", R"({"_display": "a\u001b]0;title\u0007b\nc\u009b"})", "ab c"},
  };
  for (const Case& c : cases) {
    // The input text is streamed with each failure so the failing case can be found, with
    // "<absent>" for a nullopt one.
    EXPECT_EQ(start(c.name, c.input), c.want) << c.input.value_or("<absent>");
  }
}

// A string is trimmed, while a number or a list becomes compact JSON (1e6 as 1000000, unlike
// asString's 1e+06). An empty list is a placeholder, and a null value gives "".
TEST(ToolTextTest, ArgsOfInputsThatAreNotMaps) {
  EXPECT_EQ(FormatToolArgsValue("x", parse(R"("  hello  ")")), "hello");
  EXPECT_EQ(FormatToolArgsValue("x", parse("1e6")), "1000000");
  EXPECT_EQ(FormatToolArgsValue("x", parse(R"(["a", 1])")), R"(["a",1])");
  EXPECT_EQ(FormatToolArgsValue("x", parse("[]")), "");
  EXPECT_EQ(FormatToolArgsValue("x", Json()), "");
}

TEST(ToolTextTest, ResultSummaries) {
  // 200 exceeds kResultLimit (160): a summary is shown whole, while stdout of that length is cut
  // to 159 characters and "…".
  const std::string long_summary = repeat('s', 200);
  struct Case {
    const char* name;
    std::optional<std::string> output;
    const char* status;
    std::string want;
  };
  // The cases follow the order of FormatToolResult and toolOutput: summary, textual keys, content
  // blocks, path with exit code, bare exit code, JSON. A textual exit code does not count, 2.9
  // truncates to 2, and a result repeating the tool's name gives the status word.
  const Case cases[] = {
      {"bash", std::nullopt, "completed", "completed"},
      {"bash", std::nullopt, "FAILED", "failed"},
      {"bash", "{}", "failed", "failed"},
      {"bash", R"({"error": "boom", "summary": ")" + long_summary + R"("})", "failed",
       long_summary},
      {"bash", R"({"exit_code": 2})", "failed", "exit 2"},
      {"bash", R"({"exit_code": 2.9, "path": "out.txt"})", "failed", "out.txt (exit 2)"},
      {"bash", R"({"exit_code": "2", "path": "out.txt"})", "failed", "out.txt"},
      {"bash", R"({"exit_code": "2"})", "failed", R"({"exit_code":"2"})"},
      {"bash", R"({"result": " BASH "})", "completed", "completed"},
      {"bash", R"({"result": "Bash"})", "Failed", "failed"},
      {"bash", R"({"stdout": "line one\nline two\n"})", "completed", "line one line two"},
      {"bash", R"({"stdout": ")" + repeat('o', 200) + R"("})", "completed", repeat('o', 159) + "…"},
      {"bash", R"({"error": false, "stdout": "ok"})", "completed", "false"},
      {"bash", R"({"error": {}, "stderr": "map[]", "message": "{}", "stdout": "ok"})", "completed",
       "ok"},
      {"bash", R"({"error": "MAP[]"})", "completed", "MAP[]"},
      {"agent",
       R"({"content": [{"type": "content", "content": {"type": "text", "text": " hello "}},
                       {"type": "text", "text": "world"}, {"type": "image"}]})",
       "completed", "hello world"},
      {"agent", R"({"content": "{\"text\": \"inside\"}"})", "completed", "inside"},
      {"agent", R"({"content": "{not json\r\n  second\r"})", "completed", "{not json second"},
      {"agent", R"({"detailedContent": {"value": "v"}, "text": "t"})", "completed", "v"},
      {"agent", R"({"other": 1})", "completed", R"({"other":1})"},
      {"bash", R"({"stderr": "\u001b[31mboom\u001b[0m\u0007"})", "failed", "boom"},
      {"bash", R"({"summary": "\u001b[2Jwiped\nclean"})", "completed", "wiped clean"},
      {"bash", R"({"stderr": "\u001b[31m\u001b[0m"})", "failed", "failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(result(c.name, c.output, c.status), c.want) << c.output.value_or("<absent>");
  }
}

// Numbers print in the shortest double form, so 1e6 and 0.00001 keep exponents, and map keys come
// out sorted.
TEST(ToolTextTest, TextForms) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {"null", ""},
      {R"("as is ")", "as is "},
      {"1e6", "1e+06"},
      {"0.00001", "1e-05"},
      {"2.5", "2.5"},
      {"7", "7"},
      {"true", "true"},
      {"{}", "map[]"},
      {R"({"b": 1, "a": ["x", null]})", "map[a:[x <nil>] b:1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(asString(parse(c.json)), c.text) << c.json;
  EXPECT_EQ(encodeJSON(parse(R"({"b": "<&>", "a": {"d": 1, "c": 2}})")),
            R"({"a":{"c":2,"d":1},"b":"\u003c\u0026\u003e"})");
}

TEST(ToolTextTest, Helpers) {
  // é takes two bytes, so these check counting in code points: a limit of 2 keeps one é and the
  // ellipsis.
  EXPECT_EQ(truncateInline("ééé", 2), "é…");
  EXPECT_EQ(truncateInline("ééé", 3), "ééé");
  EXPECT_EQ(truncateInline(" a\tb ", 0), "a b");
  EXPECT_EQ(sanitizeToolDisplayText(" NULL "), "");
  EXPECT_EQ(sanitizeToolDisplayText(" Map[] "), "");
  EXPECT_EQ(sanitizeToolDisplayText(" Keep "), "Keep");
  // EDIT matches kind edit in any case, and the double blank is trimmed away. "reading" does not
  // match the name read, because a blank must follow the word.
  EXPECT_EQ(titleSummary("read", "edit", "EDIT  a.go"), "a.go");
  EXPECT_EQ(titleSummary("read", "edit", "reading a.go"), "reading a.go");
  EXPECT_EQ(titleSummary("read", "edit", "  "), "");
  EXPECT_EQ(normalizeInlineText(" a \r\n\r\n b\rc "), "a\nb\nc");
  // The value member is found and its CR LF becomes a line feed. A list of numbers has no text,
  // and plain text is not parsed.
  EXPECT_EQ(decodeACPJSONTextString(R"( {"value": "a\r\nb"})"), "a\nb");
  EXPECT_EQ(decodeACPJSONTextString("[1, 2]"), "");
  EXPECT_EQ(decodeACPJSONTextString("plain"), "");
  EXPECT_EQ(toolOutput(parse(R"(" [\"x\", \"y\"] ")")), "x y");
  EXPECT_EQ(toolOutput(parse("3")), "3");
}

TEST(ToolTextTest, DeepNestingDoesNotExhaustTheStack) {
  // 5000 levels lie far past kMaxNesting: the decoded text comes back empty, and asString prints
  // the elided form rather than recursing 5000 levels deep.
  const std::string deep = repeat('[', 5000) + "\"x\"" + repeat(']', 5000);
  EXPECT_EQ(decodeACPJSONTextString(deep), "");
  const Json nested = parse(deep);
  EXPECT_FALSE(asString(nested).empty());
}

}  // namespace
}  // namespace nuvrel::tui::acpprojector
