/*
 * Tests the agent registry: lookups by trimmed, case-sensitive name with a blank name meaning
 * self, the validation messages, registering and replacing entries where a failure changes
 * nothing, and that resolved configurations are independent copies.
 */
#include "sdk/subagent/acp/registry.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nuvrel::sdk::subagent::acp {
namespace {

using ::testing::UnorderedElementsAre;

// Collects the names from List for order-insensitive matchers, since List gives no fixed order.
std::vector<std::string> Names(const Registry& registry) {
  std::vector<std::string> names;
  for (const auto& agent : registry.List(base::Context())) names.push_back(agent.Name);
  return names;
}

TEST(RegistryTest, LookupByExactTrimmedName) {
  // The spaces around name, description and command check that stored entries are trimmed.
  auto registry =
      Registry::New({{.Name = "  Coder ", .Description = " writes ", .Command = " bin "},
                     {.Name = "self", .Command = "nuvrel"}});
  ASSERT_TRUE(registry) << registry.error().Message();
  struct Case {
    std::string name;
    std::string found;  // empty: not found
    std::string error;
  };
  // A name of only white space, tab included, resolves to self, while a name differing only in
  // case is not found.
  const std::vector<Case> cases = {
      {" Coder ", "Coder", ""},
      {"coder", "", R"(sdk/subagent/acp: agent "coder" not found)"},
      {"", "self", ""},
      {"  \t", "self", ""},
  };
  for (const auto& c : cases) {
    auto got = (*registry)->Resolve(c.name);
    if (c.found.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Name, c.found);
  }
  auto coder = (*registry)->Get(base::Context(), "Coder");
  ASSERT_TRUE(coder);
  EXPECT_EQ(*coder, (delegation::Agent{.Name = "Coder", .Description = "writes"}));

  // Without a registered self, a blank lookup reports "self" as the missing name; a null registry
  // fails before any name is looked at.
  auto without_self = Registry::New({});
  ASSERT_TRUE(without_self);
  auto missing = (*without_self)->Resolve(" ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), R"(sdk/subagent/acp: agent "self" not found)");
  EXPECT_EQ(Lookup(nullptr, "x").error().Message(), "sdk/subagent/acp: registry is unavailable");
}

TEST(RegistryTest, ValidationErrors) {
  struct Case {
    plugin::AgentConfig agent;
    std::string error;
  };
  // Fields of only white space fail validation as if they were empty.
  const std::vector<Case> cases = {
      {{.Name = "  ", .Command = "x"}, "sdk/subagent/acp: agent name is required"},
      {{.Name = "a", .Command = " \t "}, R"(sdk/subagent/acp: command is required for agent "a")"},
  };
  for (const auto& c : cases) {
    auto registry = Registry::New({c.agent});
    ASSERT_FALSE(registry);
    EXPECT_EQ(registry.error().Message(), c.error);
  }
}

TEST(RegistryTest, RegisterAndReplace) {
  auto made = Registry::New({{.Name = "a", .Command = "one"}, {.Name = "b", .Command = "b"}});
  ASSERT_TRUE(made);
  Registry& registry = **made;

  ASSERT_TRUE(registry.Register({.Name = "a", .Command = "two"}));
  EXPECT_EQ(registry.Resolve("a")->Command, "two");
  // A configuration without a command is rejected and the entries stay as they were.
  EXPECT_FALSE(registry.Register({.Name = "c"}));
  EXPECT_THAT(Names(registry), UnorderedElementsAre("a", "b"));

  // A failing replacement keeps everything, the entries it would replace too.
  auto failed = registry.Replace({{.Name = "a", .Command = "three"}, {.Name = "d"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), R"(sdk/subagent/acp: command is required for agent "d")");
  EXPECT_EQ(registry.Resolve("a")->Command, "two");
  EXPECT_THAT(Names(registry), UnorderedElementsAre("a", "b"));

  // Two names that trim to the same key: the later one wins.
  ASSERT_TRUE(registry.Replace({{.Name = "x", .Command = "1"}, {.Name = " x ", .Command = "2"}}));
  EXPECT_THAT(Names(registry), UnorderedElementsAre("x"));
  EXPECT_EQ(registry.Resolve("x")->Command, "2");

  // An empty replacement is valid and clears every entry.
  ASSERT_TRUE(registry.Replace({}));
  EXPECT_TRUE(Names(registry).empty());
}

TEST(RegistryTest, CopiesShareNothing) {
  auto registry = Registry::New({{.Name = "a",
                                  .Command = "x",
                                  .Args = {" keep "},
                                  .Env = {{"K", " v "}},
                                  .WorkDir = " /w "}});
  ASSERT_TRUE(registry);
  auto copy = (*registry)->Resolve("a");
  ASSERT_TRUE(copy);
  // The arguments keep their spaces while WorkDir is trimmed, as NormalizeAgentConfig does.
  EXPECT_EQ(copy->Args, std::vector<std::string>{" keep "});  // not trimmed
  EXPECT_EQ(copy->WorkDir, "/w");
  // Changing the returned copy must not reach the stored entry, which the second Resolve checks.
  copy->Args.push_back("more");
  copy->Env["K"] = "changed";
  auto again = (*registry)->Resolve("a");
  EXPECT_EQ(again->Args, std::vector<std::string>{" keep "});
  EXPECT_EQ(again->Env.at("K"), " v ");
}

}  // namespace
}  // namespace nuvrel::sdk::subagent::acp
