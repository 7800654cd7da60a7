/*
 * Checks the JSON-RPC line codec through its public functions: encoding and decoding whole
 * messages, reading the head of an over-long line, formatting an error object and marshalling a
 * value to raw text. Most tests are tables of cases walked by one loop, each failure tagged with
 * the case's name or input line. No state passes between tests.
 */
#include "acp/jsonrpc/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace nuvrel::acp::jsonrpc {
namespace {

// An empty JSONRPC is written as "2.0", an empty ID or Result is left out, yet Params holding the
// text "null" is written, since only empty raw text is skipped.
TEST(EncodeMessageTest, WritesKeysInOrderAndLeavesEmptyOnesOut) {
  struct Case {
    const char* name;
    Message message;
    const char* want;
  };
  // "digits kept" holds because raw text is only compacted, never parsed to a double:
  // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992.
  const Case cases[] = {
      {"empty", {}, R"({"jsonrpc":"2.0"})"},
      {"request",
       {.ID = "7", .Method = "session/new", .Params = R"({"cwd":"/w"})"},
       R"({"jsonrpc":"2.0","id":7,"method":"session/new","params":{"cwd":"/w"}})"},
      {"null params kept",
       {.Method = "m", .Params = "null"},
       R"({"jsonrpc":"2.0","method":"m","params":null})"},
      {"other version kept", {.JSONRPC = "1.0", .ID = "\"a\""}, R"({"jsonrpc":"1.0","id":"a"})"},
      {"raw values compacted onto one line",
       {.ID = "1", .Result = "{\n  \"a\": [1, 2]\n}"},
       R"({"jsonrpc":"2.0","id":1,"result":{"a":[1,2]}})"},
      {"digits kept",
       {.ID = "123456789012345678901234567890", .Result = "9007199254740993"},
       R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":9007199254740993})"},
      {"error with data",
       {.ID = "1", .Error = RPCError{.Code = -32000, .Message = "boom", .Data = R"("x")"}},
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"boom","data":"x"}})"},
      {"error without data",
       {.Error = RPCError{.Code = -32700, .Message = "parse error"}},
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"},
  };
  for (const Case& c : cases) {
    auto got = EncodeMessage(c.message);
    // ASSERT ends the test on a failed encoding, so `*got` is never read from an error.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Raw Params and error Data go through CompactJson, so text that does not parse fails the whole
// encoding; the second case fails though its code and message were already appended.
TEST(EncodeMessageTest, RefusesRawTextThatIsNotJson) {
  EXPECT_FALSE(EncodeMessage({.Method = "m", .Params = "{oops"}));
  EXPECT_FALSE(EncodeMessage({.ID = "1", .Error = RPCError{.Code = 1, .Data = "[1,"}}));
}

// Empty and all-space lines reach WalkMembers with the position at the end and fail as unexpected
// end of input; the bare value null alone decodes to an empty message, any other non-object is
// refused.
TEST(DecodeMessageTest, ReadsLinesAsGoReadsAMessage) {
  struct Case {
    const char* line;
    bool ok;
    Message want;
  };
  // Keys fold case ("METHOD", "Id"), unknown keys are skipped, a repeated key keeps its last
  // value, raw text keeps its inner spaces, and null drops id, result, error and jsonrpc but
  // leaves Params as "null".
  const Case cases[] = {
      {"", false, {}},
      {"   ", false, {}},
      {"null", true, {}},
      {"[1]", false, {}},
      {"\"text\"", false, {}},
      {"{}", true, {}},
      {R"({"jsonrpc":"2.0","id":0,"method":"m"})",
       true,
       {.JSONRPC = "2.0", .ID = "0", .Method = "m"}},
      {R"({"id":null,"method":"m"})", true, {.Method = "m"}},
      {R"({"id":"abc","method":"m"})", true, {.ID = R"("abc")", .Method = "m"}},
      {R"({"id":2.0})", true, {.ID = "2.0"}},
      {R"({"id":123456789012345678901234567890})", true, {.ID = "123456789012345678901234567890"}},
      {R"({ "id" : { "a" : 1 } , "params" : [ 1 , 2 ] })",
       true,
       {.ID = R"({ "a" : 1 })", .Params = "[ 1 , 2 ]"}},
      {R"({"params":null,"result":null,"error":null})", true, {.Params = "null"}},
      {R"({"result":{"n":9007199254740993}})", true, {.Result = R"({"n":9007199254740993})"}},
      {R"({"METHOD":"m","Id":1,"unknown":[true]})", true, {.ID = "1", .Method = "m"}},
      {R"({"method":"first","method":"second"})", true, {.Method = "second"}},
      {R"({"jsonrpc":null,"method":"m"})", true, {.Method = "m"}},
      {R"({"id":1,"error":{"code":-32000,"message":"boom","data":{"k":[1]}}})",
       true,
       {.ID = "1", .Error = RPCError{.Code = -32000, .Message = "boom", .Data = R"({"k":[1]})"}}},
      {R"({"id":1,"error":{"code":5,"data":null}})",
       true,
       {.ID = "1", .Error = RPCError{.Code = 5}}},
      {R"({"method":5})", false, {}},
      {R"({"jsonrpc":2})", false, {}},
      {R"({"error":"boom"})", false, {}},
      {R"({"error":{"code":1.5}})", false, {}},
      {R"({"error":{"code":"1"}})", false, {}},
      {R"({"id":1} x)", false, {}},
      {R"({"id":1,})", false, {}},
      {R"({"id":1)", false, {}},
      {R"({"id":})", false, {}},
      {R"({id:1})", false, {}},
  };
  for (const Case& c : cases) {
    auto got = DecodeMessage(c.line);
    // Expected failures stop here, so their `want` is never compared.
    ASSERT_EQ(got.has_value(), c.ok) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->JSONRPC, c.want.JSONRPC) << c.line;
    EXPECT_EQ(got->ID, c.want.ID) << c.line;
    EXPECT_EQ(got->Method, c.want.Method) << c.line;
    EXPECT_EQ(got->Params, c.want.Params) << c.line;
    EXPECT_EQ(got->Result, c.want.Result) << c.line;
    // Presence is asserted first so the Error members below are only read when both sides hold
    // one.
    ASSERT_EQ(got->Error.has_value(), c.want.Error.has_value()) << c.line;
    if (c.want.Error) {
      EXPECT_EQ(got->Error->Code, c.want.Error->Code) << c.line;
      EXPECT_EQ(got->Error->Message, c.want.Error->Message) << c.line;
      EXPECT_EQ(got->Error->Data, c.want.Error->Data) << c.line;
    }
  }
}

// A value that ends exactly at the end of the head counts as cut: in "an id the head may cut" the
// 12 could be the start of 123, so no id is taken; a key cut short fails before `cut` is set, yet
// the id 3 read earlier stays.
TEST(DecodeMessageHeadTest, FindsTheIdAndTheKindInTheMembersTheHeadHolds) {
  struct Case {
    const char* name;
    const char* head;
    const char* id;
    bool reply;
  } cases[] = {
      {"a request cut in its params",
       R"({"jsonrpc":"2.0","id":7,"method":"session/prompt","params":{"prompt":"xx)", "7", false},
      {"a reply cut in its result", R"({"id":"a","result":{"x":"yy)", R"("a")", true},
      {"an error reply", R"({"id":4,"error":{"code":1,"message":"m"},"data":"zz)", "4", true},
      {"a reply whose result comes first", R"({"result":"rr)", "", true},
      {"the id after the cut", R"({"method":"x","params":"pp)", "", false},
      {"a null id", R"({"id":null,"method":"x","params":"pp)", "", false},
      {"an id the head may cut", R"({"method":"x","id":12)", "", false},
      {"not an object", "yyyy", "", false},
      {"a key cut", R"({"id":3,"met)", "3", false},
  };
  // DecodeMessageHead returns no error; a head it cannot read just yields an empty ID and Reply
  // false.
  for (const Case& c : cases) {
    const MessageHead head = DecodeMessageHead(c.head);
    EXPECT_EQ(head.ID, c.id) << c.name;
    EXPECT_EQ(head.Reply, c.reply) << c.name;
  }
}

// Data that is a JSON text is shown unquoted, null and an empty text are dropped, other values are
// re-marshalled compactly, and a long integer keeps its digits because numbers keep their text.
TEST(FormatRPCErrorTest, AddsDataThatSaysSomething) {
  EXPECT_TRUE(FormatRPCError(std::nullopt).IsNil());
  struct Case {
    std::string data;
    const char* want;
  };
  const Case cases[] = {
      {"", "acp rpc error -32000: boom"},
      {R"("details")", "acp rpc error -32000: boom (data: details)"},
      {"null", "acp rpc error -32000: boom"},
      {R"("")", "acp rpc error -32000: boom"},
      {R"({"b": [1, 2]})", R"(acp rpc error -32000: boom (data: {"b":[1,2]}))"},
      {"12345678901234567890123", "acp rpc error -32000: boom (data: 12345678901234567890123)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRPCError(RPCError{.Code = -32000, .Message = "boom", .Data = c.data}).Message(),
              c.want)
        << c.data;
  }
}

// A NaN anywhere in the value, even nested in an array, makes the whole result "null", not a
// partial text.
TEST(MustMarshalRawTest, GivesNullForNothingAndForWhatCannotBeEncoded) {
  EXPECT_EQ(MustMarshalRaw(nullptr), "null");
  const Json nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(MustMarshalRaw(&nan), "null");
  const Json nested = {{"a", Json::array({1, std::nan("")})}};
  EXPECT_EQ(MustMarshalRaw(&nested), "null");
  const Json value = {{"b", "<x>"}, {"a", 1}};
  EXPECT_EQ(MustMarshalRaw(&value), R"({"b":"\u003cx\u003e","a":1})");
}

}  // namespace
}  // namespace nuvrel::acp::jsonrpc
