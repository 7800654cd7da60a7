/*
 * Table-driven tests that pin each display policy function to exact strings or JSON. They cover
 * case folding, trimming, non-string and null fields, and which source wins when several hold a
 * value. J parses literal JSON and reports a bad literal as a failure. The SPAWN map tests also
 * check that the input is left unchanged.
 */
#include "sdk/displaypolicy/displaypolicy.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nuvrel::sdk::displaypolicy {
namespace {

using base::Json;

// A literal that fails to parse records a failure and yields null, so the remaining cases still
// run.
Json J(const char* text) {
  auto parsed = base::Parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Json());
}

TEST(DisplayNameTest, SemanticToolName) {
  struct Case {
    const char* name;
    const char* kind;
    const char* want;
  };
  // Recognised names win over the kind: " rg " with kind "read" gives RG, not READ. Unrecognised
  // names keep their case, and an empty name and kind give "".
  const Case cases[] = {
      // Recognised names win over any kind, upper-cased.
      {"bash", "", "BASH"},
      {" rg ", "read", "RG"},
      {"Find", "", "FIND"},
      {"glob", "", "GLOB"},
      {"list", "", "LIST"},
      {"read", "", "READ"},
      {"task", "", "TASK"},
      {"patch", "", "PATCH"},
      {"spawn", "", "SPAWN"},
      {"write", "execute", "WRITE"},
      {"search", "", "SEARCH"},
      // Otherwise the trimmed, lower-cased kind decides.
      {"fs/read_text_file", "read", "READ"},
      {"x", " Edit ", "PATCH"},
      {"x", "move", "PATCH"},
      {"x", "delete", "PATCH"},
      {"x", "search", "SEARCH"},
      {"x", "FETCH", "SEARCH"},
      {"terminal/run", "execute", "BASH"},
      {" Some_Tool ", "think", "Some_Tool"},
      {"plan", "", "plan"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SemanticToolName(c.name, c.kind), c.want) << c.name << "/" << c.kind;
  }
}

TEST(DisplayNameTest, ToolKindForName) {
  struct Case {
    const char* name;
    const char* want;
  };
  // RG and FIND have display names but no ACP kind of their own, so they map to "other".
  const Case cases[] = {
      {"READ", "read"},    {" read ", "read"},   {"PATCH", "edit"},    {"write", "edit"},
      {"LIST", "search"},  {"glob", "search"},   {"Search", "search"}, {"BASH", "execute"},
      {"task", "execute"}, {"SPAWN", "execute"}, {"rg", "other"},      {"FIND", "other"},
      {"plan", "other"},   {"", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToolKindForName(c.name), c.want) << c.name;
}

TEST(DisplayTitleTest, SummarizeToolCallTitle) {
  struct Case {
    const char* name;
    const char* args;
    const char* want;
  };
  // These cases show that command beats action and that a blank command falls through. A task_id
  // alone, a numeric task_id and null arguments add nothing. SEARCH uses path, not pattern, and
  // unrecognised tools get only their upper-cased name.
  const Case cases[] = {
      {"BASH", R"({"command":"ls -la"})", "BASH ls -la"},
      {"bash", R"({"command":"  make  ","action":"wait"})", "BASH make"},
      {"TASK", R"({"action":"wait","task_id":"task-3"})", "TASK wait task-3"},
      {"task", R"({"action":"wait"})", "TASK wait"},
      {"TASK", R"({"task_id":"task-3"})", "TASK"},
      {"TASK", R"({"command":"  ","action":"kill","task_id":7})", "TASK kill"},
      {"BASH", "null", "BASH"},
      {"READ", R"({"path":" a.go "})", "READ a.go"},
      {"READ", R"({"path":12})", "READ"},
      {"list", R"({"path":"src"})", "LIST src"},
      {"GLOB", R"({"path":"**/*.go"})", "GLOB **/*.go"},
      {"PATCH", R"({"path":"x"})", "PATCH x"},
      {"WRITE", R"({})", "WRITE"},
      {"SEARCH", R"({"path":"docs","pattern":"todo"})", "SEARCH docs"},
      {"SPAWN", R"({"agent":"codex","prompt":"fix it"})", "SPAWN codex"},
      {"spawn", R"({"agent":" ","prompt":" fix it "})", "SPAWN fix it"},
      {"SPAWN", R"({})", "SPAWN"},
      {"rg", R"({"path":"x"})", "RG"},
      {" custom_tool ", R"({"command":"x"})", "CUSTOM_TOOL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SummarizeToolCallTitle(c.name, J(c.args)), c.want) << c.name << " " << c.args;
  }
}

TEST(DisplayTerminalTest, OnlyBashAndSpawnShowATerminal) {
  struct Case {
    const char* id;
    const char* name;
    std::optional<std::string> want;
  };
  // TASK runs commands but gets no terminal. Blank ids give none either.
  const Case cases[] = {
      {" call-1 ", "BASH", "call-1"},   {"call-2", " spawn ", "call-2"},
      {"  ", "BASH", std::nullopt},     {"call-3", "READ", std::nullopt},
      {"call-4", "TASK", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayTerminalID(c.id, c.name), c.want) << c.name;

  struct OutputCase {
    const char* name;
    const char* args;
    const char* want;
  };
  // A numeric agent counts as missing, and a blank agent and prompt give no output at all.
  const OutputCase outputs[] = {
      {"SPAWN", R"({"agent":" codex ","prompt":" fix it "})", "SPAWN agent=codex\nfix it\n"},
      {"spawn", R"({"agent":"codex"})", "SPAWN agent=codex\n"},
      {"SPAWN", R"({"agent":1,"prompt":"fix it"})", "SPAWN\nfix it\n"},
      {"SPAWN", R"({"agent":"","prompt":" "})", ""},
      {"BASH", R"({"agent":"codex","prompt":"fix it"})", ""},
  };
  for (const OutputCase& c : outputs) {
    EXPECT_EQ(DisplayTerminalInitialOutput(c.name, J(c.args)), c.want) << c.name << c.args;
  }
}

TEST(SpawnDisplayTest, SplitLeadingJSONObject) {
  struct Case {
    const char* text;
    bool found;
    const char* object;  // compact JSON when found
    const char* rest;
  };
  // The long decimal checks that numbers keep their exact text. An unterminated object and a
  // leading array are not found and leave the whole trimmed text as the rest.
  const Case cases[] = {
      {R"(  {"task_id":"t-1"}  Done.  )", true, R"({"task_id":"t-1"})", "Done."},
      {R"({"a":{"b":[1,2]}})", true, R"({"a":{"b":[1,2]}})", ""},
      {R"({"n":12345678901234567890.50} tail)", true, R"({"n":12345678901234567890.50})", "tail"},
      {R"({"a":1)", false, nullptr, R"({"a":1)"},
      {" plain text ", false, nullptr, "plain text"},
      {R"([{"a":1}])", false, nullptr, R"([{"a":1}])"},
      {"", false, nullptr, ""},
  };
  for (const Case& c : cases) {
    const LeadingJSONObject got = SplitLeadingJSONObject(c.text);
    EXPECT_EQ(got.Found, c.found) << c.text;
    EXPECT_EQ(got.Rest, c.rest) << c.text;
    if (c.found) {
      // The object is compared as compact MustMarshal output.
      EXPECT_EQ(base::MustMarshal(got.Object.Get()), c.object) << c.text;
    } else {
      // When nothing is found, the object must be absent, not an empty object.
      EXPECT_TRUE(got.Object.IsAbsent()) << c.text;
    }
  }
}

TEST(SpawnDisplayTest, NormalizeSpawnDisplayRawMap) {
  struct Case {
    const char* name;
    Json raw;
    Json want;
  };
  // Rows cover null in and out, kept existing keys, removal of a field left empty, objects without
  // SPAWN keys, non-text fields and two output keys merged in one pass.
  const Case cases[] = {
      {"absent stays absent", Json(), Json()},
      {"empty gives empty", Json::object(), Json::object()},
      {"an object with a spawn key gives its fields",
       J(R"({"output":"{\"task_id\":\"task-7\",\"running\":true} Done."})"),
       J(R"({"output":"Done.","task_id":"task-7","running":true})")},
      {"existing keys are kept",
       J(R"({"task_id":"mine","output":"{\"task_id\":\"task-7\"} Done."})"),
       J(R"({"task_id":"mine","output":"Done."})")},
      {"nothing left removes the key", J(R"({"text":" {\"agent\":\"codex\"} "})"),
       J(R"({"agent":"codex"})")},
      {"an object without spawn keys changes nothing", J(R"({"output":"{\"files\":3} Done."})"),
       J(R"({"output":"{\"files\":3} Done."})")},
      {"fields that are not text are left", J(R"({"output":{"task_id":"t"},"text":5})"),
       J(R"({"output":{"task_id":"t"},"text":5})")},
      {"each output key in turn",
       J(R"({"message":"{\"handle\":\"h-1\"} bye","result":"{\"agent\":\"codex\"} ok"})"),
       J(R"({"message":"bye","result":"ok","agent":"codex","handle":"h-1"})")},
  };
  for (const Case& c : cases) {
    // A copy taken before the call, compared afterwards to catch changes to the input.
    const Json before = c.raw;
    EXPECT_EQ(NormalizeSpawnDisplayRawMap(c.raw), c.want) << c.name;
    EXPECT_EQ(c.raw, before) << c.name << ": the input changed";
  }
}

TEST(SpawnDisplayTest, SpawnFullDisplayArgs) {
  struct Case {
    const char* args;
    const char* want;
  };
  // The "\r" and "\t" in prompts collapse to single blanks. Non-string agent and prompt give "".
  // The output row takes both parts from a leading object.
  const Case cases[] = {
      {R"({"agent":"codex","prompt":"  Fix   the\r\n  failing\ttest  "})",
       "codex: Fix the failing test"},
      {R"({"agent":" codex "})", "codex"},
      {R"({"prompt":"line one\rline two"})", "line one line two"},
      {R"({"agent":3,"prompt":["x"]})", ""},
      {R"({"output":"{\"agent\":\"claude\",\"prompt\":\"review\"} started"})", "claude: review"},
      {"null", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SpawnFullDisplayArgs(J(c.args)), c.want) << c.args;
}

TEST(SpawnDisplayTest, SpawnDisplayInputForResult) {
  struct Case {
    const char* name;
    Json args;
    Json result;
    Json want;
  };
  // The numeric handle is copied as is and the unrelated "other" key is not copied. Own text wins,
  // while a blank prompt and a numeric task_id are replaced from the result.
  const Case cases[] = {
      {"missing arguments filled from the result", Json(),
       J(R"({"agent":"codex","task_id":"task-1","handle":7,"other":"x"})"),
       J(R"({"agent":"codex","handle":7,"task_id":"task-1"})")},
      {"own text wins; blank or non-text arguments are replaced",
       J(R"({"agent":"mine","prompt":"  ","task_id":5})"),
       J(R"({"agent":"theirs","prompt":"p","task_id":"task-2"})"),
       J(R"({"agent":"mine","prompt":"p","task_id":"task-2"})")},
      {"fields taken from the result's leading object", J(R"({"prompt":"go"})"),
       J(R"({"output":"{\"task_id\":\"task-9\"} done"})"),
       J(R"({"prompt":"go","task_id":"task-9"})")},
      {"no result", J(R"({"agent":"a"})"), Json(), J(R"({"agent":"a"})")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SpawnDisplayInputForResult(c.args, c.result), c.want) << c.name;
  }
}

TEST(SpawnDisplayTest, TextCandidateAndHeader) {
  struct Case {
    const char* text;
    const char* want;
  };
  // An object without a SPAWN key, such as {"files":2}, stays in the text. Text made only of a
  // SPAWN object gives "".
  const Case candidates[] = {
      {R"( {"task_id":"t"}  Working on it )", "Working on it"},
      {R"({"files":2} listed)", R"({"files":2} listed)"},
      {"  plain  ", "plain"},
      {"", ""},
      {R"({"agent":"a"})", ""},
  };
  for (const Case& c : candidates) EXPECT_EQ(SpawnDisplayTextCandidate(c.text), c.want) << c.text;

  // The lone word matches in any case, but the prefix form only as "SPAWN " or "spawn ". That is
  // why "Spawn codex" and "SPAWNER x" are unchanged.
  const Case headers[] = {
      {" spawn ", ""},
      {"Spawn", ""},
      {"SPAWN codex: fix", "codex: fix"},
      {"spawn   codex", "codex"},
      {"Spawn codex", "Spawn codex"},
      {"SPAWNER x", "SPAWNER x"},
      {" codex ", "codex"},
  };
  for (const Case& c : headers) EXPECT_EQ(SanitizeSpawnHeaderArgs(c.text), c.want) << c.text;
}

TEST(TaskFieldsTest, FirstNonBlankTextAmongTheCandidates) {
  // The meta values need trimming and lower-casing: " WAIT " gives "wait" and " y\n " gives "y".
  const Json meta = J(R"({"nuvrel":{"runtime":{"tool":{
      "target_id":" task-meta ","action":" WAIT ","input":" y\n ","target_kind":"Subagent"}}}})");
  // A blank target_id and a numeric action both fall through to the result.
  const Json blank_meta = J(R"({"nuvrel":{"runtime":{"tool":{"target_id":"  ","action":3}}}})");
  const Json result = J(R"({"handle":"h-1","task_id":"task-r","action":"Kill",
      "input":"r-in","target_kind":"","kind":"Bash"})");
  const Json args =
      J(R"({"task_id":"task-a","action":"Status","input":"a-in","target_kind":"SUBAGENT"})");

  EXPECT_EQ(ToolTaskID(args, result, meta), "task-meta");
  EXPECT_EQ(ToolTaskAction(args, result, meta), "wait");
  EXPECT_EQ(ToolTaskInput(args, result, meta), "y");
  EXPECT_EQ(ToolTaskTargetKind(args, result, meta), "subagent");

  // The result's handle is preferred over its task_id.
  EXPECT_EQ(ToolTaskID(args, result, blank_meta), "h-1");
  EXPECT_EQ(ToolTaskID(args, J(R"({"task_id":"task-r"})"), Json()), "task-r");
  EXPECT_EQ(ToolTaskID(args, Json(), Json()), "task-a");
  EXPECT_EQ(ToolTaskAction(args, result, blank_meta), "kill");
  EXPECT_EQ(ToolTaskAction(args, Json(), Json()), "status");
  EXPECT_EQ(ToolTaskInput(args, Json(), Json()), "a-in");
  EXPECT_EQ(ToolTaskTargetKind(args, result, Json()),
            "bash");  // "kind" after a blank "target_kind"
  EXPECT_EQ(ToolTaskTargetKind(args, Json(), Json()), "subagent");
  EXPECT_EQ(ToolTaskID(Json(), Json(), Json()), "");
}

TEST(TaskFieldsTest, MetaString) {
  const Json meta = J(R"({"a":{"b":{"c":" deep ","n":1},"s":"x"}})");
  struct Case {
    std::vector<std::string_view> path;
    const char* want;
  };
  // Paths ending at a number or an object give "", as do paths through a string, a missing key or
  // no steps at all.
  const Case cases[] = {
      {{"a", "b", "c"}, "deep"},
      {{"a", "s"}, "x"},
      {{"a", "b", "n"}, ""},
      {{"a", "b"}, ""},
      {{"a", "s", "t"}, ""},
      {{"a", "x", "c"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MetaString(meta, c.path), c.want);
  EXPECT_EQ(MetaString(Json(), {"a"}), "");
}

TEST(CleanSubagentFinalOutputTest, FlattensMarkdown) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // Rows cover each Markdown element, plus near misses that must stay as they are: two dashes,
  // mixed rule markers, a seventh heading level, ">tight", "-tight" and non-numeric numbering.
  const Case cases[] = {
      {"heading, list, rule and table",
       "## Summary\n\n- **Done**: fixed `x`\n---\n| a | b |\n|---|:---:|\n| 1 | 2 |",
       "Summary\nDone: fixed x\na  b\n1  2"},
      {"line ends unified", "one\r\ntwo\rthree\n", "one\ntwo\nthree"},
      {"rule lines of each marker vanish", "a\n- - -\n***\n_ _ _\n\t----\nb", "a\nb"},
      {"two dashes are not a rule", "--", "--"},
      {"mixed markers are not a rule", "-*-", "-*-"},
      {"code fences dropped, their lines kept", "```go\nfmt.Println(1)\n```\n~~~\nx\n~~~",
       "fmt.Println(1)\nx"},
      {"heading levels and quotes", "# One\n###### Six\n####### Seven\n> quoted\n>tight",
       "One\nSix\n####### Seven\nquoted\n>tight"},
      {"quote then list marker", "> - item", "item"},
      {"list markers", "* star\n+ plus\n-tight", "star\nplus\n-tight"},
      {"numbered items", "1. first\n12. twelfth\n1.5. keeps\nv1. keeps\n. none",
       "first\ntwelfth\n1.5. keeps\nv1. keeps\n. none"},
      {"emphasis and code", "__under__ and **bold** `code`", "under and bold code"},
      {"table cells trimmed of dashes and colons, empty cells dropped",
       "| :left: |  | **b** |\n|| `` | --c-- ||", "left  b\nc"},
      {"alignment rows and empty tables dropped", "| --- | :-: |\n| |\n|", ""},
      {"only blank lines", "\n \n\t\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanSubagentFinalOutput(c.text), c.want) << c.name;
}

}  // namespace
}  // namespace nuvrel::sdk::displaypolicy
