/*
 * Checks DecodeUpdate, which reads a session update's JSON text, picks the record its
 * sessionUpdate member names and returns it as one alternative of a variant, or an error. The
 * tests check the variant's index, the raw text kept for free-form members, and the exact messages
 * for unknown kinds and mistyped members.
 */
#include "acp/client/updates.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nuvrel::acp::client {
namespace {

// The three chunk kinds share index 3, and a chunk whose content is a plain string rather than an
// object still decodes.
TEST(DecodeUpdateTest, ChoosesTheRecordByKind) {
  struct Case {
    std::string raw;
    size_t index;  // of the variant
  };
  const std::vector<Case> cases = {
      {R"({"sessionUpdate":"plan","entries":[{"content":"a","status":"pending","priority":"low"}]})",
       0},
      {R"({"sessionUpdate":"tool_call","toolCallId":"c1"})", 1},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed"})", 2},
      {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"a"}})", 3},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}})", 3},
      {R"({"sessionUpdate":"agent_thought_chunk","content":"not a block"})", 3},
      {R"({"sessionUpdate":"current_mode_update","currentModeId":"code"})", 4},
      {R"({"sessionUpdate":"session_info_update","title":"T"})", 5},
      {R"({"sessionUpdate":"config_option_update","configOptions":[{"type":"select","id":"m","name":"M","currentValue":"a"}]})",
       6},
      {R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"x","extra":1}]})",
       7},
  };
  for (const auto& c : cases) {
    auto update = DecodeUpdate(c.raw);
    ASSERT_TRUE(update) << c.raw << ": " << update.error().Message();
    EXPECT_EQ(update->index(), c.index) << c.raw;
  }
}

TEST(DecodeUpdateTest, KeepsFreeFormParts) {
  auto chunk = DecodeUpdate(
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a","n":1.50}})");
  ASSERT_TRUE(chunk);
  // The content member comes back as its source text, byte for byte: 1.50 keeps its trailing zero.
  EXPECT_EQ(std::get<ContentChunk>(*chunk).Content, R"({"type":"text","text":"a","n":1.50})");

  auto commands = DecodeUpdate(
      R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"x","extra":{"k":true}}]})");
  ASSERT_TRUE(commands);
  const auto& list = std::get<AvailableCommandsUpdate>(*commands).AvailableCommands;
  ASSERT_EQ(list.size(), 1u);
  // Each command is kept as a whole JSON map, so a member the decoder does not model, such as
  // extra, survives.
  EXPECT_EQ(list[0], base::JSONMap(base::Json::parse(R"({"name":"x","extra":{"k":true}})")));
}

TEST(DecodeUpdateTest, Failures) {
  struct Case {
    std::string raw;
    std::string error;
  };
  // A missing sessionUpdate reads as the empty name and fails as an unknown update; a mistyped
  // tool call id fails with the JSON decoder's own text.
  const std::vector<Case> cases = {
      {R"({"sessionUpdate":"usage_update"})",
       R"(acp/client: unknown session update "usage_update")"},
      {R"({})", R"(acp/client: unknown session update "")"},
      {R"({"sessionUpdate":"tool_call","toolCallId":5})",
       "json: cannot unmarshal number into Go value of type string"},
  };
  for (const auto& c : cases) {
    auto update = DecodeUpdate(c.raw);
    ASSERT_FALSE(update) << c.raw;
    EXPECT_EQ(update.error().Message(), c.error) << c.raw;
  }
  // These fail too, though their messages are not pinned.
  EXPECT_FALSE(DecodeUpdate(R"({"sessionUpdate":7})"));
  EXPECT_FALSE(DecodeUpdate("not json"));
}

}  // namespace
}  // namespace nuvrel::acp::client
