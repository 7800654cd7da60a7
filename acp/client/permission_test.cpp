/*
 * Table tests for the two permission functions. They cover mode and kind matching with trimming
 * and case, the fallback to the first option, asking the user when no usable id exists, and the
 * exact-kind check in AutoResponse.
 */
#include "acp/client/permission.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuvrel::acp::client {
namespace {

// Builds a request from (id, kind) pairs, using each id as the option's name too.
schema::RequestPermissionRequest Offering(
    std::vector<std::pair<std::string, std::string>> options) {
  schema::RequestPermissionRequest req;
  for (auto& [id, kind] : options)
    req.Options.push_back({.OptionID = id, .Name = id, .Kind = kind});
  return req;
}

TEST(ResolveApproveAllOnceTest, Table) {
  struct Case {
    const char* name;
    std::string mode;
    schema::RequestPermissionRequest request;
    PermissionResolution want;
  };
  // "kinds and ids trimmed": the blank-id allow option is skipped, and " Allow_Once " still
  // matches, giving "once".
  const std::vector<Case> cases = {
      {"first allowing option",
       "FULL_ACCESS ",
       Offering({{"r", "reject_once"}, {"always", "allow_always"}, {"once", "allow_once"}}),
       {kResolutionAutoSelect, "always"}},
      {"kinds and ids trimmed",
       "full_access",
       Offering({{"  ", "allow_once"}, {" once ", " Allow_Once "}}),
       {kResolutionAutoSelect, "once"}},
      {"only rejections: the first option",
       "full_access",
       Offering({{"r1", "reject_once"}, {"r2", "reject_always"}}),
       {kResolutionAutoSelect, "r1"}},
      {"first option without id",
       "full_access",
       Offering({{" ", "reject_once"}}),
       {kResolutionAskUser, ""}},
      {"no options", "full_access", Offering({}), {kResolutionAskUser, ""}},
      {"other mode", "manual", Offering({{"once", "allow_once"}}), {kResolutionDefer, ""}},
  };
  for (const auto& c : cases) {
    // The agent name is passed but cannot change any result.
    EXPECT_EQ(ResolveApproveAllOnce(c.mode, "any-agent", c.request), c.want) << c.name;
  }
}

TEST(AutoResponseTest, Table) {
  struct Case {
    PermissionResolution resolution;
    AutoOutcome want;
  };
  // A padded id is trimmed. A blank id, another kind, or a kind in different case all give the
  // empty outcome.
  const std::vector<Case> cases = {
      {{kResolutionAutoSelect, " once "}, {"selected", "once", true}},
      {{kResolutionAutoSelect, "  "}, {"", "", false}},
      {{kResolutionAskUser, "once"}, {"", "", false}},
      {{"Auto_Select", "once"}, {"", "", false}},
  };
  for (const auto& c : cases) {
    auto got = AutoResponse(c.resolution);
    EXPECT_EQ(got.Outcome, c.want.Outcome) << c.resolution.Kind << "/" << c.resolution.OptionID;
    EXPECT_EQ(got.OptionID, c.want.OptionID);
    EXPECT_EQ(got.ok, c.want.ok);
  }
}

}  // namespace
}  // namespace nuvrel::acp::client
