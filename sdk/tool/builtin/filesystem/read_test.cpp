/*
 * Runs READ end to end on real files in the fixture's directory, through ToolTest's Run helper. A
 * table of window cases checks every result field against the default limits. Other tests cover
 * argument errors and the order of those checks, path cleaning, `~/` expansion, invalid bytes,
 * refusal of a FIFO and a device, a line above the reader's limit, NewRead's corrections and
 * schema, and the two token helpers.
 */
#include "sdk/tool/builtin/filesystem/read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"
#include "sdk/tool/builtin/filesystem/tool_test_util.h"

namespace nuvrel::sdk::tool::builtin::filesystem {
namespace {

using base::Json;

class ReadTest : public testing::ToolTest {
 protected:
  // An empty config selects the defaults 200, 400, 2000 and 4000, which every expected window
  // below assumes.
  void SetUp() override {
    ToolTest::SetUp();
    auto tool = NewRead({}, runtime_);
    ASSERT_TRUE(tool);
    read_ = *tool;
  }
  // Checks that the result's Meta and its decoded text hold the same map and that the name is
  // READ. On failure it returns null JSON so the caller's checks fail without crashing.
  Json Read(const Json& input) {
    auto r = Run(*read_, input);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return Json();
    // The same map is the model's text and the result's Meta.
    EXPECT_TRUE(base::SortKeys(r->Meta.Get()) == Content(*r));
    EXPECT_EQ(r->Name, "READ");
    return Content(*r);
  }
  // n copies of line, each followed by "\n", so the file ends with a line end.
  static std::string Lines(int n, const std::string& line) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line + "\n";
    return out;
  }

  std::shared_ptr<ReadTool> read_;
};

TEST_F(ReadTest, Windows) {
  struct Case {
    const char* name;
    std::string file;
    Json args;  // beside the path
    std::string content;
    int start, end, next;
    bool has_more;
  };
  // 10000 characters cost 2500 tokens, above the default 2000, so the line comes back cut to 8000
  // characters.
  const std::string long_line(10000, 'x');
  // 100 characters cost 25 tokens, and 80 such lines use the whole default budget.
  const std::string hundred(100, 'y');
  // An empty expected content skips the text comparison for long windows; start, end and next
  // still pin them down. "offset and limit" passes 3.0 to show an integral float is taken as an
  // integer. In "a line cut at the offset", 1 token leaves 4 characters of the second line.
  const Case cases[] = {
      {"empty file", "", Json::object(), "", 0, 0, 0, false},
      {"offset past the end", Lines(10, "l"), {{"offset", 50}}, "", 0, 0, 10, false},
      {"limit equal to the lines",
       "1\n2\n3\n4\n5\n",
       {{"limit", 5}},
       "1: 1\n2: 2\n3: 3\n4: 4\n5: 5",
       1,
       5,
       5,
       false},
      {"limit below the lines",
       "1\n2\n3\n4\n5\n",
       {{"limit", 4}},
       "1: 1\n2: 2\n3: 3\n4: 4",
       1,
       4,
       4,
       true},
      {"offset and limit", "1\n2\n3\n4\n5", {{"offset", 3.0}, {"limit", 1}}, "4: 4", 4, 4, 4, true},
      {"CR LF and a last line without a line end", "a\r\nb", Json::object(), "1: a\n2: b", 1, 2, 2,
       false},
      {"a final CR", "a\r\nb\r", Json::object(), "1: a\n2: b", 1, 2, 2, false},
      {"a line over the budget", long_line + "\nnext\n", Json::object(),
       "1: " + std::string(8000, 'x') + " ...[truncated]", 1, 1, 1, true},
      {"80 lines fill the budget", Lines(81, hundred), Json::object(), "", 1, 80, 80, true},
      {"empty lines cost nothing", Lines(300, ""), Json::object(), "", 1, 200, 200, true},
      {"limit 0", Lines(300, ""), {{"limit", 0}}, "", 1, 200, 200, true},
      {"negative limit", Lines(300, ""), {{"limit", -4}}, "", 1, 200, 200, true},
      {"limit above the maximum", Lines(500, ""), {{"limit", 1000}}, "", 1, 400, 400, true},
      {"a small budget",
       hundred + "\n",
       {{"max_tokens", 10}},
       "1: " + std::string(40, 'y') + " ...[truncated]",
       1,
       1,
       1,
       true},
      {"a line cut at the offset",
       "a\n" + long_line,
       {{"offset", 1}, {"max_tokens", 1}},
       "2: xxxx ...[truncated]",
       2,
       2,
       2,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case rewrites the same file before reading.
    ASSERT_TRUE(base::WriteFile(P("f.txt"), c.file, 0644));
    Json args = c.args;
    args["path"] = "f.txt";
    const Json got = Read(args);
    // Content is compared when a text is expected, or when no lines are expected and it must be
    // "".
    if (!c.content.empty() || c.end == 0) {
      EXPECT_EQ(got["content"], c.content);
    }
    EXPECT_EQ(got["start_line"], c.start);
    EXPECT_EQ(got["end_line"], c.end);
    EXPECT_EQ(got["next_offset"], c.next);
    EXPECT_EQ(got["has_more"], c.has_more);
    EXPECT_EQ(got["exhausted"], c.end == 0);
    // The reported path is the cleaned absolute path, not the argument.
    EXPECT_EQ(got["path"], P("f.txt"));
  }
}

// Each case expects the exact error text that reaches the model.
TEST_F(ReadTest, ArgumentErrors) {
  ASSERT_TRUE(base::WriteFile(P("f.txt"), "x\n", 0644));
  struct Case {
    Json args;
    std::string want;
  };
  // The last case leaves out the path and passes a bad offset; the path error wins, which pins the
  // order of the checks.
  const Case cases[] = {
      {Json::object(), "tool: missing required arg \"path\""},
      {{{"path", " "}}, "tool: arg \"path\" must be non-empty"},
      {{{"path", 3}}, "tool: arg \"path\" must be string"},
      {{{"path", "f.txt"}, {"offset", "3"}}, "tool: arg \"offset\" must be integer"},
      {{{"path", "f.txt"}, {"offset", 1.5}}, "tool: arg \"offset\" must be integer"},
      {{{"path", "f.txt"}, {"offset", -1}}, "tool: arg \"offset\" must be >= 0"},
      {{{"path", "f.txt"}, {"limit", true}}, "tool: arg \"limit\" must be integer"},
      {{{"path", "f.txt"}, {"max_tokens", "9"}}, "tool: arg \"max_tokens\" must be integer"},
      {{{"path", "missing.txt"}}, "open " + P("missing.txt") + ": no such file or directory"},
      {{{"path", "."}}, "read " + dir_ + ": is a directory"},
      // The order of the checks: the path first.
      {{{"offset", -1}}, "tool: missing required arg \"path\""},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(Run(*read_, c.args)), c.want) << c.args.dump();
  // Input that is valid JSON but not an object fails while the arguments are decoded.
  EXPECT_EQ(ErrorOf(read_->Call(base::Context(), {.Input = "[1]"})),
            "tool: invalid json input: json: cannot unmarshal array into Go value of type "
            "map[string]interface {}");
}

TEST_F(ReadTest, PathsAndBytes) {
  // HOME points at the test directory so that "~/sub/f.txt" names the file written below.
  base::testing_fs::ScopedEnv home("HOME", dir_);
  ASSERT_TRUE(base::MkdirAll(P("sub"), 0755));
  // 0xff and 0xfe are not valid UTF-8.
  ASSERT_TRUE(base::WriteFile(P("sub/f.txt"), "ok\xff\xfe!\n", 0644));
  // ".." is cleaned away, so the reported path is sub/f.txt.
  auto r = Run(*read_, {{"path", "sub/../sub/f.txt"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(Content(*r)["path"], P("sub/f.txt"));
  r = Run(*read_, {{"path", "~/sub/f.txt"}});
  ASSERT_TRUE(r);
  // Invalid bytes reach the model as U+FFFD.
  EXPECT_NE(Text(*r).find(R"("content":"1: ok\ufffd\ufffd!")"), std::string::npos) << Text(*r);
  EXPECT_EQ(Content(*r)["path"], P("sub/f.txt"));
}

// A FIFO without a writer, or /dev/zero with its endless bytes, would stall the read. Both must be
// refused from Stat before any data is read.
TEST_F(ReadTest, NeverBlocksOnAFifo) {
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  EXPECT_EQ(ErrorOf(Run(*read_, {{"path", "fifo"}})),
            "tool: \"" + P("fifo") + "\" is not a regular file");
  EXPECT_EQ(ErrorOf(Run(*read_, {{"path", "/dev/zero"}})),
            "tool: \"/dev/zero\" is not a regular file");
}

TEST_F(ReadTest, LineTooLong) {
  // A 9 MiB line exceeds the line reader's 8 MiB limit; the reader's error reaches the caller
  // unchanged.
  ASSERT_TRUE(base::WriteFile(P("big"), std::string(9 << 20, 'z') + "\n", 0644));
  EXPECT_EQ(ErrorOf(Run(*read_, {{"path", "big"}})), "bufio.Scanner: token too long");
}

TEST(NewReadTest, Corrections) {
  // A host runtime rooted at "/", used only to construct tools.
  auto runtime = sandbox::host::New("/");
  ASSERT_TRUE(runtime);
  struct Case {
    ReadConfig in;
    ReadConfig want;
  };
  // Traced: {} and {50,0,0,0} both fall back to the defaults. {500,100,3000,1000} has each default
  // capped by its maximum. {10,20,30,40} is kept as is.
  const Case cases[] = {
      {{}, {200, 400, 2000, 4000}},
      {{50, 0, 0, 0}, {200, 400, 2000, 4000}},
      {{500, 100, 3000, 1000}, {100, 100, 1000, 1000}},
      {{10, 20, 30, 40}, {10, 20, 30, 40}},
  };
  for (const Case& c : cases) {
    auto tool = NewRead(c.in, *runtime);
    ASSERT_TRUE(tool);
    EXPECT_EQ((*tool)->Config(), c.want);
  }
  EXPECT_EQ(NewRead({}, nullptr).error().Message(), "tool: sandbox runtime is required");
  const tool::Definition def = (*NewRead({}, *runtime))->Definition();
  EXPECT_EQ(def.Name, "READ");
  EXPECT_EQ(def.InputSchema->at("required"), Json::array({"path"}));
  EXPECT_EQ(def.InputSchema->at("properties").at("max_tokens"),
            (Json{{"type", "integer"},
                  {"description", "Optional token budget applied after line slicing."}}));
}

TEST(TruncateByTokenBudgetTest, CodePoints) {
  // A budget below 1, or empty text, gives "". "abcd" is exactly 4 characters for 1 token, so it
  // comes back whole with no marker.
  EXPECT_EQ(truncateByTokenBudget("abc", 0), "");
  EXPECT_EQ(truncateByTokenBudget("", 5), "");
  EXPECT_EQ(truncateByTokenBudget("abcd", 1), "abcd");
  // Each "é" is two bytes but one character, so four of them are kept.
  EXPECT_EQ(truncateByTokenBudget("ééééé", 1), "éééé ...[truncated]");
  // The invalid byte counts as one character and is written back as U+FFFD (EF BF BD).
  EXPECT_EQ(truncateByTokenBudget("a\xff"
                                  "bcd",
                                  1),
            "a\xEF\xBF\xBD"
            "bc ...[truncated]");
  EXPECT_EQ(estimateLineTokens(""), 0);
  EXPECT_EQ(estimateLineTokens("a"), 1);
  EXPECT_EQ(estimateLineTokens("ééééé"), 2);
}

}  // namespace
}  // namespace nuvrel::sdk::tool::builtin::filesystem
