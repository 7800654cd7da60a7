/*
 * Tests the policy contract: the memory registry's name keys and its registration failures,
 * NamedMode's default allow and how it copies input and decision, the clone functions'
 * normalisation, and the JSON form of ModeOptions, ToolContext and Decision. Small helpers build
 * named modes, turn JSON into text, and send a record through ToJson, text and FromJson, so that
 * each test compares whole records. The PrintTo overloads make gtest print a failing record as its
 * JSON.
 */
#include "sdk/policy/policy.h"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nuvrel::sdk::policy {

// Readable records in test failures.
void PrintTo(const Decision& decision, std::ostream* os) {
  *os << base::MustMarshal(ToJson(decision));
}
void PrintTo(const ToolContext& input, std::ostream* os) {
  *os << base::MustMarshal(ToJson(input));
}

namespace {

using base::Json;

// Leaving out the function gives a mode whose Decide is empty, which allows every call.
std::shared_ptr<NamedMode> Named(std::string id, NamedMode::DecideFunc decide = {}) {
  return std::make_shared<NamedMode>(std::move(id), std::move(decide));
}

std::string Encode(const Json& json) {
  return base::MustMarshal(json);
}

// The record goes through marshalled text, not just a Json value, so the text form is tested too.
// A parse or decode failure is reported as a test failure, and a default T comes back, which the
// caller's equality check then also flags.
template <typename T>
T RoundTrip(const T& in) {
  auto parsed = base::Parse(Encode(ToJson(in)));
  EXPECT_TRUE(parsed) << parsed.error().Message();
  T out{};
  auto ok = FromJson(*parsed, out);
  EXPECT_TRUE(ok) << ok.error().Message();
  return out;
}

// A fixed approval with one allow option, for tests that need a non-empty Approval to show it is
// copied and encoded.
session::ProtocolApproval Approval() {
  session::ProtocolApproval approval;
  approval.ToolCall = {.ID = "call-1",
                       .Name = "BASH",
                       .Kind = "execute",
                       .Title = "BASH ls",
                       .Status = "pending",
                       .RawInput = Json{{"command", "ls"}}};
  approval.Options = {{.ID = "allow_once", .Name = "Allow once", .Kind = "allow_once"}};
  return approval;
}

TEST(RegistryTest, NamesAreTrimmedAndLowerCased) {
  auto registry = NewMemory({Named(" Manual "), Named("auto-review")});
  ASSERT_TRUE(registry) << registry.error().Message();
  const auto ctx = base::Context::Background();
  // Each spelling trims and lower-cases to the key "manual". Name() still returns the ID trimmed
  // with its case kept, so it gives "Manual".
  for (const char* name : {"manual", "MANUAL", "manual ", " Manual\t"}) {
    auto found = (*registry)->Lookup(ctx, name);
    ASSERT_TRUE(found) << name;
    EXPECT_TRUE(found->Found) << name;
    ASSERT_NE(found->Mode, nullptr) << name;
    EXPECT_EQ(found->Mode->Name(), "Manual");
  }
  // An unknown name is not an error: Lookup succeeds with Found false and a null mode.
  auto missing = (*registry)->Lookup(ctx, "strict");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Found);
  EXPECT_EQ(missing->Mode, nullptr);
}

TEST(RegistryTest, TheLastRegistrationOfANameWins) {
  auto first = Named("review");
  // "review" and "REVIEW" share the key "review", so the second registration replaces the first
  // and Lookup returns that exact pointer.
  auto second = Named("REVIEW");
  auto registry = NewMemory({first, second});
  ASSERT_TRUE(registry);
  auto found = (*registry)->Lookup(base::Context::Background(), "Review");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Mode, second);
}

TEST(RegistryTest, RegistrationErrorsRegisterNothing) {
  MemoryRegistry registry;
  // The free Register checks the registry pointer before it looks at the mode.
  EXPECT_EQ(Register(nullptr, Named("x")).error().Message(), "sdk/policy: registry is nil");
  EXPECT_EQ(registry.Register(nullptr).error().Message(), "sdk/policy: mode is required");
  // A name of only whitespace trims to empty and fails in the same way as an empty ID.
  EXPECT_EQ(registry.Register(Named(" \t ")).error().Message(),
            "sdk/policy: mode name is required");
  // None of the failures stored anything, so even a lookup of the empty name finds nothing.
  auto found = registry.Lookup(base::Context::Background(), "");
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->Found);

  // NewMemory stops at the first failure and gives no registry.
  auto failed = NewMemory({Named("a"), Named(""), nullptr});
  // Named("") fails before the nullptr entry is reached, so the error is the name error and not
  // "mode is required".
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "sdk/policy: mode name is required");
}

TEST(NamedModeTest, WithoutAFunctionEveryCallIsAllowed) {
  // Passing nullptr leaves Decide empty; the decision is then exactly Action "allow" with every
  // other field at its default.
  NamedMode mode(" open ", nullptr);
  EXPECT_EQ(mode.Name(), "open");
  auto decision = mode.DecideTool(base::Context::Background(), ToolContext{});
  ASSERT_TRUE(decision);
  EXPECT_EQ(*decision, Decision{.Action = kActionAllow});
}

TEST(NamedModeTest, DecisionsAreTrimmedAndErrorsPassUnchanged) {
  // Every string is padded, so the result shows CloneDecision trimming the action and reason, and,
  // through constraint normalisation, the route and both parts of each path rule.
  NamedMode padded("m", [](const base::Context&, const ToolContext&) {
    return base::Result<Decision>(
        Decision{.Action = "  ask_approval ",
                 .Reason = "\tneeds a look\n",
                 .Constraints = {.Route = " sandbox ", .PathRules = {{" /w ", " read_write "}}}});
  });
  auto decision = padded.DecideTool(base::Context::Background(), ToolContext{});
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->Action, kActionAskApproval);
  EXPECT_EQ(decision->Reason, "needs a look");
  EXPECT_EQ(decision->Constraints,
            (sandbox::Constraints{.Route = "sandbox", .PathRules = {{"/w", "read_write"}}}));

  // SameAs checks that the function's own error object reaches the caller, not merely an equal
  // message.
  const base::Error boom = base::Error::New("mode failed");
  NamedMode failing("m", [boom](const base::Context&, const ToolContext&) {
    return base::Result<Decision>(std::unexpected(boom));
  });
  auto failed = failing.DecideTool(base::Context::Background(), ToolContext{});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(boom));
}

TEST(NamedModeTest, TheModeAndTheCallerShareNothing) {
  ToolContext kept;
  Decision handed_out{.Action = kActionAllow, .Metadata = Json{{"k", "mode"}}};
  auto decision_ptr = std::make_shared<Decision>(handed_out);
  // The function records the input it saw and returns a decision the test still holds, so both
  // sides can be checked after the call.
  NamedMode mode("m", [&kept, decision_ptr](const base::Context&, const ToolContext& input) {
    kept = input;
    return base::Result<Decision>(*decision_ptr);
  });

  ToolContext input;
  input.Tool.Name = " READ ";
  input.State = Json{{"plan", "a"}};
  input.Options.ExtraReadRoots = {" /r ", ""};
  input.Call.Metadata = Json{{"x", 1}};
  auto decision = mode.DecideTool(base::Context::Background(), input);
  ASSERT_TRUE(decision);

  // The mode saw a normalised copy.
  EXPECT_EQ(kept.Tool.Name, "READ");
  // CloneModeOptions dropped the blank "" root and trimmed " /r " before the mode saw it.
  EXPECT_EQ(kept.Options.ExtraReadRoots, std::vector<std::string>{"/r"});
  // Changing either side's maps leaves the other alone.
  input.State.Mutable()["plan"] = "changed";
  input.Call.Metadata.Mutable()["x"] = 2;
  EXPECT_EQ(kept.State.Get(), (Json{{"plan", "a"}}));
  EXPECT_EQ(kept.Call.Metadata.Get(), (Json{{"x", 1}}));
  // A write to the returned decision must not reach the decision the function returned.
  decision->Metadata.Mutable()["k"] = "caller";
  EXPECT_EQ(decision_ptr->Metadata.Get(), (Json{{"k", "mode"}}));
}

TEST(CloneTest, ModeOptionsDropBlankEntriesAndKeepDuplicates) {
  const ModeOptions options{.WorkspaceRoot = " /w ",
                            .TempRoot = "\t/tmp\n",
                            .ExtraReadRoots = {" /r ", "", "/r", "  "},
                            .ExtraWriteRoots = {}};
  // Blank and whitespace-only entries go, but both "/r" entries stay. The empty write list stays
  // empty, so it compares equal to the default.
  EXPECT_EQ(
      CloneModeOptions(options),
      (ModeOptions{.WorkspaceRoot = "/w", .TempRoot = "/tmp", .ExtraReadRoots = {"/r", "/r"}}));
}

TEST(CloneTest, ToolContextAndDecisionAreNormalised) {
  ToolContext input;
  input.Session.SessionID = " s-1 ";
  input.Tool.Name = " bash ";
  input.Call.Name = " bash ";
  input.Call.ID = " id ";
  input.Sandbox = {.Backend = " bwrap ", .Isolation = " container "};
  input.Mode = " manual ";
  input.Options.TempRoot = " /tmp ";
  const ToolContext out = CloneToolContext(input);
  EXPECT_EQ(out.Session.SessionID, "s-1");
  EXPECT_EQ(out.Tool.Name, "bash");
  EXPECT_EQ(out.Call.Name, "bash");
  EXPECT_EQ(out.Call.ID, " id ");  // the call's id is the model's, kept as it is
  EXPECT_EQ(out.Sandbox, (sandbox::Descriptor{.Backend = "bwrap", .Isolation = "container"}));
  // Mode is copied as it is, spaces included, unlike the other strings.
  EXPECT_EQ(out.Mode, " manual ");
  EXPECT_EQ(out.Options.TempRoot, "/tmp");

  const Decision decision{.Action = "deny", .Metadata = Json{{"a", 1}}, .Approval = Approval()};
  // A decision that is already normalised comes back equal, and an empty decision stays empty.
  EXPECT_EQ(CloneDecision(decision), decision);
  EXPECT_EQ(CloneDecision(Decision{}), Decision{});
}

TEST(JsonTest, EmptyRecordsWriteOnlyTheAlwaysWrittenKeys) {
  // Both records leave out every empty key, so a default one encodes as "{}".
  EXPECT_EQ(Encode(ToJson(ModeOptions{})), "{}");
  EXPECT_EQ(Encode(ToJson(Decision{})), "{}");
  const std::string context = Encode(ToJson(ToolContext{}));
  // The four parts ToolContext always writes appear even when they are default.
  for (const char* key : {"\"session\":", "\"tool\":", "\"call\":", "\"sandbox\":"}) {
    EXPECT_NE(context.find(key), std::string::npos) << key << " in " << context;
  }
  // Empty state, mode and options are left out of a default context.
  for (const char* key : {"\"state\"", "\"mode\"", "\"options\""}) {
    EXPECT_EQ(context.find(key), std::string::npos) << key << " in " << context;
  }
}

TEST(JsonTest, FullRecordsRoundTrip) {
  const Decision decision{
      .Action = kActionAskApproval,
      .Reason = "host execution requires user approval",
      .Constraints = {.Route = "host", .Backend = "host", .Workspace = "/w"},
      .Metadata = Json{{"approval_reason", "x"}, {"sandbox_permissions", "require_escalated"}},
      .Approval = Approval(),
  };
  // Metadata given as b then a is written a then b, because maps are written with sorted keys.
  EXPECT_EQ(Encode(ToJson(Decision{.Action = "allow", .Metadata = Json{{"b", 1}, {"a", 2}}})),
            R"({"action":"allow","metadata":{"a":2,"b":1}})");
  EXPECT_EQ(RoundTrip(decision), decision);

  ToolContext input;
  input.Session.SessionID = "s-1";
  input.State = Json{{"plan", Json::array({"a"})}};
  input.Tool.Name = "BASH";
  input.Call = {.ID = "c", .Name = "BASH", .Input = R"({"command":"ls"})"};
  input.Sandbox = {.Backend = "host", .Isolation = "host", .FallbackReason = "bwrap: missing"};
  input.Mode = "manual";
  input.Options = {.WorkspaceRoot = "/w",
                   .TempRoot = "/tmp",
                   .ExtraReadRoots = {"/r"},
                   .ExtraWriteRoots = {"/x"}};
  EXPECT_EQ(RoundTrip(input), input);

  // A string cannot decode into ModeOptions. The failed decode must leave bad equal to a default
  // ToolContext, not partly filled.
  ToolContext bad;
  auto failed = FromJson(Json{{"options", "x"}}, bad);
  EXPECT_FALSE(failed);
  EXPECT_EQ(bad, ToolContext{});
}

}  // namespace
}  // namespace nuvrel::sdk::policy
