/*
 * Table tests for ParseToolCallArgs. Accepted forms are checked by marshalling the result and
 * comparing the text. Failures are checked against the exact error message.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "sdk/model/tool_args.h"

namespace nuvrel::sdk::model {
namespace {

TEST(ParseToolCallArgsTest, AcceptedForms) {
  struct Case {
    const char* name;
    std::string args;
    std::string want;  // the decoded object, encoded
  };
  // "string holding null" gives {} because the unquoted text is the literal null, which decodes to
  // an empty object.
  const std::vector<Case> cases = {
      {"plain object", R"( {"path":"a","n":2} )", R"({"path":"a","n":2})"},
      {"empty text", "", "{}"},
      {"only white space", " \n\t ", "{}"},
      {"null", "null", "{}"},
      {"fence naming a language", "```json\n{\"path\":\"a\"}\n```", R"({"path":"a"})"},
      {"fence without language, spaces around", "  ```\n  {\"a\":1}  \n  ```  ", R"({"a":1})"},
      {"fence with CRLF lines", "```json\r\n{\"a\":1}\r\n```\r\n", R"({"a":1})"},
      {"prose after the closing fence", "```json\n{\"a\":1}\n```\nHope this helps! ```",
       R"({"a":1})"},
      {"object spread over lines in a fence", "```\n{\n  \"a\": [1,\n 2]\n}\n```",
       R"({"a":[1,2]})"},
      {"object written as a JSON string", R"("{\"path\":\"a\"}")", R"({"path":"a"})"},
      {"fenced object written as a JSON string", R"(" ```json\n{\"a\":1}\n``` ")", R"({"a":1})"},
      {"string holding null", R"("null")", "{}"},
  };
  for (const Case& c : cases) {
    auto got = ParseToolCallArgs(c.args);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    ASSERT_TRUE(got->is_object()) << c.name;
    // Comparing the marshalled text also checks key order. A marshal failure becomes "" and so a
    // mismatch.
    EXPECT_EQ(base::Marshal(*got).value_or(""), c.want) << c.name;
  }
}

TEST(ParseToolCallArgsTest, Failures) {
  struct Case {
    const char* name;
    std::string args;
    std::string want_error;
  };
  // The reported error comes from the last candidate tried. For "just words", the quoted text
  // gives a type error first, but the unquoted inner text fails last, at 'j'. With no closing
  // fence, or only one line, stripping returns the text unchanged, so the backtick is what fails.
  const std::vector<Case> cases = {
      // Stripping leaves nothing, so only the text itself is tried.
      {"empty fence", "```\n```", "invalid character '`' looking for beginning of value"},
      {"closing fence missing", "```json\n{\"a\":1}",
       "invalid character '`' looking for beginning of value"},
      {"single fenced line", "```{\"a\":1}```",
       "invalid character '`' looking for beginning of value"},
      {"array", "[1,2]",
       "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"string that is no object", R"("just words")",
       "invalid character 'j' looking for beginning of value"},
      {"string holding an array", R"("[1]")",
       "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"not JSON", "path=a", "invalid character 'p' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    auto got = ParseToolCallArgs(c.args);
    ASSERT_FALSE(got.has_value()) << c.name;
    // Messages must match exactly, including the Go-style type names in the wording.
    EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
  }
}

}  // namespace
}  // namespace nuvrel::sdk::model
