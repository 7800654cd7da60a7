/*
 * Checks the exact compact JSON these encoders produce and that a request survives a round trip.
 * Also checks that a failed decode leaves its target untouched. The expected strings fix the key
 * order as ToJson inserts the keys.
 */
#include "sdk/subagent/subagent.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nuvrel::sdk::subagent {
namespace {

using base::Json;

std::string Encode(const Json& json) {
  return base::MustMarshal(json);
}

// What session::ToJson gives for a default Session. Its time fields are written even at their zero
// value, so every expectation built on a default record embeds this text.
constexpr char kZeroSession[] =
    R"({"controller":{"attached_at":"0001-01-01T00:00:00Z"},)"
    R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})";

// Returns a default response. It exists only to put a non-null handle into a SpawnContext and show
// that the encoding leaves the handle out.
class NoApprovals : public ApprovalRequester {
 public:
  base::Result<ApprovalResponse> RequestSubagentApproval(const base::Context&,
                                                         const ApprovalRequest&) override {
    return ApprovalResponse{};
  }
};

TEST(SubagentJsonTest, NestedRecordsAreAlwaysWrittenAndHandlesNever) {
  SpawnContext spawn;
  spawn.CWD = "/work";
  spawn.ApprovalRequester = std::make_shared<NoApprovals>();
  EXPECT_EQ(Encode(ToJson(spawn)),
            std::string(R"({"session_ref":{},"session":)") + kZeroSession + R"(,"cwd":"/work"})");

  ApprovalRequest empty;
  EXPECT_EQ(Encode(ToJson(empty)),
            std::string(R"({"session_ref":{},"session":)") + kZeroSession + R"(,"tool_call":{}})");

  ApprovalRequest req;
  req.SessionRef.SessionID = "s-1";
  req.Session.SessionID = "s-1";
  // Unix time zero is not the zero Time, so CreatedAt is written as a real timestamp while
  // UpdatedAt keeps the zero form.
  req.Session.CreatedAt = base::Time::FromUnix(0, 0);
  req.TaskID = "task-4";
  req.Agent = "reviewer";
  req.Mode = "ask";
  req.ToolCall = {.ID = "c1",
                  .Name = "BASH",
                  .Kind = "execute",
                  .Title = "rm -rf build",
                  .Status = "pending",
                  .RawInput = Json::parse(R"({"command":"rm -rf build","cwd":"/w"})")};
  // The second option's empty Name is dropped from its object, while its id and kind stay.
  req.Options = {{.ID = "allow", .Name = "Allow", .Kind = "allow_once"},
                 {.ID = "deny", .Name = "", .Kind = "reject_once"}};
  EXPECT_EQ(
      Encode(ToJson(req)),
      R"({"session_ref":{"session_id":"s-1"},"session":{"session_id":"s-1",)"
      R"("controller":{"attached_at":"0001-01-01T00:00:00Z"},"created_at":"1970-01-01T00:00:00Z",)"
      R"("updated_at":"0001-01-01T00:00:00Z"},"task_id":"task-4","agent":"reviewer","mode":"ask",)"
      R"("tool_call":{"id":"c1","name":"BASH","kind":"execute","title":"rm -rf build","status":"pending",)"
      R"("raw_input":{"command":"rm -rf build","cwd":"/w"}},)"
      R"("options":[{"id":"allow","name":"Allow","kind":"allow_once"},{"id":"deny","kind":"reject_once"}]})");

  ApprovalRequest back;
  // The defaulted operator== compares every field, raw_input's map included.
  ASSERT_TRUE(FromJson(ToJson(req), back));
  EXPECT_EQ(back, req);

  EXPECT_EQ(Encode(ToJson(ApprovalResponse{})), "{}");
  EXPECT_EQ(Encode(ToJson(
                ApprovalResponse{.Outcome = "selected", .OptionID = "allow", .Approved = true})),
            R"({"outcome":"selected","option_id":"allow","approved":true})");
}

TEST(SubagentJsonTest, DecodeSpawnContextAndErrors) {
  SpawnContext spawn;
  ASSERT_TRUE(FromJson(
      Json::parse(
          R"({"session_ref":{"session_id":"s"},"cwd":"/w","task_id":"task-1","mode":"auto"})"),
      spawn));
  EXPECT_EQ(spawn.SessionRef.SessionID, "s");
  EXPECT_EQ(spawn.CWD, "/w");
  EXPECT_EQ(spawn.TaskID, "task-1");
  EXPECT_EQ(spawn.Mode, "auto");
  EXPECT_EQ(spawn.ApprovalRequester, nullptr);

  ApprovalRequest kept;
  kept.Agent = "kept";
  // The first option's id is a number where a string is expected. The decode fails, and Agent
  // keeps the value set before the call.
  auto bad = FromJson(Json::parse(R"({"options":[{"id":1}]})"), kept);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "json: cannot unmarshal number into Go value of type string");
  EXPECT_EQ(kept.Agent, "kept");
  EXPECT_FALSE(FromJson(Json::parse(R"({"tool_call":{"raw_input":"x"}})"), kept));
}

}  // namespace
}  // namespace nuvrel::sdk::subagent
