/*
 * Tests the catalog's public lookups against the embedded data, and the internal lookups against
 * small fixtures built from a CapSnapshot and an OverlaySnapshot and passed in as Sources. Caps
 * builds an expected record from positional fields, and Entry builds a snapshot entry with only
 * its limits and reasoning flag set. Every test is table-driven. Each failure message names the
 * provider and model, or the case, so a failing row can be found.
 */
#include "sdk/model/catalog/catalog.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/model/catalog/catalog_internal.h"
#include "sdk/model/catalog/snapshot.h"

namespace nuvrel::sdk::model::catalog {

// Lets gtest print a ModelCapabilities when EXPECT_EQ fails. gtest finds it by argument-dependent
// lookup, so it must stay in the type's own namespace. Each effort is printed with a trailing
// comma, so an empty list shows as "[]".
void PrintTo(const ModelCapabilities& c, std::ostream* os) {
  *os << "{ctx=" << c.ContextWindowTokens << " out=" << c.MaxOutputTokens
      << " def=" << c.DefaultMaxOutputTokens << " images=" << c.SupportsImages
      << " tools=" << c.SupportsToolCalls << " reasoning=" << c.SupportsReasoning
      << " mode=" << c.ReasoningMode << " efforts=[";
  for (const auto& e : c.ReasoningEfforts) *os << e << ",";
  *os << "] default=" << c.DefaultReasoningEffort << " structured=" << c.SupportsStructuredOutput
      << "}";
}

namespace {

using internal::CapEntry;
using internal::CapSnapshot;
using internal::OverlayEntry;
using internal::OverlaySnapshot;
using internal::Sources;
using Strings = std::vector<std::string>;

// The fields are filled by brace order: context, max output, default output, images, reasoning,
// mode. Because tools and structured output come last and default to true, a case that turns
// either off must also spell out efforts and effort, as in {…, "toggle", {}, "", true, false}.
struct CapsFields {
  std::int64_t ctx, out, def;
  bool images, reasoning;
  std::string mode;
  Strings efforts = {};
  std::string effort = {};
  bool tools = true;
  bool structured = true;
};

// Copies each field across, so that an expected record fits on one line and Caps({128000, 32768,
// 8192, false, false, "none"}) is exactly the defaults record.
ModelCapabilities Caps(const CapsFields& s) {
  ModelCapabilities c;
  c.ContextWindowTokens = s.ctx;
  c.MaxOutputTokens = s.out;
  c.DefaultMaxOutputTokens = s.def;
  c.SupportsImages = s.images;
  c.SupportsToolCalls = s.tools;
  c.SupportsReasoning = s.reasoning;
  c.ReasoningMode = s.mode;
  c.ReasoningEfforts = s.efforts;
  c.DefaultReasoningEffort = s.effort;
  c.SupportsStructuredOutput = s.structured;
  return c;
}

// The other CapEntry fields keep their own defaults. The tests show these convert to no tools, no
// images and no structured output.
CapEntry Entry(std::int64_t context, std::int64_t output, bool reasoning) {
  CapEntry e;
  e.ContextWindow = context;
  e.MaxOutput = output;
  e.Reasoning = reasoning;
  return e;
}

// ---------------------------------------------------------------------------
// Lookups over the embedded data

TEST(LookupModelCapabilitiesTest, KnownModels) {
  // Shared level lists: the plain three levels, and the three levels plus "xhigh".
  const Strings lmh = {"low", "medium", "high"};
  const Strings lmhx = {"low", "medium", "high", "xhigh"};
  const struct {
    const char* provider;
    const char* model;
    ModelCapabilities want;
  } cases[] = {
      // Trimmed and case-insensitive; "gpt-4o" (row 3), not "gpt-4o-mini".
      {"  OpenAI ", " gpt-4o-2024-08-06 ", Caps({128000, 16384, 4096, true, false, "none"})},
      // The longer prefix wins: "o1-mini" over "o1", "MiniMax-M2.7" over "MiniMax-M2".
      {"openai", "O1-Mini-2024-09-12",
       Caps({128000, 65536, 16384, false, true, "effort", lmh, "medium"})},
      {"openai", "o1", Caps({200000, 100000, 32768, true, true, "effort", lmh, "medium"})},
      {"minimax", "MiniMax-M2.7-highspeed", Caps({204800, 32768, 8192, false, true, "fixed"})},
      {"minimax", "minimax-m2.7-preview", Caps({204800, 32768, 8192, false, true, "fixed"})},
      {"minimax", "MiniMax-M2", Caps({204800, 8192, 8192, false, true, "fixed"})},
      {"deepseek", "deepseek-v4-pro",
       Caps({1048576, 393216, 32768, false, true, "toggle", {"high", "max"}, "high"})},
      {"xiaomi", "mimo-v2-omni", Caps({262144, 131072, 32768, true, true, "toggle"})},
      {"volcengine", "kimi-k2.5", Caps({128000, 32768, 8192, false, true, "toggle"})},
      // The overlay's context window does not replace a known one.
      {"codefree", "GLM-5.1", Caps({128000, 8000, 8000, false, false, "none"})},
      {"anthropic", "claude-sonnet-4-20250514",
       Caps({200000, 64000, 16384, true, true, "effort", lmh, "medium"})},
      // A provider id that contains a table provider uses its rows.
      {"anthropic-compatible", "claude-3-5-haiku-latest",
       Caps({200000, 8192, 4096, true, false, "none"})},
      {"openai-compatible", "o3",
       Caps({200000, 100000, 32768, true, true, "effort", lmhx, "medium"})},
      // Known only from the snapshot: its limits, a derived output budget.
      {"anthropic", "claude-sonnet-5",
       Caps({1000000, 128000, 32768, true, true, "toggle", {}, "", true, false})},
  };
  // Each row must be found, and its whole record must match, not only its limits.
  for (const auto& c : cases) {
    const CapabilityLookup got = LookupModelCapabilities(c.provider, c.model);
    EXPECT_TRUE(got.Found) << c.provider << " " << c.model;
    EXPECT_EQ(got.Capabilities, c.want) << c.provider << " " << c.model;
  }
}

// An empty or blank provider or model counts as unknown, just as an unlisted name does.
TEST(LookupModelCapabilitiesTest, UnknownModelsGetTheDefaults) {
  const ModelCapabilities defaults = Caps({128000, 32768, 8192, false, false, "none"});
  EXPECT_EQ(internal::defaultCapabilities(), defaults);
  const struct {
    const char* provider;
    const char* model;
  } cases[] = {{"", "gpt-4o"}, {"openai", ""}, {"  ", " "}, {"acme", "foo"}, {"openai", "zzz"}};
  for (const auto& c : cases) {
    // Runs the full lookup and the base lookup over the same case, since both must give the
    // defaults record when nothing matches.
    for (const CapabilityLookup& got : {LookupModelCapabilities(c.provider, c.model),
                                        LookupBaseCatalogCapabilities(c.provider, c.model)}) {
      EXPECT_FALSE(got.Found) << c.provider << "/" << c.model;
      EXPECT_EQ(got.Capabilities, defaults) << c.provider << "/" << c.model;
    }
    const CapabilityLookup suggested = LookupSuggestedModelCapabilities(c.provider, c.model);
    EXPECT_FALSE(suggested.Found) << c.provider << "/" << c.model;
    // The all-zero record has an empty mode, unlike the defaults record's "none", so the two
    // answers can be told apart.
    EXPECT_EQ(suggested.Capabilities, ModelCapabilities{}) << c.provider << "/" << c.model;
    EXPECT_TRUE(ReasoningLevelsForModel(c.provider, c.model).empty());
  }
}

// Toggle models list "none" first. Effort models list their own efforts. Fixed models
// (MiniMax-M2.1) get low, medium and high. Models with no reasoning, or unknown models, get
// nothing.
TEST(ReasoningLevelsForModelTest, LevelsFollowTheMode) {
  const struct {
    const char* provider;
    const char* model;
    Strings want;
  } cases[] = {
      {"openai", "o1", {"low", "medium", "high"}},
      {"openai", "o4-mini", {"low", "medium", "high", "xhigh"}},
      {"deepseek", "deepseek-v4-flash", {"none", "high", "max"}},
      {"xiaomi", "mimo-v2.5-pro", {"none", "high"}},
      {"volcengine", "glm-4.7", {"none", "high"}},
      {"minimax", "MiniMax-M2.1", {"low", "medium", "high"}},
      {"openai", "gpt-4o", {}},
      {"codefree", "GLM-4.7", {}},
      {"acme", "foo", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReasoningLevelsForModel(c.provider, c.model), c.want) << c.provider << " " << c.model;
  }
}

// "openai-compatible" and "OpenRouter" give "medium" even for a model they do not know, and for
// gpt-4o, whose mode is "none". Plain "openai" infers nothing.
TEST(DefaultReasoningEffortForModelTest, FromTheModelOrInferredFromTheProvider) {
  const struct {
    const char* provider;
    const char* model;
    const char* want;
  } cases[] = {
      {"openai-compatible", "some-unknown-model", "medium"},
      {" OpenRouter ", "some-unknown-model", "medium"},
      {"acme", "foo", ""},
      {"openai", "gpt-4o", ""},                   // mode "none"; "openai" infers nothing
      {"openai-compatible", "gpt-4o", "medium"},  // mode "none"; the provider infers
      {"openai", "o3", "medium"},
      {"deepseek", "deepseek-v4-pro", "high"},
      {"xiaomi", "mimo-v2-flash", ""},  // toggle without efforts
      {"minimax", "MiniMax-M2.5", ""},  // fixed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultReasoningEffortForModel(c.provider, c.model), c.want)
        << c.provider << " " << c.model;
  }
}

// Results are sorted by their lower-cased form. For anthropic, both the undated and the dated
// table names appear.
TEST(ListCatalogModelsTest, TableRowsThenOverlayKeys) {
  const struct {
    const char* provider;
    Strings want;
  } cases[] = {
      // The overlay's lower-case duplicates lose to the table's spelling.
      {"codefree", {"DeepSeek-V3.1-Terminus", "GLM-4.7", "GLM-5.1", "Qwen3.5-122B-A10B"}},
      {"openai",
       {"gpt-4.1", "gpt-4.1-mini", "gpt-4.1-nano", "gpt-4o", "gpt-4o-mini", "o1", "o1-mini", "o3",
        "o3-mini", "o4-mini"}},
      {" MINIMAX ",
       {"MiniMax-M2", "MiniMax-M2.1", "MiniMax-M2.1-highspeed", "MiniMax-M2.5",
        "MiniMax-M2.5-highspeed", "MiniMax-M2.7", "MiniMax-M2.7-highspeed"}},
      {"xiaomi", {"mimo-v2-flash", "mimo-v2-omni", "mimo-v2-pro", "mimo-v2.5", "mimo-v2.5-pro"}},
      {"anthropic",
       {"claude-3-5-haiku", "claude-3-5-sonnet", "claude-3-7-sonnet", "claude-opus-4",
        "claude-opus-4-20250514", "claude-sonnet-4", "claude-sonnet-4-20250514"}},
      // Equality only: no containment here.
      {"openai-compatible", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ListCatalogModels(c.provider), c.want) << c.provider;
  }
}

// ---------------------------------------------------------------------------
// Lookups over small fixtures

TEST(SnapshotSearchTest, ChoosesTheBestKey) {
  // Keys are "provider:model". The lookup picks among model-name prefixes and provider ids that
  // equal or contain the key's provider part.
  const CapSnapshot snapshot = {
      {"acme:foo", Entry(1000, 0, false)},
      {"acme:foo-bar", Entry(2000, 0, false)},
      {"my-acme:foo-bar", Entry(3000, 0, false)},
      {"google:gem", Entry(4000, 0, false)},
      {"openai:gpt-4o", Entry(1, 1, false)},
      // Malformed keys would otherwise match every model or every provider.
      {"acme:", Entry(5, 0, false)},
      {":unknown", Entry(6, 0, false)},
  };
  const OverlaySnapshot overlay;
  // Empty overlay, so only the snapshot (and the built-in table) can answer.
  const Sources sources{snapshot, overlay};
  const struct {
    const char* provider;
    const char* model;
    // "acme"/"foo-bar-2" matches both "acme:foo" and "acme:foo-bar"; the longer model part gives
    // 2000. "my-acme" finds "foo-bar" under both "acme" (contained) and "my-acme" (equal);
    // equality gives 3000.
    std::int64_t want;  // context window; 0: not found
  } cases[] = {
      {"acme", "foo-bar-2", 2000},  // longest model part
      {"acme", "foo-baz", 1000},
      {"ACME-Compatible", " Foo ", 1000},  // provider part inside the provider
      {"my-acme", "foo-bar", 3000},        // the provider itself beats "acme" inside it
      {"my-acme-eu", "foo-bar", 3000},     // the longer provider part wins a tie
      {"gemini", "gem-1", 4000},           // alias
      {"openai", "gpt-4o", 128000},        // the table comes first
      {"acme", "unknown", 0},
      {"zzz", "unknown-model", 0},
  };
  // The fixture's "openai:gpt-4o" entry (context 1) is shadowed: the built-in table answers 128000
  // first.
  for (const auto& c : cases) {
    const CapabilityLookup got =
        internal::lookupBaseCatalogCapabilities(sources, c.provider, c.model);
    EXPECT_EQ(got.Found, c.want != 0) << c.provider << " " << c.model;
    if (c.want != 0) {
      EXPECT_EQ(got.Capabilities.ContextWindowTokens, c.want) << c.provider << " " << c.model;
    }
  }
}

// Checks how a snapshot entry becomes a record: mode synonyms, effort normalisation,
// de-duplication, and the derived output budget.
TEST(SnapshotSearchTest, ConvertsAndNormalisesTheEntry) {
  CapEntry reasoning = Entry(40000, 0, true);
  reasoning.ToolCalls = true;
  reasoning.Images = true;
  reasoning.JSONOutput = true;
  reasoning.ReasoningMode = " Levels ";
  reasoning.ReasoningEfforts = {"High", "very-high", "HIGH", ""};
  reasoning.DefaultReasoningEffort = "Very High";
  CapEntry plain = Entry(32000, 0, false);
  plain.ReasoningMode = "toggle";
  plain.ReasoningEfforts = {"low"};
  plain.DefaultReasoningEffort = "low";
  CapEntry stated = Entry(32000, 20000, false);
  stated.DefaultMaxOutput = 1234;
  const CapSnapshot snapshot = {{"acme:r", reasoning}, {"acme:p", plain}, {"acme:s", stated}};
  const OverlaySnapshot overlay;
  const Sources sources{snapshot, overlay};

  // " Levels " becomes "effort". The efforts {"High", "very-high", "HIGH", ""} become {"high",
  // "xhigh"}, with the duplicate and the empty name dropped. "Very High" is kept as "xhigh"
  // because it is in the list. Reasoning with no stated output gives 32768.
  EXPECT_EQ(internal::lookupBaseCatalogCapabilities(sources, "acme", "r").Capabilities,
            Caps({40000, 0, 32768, true, true, "effort", {"high", "xhigh"}, "xhigh"}));
  // Without reasoning, the toggle mode and its efforts are cleared to "none". The default output
  // is 32000 / 8 = 4000.
  EXPECT_EQ(internal::lookupBaseCatalogCapabilities(sources, "acme", "p").Capabilities,
            Caps({32000, 0, 4000, false, false, "none", {}, "", false, false}));
  // A stated default output (1234) is used as is, not derived.
  EXPECT_EQ(internal::lookupBaseCatalogCapabilities(sources, "acme", "s").Capabilities,
            Caps({32000, 20000, 1234, false, false, "none", {}, "", false, false}));
}

// Both snapshot keys exist so every case is found by the base lookup. The model names match
// "acme:f" or "acme:x" by prefix, so only the overlay's MaxOutput differs between cases.
TEST(OverlaySearchTest, ExactProviderThenSpecificPrefixThenWildcard) {
  const CapSnapshot snapshot = {{"acme:f", Entry(1000, 0, false)},
                                {"acme:x", Entry(1000, 0, false)}};
  auto max_output = [](std::int64_t v) {
    OverlayEntry e;
    e.MaxOutput = v;
    return e;
  };
  OverlayEntry no_reasoning;
  no_reasoning.Reasoning = false;
  // "acme:" is malformed and never matches.
  const OverlaySnapshot overlay = {
      {"acme:*", max_output(111)}, {"acme:foo", max_output(222)}, {"acme:foo-bar", max_output(333)},
      {"acme:", max_output(444)},  {"openai:o3", no_reasoning},
  };
  // The base entries have MaxOutput 0, so an overlay's value fills it and shows which overlay key
  // matched.
  const Sources sources{snapshot, overlay};
  const struct {
    const char* provider;
    const char* model;
    // "foo-bar-baz" takes the longest overlay prefix (333). "FOO-qux" takes "acme:foo" (222).
    // "xyz" falls back to "acme:*" (111).
    std::int64_t want_output;
  } cases[] = {
      {"acme", "foo-bar-baz", 333},
      {" ACME ", "FOO-qux", 222},
      {"acme", "xyz", 111},
      {"acme-compatible", "foo-bar", 0},  // overlay providers must be equal
  };
  for (const auto& c : cases) {
    const CapabilityLookup got = internal::lookupModelCapabilities(sources, c.provider, c.model);
    ASSERT_TRUE(got.Found) << c.provider << " " << c.model;
    EXPECT_EQ(got.Capabilities.MaxOutputTokens, c.want_output) << c.provider << " " << c.model;
  }
  // The "openai:o3" entry applies to "openai" only, not to "openai-compatible".
  EXPECT_TRUE(internal::lookupModelCapabilities(sources, "openai-compatible", "o3")
                  .Capabilities.SupportsReasoning);
  // The overlay's Reasoning = false switches reasoning off for the exact provider.
  EXPECT_FALSE(
      internal::lookupModelCapabilities(sources, "openai", "o3").Capabilities.SupportsReasoning);
  // The base lookup never sees the overlay.
  EXPECT_EQ(internal::lookupBaseCatalogCapabilities(sources, "acme", "foo-bar-baz")
                .Capabilities.MaxOutputTokens,
            0);
}

// Each case shows one merge rule: limits fill only unknown values, capability flags can only turn
// on, and the reasoning fields are replaced or refined.
TEST(MergeTest, OverlayRefinesTheBaseRecord) {
  auto base_entry = [](bool tools, bool images, bool json, bool reasoning) {
    CapEntry e = Entry(100000, 0, reasoning);
    e.ToolCalls = tools;
    e.Images = images;
    e.JSONOutput = json;
    return e;
  };
  // ContextWindow 5 does not replace the known 100000. MaxOutput 2000 fills the unknown 0.
  // DefaultMaxOutput 0 leaves the base record's 8192 in place.
  OverlayEntry limits;
  limits.ContextWindow = 5;
  limits.MaxOutput = 2000;
  limits.DefaultMaxOutput = 0;
  OverlayEntry flags;
  flags.ToolCalls = false;
  flags.Images = true;
  flags.JSONOutput = false;
  // Reasoning = false removes reasoning from a base that had it. The default output stays at the
  // 32768 derived from the reasoning base.
  OverlayEntry off;
  off.Reasoning = false;
  // {"Low", "HIGH", "low"} become {"low", "high"}. The default is "low" because "medium" is absent
  // and "low" comes next in the preference order.
  OverlayEntry efforts;
  efforts.ReasoningEfforts = {"Low", "HIGH", "low"};
  OverlayEntry fixed;
  fixed.ReasoningMode = "Always_On";
  // A base entry with reasoning and no mode normalises to "toggle". Overlay efforts keep that
  // mode, and " High " is kept as "high" because it is in the list.
  OverlayEntry chosen;
  chosen.ReasoningEfforts = {"low", "high"};
  chosen.DefaultReasoningEffort = " High ";
  // "auto" normalises to empty, so the base's "toggle" stays.
  OverlayEntry unknown_mode;
  unknown_mode.ReasoningMode = "auto";

  const struct {
    const char* name;
    CapEntry base;
    OverlayEntry overlay;
    ModelCapabilities want;
  } cases[] = {
      {"limits fill only what is unknown", base_entry(true, false, true, false), limits,
       Caps({100000, 2000, 8192, false, false, "none", {}, "", true, true})},
      {"capabilities switch on, never off", base_entry(true, false, true, false), flags,
       Caps({100000, 0, 8192, true, false, "none", {}, "", true, true})},
      {"reasoning is replaced", base_entry(false, false, false, true), off,
       Caps({100000, 0, 32768, false, false, "none", {}, "", false, false})},
      // Not discarded by the "none" mode the base record had without reasoning.
      {"efforts switch reasoning on", base_entry(false, false, false, false), efforts,
       Caps({100000, 0, 8192, false, true, "effort", {"low", "high"}, "low", false, false})},
      {"mode", base_entry(false, false, false, true), fixed,
       Caps({100000, 0, 32768, false, true, "fixed", {}, "", false, false})},
      {"efforts keep the base's mode", base_entry(false, false, false, true), chosen,
       Caps({100000, 0, 32768, false, true, "toggle", {"low", "high"}, "high", false, false})},
      {"unknown mode word changes nothing", base_entry(false, false, false, true), unknown_mode,
       Caps({100000, 0, 32768, false, true, "toggle", {}, "", false, false})},
  };
  for (const auto& c : cases) {
    // Each case gets its own one-key snapshot and overlay, so no rule can leak between cases.
    const CapSnapshot snapshot = {{"acme:m", c.base}};
    const OverlaySnapshot overlay = {{"acme:m", c.overlay}};
    const CapabilityLookup got =
        internal::lookupModelCapabilities(Sources{snapshot, overlay}, "acme", "m");
    ASSERT_TRUE(got.Found) << c.name;
    EXPECT_EQ(got.Capabilities, c.want) << c.name;
  }
}

// "foo-1" matches the overlay's "acme:foo" by prefix; "baz" matches no overlay key.
TEST(SuggestedLookupTest, OverlayAloneCompletedFromTheDefaults) {
  OverlayEntry reasoning;
  reasoning.Reasoning = true;
  reasoning.ReasoningEfforts = {"High", "Very High"};
  OverlayEntry sized;
  sized.ContextWindow = 64000;
  sized.ToolCalls = false;
  const CapSnapshot snapshot;
  const OverlaySnapshot overlay = {{"acme:foo", reasoning}, {"acme:bar", sized}};
  const Sources sources{snapshot, overlay};

  // The overlay alone never makes a model known to the full lookup.
  const CapabilityLookup full = internal::lookupModelCapabilities(sources, "acme", "foo-1");
  EXPECT_FALSE(full.Found);
  EXPECT_EQ(full.Capabilities, internal::defaultCapabilities());

  const CapabilityLookup foo = internal::lookupSuggestedModelCapabilities(sources, "acme", "foo-1");
  // The defaults supply the 128000 context and 32768 maximum. Reasoning raises the default output
  // to 32768. "high" is the first preferred effort present.
  EXPECT_TRUE(foo.Found);
  EXPECT_EQ(foo.Capabilities,
            Caps({128000, 32768, 32768, false, true, "effort", {"high", "xhigh"}, "high"}));
  EXPECT_EQ(internal::reasoningLevelsForModel(sources, "acme", "foo-1"),
            (Strings{"high", "xhigh"}));
  EXPECT_EQ(internal::defaultReasoningEffortForModel(sources, "acme", "foo-1"), "high");

  // The output budget is derived from the stated context before the defaults
  // fill the rest; tools and structured output are forced on.
  const CapabilityLookup bar = internal::lookupSuggestedModelCapabilities(sources, "acme", "bar");
  EXPECT_TRUE(bar.Found);
  // 64000 / 8 = 8000 is below 8192, so it becomes the default output. The 32768 maximum still
  // comes from the defaults.
  EXPECT_EQ(bar.Capabilities, Caps({64000, 32768, 8000, false, false, "none"}));

  const CapabilityLookup none = internal::lookupSuggestedModelCapabilities(sources, "acme", "baz");
  // With neither a base entry nor an overlay entry, the answer is the all-zero record.
  EXPECT_FALSE(none.Found);
  EXPECT_EQ(none.Capabilities, ModelCapabilities{});
}

TEST(ListCatalogModelsTest, OverlayNamesAreTrimmedAndDeduplicated) {
  const CapSnapshot snapshot;
  const OverlaySnapshot overlay = {
      {"acme: Beta ", {}}, {"acme:ALPHA", {}},   {"acme:alpha", {}},
      {"acme:*", {}},      {"acme-cloud:x", {}}, {"xiaomi:MIMO-V2-PRO", {}},
  };
  const Sources sources{snapshot, overlay};
  // "Acme" matches "acme" case-insensitively. " Beta " is trimmed. ALPHA and alpha collapse to one
  // name. "*" and other providers ("acme-cloud") are not listed. Sorting by lower-case puts
  // "ALPHA" before "Beta".
  EXPECT_EQ(internal::listCatalogModels(sources, "Acme"), (Strings{"ALPHA", "Beta"}));
  // The overlay's "MIMO-V2-PRO" duplicates a table row, and the table's lower-case spelling is the
  // one kept.
  EXPECT_EQ(
      internal::listCatalogModels(sources, "xiaomi"),
      (Strings{"mimo-v2-flash", "mimo-v2-omni", "mimo-v2-pro", "mimo-v2.5", "mimo-v2.5-pro"}));
}

// ---------------------------------------------------------------------------
// Vocabulary and heuristics

TEST(DefaultMaxOutputHeuristicTest, Table) {
  // Traced examples: (0, 32000, false) gives 32000 / 8 = 4000. (1000, 4000, false) gives 500.
  // (1000, 0, true) is held to the stated 1000. (16384, 128000, false) gives 8192, since an eighth
  // of 128000 is above it. Negative inputs act like unknown ones.
  const struct {
    std::int64_t max_output, context;
    bool reasoning;
    std::int64_t want;
  } cases[] = {
      {0, 32000, false, 4000},       {0, 0, false, 8192},          {0, 0, true, 32768},
      {100000, 200000, true, 32768}, {16384, 128000, false, 8192}, {16384, 40000, false, 5000},
      {0, 7, false, 8192},      // an eighth below 1 is not used
      {0, 65536, false, 8192},  // an eighth of 8192 is not below it
      {1000, 0, true, 1000},         {1000, 4000, false, 500},     {-5, -1, false, 8192},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::defaultMaxOutputHeuristic(c.max_output, c.context, c.reasoning), c.want)
        << c.max_output << " " << c.context << " " << c.reasoning;
  }
}

// Only the "very high" spellings become "xhigh". "x-high" merely has its hyphen turned into "_". A
// blank input gives "".
TEST(NormalizeTest, ReasoningEffort) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {" Very-High ", "xhigh"},
      {"VERYHIGH", "xhigh"},
      {"very high", "xhigh"},
      {"MAX", "max"},
      {" Medium\t", "medium"},
      {"x-high", "x_high"},
      {"", ""},
      {"  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeReasoningEffort(c.in), c.want) << c.in;
}

// Hyphens and underscores are folded for modes, but blanks are not: "always on" is unrecognised
// and gives "".
TEST(NormalizeTest, ReasoningMode) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Always_On", "fixed"},
      {" FIXED-ON ", "fixed"},
      {"fixed_on", "fixed"},
      {"always-on", "fixed"},
      {"Levels", "effort"},
      {"effort", "effort"},
      {"onoff", "toggle"},
      {"Boolean", "toggle"},
      {"toggle", "toggle"},
      {" None ", "none"},
      {"auto", ""},
      {"always on", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeReasoningMode(c.in), c.want) << c.in;
}

// Both sides are normalised, so "Very High" in the list supports "xhigh". Blank efforts are never
// supported.
TEST(NormalizeTest, SupportsReasoningEffortList) {
  const struct {
    Strings efforts;
    const char* effort;
    bool want;
  } cases[] = {
      {{"Low", "Very High"}, "xhigh", true},
      {{"low"}, " LOW ", true},
      {{"low"}, "high", false},
      {{"", " "}, " ", false},
      {{}, "low", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SupportsReasoningEffortList(c.efforts, c.effort), c.want) << c.effort;
  }
}

// A mode that is empty or unknown is inferred: "effort" when efforts exist, "toggle" otherwise.
// "fixed" and "none" drop the efforts, and "none" keeps SupportsReasoning as given.
TEST(NormalizeTest, ModelCapabilitiesReasoning) {
  const struct {
    const char* name;
    ModelCapabilities in;
    ModelCapabilities want;
  } cases[] = {
      {"no reasoning clears everything", Caps({1, 1, 1, false, false, "effort", {"low"}, "low"}),
       Caps({1, 1, 1, false, false, "none"})},
      {"efforts imply the effort mode", Caps({1, 1, 1, false, true, "", {"High", "LOW"}}),
       Caps({1, 1, 1, false, true, "effort", {"high", "low"}, "low"})},
      {"no efforts imply the toggle mode", Caps({1, 1, 1, false, true, "", {}, "high"}),
       Caps({1, 1, 1, false, true, "toggle"})},
      {"an unknown mode word is inferred", Caps({1, 1, 1, false, true, "auto", {"max"}}),
       Caps({1, 1, 1, false, true, "effort", {"max"}, "max"})},
      {"a default outside the list is replaced",
       Caps({1, 1, 1, false, true, "toggle", {"high", "max"}, "medium"}),
       Caps({1, 1, 1, false, true, "toggle", {"high", "max"}, "high"})},
      {"a default inside the list stays",
       Caps({1, 1, 1, false, true, "effort", {"low", "medium", "high"}, "HIGH"}),
       Caps({1, 1, 1, false, true, "effort", {"low", "medium", "high"}, "high"})},
      {"fixed offers no efforts", Caps({1, 1, 1, false, true, "Always-On", {"low"}, "low"}),
       Caps({1, 1, 1, false, true, "fixed"})},
      {"none with reasoning keeps the flag", Caps({1, 1, 1, false, true, "none", {"low"}, "low"}),
       Caps({1, 1, 1, false, true, "none"})},
  };
  for (const auto& c : cases) {
    ModelCapabilities got = c.in;
    internal::normalizeModelCapabilitiesReasoning(got);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Names are normalised before the preference check. {"max", "ultra"} has no preferred name, so the
// first, "max", is used.
TEST(NormalizeTest, DefaultEffortFromList) {
  const struct {
    Strings efforts;
    const char* want;
  } cases[] = {
      {{"high", "low"}, "low"},
      {{"max", "high"}, "high"},
      {{"xhigh", "minimal"}, "minimal"},
      {{" MEDIUM ", "low"}, "medium"},
      {{"max", "ultra"}, "max"},
      {{"", " "}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::defaultReasoningEffortFromList(c.efforts), c.want);
  }
}

// "fixed" always offers low, medium and high. "effort" offers exactly its efforts, possibly none.
// "toggle" puts "none" before its efforts.
TEST(NormalizeTest, LevelsFromCapabilities) {
  const struct {
    ModelCapabilities caps;
    Strings want;
  } cases[] = {
      {Caps({1, 1, 1, false, true, "fixed"}), {"low", "medium", "high"}},
      {Caps({1, 1, 1, false, true, "effort", {"minimal", "low"}}), {"minimal", "low"}},
      {Caps({1, 1, 1, false, true, "effort"}), {}},
      {Caps({1, 1, 1, false, true, "toggle"}), {"none", "high"}},
      {Caps({1, 1, 1, false, true, "toggle", {"high", "max"}}), {"none", "high", "max"}},
      // "none" leads the toggle's levels once, even when the efforts name it.
      {Caps({1, 1, 1, false, true, "toggle", {"none", "low"}}), {"none", "low"}},
      {Caps({1, 1, 1, false, false, "none"}), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::reasoningLevelsFromCapabilities(c.caps), c.want) << c.caps.ReasoningMode;
  }
}

}  // namespace
}  // namespace nuvrel::sdk::model::catalog
