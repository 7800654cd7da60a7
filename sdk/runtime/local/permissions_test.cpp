/*
 * Exercises the grants of one turn from end to end. It covers how the grant store widens policy
 * options and sandbox constraints, how path rules merge, how the model's request is parsed and its
 * paths resolved, the approval title, and the request_permissions tool's call against a fake
 * approval requester. The tool tests share one fixture whose session works in /w and whose grant
 * store is read back after each call, so they check both what the model is told and what later
 * calls would be allowed. The last test checks where the runtime's tool wrapping places the
 * permission tool among the agent's tools.
 */
#include "sdk/runtime/local/permissions.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/testing/temp_dir.h"
#include "base/text/path.h"
#include "sdk/runtime/local/testing_test.h"
#include "tests/support/func_tool.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using base::Json;
using testing::FakeRequester;

using testing::J;

// Marshals with sorted keys, so JSON built in different ways compares as one canonical string.
std::string Sorted(const Json& value) {
  return base::MustMarshal(base::SortKeys(value));
}

std::vector<std::string> Strings(std::initializer_list<const char*> list) {
  return {list.begin(), list.end()};
}

TEST(GrantStoreTest, GrantsWidenOptionsOnceAndOnlyGrow) {
  permissionGrantStore store;
  // Entries are trimmed and the blank one is dropped, so the read grants are {"/r"} after this
  // call and {"/r", "/r2"} after the next; the write grants end as {"/w", "/opt"}.
  add(&store, {" /r ", "", "/r"}, {"/w"}, false);
  add(&store, {"/r", "/r2"}, {"/w", "/opt"}, false);

  const policy::ModeOptions options{.WorkspaceRoot = " /ws ",
                                    .TempRoot = "/tmp",
                                    .ExtraReadRoots = {"/r2", "/base"},
                                    .ExtraWriteRoots = {" /opt"}};
  // Grants go after the options' own roots and skip what is already there: reads {"/r2","/base"}
  // plus {"/r","/r2"} give {"/r2","/base","/r"}, and the trimmed " /opt" absorbs the granted
  // "/opt".
  const policy::ModeOptions got = applyToOptions(&store, options);
  // The copy also trims the workspace root.
  EXPECT_EQ(got.WorkspaceRoot, "/ws");
  EXPECT_EQ(got.ExtraReadRoots, Strings({"/r2", "/base", "/r"}));
  EXPECT_EQ(got.ExtraWriteRoots, Strings({"/opt", "/w"}));
  EXPECT_EQ(options.ExtraReadRoots, Strings({"/r2", "/base"}));  // the input is left alone

  // An absent store widens nothing and grants nothing.
  add(nullptr, {"/x"}, {"/y"}, true);
  EXPECT_EQ(applyToOptions(nullptr, options), policy::CloneModeOptions(options));
  const sandbox::Constraints c{.Route = " sandbox ", .PathRules = {{" /a ", ""}}};
  // Even without a store the constraints come back normalised, not as passed in.
  EXPECT_EQ(applyToConstraints(nullptr, c), sandbox::NormalizeConstraints(c));
}

TEST(GrantStoreTest, ConstraintsGetTheGrantedRulesAndNetwork) {
  permissionGrantStore store;
  // Each name says how the base treats the path: /rw-already is already read-write yet granted
  // only read, and /ro-already is read-only yet granted write.
  add(&store, {"/rw-already", "/new-read"}, {"/ro-already", "/new-write"}, false);
  const sandbox::Constraints base{.Route = "sandbox",
                                  .Backend = "bwrap",
                                  .Permission = "workspace_write",
                                  .Isolation = "container",
                                  .Network = "inherit",
                                  .PathRules = {{"/rw-already/", "read_write"},
                                                {"/ro-already", "read_only"}},
                                  .Workspace = "/w"};
  sandbox::Constraints got = applyToConstraints(&store, base);
  // The cleaned base keeps its order. The read grant cannot lower /rw-already, the write grant
  // raises /ro-already in place, and the new paths follow, with read grants ahead of write grants.
  const std::vector<sandbox::PathRule> want{{"/rw-already", "read_write"},
                                            {"/ro-already", "read_write"},
                                            {"/new-read", "read_only"},
                                            {"/new-write", "read_write"}};
  EXPECT_EQ(got.PathRules, want);
  // No network grant yet, so the policy's own network setting passes through untouched.
  EXPECT_EQ(got.Network, "inherit");
  EXPECT_EQ(got.Route, "sandbox");
  EXPECT_EQ(got.Backend, "bwrap");
  EXPECT_EQ(got.Workspace, "/w");

  add(&store, {}, {}, true);
  add(&store, {}, {}, false);  // never revoked
  // Once granted, the network is enabled on every route, overriding even an explicit "disabled".
  for (const char* route : {"sandbox", "host", ""}) {
    got = applyToConstraints(&store, {.Route = route, .Network = "disabled"});
    EXPECT_EQ(got.Network, "enabled") << route;
  }
}

TEST(GrantStoreTest, MergePermissionPathRules) {
  const struct {
    const char* name;
    std::vector<sandbox::PathRule> base;
    std::vector<sandbox::PathRule> granted;
    std::vector<sandbox::PathRule> want;
  } cases[] = {
      {"base cleaned and defaulted",
       {{" /a//b/ ", ""}, {"", "read_write"}, {".", "read_only"}},
       {},
       {{"/a/b", "read_only"}, {"", "read_write"}, {".", "read_only"}}},
      {"read grant never lowers",
       {{"/a", "read_write"}},
       {{"/a/", "read_only"}, {"/a", ""}},
       {{"/a", "read_write"}}},
      {"write grant raises anything else",
       {{"/a", "read_only"}, {"/b", "custom"}},
       {{"/a", "read_write"}, {"/b", "read_write"}},
       {{"/a", "read_write"}, {"/b", "read_write"}}},
      {"later duplicate of the base takes the index",
       {{"/a", "read_only"}, {"/a/.", "read_only"}},
       {{"/a", "read_write"}},
       {{"/a", "read_only"}, {"/a", "read_write"}}},
      {"blank and dot grants skipped, new ones appended once",
       {},
       {{" ", "read_write"}, {".", "read_write"}, {"/n", ""}, {"/n", "read_write"}},
       {{"/n", "read_write"}}},
  };
  // Base rules are cleaned and defaulted but never dropped, even when blank, "." or duplicated;
  // blank and "." are skipped only among grants. A grant matching two cleaned base entries raises
  // the later one. A new path granted twice is appended once and then raised by its second,
  // read-write grant.
  for (const auto& c : cases) {
    EXPECT_EQ(mergePermissionPathRules(c.base, c.granted), c.want) << c.name;
  }
}

TEST(GrantRequestTest, ParseErrors) {
  const struct {
    const char* args;
    const char* want;
  } cases[] = {
      {R"({"permissions":{"network":{"enabled":true}}})",
       "request_permissions requires a non-empty reason"},
      {R"({"reason":"  ","permissions":{"network":{"enabled":true}}})",
       "request_permissions requires a non-empty reason"},
      {R"({"reason":1,"permissions":{"network":{"enabled":true}}})",
       "request_permissions requires a non-empty reason"},
      {R"({"reason":"r","permissions":{}})", "request_permissions requires at least one permission"},
      {R"({"reason":"r","permissions":["network"]})",
       "request_permissions requires at least one permission"},
      {R"({"reason":"r"})", "request_permissions requires at least one permission"},
      {R"({"reason":"r","permissions":{"shell":true}})",
       "request_permissions requires at least one non-empty filesystem path or "
       "network.enabled=true"},
      {R"({"reason":"r","permissions":{"network":{"enabled":false}}})",
       "request_permissions requires at least one non-empty filesystem path or "
       "network.enabled=true"},
      {R"({"reason":"r","permissions":{"network":{"enabled":"true"}}})",
       "request_permissions requires at least one non-empty filesystem path or "
       "network.enabled=true"},
      {R"({"reason":"r","permissions":{"file_system":{"read":["  ", 3]}}})",
       "request_permissions requires at least one non-empty filesystem path or "
       "network.enabled=true"},
  };
  for (const auto& c : cases) {
    // The reason is checked first (the first three cases carry a valid network request). Next,
    // permissions must be a non-empty object. Last, it must yield a usable path or a boolean true
    // network flag; unknown keys, the string "true", and blank or non-string paths all count as
    // nothing.
    auto got = parsePermissionGrantRequest(J(c.args), "/w");
    ASSERT_FALSE(got) << c.args;
    EXPECT_EQ(got.error().Message(), c.want) << c.args;
  }
}

TEST(GrantRequestTest, ParseReadsPathsAndNetwork) {
  // A file_system value that is not an object is ignored rather than rejected, so the network flag
  // alone carries this request; the reason comes back trimmed.
  auto got = parsePermissionGrantRequest(
      J(R"({"reason":" need data ","permissions":{"file_system":["/ignored"],"network":{"enabled":true}}})"),
      "/w");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->reason, "need data");
  EXPECT_TRUE(got->read.empty());
  EXPECT_TRUE(got->network);

  // Only string entries of array fields count: 1 and " " are dropped, "data" resolves against /w,
  // and a write given as a plain string yields no paths.
  got = parsePermissionGrantRequest(
      J(R"({"reason":"r","permissions":{"file_system":{"read":[1," ","data"],"write":"/no"}}})"),
      "/w");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->read, Strings({"/w/data"}));
  EXPECT_TRUE(got->write.empty());
  EXPECT_FALSE(got->network);
}

TEST(GrantRequestTest, ResolvePermissionPath) {
  auto home = base::HomeDir();
  ASSERT_TRUE(home);
  const struct {
    const char* path;
    const char* base;
    std::string want;
  } cases[] = {
      {"data", "/w", "/w/data"},
      {" ./x/../y ", "/w", "/w/y"},
      {"data", " ", "data"},
      {"a//b/", "", "a/b"},
      {"/abs/../p", "/w", "/p"},
      {"~/notes", "/w", base::path::Join(*home, "notes")},
      {"~", "/w", "/w/~"},
      {"  ", "/w", ""},
  };
  // A blank base leaves relative paths relative but still cleaned, and an absolute path ignores
  // the base. Only "~/" is expanded, so a bare "~" is joined to the base like any relative name.
  for (const auto& c : cases) {
    EXPECT_EQ(resolvePermissionPath(c.path, c.base), c.want) << c.path;
  }
}

TEST(GrantRequestTest, ResolvePermissionPathFollowsSymbolicLinks) {
  testing::LinkedWorkspace linked;
  // The link inside the workspace is followed, so the grant names the target rather than the link.
  EXPECT_EQ(resolvePermissionPath("data", linked.workspace), linked.target);
  // A path not created yet under the link reads as the same path under its target.
  EXPECT_EQ(resolvePermissionPath("data/new/file", linked.workspace), linked.target + "/new/file");
}

TEST(GrantRequestTest, Title) {
  // Write paths are listed before read paths, each list joined by ", " and the parts by "; ", in
  // the order given.
  EXPECT_EQ(requestPermissionTitle({}, {"/w/a", "/w/b"}, true),
            "request_permissions write /w/a, /w/b; network");
  EXPECT_EQ(requestPermissionTitle({"/r"}, {"/w"}, false), "request_permissions write /w; read /r");
  EXPECT_EQ(requestPermissionTitle({}, {}, false), "request_permissions");
}

class RequestPermissionsToolTest : public ::testing::Test {
 protected:
  std::shared_ptr<requestPermissionsTool> Tool(std::shared_ptr<FakeRequester> requester) {
    // The mode and call ID carry spaces so the tests can see them trimmed in what the requester
    // and the result receive; passing null builds a tool with no approval requester.
    return std::make_shared<requestPermissionsTool>(requestPermissionsTool::Fields{
        .Session = session_,
        .SessionRef = session_.Ref(),
        .Mode = " auto-review ",
        .RunID = "run-2",
        .TurnID = "turn-3",
        .Approval = std::move(requester),
        .Grants = grants_,
    });
  }
  tool::Call CallWith(std::string input) {
    return {.ID = " call-1 ", .Name = "request_permissions", .Input = std::move(input)};
  }

  base::Context ctx_;
  // CWD /w is the base that relative paths in the requests resolve against.
  session::Session session_ = [] {
    session::Session s;
    s.AppName = "app";
    s.SessionID = "s1";
    s.CWD = "/w";
    return s;
  }();
  // Shared by every tool the fixture builds, so a test can read back what its calls granted.
  std::shared_ptr<permissionGrantStore> grants_ = std::make_shared<permissionGrantStore>();
};

TEST_F(RequestPermissionsToolTest, Definition) {
  const tool::Definition def = Tool(nullptr)->Definition();
  EXPECT_EQ(def.Name, "request_permissions");
  EXPECT_EQ(def.Description,
            "Request a narrow permission grant for specific filesystem paths or network access "
            "before retrying an operation that the sandbox cannot currently perform.");
  EXPECT_TRUE(def.Metadata.IsAbsent());
  // The schema requires reason and permissions, and forbids unknown keys inside permissions and
  // its two sections; the top level sets no such rule.
  EXPECT_EQ(
      Sorted(def.InputSchema.Get()),
      R"({"properties":{"permissions":{"additionalProperties":false,"description":"Narrow permissions being requested.","properties":{"file_system":{"additionalProperties":false,"properties":{"read":{"description":"Directories or files to grant read access to.","items":{"type":"string"},"type":"array"},"write":{"description":"Directories or files to grant read/write access to.","items":{"type":"string"},"type":"array"}},"type":"object"},"network":{"additionalProperties":false,"properties":{"enabled":{"description":"Set true to request network access.","type":"boolean"}},"type":"object"}},"type":"object"},"reason":{"description":"Short explanation of why this extra permission is required for the current task.","type":"string"}},"required":["reason","permissions"],"type":"object"})");
}

TEST_F(RequestPermissionsToolTest, ApprovedRequestIsGrantedAndReported) {
  auto requester = std::make_shared<FakeRequester>();
  const std::string input =
      R"({"reason":" tests need it ","permissions":{"file_system":{"write":["out","/abs"],"read":["in"]},"network":{"enabled":true}},"extra":1})";
  // The unknown "extra" key is tolerated, and the FakeRequester's default answer acts as an
  // approval here.
  auto result = Tool(requester)->Call(ctx_, CallWith(input));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_FALSE(result->IsError);
  EXPECT_EQ(result->ID, "call-1");
  EXPECT_EQ(result->Name, "request_permissions");
  // Relative paths are reported resolved against /w, with writes in their given order; the same
  // payload is both the single JSON part and the Meta.
  const std::string granted =
      R"({"approved":true,"granted":{"file_system":{"read":["/w/in"],"write":["/w/out","/abs"]},"network":{"enabled":true}}})";
  ASSERT_EQ(result->Content.size(), 1u);
  EXPECT_EQ(result->Content[0].JSONValue().value_or(""), granted);
  EXPECT_EQ(Sorted(result->Meta.Get()), granted);

  const auto requests = requester->requests();
  ASSERT_EQ(requests.size(), 1u);
  const ApprovalRequest& req = requests[0];
  EXPECT_EQ(req.SessionRef.SessionID, "s1");
  EXPECT_EQ(req.Session.CWD, "/w");
  EXPECT_EQ(req.RunID, "run-2");
  EXPECT_EQ(req.TurnID, "turn-3");
  EXPECT_EQ(req.Mode, "auto-review");
  EXPECT_EQ(req.Tool.Name, "request_permissions");
  EXPECT_EQ(req.Call.Input, input);
  ASSERT_TRUE(req.Approval);
  const session::ProtocolToolCall& shown = req.Approval->ToolCall;
  EXPECT_EQ(shown.ID, "call-1");
  EXPECT_EQ(shown.Name, "request_permissions");
  EXPECT_EQ(shown.Kind, "permission");
  // The title shows the resolved paths, while RawInput keeps the input as sent, extra key
  // included.
  EXPECT_EQ(shown.Title, "request_permissions write /w/out, /abs; read /w/in; network");
  EXPECT_EQ(shown.Status, "pending");
  EXPECT_EQ(Sorted(shown.RawInput.Get()), Sorted(J(input)));
  EXPECT_EQ(req.Approval->Options,
            (std::vector<session::ProtocolApprovalOption>{
                {.ID = "allow_once", .Name = "Allow once", .Kind = "allow_once"},
                {.ID = "reject_once", .Name = "Reject once", .Kind = "reject_once"}}));
  // The trimmed reason appears twice in the metadata, as approval_reason and as justification,
  // next to the resolved grant.
  EXPECT_EQ(
      Sorted(req.Metadata.Get()),
      R"({"additional_permissions":{"file_system":{"read":["/w/in"],"write":["/w/out","/abs"]},"network":{"enabled":true}},"approval_reason":"tests need it","justification":"tests need it","sandbox_permissions":"with_additional_permissions"})");

  // The approval alone recorded the grant in the shared store, so later calls in the turn would
  // see these roots and the network enabled.
  const policy::ModeOptions widened = applyToOptions(grants_.get(), {});
  EXPECT_EQ(widened.ExtraReadRoots, Strings({"/w/in"}));
  EXPECT_EQ(widened.ExtraWriteRoots, Strings({"/w/out", "/abs"}));
  EXPECT_EQ(applyToConstraints(grants_.get(), {}).Network, "enabled");
}

TEST_F(RequestPermissionsToolTest, RefusalsGrantNothing) {
  const std::string input = R"({"reason":"r","permissions":{"file_system":{"read":["/r"]}}})";
  const struct {
    const char* name;
    ApprovalResponse answer;
    const char* want;
  } cases[] = {
      {"nothing said",
       {.Outcome = " cancelled "},
       R"({"approved":false,"error":"permission request was rejected","outcome":"cancelled","review_text":""})"},
      {"review text only",
       {.OptionID = "reject_once", .ReviewText = " too broad "},
       R"({"approved":false,"error":"too broad","outcome":"","review_text":"too broad"})"},
      {"reason first",
       {.Reason = "no", .ReviewText = "too broad"},
       R"({"approved":false,"error":"no","outcome":"","review_text":"too broad"})"},
  };
  // The error text is the first non-blank of Reason, then ReviewText, then a fixed rejection
  // message. The outcome and review text are reported trimmed, and the option ID is not reported.
  for (const auto& c : cases) {
    auto requester = std::make_shared<FakeRequester>(
        [&](const base::Context&, const ApprovalRequest&) { return c.answer; });
    auto result = Tool(requester)->Call(ctx_, CallWith(input));
    ASSERT_TRUE(result) << c.name;
    EXPECT_TRUE(result->IsError) << c.name;
    EXPECT_EQ(result->Content[0].JSONValue().value_or(""), c.want) << c.name;
  }

  // With no requester the call still succeeds, as an error result carrying only the message.
  auto no_requester = Tool(nullptr)->Call(ctx_, CallWith(input));
  ASSERT_TRUE(no_requester);
  EXPECT_TRUE(no_requester->IsError);
  EXPECT_EQ(no_requester->Content[0].JSONValue().value_or(""),
            R"({"error":"permission request cannot be reviewed because no approval requester is configured"})");

  const base::Error down = base::Error::New("reviewer is down");
  auto failing = std::make_shared<FakeRequester>(
      [&](const base::Context&, const ApprovalRequest&) -> base::Result<ApprovalResponse> {
        return std::unexpected(down);
      });
  // A requester failure is returned as the call's own error, not wrapped in a result.
  auto failed = Tool(failing)->Call(ctx_, CallWith(input));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(down));

  // None of the refusals, the missing requester or the failure left a grant behind.
  EXPECT_TRUE(applyToOptions(grants_.get(), {}).ExtraReadRoots.empty());
}

TEST_F(RequestPermissionsToolTest, CallErrorsBeforeAsking) {
  auto requester = std::make_shared<FakeRequester>();
  // An array as input is rejected at decoding, before any field is read.
  auto bad = Tool(requester)->Call(ctx_, CallWith("[1]"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("tool: invalid json input: ")) << bad.error().Message();
  // JSON null counts as no arguments, so the missing reason is what fails.
  auto null_args = Tool(requester)->Call(ctx_, CallWith("null"));
  ASSERT_FALSE(null_args);
  EXPECT_EQ(null_args.error().Message(), "request_permissions requires a non-empty reason");

  auto [done, cancel] = base::WithCancel(ctx_);
  cancel();
  // A context cancelled before the call ends it with a Canceled error, and none of the three calls
  // reached the requester.
  auto cancelled = Tool(requester)->Call(
      done, CallWith(R"({"reason":"r","permissions":{"network":{"enabled":true}}})"));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::Canceled));
  EXPECT_TRUE(requester->requests().empty());
}

class WrapToolsForRuntimeTest : public testing::StoreFixture {};

TEST_F(WrapToolsForRuntimeTest, RequestPermissionsIsPlacedOnce) {
  auto rt = NewRuntime(Config());
  auto tool = [](const char* name) {
    return std::make_shared<testsupport::FuncTool>(tool::Definition{.Name = name});
  };
  auto names = [&](std::vector<std::shared_ptr<tool::Tool>> tools) {
    runtime::AgentSpec spec{.Tools = std::move(tools)};
    std::vector<std::string> out;
    // Every tool of the wrapped list is named, with "*" marking the runtime's own permission tool
    // rather than an agent tool of the same name.
    for (const auto& t : rt->wrapToolsForRuntime({}, {}, spec, "auto-review", nullptr, "r", "t",
                                                 nullptr)) {
      const bool ours = std::dynamic_pointer_cast<requestPermissionsTool>(t) != nullptr;
      out.push_back(t->Definition().Name + (ours ? "*" : ""));
    }
    return out;
  };
  // An empty list stays empty, but a list holding only null still gets the permission tool. The
  // expected lists also hold a TASK entry, added when none is present. An agent tool whose trimmed
  // name matches request_permissions in any letter case is replaced in place by the runtime's
  // tool, and a later tool of that name is dropped.
  EXPECT_TRUE(names({}).empty());
  EXPECT_EQ(names({nullptr}), Strings({"request_permissions*"}));
  EXPECT_EQ(names({tool("BASH"), nullptr, tool("PLAN")}),
            Strings({"BASH", "PLAN", "TASK", "request_permissions*"}));
  EXPECT_EQ(names({tool("READ"), tool(" Request_Permissions "), tool("SPAWN"),
                   tool("request_permissions"), tool("TASK")}),
            Strings({"READ", "request_permissions*", "SPAWN", "TASK"}));
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
