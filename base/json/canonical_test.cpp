#include "base/json/canonical.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"

namespace nuvrel::base {
namespace {

TEST(SortedMarshalTest, TrueOnlyForTextTheEncoderWritesAgain) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {R"({})", true},
      {R"([])", true},
      {R"({"a":1,"b":{"c":[true,false,null,"x"]},"d":-9223372036854775808})", true},
      {R"({"big":18446744073709551615,"zero":0})", true},
      {R"({"s":"\u003ca\u0026b\u003e \"q\" \\ \b\f\n\r\t \u0001\u001f \u2028\u2029 é😀 )"
       "\x7f\"}",
       true},
      {R"({"path":"/work/notes.md","text":"1: hello"})", true},
      {R"({"A":1,"B":2,"a":3,"b":4})", true},
      // Not as the encoder writes it.
      {R"({"b":1,"a":2})", false},  // keys out of order
      {R"({"a":1,"a":2})", false},  // a repeated key
      {R"({"a": 1})", false},       // white space
      {" {}", false},
      {"{}\n", false},
      {R"({"a":1.5})", false},  // fractions are not judged
      {R"({"a":1e3})", false},
      {R"({"a":-0})", false},
      {R"({"a":01})", false},
      {R"({"a":18446744073709551616})", false},  // beyond uint64: a double
      {R"({"a":-9223372036854775809})", false},
      {R"({"s":"<"})", false},
      {R"({"s":"\/"})", false},
      {R"({"s":"\u0041"})", false},
      {R"({"s":"\u000a"})", false},         // written \n
      {R"({"s":"\u001F"})", false},         // upper-case hex
      {R"({"s":"\ufffd"})", false},         // written as the character
      {"{\"s\":\"\xff\"}", false},          // invalid UTF-8
      {"{\"s\":\"\xe2\x80\xa8\"}", false},  // U+2028 unescaped
      {"{\"s\":\"a\tb\"}", false},          // a raw control byte
      {R"({"\u0061":1})", false},           // escaped keys are not judged
      {R"({"a":1)", false},
      {R"({"a":1}x)", false},
      {R"({"a"})", false},
      {R"({"a":tru})", false},
      {"", false},
      {std::string(100, '[') + std::string(100, ']'), false},  // deeper than judged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsSortedMarshal(c.text), c.want);
    if (c.want) {
      auto parsed = Parse(c.text);
      ASSERT_TRUE(parsed) << parsed.error().Message();
      EXPECT_EQ(Marshal(SortKeys(*parsed)).value_or(""), c.text);
    }
  }
}

}  // namespace
}  // namespace nuvrel::base
