/*
 * Table-driven tests of the permission rules, tool-name choice, content-text extraction, RawMap
 * and tool output shaping, and directory and name picking. Each case calls one function with
 * hand-written JSON and compares the whole result, so a change in trimming, case folding or
 * fallback order shows up as a failing case. Offering builds the permission requests the
 * permission tests share.
 */
#include "sdk/internal/acputil/acputil.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nuvrel::sdk::internal::acputil {
namespace {

using base::Json;

// Each pair becomes an option whose id and name are the first string and whose kind is the second,
// kept in order, which RejectOnce's first-match rule depends on.
acp::schema::RequestPermissionRequest Offering(
    std::vector<std::pair<std::string, std::string>> options) {
  acp::schema::RequestPermissionRequest req;
  for (auto& [id, kind] : options)
    req.Options.push_back({.OptionID = id, .Name = id, .Kind = kind});
  return req;
}

TEST(PermissionTest, AutoApproveAllOnce) {
  auto offer = Offering({{"deny", "reject_once"}, {"yes", "allow_once"}});
  struct Case {
    const char* name;
    std::string mode;
    std::string agent;
    PermissionAnswer want;
  };
  const std::vector<Case> cases = {
      {"another agent in full access", "FULL_ACCESS ", "coder", {"selected", "yes", true}},
      {"our own agent never", "full_access", " Self ", {}},
      {"our own agent in capitals", "full_access", "SELF", {}},
      {"auto-review", "auto-review", "coder", {}},
      {"manual", "manual", "coder", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AutoApproveAllOnce(c.mode, c.agent, offer), c.want) << c.name;
  // Even in full access, an empty option list must select nothing.
  EXPECT_EQ(AutoApproveAllOnce("full_access", "coder", Offering({})), PermissionAnswer{});
}

TEST(PermissionTest, HandedBackDecisionsAndTheRefusal) {
  struct Case {
    std::string outcome;
    std::string id;
    PermissionAnswer want;
  };
  const std::vector<Case> cases = {
      {"Selected", "  once ", {"selected", "once", true}},
      {"selected", "", {}},
      {"cancelled", "once", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SelectedOutcome(c.outcome, c.id), c.want) << c.outcome;

  // Nobody chose: the agent's own reject_once option, the fixed id without one.
  auto offered =
      Offering({{"allow", "allow_once"}, {"reject", "reject_once"}, {"r2", "reject_once"}});
  // "reject" is offered before "r2", so the first reject_once option wins and allow_once is passed
  // over.
  EXPECT_EQ(RejectOnce(offered.Options), (PermissionAnswer{"selected", "reject", true}));
  auto none = Offering({{"allow", "allow_once"}, {"never", "reject_always"}});
  // A reject_always option does not count, so the fixed id is used.
  EXPECT_EQ(RejectOnce(none.Options), (PermissionAnswer{"selected", "reject_once", true}));
}

TEST(PermissionTest, ToolCallName) {
  struct Case {
    const char* name;
    std::string raw_output;  // JSON text; empty: absent
    std::string raw_input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"raw output wins", R"({"name":" bash "})", R"({"name":"edit"})", "bash"},
      {"numeric name ignored", R"({"name":5})", R"({"name":"edit"})", "edit"},
      {"blank name ignored", R"({"name":"  "})", R"({"name":" edit"})", "edit"},
      {"not an object", R"("bash")", "", "UNKNOWN"},
      {"nothing", "", "", "UNKNOWN"},
  };
  for (const auto& c : cases) {
    // Title and kind are set only to show they never feed the tool name.
    acp::schema::ToolCallUpdate call{.Title = "title", .Kind = "kind"};
    // An empty JSON text leaves the field absent.
    if (!c.raw_output.empty()) call.RawOutput = Json::parse(c.raw_output);
    if (!c.raw_input.empty()) call.RawInput = Json::parse(c.raw_input);
    EXPECT_EQ(ToolCallName(call), c.want) << c.name;
  }
}

TEST(TextTest, ContentValuesAndRawContent) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"("plain ")", "plain "},
      {R"([{"type":"text","text":"hel"},{"type":"text","text":"lo"}])", "hello"},
      {R"({"text":"","content":{"text":"inner"}})", "inner"},
      {R"({"detailedContent":["a","b"]})", "ab"},
      {"42", ""},
      {"null", ""},
      {"  not json  ", "not json"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextFromRawContent(c.raw), c.want) << c.raw;
}

TEST(TextTest, RawMap) {
  struct Case {
    std::string value;  // JSON text; empty: absent
    std::string want;   // JSON text; empty: absent
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"null", ""},
      {"{}", "{}"},
      {R"({"a":1})", R"({"a":1})"},
      {R"("  ls -la ")", R"({"text":"ls -la"})"},
      {"42", R"({"text":"42"})"},
      {"true", R"({"text":"true"})"},
      {"[1,2]", R"({"text":"[1 2]"})"},
      {R"("  ")", ""},
      {"[null]", R"({"text":"[<nil>]"})"},
      // Numbers print as Go prints the double it decodes them into.
      {"42.0", R"({"text":"42"})"},
      {"1.50", R"({"text":"1.5"})"},
      {"1e21", R"({"text":"1e+21"})"},
      {R"([1.0,{"b":2,"a":[]}])", R"({"text":"[1 map[a:[] b:2]]"})"},
  };
  for (const auto& c : cases) {
    // The same whether the digits were kept as text (as the ACP client
    // decodes) or not.
    for (bool keep : {false, true}) {
      SCOPED_TRACE(c.value + (keep ? " (digits kept)" : ""));
      base::JSONMap value;
      if (!c.value.empty()) value = *base::Parse(c.value, {.keep_number_text = keep});
      auto got = RawMap(value);
      if (c.want.empty()) {
        EXPECT_TRUE(got.IsAbsent());
      } else {
        // Both sides are compared as marshalled text.
        EXPECT_EQ(base::MustMarshal(got.Get()), base::MustMarshal(Json::parse(c.want)));
      }
    }
  }
}

TEST(TextTest, ChunkText) {
  struct Case {
    std::string raw, want;
  };
  const std::vector<Case> cases = {
      {R"({"type":"text","text":"  spaced  "})", "  spaced  "},
      {R"({"TYPE":"text","Text":" any case"})", " any case"},
      {R"({"type":7,"text":" typed wrong "})", " typed wrong "},  // read as any content
      {R"({"type":"image","data":"AA=="})", ""},
      {R"(" bare ")", " bare "},
      {R"({"text":"","content":[{"text":"a"},{"content":"b"}]})", "ab"},
      {" not json ", "not json"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChunkText(c.raw), c.want) << c.raw;
  }
}

TEST(TextTest, ToolOutput) {
  std::vector<acp::schema::ToolCallContent> content = {
      {.Type = "content", .Content = Json::parse(R"({"type":"text","text":" out "})")},
      {.Type = "terminal", .TerminalID = " t1 "},
      {.Type = "content", .Content = Json::parse(R"({"type":"text","text":"more"})")},
      {.Type = "terminal", .TerminalID = "t2"},
  };
  // Terminal items and blank texts add no lines, and an empty list gives "".
  EXPECT_EQ(ToolContentText(content), "out\nmore");
  EXPECT_EQ(ToolContentText({}), "");

  // Raw output's own text is kept; the terminal id is added.
  EXPECT_EQ(ToolRawOutput(Json::parse(R"({"text":"kept","terminal_id":"old"})"), content).Get(),
            Json::parse(R"({"text":"kept","terminal_id":"t1"})"));
  EXPECT_EQ(ToolRawOutput({}, content).Get(),
            Json::parse(R"({"text":"out\nmore","terminal_id":"t1"})"));
  // No raw output and no content yields absent, and so does an empty object with no content.
  EXPECT_TRUE(ToolRawOutput({}, {}).IsAbsent());
  EXPECT_TRUE(ToolRawOutput(Json::parse("{}"), {}).IsAbsent());
}

TEST(TextTest, NamesAndDirectories) {
  EXPECT_EQ(ToolDisplayName(" read ", "notes.txt"), "read");
  // A blank kind falls back to the trimmed title.
  EXPECT_EQ(ToolDisplayName(" ", " notes.txt "), "notes.txt");
  EXPECT_EQ(ToolDisplayName("", ""), "");
  // Both the blank " " and the empty string are skipped before "b".
  EXPECT_EQ(FirstNonBlank({" ", "", " b ", "c"}), "b");
  EXPECT_EQ(PickWorkDir("  ", " /cwd "), "/cwd");
  EXPECT_EQ(PickWorkDir(" /agent ", "/cwd"), "/agent");
}

}  // namespace
}  // namespace nuvrel::sdk::internal::acputil
