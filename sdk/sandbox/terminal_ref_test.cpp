/*
 * Tests the terminal reference helpers: trimming on clone, encoding that leaves out empty keys and
 * round-trips, and decoding that matches keys case-insensitively, ignores unknown keys, treats
 * null as empty, and fails without touching the target.
 */
#include "sdk/sandbox/terminal_ref.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nuvrel::sdk::sandbox {
namespace {

// Marshals through ToJson so the tests compare exact JSON text, including key order.
std::string Encode(const TerminalRef& ref) {
  return base::MustMarshal(ToJson(ref));
}

TEST(TerminalRefTest, CloneTrimsEveryFieldIncludingTheBackend) {
  const TerminalRef in{.Backend = " bwrap\n", .SessionID = "\tsb-1 ", .TerminalID = " term 2 "};
  const TerminalRef want{.Backend = "bwrap", .SessionID = "sb-1", .TerminalID = "term 2"};
  EXPECT_EQ(CloneTerminalRef(in), want);
  // A default reference clones to itself, so trimming empty fields changes nothing.
  EXPECT_EQ(CloneTerminalRef(TerminalRef{}), TerminalRef{});
}

TEST(TerminalRefTest, JsonLeavesOutEmptyKeysAndRoundTrips) {
  EXPECT_EQ(Encode(TerminalRef{}), "{}");
  EXPECT_EQ(Encode({.Backend = "host", .TerminalID = "t1"}),
            R"({"backend":"host","terminal_id":"t1"})");

  const TerminalRef full{.Backend = "host", .SessionID = "s", .TerminalID = "t"};
  EXPECT_EQ(Encode(full), R"({"backend":"host","session_id":"s","terminal_id":"t"})");
  TerminalRef back;
  ASSERT_TRUE(FromJson(ToJson(full), back));
  EXPECT_EQ(back, full);
}

TEST(TerminalRefTest, DecodingFollowsGoRules) {
  // Keys match case-insensitively, unknown keys are ignored and null is the zero value.
  TerminalRef ref;
  ASSERT_TRUE(
      FromJson(base::Json::parse(R"({"BACKEND":"bwrap","other":1,"terminal_id":null})"), ref));
  EXPECT_EQ(ref, (TerminalRef{.Backend = "bwrap"}));
  // A null document decodes to the zero reference and clears the Backend left by the previous
  // decode.
  ASSERT_TRUE(FromJson(base::Json(), ref));
  EXPECT_EQ(ref, TerminalRef{});

  // A type mismatch fails and leaves the target alone.
  TerminalRef kept{.Backend = "kept"};
  auto bad = FromJson(base::Json::parse(R"({"session_id":5})"), kept);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "json: cannot unmarshal number into Go value of type string");
  EXPECT_EQ(kept.Backend, "kept");
  // A document that is not an object also fails.
  EXPECT_FALSE(FromJson(base::Json::parse("[1]"), kept));
}

}  // namespace
}  // namespace nuvrel::sdk::sandbox
