/*
 * Checks the readers and text builders declared in tool_display.h against tables of inputs paired
 * with the exact texts they must produce. Each test walks its table with EXPECT_EQ and streams the
 * input (marshalled JSON, the title, or a case label) beside a failure, so the failing row can be
 * found. parse and repeated build the JSON arguments and long strings the tables need.
 * expectOutputs runs the OutputCase rows that ResultTexts and MutationTexts share through
 * toolDisplayOutput. The tests keep no state between them and may run in any order.
 */
#include "tui/transcript/tool_display.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuvrel::tui::tuiapp {
namespace {

using Texts = std::vector<std::string>;

// Shorthand for the table literals; every text passed here is well-formed JSON, including "{}" for
// empty arguments and results.
Json parse(const char* text) {
  return Json::parse(text);
}

// Integers are printed as float64 values, so 1000000 comes out as 1e+06 while 21 and -7 stay
// plain. Text is returned untrimmed, null reads as empty, and nested lists and objects print
// recursively, object keys in sorted order (a before z).
TEST(ToolDisplayTest, AsStringPrintsAsGoPrintsDecodedJSON) {
  const struct {
    Json value;
    const char* want;
  } cases[] = {
      {Json(3), "3"},
      {Json(1000000), "1e+06"},  // stored as an integer, printed as a float64
      {Json(std::uint64_t{21}), "21"},
      {Json(-7), "-7"},
      {parse("1e21"), "1e+21"},
      {parse("0.5"), "0.5"},
      {Json(true), "true"},
      {Json(nullptr), ""},
      {Json("  kept  "), "  kept  "},
      {parse(R"(["a", 2, null, false, [1.5]])"), "[a 2 <nil> false [1.5]]"},
      {parse(R"({"z": {"y": 1}, "a": "b"})"), "map[a:b z:map[y:1]]"},
      // ACP payloads keep numbers as their exact text.
      {*base::Parse(R"([1000000, 2.50])", {.keep_number_text = true}), "[1e+06 2.5]"},
  };
  // The marshalled value is streamed beside a failure because several cases print alike.
  for (const auto& c : cases) EXPECT_EQ(asString(c.value), c.want) << base::MustMarshal(c.value);
}

// Worked edges for displayInt: " 42 " is trimmed to 42, "+-5" and "4x" are rejected, and 3.9 and
// -3.9 truncate toward zero. A boolean is not a number, and both 1e300 and a twenty-digit text lie
// outside int64, so all of these read -1.
TEST(ToolDisplayTest, ValueReaders) {
  EXPECT_EQ(firstTrimmed({"  ", " <nil> ", " x "}), "x");
  EXPECT_EQ(firstTrimmed({"", "<nil>"}), "");

  const struct {
    Json value;
    std::int64_t want;
  } ints[] = {
      {Json(" 42 "), 42},  {Json("4x"), -1}, {Json(3.9), 3},    {Json(-3.9), -3},
      {Json("+5"), 5},     {Json("-5"), -5}, {Json("+-5"), -1}, {Json(""), -1},
      {Json(nullptr), -1}, {Json(true), -1}, {Json(1e300), -1}, {Json("99999999999999999999"), -1},
  };
  for (const auto& c : ints) EXPECT_EQ(displayInt(c.value), c.want) << base::MustMarshal(c.value);
  // With keep_number_text the numbers are held as their source text, yet displayInt still reads
  // them: 42 stays 42 and -3.9 truncates to -3.
  const Json raw = *base::Parse(R"({"n": 42, "f": -3.9})", {.keep_number_text = true});
  EXPECT_EQ(displayInt(raw["n"]), 42);
  EXPECT_EQ(displayInt(raw["f"]), -3);

  // Only the listed spellings count. The number 1 reads false although the text "1" reads true,
  // and mixed casing such as "tRUE" is rejected.
  for (const char* yes : {"1", " t ", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(displayBool(Json(yes)));
  for (const Json& no : {Json("yes"), Json("tRUE"), Json(1), Json(nullptr)}) {
    EXPECT_FALSE(displayBool(no)) << base::MustMarshal(no);
  }
  EXPECT_TRUE(displayBool(Json(true)));

  // "<nil>" survives in a list of texts but not where it comes from a null among mixed values; the
  // number 2 becomes "2".
  EXPECT_EQ(stringListValue(parse(R"([" a ", "", "<nil>"])")), (Texts{"a", "<nil>"}));
  EXPECT_EQ(stringListValue(parse(R"([" a ", null, 2, ""])")), (Texts{"a", "2"}));
  EXPECT_TRUE(stringListValue(Json("a b")).empty());
  EXPECT_EQ(normalizeToolDisplayArg(" a\r\nb\rc "), "a\nb\nc");
}

// The order of keys decides. A "<nil>" path yields to filePath, and a non-object or blank-named
// parsed_cmd entry is skipped. A plain target wins over a parsed_cmd path. A source that names the
// transport, matched without case, reads as no path.
TEST(ToolDisplayTest, KeyReaders) {
  EXPECT_EQ(toolPath(parse(R"({"path": "<nil>", "filePath": " b.txt "})")), "b.txt");
  EXPECT_EQ(toolPath(parse(R"({"parsed_cmd": [3, {"name": " "}, {"name": "n.txt"}]})")), "n.txt");
  EXPECT_EQ(toolPath(parse(R"({"parsed_cmd": {"path": "p"}, "target": "t"})")), "t");
  EXPECT_EQ(toolPath(parse(R"({"source": "Tool_Call_Update"})")), "");
  EXPECT_EQ(toolPath(parse(R"({"source": "src/x.txt"})")), "src/x.txt");
  // The two query readers differ only in priority: the argument reader takes text first, the
  // result reader parsed_cmd's query first.
  EXPECT_EQ(toolQuery(parse(R"({"text": "t", "parsed_cmd": {"query": "q"}})")), "t");
  EXPECT_EQ(toolResultQuery(parse(R"({"text": "t", "parsed_cmd": {"query": "q"}})")), "q");
  EXPECT_EQ(toolURL(parse(R"({"uri": "", "href": "h"})")), "h");
  // A parsed_cmd that is neither an object nor a list yields nothing.
  EXPECT_EQ(parsedCommandField(parse(R"({"parsed_cmd": "x"})"), "cmd"), "");
  EXPECT_TRUE(isTransportSourceValue(" unified_exec_startup "));
  EXPECT_FALSE(isTransportSourceValue("file"));
}

// Builds n copies of s, for cases that need text longer than a cut width.
std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Names are trimmed and matched without case (" write ", "rg"). Shell wrappers such as bash -lc
// and /bin/sh -c are unwrapped, empty and null argv entries are dropped, and entries holding
// spaces, $, | or a quote are double-quoted. For TASK, @handles are shown and ids such as task-7
// hidden; yield_time_ms of 30000 reads "30s" and the text "1500" reads "1500ms".
TEST(ToolDisplayTest, CallArguments) {
  // 120 cells is more than the 96-cell cut, so the query is shortened to 93 w plus "..." inside
  // its quotes.
  const std::string long_query = repeated("w", 120);
  // Fallback texts are tried in order, skipping blank and "<nil>" entries. A TASK with no input
  // parses its fallback ("TASK cancel bob" gives "Cancel bob"), and an unknown action ("TASK
  // poke") is kept whole. For permissions, a write list is joined with ", " and an enabled network
  // appends "; network". A write given as a plain text, or network enabled as the text "false", is
  // left out.
  const struct {
    const char* name;
    Json args;
    Texts fallbacks;
    std::string want;
  } cases[] = {
      // Searches quote the query and show the path's base name.
      {"SEARCH",
       parse(R"({"query": "foo", "path": "src/app/server.txt"})"),
       {},
       R"("foo" in server.txt)"},
      {"rg", parse(R"({"pattern": "foo"})"), {}, R"("foo")"},
      {"FIND", parse(R"({"path": "src/app/server.txt"})"), {}, "server.txt"},
      // READ shows the whole path, WRITE the base name.
      {"READ", parse(R"({"file_path": "/a/b/c.txt"})"), {}, "/a/b/c.txt"},
      {" write ", parse(R"({"file_path": "/a/b/c.txt"})"), {}, "c.txt"},
      {"GLOB", parse(R"({"pattern": " *.md "})"), {}, "*.md"},
      // Commands: shell wrappers unwrapped, arguments quoted when needed.
      {"BASH", parse(R"({"command": ["bash", "-lc", "npm test"]})"), {}, "npm test"},
      {"BASH", parse(R"({"command": ["/bin/sh", "-c", " make "]})"), {}, "make"},
      {"BASH",
       parse(R"({"command": ["git", "commit", "--message", "two words"]})"),
       {},
       R"(git commit --message "two words")"},
      {"BASH", parse(R"({"command": ["echo", "", "a$b", null]})"), {}, R"(echo "a$b")"},
      {"BASH", parse(R"({"cmd": "ls", "args": "-la /tmp"})"), {}, "ls -la /tmp"},
      {"BASH", parse(R"({"program": "grep", "args": ["-n", "", "x|y"]})"), {}, R"(grep -n "x|y")"},
      {"BASH", parse(R"({"command": "make\r\nmake test"})"), {}, "make\nmake test"},
      {"BASH", parse(R"({"parsed_cmd": [{"cmd": "cat a"}]})"), {}, "cat a"},
      {"BASH", parse(R"({"args": ["x", "it's"]})"), {}, R"(x "it's")"},
      {"BASH", parse(R"({"command": []})"), {"fallback"}, "fallback"},
      // TASK: handles shown, internal ids hidden.
      {"TASK",
       parse(R"({"action": "wait", "task_id": "@alice", "yield_time_ms": 30000})"),
       {},
       "Wait alice 30s"},
      {"TASK",
       parse(R"({"action": "wait", "task_id": "task-7", "yield_time_ms": 30000})"),
       {},
       "Wait 30s"},
      {"TASK",
       parse(R"({"action": "WAIT", "task_id": "run-task-2", "yield_time_ms": "1500"})"),
       {},
       "Wait 1500ms"},
      {"TASK",
       parse(R"({"action": "write", "task_id": "task-1", "input": "a\nb"})"),
       {},
       R"(Write "a\nb")"},
      {"TASK",
       parse(R"({"action": "write", "task_id": "bob", "input": "a  b"})"),
       {},
       "Write bob: a b"},
      {"TASK", parse(R"({"action": "write", "task_id": "bob"})"), {}, "Write bob"},
      {"TASK", parse(R"({"action": "cancel", "task_id": "@bob"})"), {}, "Cancel bob"},
      {"TASK", parse(R"({"action": "STATUS"})"), {}, "Status"},
      {"TASK", Json::object(), {"", "TASK cancel bob"}, "Cancel bob"},
      {"TASK", Json::object(), {"TASK write bob hello"}, "Write"},
      {"TASK", Json::object(), {"TASK wait task-3 now"}, "Wait now"},
      {"TASK", Json::object(), {"TASK poke"}, "TASK poke"},
      // SPAWN: agent and prompt, cut in the middle.
      {"SPAWN",
       parse(R"({"agent": "coder", "prompt": "fix\n  the   bug"})"),
       {},
       "coder: fix the bug"},
      // Web searches quote the query, cut to 96 cells inside the quotes.
      {"web_search", parse(R"({"action": {"query": "weather"}})"), {}, R"("weather")"},
      {"web_search",
       Json{{"action", {{"query", long_query}}}},
       {},
       "\"" + repeated("w", 93) + "...\""},
      {"fetch", parse(R"({"url": "https://example.test/x"})"), {}, "https://example.test/x"},
      {"other", parse(R"({"path": "a/b.txt"})"), {}, "b.txt"},
      {"request_permissions",
       parse(R"({"permissions": {"file_system": {"write": ["/tmp/a", "/tmp/b"]},
                                "network": {"enabled": true}}})"),
       {},
       "write /tmp/a, /tmp/b; network"},
      {"REQUEST_PERMISSIONS",
       parse(R"({"permissions": {"file_system": {"write": "/x", "read": ["/etc/hosts"]},
                                "network": {"enabled": "false"}}})"),
       {},
       "read /etc/hosts"},
      {"request_permissions", parse(R"({"permissions": {}})"), {"", " ask "}, "ask"},
      // Fallback texts and absent values.
      {"READ", parse(R"({"path": "<nil>"})"), {"  ", "<nil>", "Read it"}, "Read it"},
      {"READ", parse(R"({"source": "tool_call"})"), {}, ""},
      {"mcp_tool", Json(), {}, ""},
  };
  // Streams the tool name and marshalled arguments so the failing case is identifiable.
  for (const auto& c : cases) {
    EXPECT_EQ(toolDisplayArgs(c.name, c.args, c.fallbacks), c.want)
        << c.name << " " << base::MustMarshal(c.args);
  }

  // A 200-cell prompt is cut in its middle: "a: " plus 44 p, "...", and 46 p make 96 cells, the
  // same limit the web search case shows.
  const std::string prompt = repeated("p", 200);
  const std::string spawn = toolDisplayArgs("SPAWN", Json{{"agent", "a"}, {"prompt", prompt}}, {});
  EXPECT_EQ(spawn, "a: " + repeated("p", 44) + "..." + repeated("p", 46));
  // The full form keeps the prompt uncut and matches SPAWN without case; any other tool gives
  // empty text even when it has an agent key.
  EXPECT_EQ(toolDisplayFullArgs("spawn", Json{{"agent", "a"}, {"prompt", prompt}}), "a: " + prompt);
  EXPECT_EQ(toolDisplayFullArgs("BASH", Json{{"agent", "a"}}), "");
}

// A title's leading verb is dropped when it fits the kind or name ("Read src/lib/util.txt" gives
// the path). Titles that name no concrete target ("Read file", "list REPOSITORY", "Terminal") give
// nothing. Search titles are quoted after "for:", and kind "other" or an unmatched verb returns
// the trimmed title as is.
TEST(ToolDisplayTest, TitleDetails) {
  const struct {
    const char* name;
    const char* kind;
    const char* title;
    const char* want;
  } cases[] = {
      {"READ", "read", " Read src/lib/util.txt ", "src/lib/util.txt"},
      {"READ", "read", "Read file", ""},
      {"LIST", "", "list REPOSITORY", ""},
      {"READ", "", "Reading notes", ""},
      {"PATCH", "edit", "Edit a.txt", "a.txt"},
      {"WRITE", "", "move x y", "x y"},
      {"SEARCH", "search", "Searching for: foo bar", R"("foo bar")"},
      {"RG", "", "grep things", "grep things"},
      {"BASH", "execute", "Run terminal", "Run terminal"},
      {"BASH", "", "Terminal", ""},
      {"x", "execute", "Running make test", "make test"},
      {"x", "EXECUTE", "terminal", ""},
      {"x", "read", "Read  a.txt", "a.txt"},
      {"x", "fetch", "Fetch https://a.test", R"("https://a.test")"},
      {"x", "fetch", "Fetch", "Fetch"},
      {"x", "search", "Search files", "Search files"},
      {"x", "other", " Anything ", "Anything"},
      {"READ", "read", "   ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toolTitleDisplayArgs(c.name, c.kind, c.title), c.want) << c.title;
  }
}

// Only one leading @ is stripped ("@@" gives "@"). Ids such as Task-9 and x-task-1, a bare "@",
// and a handle holding a space all give empty, while a plain word like "tasks" passes through.
TEST(ToolDisplayTest, TaskHelpers) {
  const struct {
    const char* text;
    const char* want;
  } handles[] = {
      {" @Alice ", "Alice"}, {"@@", "@"},  {"@", ""}, {"Task-9", ""},
      {"x-task-1", ""},      {"@a b", ""}, {"", ""},  {"tasks", "tasks"},
  };
  for (const auto& c : handles) EXPECT_EQ(taskHandleDisplay(c.text), c.want) << c.text;
  EXPECT_EQ(normalizeTaskWriteDisplayInput(" a\r\n\tb  c "), "a b c");
  EXPECT_EQ(formatDurationMS(1500), "1500ms");
  EXPECT_EQ(formatDurationMS(30000), "30s");
  // Blank texts and a bare "TASK" are skipped, and the prefix is matched without case, so "task
  // wait" gives "Wait".
  EXPECT_EQ(taskControlDisplayFallback({"", "TASK", "task wait"}), "Wait");
}

// One row of toolDisplayOutput input: args and result are JSON texts parsed per row, and label
// names the row in a failure message.
struct OutputCase {
  const char* label;
  const char* name;
  const char* args;
  const char* result;
  const char* fallback;
  const char* status;
  bool failed;
  const char* want;
};

// Takes a span so both output tables can share one driver whatever their lengths.
void expectOutputs(std::span<const OutputCase> cases) {
  for (const OutputCase& c : cases) {
    EXPECT_EQ(
        toolDisplayOutput(c.name, parse(c.args), parse(c.result), c.fallback, c.status, c.failed),
        c.want)
        << c.label;
  }
}

// READ shows lines as start~end; an offset of 0 with limit 50 reads 1~50, a one-based range, while
// an offset alone shows only the base name. With nothing to show, a final status reads
// "completed", a running one empty, and a failed call "failed". LIST drops a zero count and shows
// "." without a path. GLOB keeps "0 matches", and the text count "1" is read. A SEARCH with zero
// hits falls back to "completed".
TEST(ToolDisplayTest, ResultTexts) {
  // BASH text keeps its indentation, but a failure prefers trimmed stderr. A fallback that is a
  // raw JSON record (task_id, running) is dropped. TASK write and SPAWN results have markdown
  // stripped, and a SPAWN stream loses its JSON header line but keeps other JSON. Permissions read
  // "completed" when approved, the review text or "denied" otherwise, and the error on failure.
  // Generic tools show the error on failure and skip a "<nil>" stdout.
  const OutputCase cases[] = {
      {"read lines", "READ", R"({"path": "src/a.txt"})", R"({"start_line": 10, "end_line": 20})",
       "", "completed", false, "a.txt 10~20"},
      {"read offset and limit", "READ", R"({"path": "src/a.txt", "offset": 0, "limit": 50})", "{}",
       "", "completed", false, "a.txt 1~50"},
      {"read offset alone", "READ", R"({"path": "src/a.txt", "offset": 5})", "{}", "", "completed",
       false, "a.txt"},
      {"read nothing final", "READ", "{}", "{}", "", "completed", false, "completed"},
      {"read nothing running", "READ", "{}", "{}", "", "running", false, ""},
      {"read failed", "read", "{}", "{}", "", "whatever", true, "failed"},
      {"read fallback", "READ", "{}", "{}", " read done ", "completed", false, "read done"},
      {"list one", "LIST", R"({"path": "src"})", R"({"count": 1})", "", "completed", false,
       "src 1 entry"},
      {"list many", "LIST", "{}", R"({"path": "src", "count": 12})", "", "completed", false,
       "src 12 entries"},
      {"list zero", "LIST", R"({"path": "src"})", R"({"count": 0})", "", "completed", false, "src"},
      {"list no path", "LIST", "{}", R"({"count": 2})", "", "completed", false, ". 2 entries"},
      {"glob zero", "GLOB", R"({"pattern": "*.md"})", R"({"count": 0})", "", "completed", false,
       "*.md 0 matches"},
      {"glob one", "GLOB", "{}", R"({"pattern": "*.txt", "count": "1"})", "", "completed", false,
       "*.txt 1 match"},
      {"search no query", "SEARCH", "{}", R"({"count": 3, "file_count": 1})", "", "completed",
       false, "3 hits in 1 file"},
      {"search query", "RG", R"({"query": "foo"})", R"({"count": 12, "file_count": 3})", "",
       "completed", false, R"("foo" 12 hits in 3 files)"},
      {"search nothing", "FIND", "{}", R"({"count": 0})", "", "completed", false, "completed"},
      {"bash indentation", "BASH", "{}", R"({"text": "  indented\n  lines\n"})", "", "completed",
       false, "  indented\n  lines\n"},
      {"bash failed stderr", "BASH", "{}", R"({"text": "out", "stderr": " boom "})", "", "failed",
       true, "boom"},
      {"bash raw record", "BASH", "{}", R"({"exit_code": 0, "running": true})",
       R"({"task_id": "t1", "running": true})", "completed", false, ""},
      {"bash generic", "BASH", "{}", R"({"output": "o"})", "", "completed", false, "o"},
      {"task nothing", "TASK", "{}", "{}", "", "completed", false, ""},
      {"task nothing running", "TASK", "{}", "{}", "", "running", false, ""},
      {"task write final", "TASK", R"({"action": "write"})",
       R"({"final_message": "# Done\n\n- fixed **it**"})", "", "completed", false,
       "Done\nfixed it"},
      {"task write running", "TASK", R"({"action": "write"})", R"({"stdout": "partial"})", "",
       "running", false, "partial"},
      {"spawn header and stream", "SPAWN", "{}",
       R"({"stdout": "{\"agent\": \"coder\", \"task_id\": \"t\"}\nworking..."})", "", "running",
       false, "working..."},
      {"spawn header alone", "SPAWN", "{}", R"({"stdout": "{\"agent\": \"coder\"}"})", "fallback",
       "running", false, ""},
      {"spawn final", "SPAWN", "{}",
       R"({"stdout": "{\"agent\": \"coder\"}\nworking", "result": "## Answer\n> all good"})", "",
       "completed", false, "Answer\nall good"},
      {"spawn final raw record", "SPAWN", "{}", R"({"exit": 0})",
       R"({"session_id": "s", "running": false})", "completed", false, ""},
      {"spawn stream keeps other json", "SPAWN", "{}", R"({"text": " {\"x\": 1} tail"})", "",
       "running", false, R"( {"x": 1} tail)"},
      {"permissions approved", "request_permissions", "{}", R"({"approved": true})", "",
       "completed", false, "completed"},
      {"permissions too broad", "request_permissions", "{}",
       R"({"approved": false, "review_text": "too broad"})", "", "completed", false, "too broad"},
      {"permissions denied", "request_permissions", "{}", R"({"approved": "no"})", "", "completed",
       false, "denied"},
      {"permissions failed", "request_permissions", "{}",
       R"({"approved": true, "error": "timed out"})", "", "failed", true, "timed out"},
      {"generic failed", "mcp", "{}", R"({"stdout": "s", "error": "e"})", "", "failed", true, "e"},
      {"generic", "mcp", "{}", R"({"stdout": " <nil> ", "result": "r"})", "", "completed", false,
       "r"},
  };
  expectOutputs(cases);
}

// PATCH shows "path +added -removed", the diff marker, the result's hunk header, then old and new
// from the arguments as - and + lines. With only a replaced count of 3 the header reads "@@
// repeated replacement: 3 matches @@", CR LF in old splits lines, and with no old only + lines
// follow "@@ changed @@". A WRITE missing removed_lines shows -0.
TEST(ToolDisplayTest, MutationTexts) {
  // A created or previously empty file is drawn as all additions: "one\ntwo\n" gives +1,2, since a
  // trailing newline adds no line, while "a\r\n\r\nb\r\n" gives three lines including the empty
  // one. created may be the text " TRUE ". An overwritten file shows just its name. Structured
  // diff_hunks win over old and new: headers are trimmed, a hunk without one just continues, null
  // and {} are skipped, and diff_truncated adds a closing marker.
  const OutputCase cases[] = {
      {"patch with hunk", "PATCH", R"({"path": "a.txt", "old": "x", "new": "y"})",
       R"({"hunk": "@@ -1,2 +1,2 @@", "added_lines": 1, "removed_lines": 1})", "", "completed",
       false, "a.txt +1 -1\ndiff / hunk\n@@ -1,2 +1,2 @@\n-x\n+y"},
      {"synthetic hunk", "PATCH", R"({"path": "a.txt", "old": "x\r\ny", "new": "z"})",
       R"({"replaced": 3})", "", "completed", false,
       "a.txt\ndiff / hunk\n@@ repeated replacement: 3 matches @@\n-x\n-y\n+z"},
      {"changed", "PATCH", R"({"path": "a.txt", "new": "z"})", "{}", "", "completed", false,
       "a.txt\ndiff / hunk\n@@ changed @@\n+z"},
      {"missing count reads 0", "WRITE", R"({"path": "app.txt"})", R"({"added_lines": 12})", "",
       "completed", false, "app.txt +12 -0"},
      {"created file", "WRITE", R"({"path": "d/n.txt", "content": "one\ntwo\n"})",
       R"({"created": true})", "", "completed", false,
       "n.txt\ndiff / hunk\n@@ -0,0 +1,2 @@\n+one\n+two"},
      {"created as text", "WRITE", R"({"path": "n.txt", "content": "a\r\n\r\nb\r\n"})",
       R"({"created": " TRUE "})", "", "completed", false,
       "n.txt\ndiff / hunk\n@@ -0,0 +1,3 @@\n+a\n+\n+b"},
      {"previous empty", "WRITE", R"({"path": "n.txt", "content": "x"})",
       R"({"previous_empty": "1"})", "", "completed", false,
       "n.txt\ndiff / hunk\n@@ -0,0 +1,1 @@\n+x"},
      {"overwritten", "WRITE", R"({"path": "n.txt", "content": "x"})", R"({"created": false})", "",
       "completed", false, "n.txt"},
      {"structured hunks", "PATCH", R"({"path": "a.txt", "old": "ignored"})",
       R"({"added_lines": 2, "diff_truncated": true, "diff_hunks": [
            {"header": " @@ -1 +1 @@ ", "lines": ["-a", "+b"]},
            {"lines": [" c", "+d"]}, null, {}]})",
       "", "completed", false,
       "a.txt +2 -0\ndiff / hunk\n@@ -1 +1 @@\n-a\n+b\n c\n+d\n@@ diff truncated @@"},
      {"unreadable hunks", "PATCH", R"({"path": "a.txt", "old": "x"})",
       R"({"diff_hunks": [{"header": 3, "lines": ["+z"]}], "diff_truncated": true})", "",
       "completed", false, "a.txt\ndiff / hunk\n@@ changed @@\n-x"},
      {"failed with error", "WRITE", R"({"path": "a.txt"})", R"({"error": "permission denied"})",
       "failed", "failed", true, "permission denied"},
      {"failed generic fallback wins", "PATCH", R"({"path": "a.txt"})", R"({"error": "failed"})",
       "disk full", "failed", true, "disk full"},
      {"failed only generic texts", "WRITE", R"({"path": "a.txt"})", R"({"error": "failed"})",
       "error", "failed", true, "failed"},
      {"failed nothing", "WRITE", R"({"path": "a.txt"})", "{}", "", "failed", true, "a.txt"},
  };
  // A hunk whose header is not text makes the whole list unreadable, so the args diff returns and
  // truncation is not marked. On failure a specific error shows, but a bare "failed" error yields
  // to a specific fallback. When error and fallback are both generic the text is "failed", and
  // with neither the path shows.
  expectOutputs(cases);
}

// The header is the first line that is neither blank nor the marker, trimmed; non-file tools have
// none. The panel drops a WRITE or PATCH summary line, matches the marker without case, and trims
// the trailing newline. Text without a marker, or from other tools, is returned unchanged.
TEST(ToolDisplayTest, HeaderAndPanel) {
  const std::string patch = "a.txt +1 -1\ndiff / hunk\n@@ -1,2 +1,2 @@\n-x\n+y";
  EXPECT_EQ(toolDisplayResultHeader("patch", patch), "a.txt +1 -1");
  EXPECT_EQ(toolDisplayPanelOutput("patch", patch), "diff / hunk\n@@ -1,2 +1,2 @@\n-x\n+y");
  EXPECT_EQ(toolDisplayResultHeader("READ", "\n diff / hunk\n  a.txt 1~4 \n"), "a.txt 1~4");
  EXPECT_EQ(toolDisplayResultHeader("BASH", "out"), "");
  EXPECT_EQ(toolDisplayResultHeader("LIST", ""), "");
  EXPECT_EQ(toolDisplayPanelOutput("WRITE", "n.txt"), "n.txt");
  EXPECT_EQ(toolDisplayPanelOutput("WRITE", "n.txt\nDIFF / HUNK\n+x\n"), "DIFF / HUNK\n+x");
  EXPECT_EQ(toolDisplayPanelOutput("BASH", patch), patch);
}

// Statuses are trimmed and matched without case, and the failed flag makes even "running" final.
// Units ending in y take "ies", those ending in ch take "es", and zero is plural.
TEST(ToolDisplayTest, StatusAndCounts) {
  for (const char* s : {"failed", " Completed ", "canceled", "CANCELLED", "interrupted"}) {
    EXPECT_TRUE(transcriptToolStatusFinal(s, false)) << s;
  }
  EXPECT_FALSE(transcriptToolStatusFinal("running", false));
  EXPECT_TRUE(transcriptToolStatusFinal("running", true));
  EXPECT_EQ(pluralizeUnit(1, "entry"), "1 entry");
  EXPECT_EQ(pluralizeUnit(0, "hit"), "0 hits");
  EXPECT_EQ(pluralizeUnit(2, "search"), "2 searches");
  EXPECT_EQ(pluralizeUnit(3, "match"), "3 matches");
  EXPECT_EQ(pluralizeUnit(4, "entry"), "4 entries");
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
