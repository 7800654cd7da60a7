/*
 * Checks the round trip from input text to the stored JSON that NormalizeToolUseInput produces,
 * and back to the argument text that ToolUseInputArgs returns. It also checks which stored objects
 * ToolUseInputArgs treats as a wrapper. Each test walks a table of cases and tags a failure with
 * its input or case name, so one failing row does not hide the others.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/model/tool_input.h"

namespace nuvrel::sdk::model {
namespace {

// The stored form of the plain text "ls -la". The raw key comes before the flag key, so any row
// that uses this constant pins the encoder's key order.
constexpr char kWrappedLs[] =
    R"({"__nuvrel_raw_tool_input":"ls -la","__nuvrel_raw_tool_input_wrapped":true})";

TEST(ToolInputTest, StoresAndReadsBack) {
  struct Case {
    std::string input;
    std::string stored;
    std::string args;
  };
  // Each row gives the input, the exact stored text and the args read back. JSON scalars such as
  // 42, a quoted string or null are kept, only trimmed, and blank input stores the empty string.
  const std::vector<Case> cases = {
      {"ls -la", kWrappedLs, "ls -la"},
      {"  ls -la \n", kWrappedLs, "ls -la"},
      {R"(  {"path": "a"}  )", R"({"path": "a"})", R"({"path": "a"})"},
      {"42", "42", "42"},
      {R"("text")", R"("text")", R"("text")"},
      {"null", "null", "null"},
      {"[1, 2]", "[1, 2]", "[1, 2]"},
      {"", "", ""},
      {" \t\n", "", ""},
      // Not JSON: cut short, or a second value after the first.
      {R"({"a":)",
       R"({"__nuvrel_raw_tool_input":"{\"a\":","__nuvrel_raw_tool_input_wrapped":true})",
       R"({"a":)"},
      {"{} {}", R"({"__nuvrel_raw_tool_input":"{} {}","__nuvrel_raw_tool_input_wrapped":true})",
       "{} {}"},
      // Wrapped text is escaped as the encoder escapes every string.
      {"a < b",
       R"({"__nuvrel_raw_tool_input":"a \u003c b","__nuvrel_raw_tool_input_wrapped":true})",
       "a < b"},
  };
  for (const Case& c : cases) {
    const std::string stored = NormalizeToolUseInput(c.input);
    EXPECT_EQ(stored, c.stored) << c.input;
    // The read-back runs on the stored text rather than on the input, so each row checks the whole
    // normalize-then-unwrap path.
    EXPECT_EQ(ToolUseInputArgs(stored), c.args) << c.input;
  }
}

TEST(ToolInputTest, OnlyTheExactWrapperIsUnwrapped) {
  struct Case {
    const char* name;
    std::string stored;
    std::string args;
  };
  // A wrapper needs exactly the two keys, the flag set to the boolean true and a string raw value.
  // Key order does not matter, and an escaped key name still matches. Anything else comes back as
  // stored, trimmed.
  const std::vector<Case> cases = {
      {"wrapper, raw text trimmed",
       R"( {"__nuvrel_raw_tool_input_wrapped":true,"__nuvrel_raw_tool_input":"  x  "} )", "x"},
      {"third member",
       R"({"__nuvrel_raw_tool_input_wrapped":true,"__nuvrel_raw_tool_input":"x","y":1})",
       R"({"__nuvrel_raw_tool_input_wrapped":true,"__nuvrel_raw_tool_input":"x","y":1})"},
      {"flag false", R"({"__nuvrel_raw_tool_input_wrapped":false,"__nuvrel_raw_tool_input":"x"})",
       R"({"__nuvrel_raw_tool_input_wrapped":false,"__nuvrel_raw_tool_input":"x"})"},
      {"flag not a boolean",
       R"({"__nuvrel_raw_tool_input_wrapped":"true","__nuvrel_raw_tool_input":"x"})",
       R"({"__nuvrel_raw_tool_input_wrapped":"true","__nuvrel_raw_tool_input":"x"})"},
      {"raw not a string",
       R"({"__nuvrel_raw_tool_input_wrapped":true,"__nuvrel_raw_tool_input":1})",
       R"({"__nuvrel_raw_tool_input_wrapped":true,"__nuvrel_raw_tool_input":1})"},
      {"wrapper with escaped names",
       R"({"\u005f_nuvrel_raw_tool_input_wrapped":true,"__nuvrel_raw_tool_input":"x"})", "x"},
      {"flag named only inside a value", R"({"a":"__nuvrel_raw_tool_input_wrapped","b":1})",
       R"({"a":"__nuvrel_raw_tool_input_wrapped","b":1})"},
      {"other two keys", R"({"a":true,"b":"x"})", R"({"a":true,"b":"x"})"},
      {"not JSON", "  plain text ", "plain text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToolUseInputArgs(c.stored), c.args) << c.name;
  }
}

}  // namespace
}  // namespace nuvrel::sdk::model
