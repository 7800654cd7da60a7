/*
 * Checks both readings of the catalog's JSON. For the strict database form, it covers aliasing,
 * filing under the maker and dropping limitless models; it also covers the fallback to the flat
 * form. It tests how the overlay normalizes keys and drops entries, the merge rule of
 * insertCapEntry, and the maker/model split. The last tests compare the embedded blobs with the
 * files under NUVREL_CATALOG_DATA_DIR and spot-check the maps embeddedSources builds, so they must
 * change whenever those files do.
 */
#include "sdk/model/catalog/snapshot.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "sdk/model/catalog/embedded_data.h"

namespace nuvrel::sdk::model::catalog::internal {

// gtest finds this through argument-dependent lookup, so a failed EXPECT_EQ prints entries
// readably. The efforts are shown only as a count.
void PrintTo(const CapEntry& e, std::ostream* os) {
  *os << "{ctx=" << e.ContextWindow << " out=" << e.MaxOutput << " def=" << e.DefaultMaxOutput
      << " tools=" << e.ToolCalls << " reasoning=" << e.Reasoning << " mode=" << e.ReasoningMode
      << " efforts=" << e.ReasoningEfforts.size() << " default=" << e.DefaultReasoningEffort
      << " images=" << e.Images << " json=" << e.JSONOutput << "}";
}

namespace {

// Fills the six fields the database form sets. DefaultMaxOutput and the reasoning strings stay
// zero or empty, as the database reading leaves them.
CapEntry Entry(std::int64_t context, std::int64_t output, bool tools, bool reasoning, bool images,
               bool json) {
  CapEntry e;
  e.ContextWindow = context;
  e.MaxOutput = output;
  e.ToolCalls = tools;
  e.Reasoning = reasoning;
  e.Images = images;
  e.JSONOutput = json;
  return e;
}

// The database form: keys are sorted provider and model ids, a routing
// provider's "maker/model" ids are also filed under the maker, and colliding
// keys keep the larger limits and the union of the flags.
TEST(DatabaseSnapshotTest, BuildsKeysFromProvidersAndModels) {
  // The openrouter record for claude-sonnet-4 is also filed as "anthropic:claude-sonnet-4" and
  // merged with anthropic's own (200000, 16000, reasoning, images), giving 1000000, 32000 and the
  // union of the flags. "no-limit" and "zero-limit" are dropped. "/leading" and "trailing/" get no
  // maker key. "empty" and "nulls" add nothing, and "name": 7 is never read.
  const std::string doc = R"({
    "openrouter": {"id": "openrouter", "name": 7, "models": {
      "anthropic/claude-sonnet-4": {"id": "x", "tool_call": true, "attachment": false,
                                    "structured_output": true, "cost": {"input": 3},
                                    "limit": {"context": 1000000, "output": 32000}},
      "Vendor/Model-X": {"reasoning": true, "limit": {"context": 5000}},
      "/leading": {"limit": {"context": 10}},
      "trailing/": {"limit": {"context": 20}},
      "no-limit": {"tool_call": true},
      "zero-limit": {"limit": {"context": 0, "output": 0}}
    }},
    "anthropic": {"models": {
      "claude-sonnet-4": {"reasoning": true, "attachment": true,
                          "limit": {"context": 200000, "output": 16000}}
    }},
    "google": {"models": {"Gemini-X": {"limit": {"output": 8000}}}},
    "empty": {"name": "no models"},
    "nulls": {"models": null}
  })";
  auto snapshot = parseDatabaseSnapshot(doc);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Message();

  const CapSnapshot want = {
      {"openrouter:anthropic/claude-sonnet-4", Entry(1000000, 32000, true, false, false, true)},
      {"anthropic:claude-sonnet-4", Entry(1000000, 32000, true, true, true, true)},
      {"openrouter:vendor/model-x", Entry(5000, 0, false, true, false, false)},
      {"vendor:model-x", Entry(5000, 0, false, true, false, false)},
      {"openrouter:/leading", Entry(10, 0, false, false, false, false)},
      {"openrouter:trailing/", Entry(20, 0, false, false, false, false)},
      {"gemini:gemini-x", Entry(0, 8000, false, false, false, false)},
  };
  EXPECT_EQ(*snapshot, want);
}

// Each case breaks the expected shape at a different depth, from a nested limit up to the document
// itself, and each must fail the reading instead of dropping only that record.
TEST(DatabaseSnapshotTest, AnyDecodingErrorFailsTheWholeReading) {
  const struct {
    const char* name;
    const char* doc;
  } cases[] = {
      {"fractional limit", R"({"p": {"models": {"m": {"limit": {"context": 1.5}}}}})"},
      {"limit as text", R"({"p": {"models": {"m": {"limit": {"output": "8000"}}}}})"},
      {"limit not an object", R"({"p": {"models": {"m": {"limit": [1]}}}})"},
      {"flag as text", R"({"p": {"models": {"m": {"reasoning": "yes"}}}})"},
      {"model not an object", R"({"p": {"models": {"m": 3}}})"},
      {"models as a list", R"({"p": {"models": []}})"},
      {"provider as text", R"({"ok": {"models": {}}, "p": "text"})"},
      {"document a list", R"([])"},
      {"broken text", R"({"p": )"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parseDatabaseSnapshot(c.doc).has_value()) << c.name;
  }
}

// A failed database reading falls back to the flat form; its keys have no
// colon, so nothing can be found in it.
TEST(SnapshotBytesTest, FailedDatabaseReadingLeavesNoUsableKeys) {
  // The "bad" provider fails the database reading, so the document is read in the flat form, where
  // no key can hold a colon.
  const std::string doc = R"({
    "good": {"models": {"m": {"limit": {"context": 100}}}},
    "bad": {"models": {"m": {"limit": {"context": 1.5}}}}
  })";
  auto snapshot = parseSnapshotBytes(doc);
  ASSERT_TRUE(snapshot.has_value());
  for (const auto& [key, entry] : *snapshot) {
    EXPECT_EQ(key.find(':'), std::string::npos) << key;
  }
}

TEST(SnapshotBytesTest, AnyColonKeySelectsTheFlatForm) {
  // "openrouter" would decode in the database form too; the colon key decides.
  const std::string doc = R"({
    "_comment": "flat",
    "Acme:Foo-Bar": {"context_window": 5000, "max_output": 100, "default_max_output": 50,
                     "tool_calls": true, "reasoning": true, "reasoning_mode": "Effort",
                     "reasoning_efforts": ["High"], "default_reasoning_effort": "High",
                     "images": true, "json_output": true},
    " Acme:Spaced ": {"context_window": 1},
    "bad:entry": "not an object",
    "bad:type": {"context_window": "big"},
    "openrouter": {"models": {"a/b": {"limit": {"context": 10}}}}
  })";
  auto snapshot = parseSnapshotBytes(doc);
  ASSERT_TRUE(snapshot.has_value());

  CapEntry full = Entry(5000, 100, true, true, true, true);
  full.DefaultMaxOutput = 50;
  full.ReasoningMode = "Effort";
  full.ReasoningEfforts = {"High"};
  full.DefaultReasoningEffort = "High";
  // The full entry keeps its mixed-case strings as given. The padded key is lower-cased but not
  // trimmed, and both "bad:" entries are dropped. "openrouter" stays as an empty CapEntry because
  // the flat reader knows none of its keys.
  const CapSnapshot want = {
      {"acme:foo-bar", full},
      {" acme:spaced ", Entry(1, 0, false, false, false, false)},
      {"openrouter", CapEntry{}},
  };
  EXPECT_EQ(*snapshot, want);
}

// With no colon key the database form is used, and the "google" alias still applies.
TEST(SnapshotBytesTest, DatabaseFormWhenNoKeyHasAColon) {
  auto snapshot =
      parseSnapshotBytes(R"({"google": {"models": {"g-1": {"limit": {"context": 9}}}}})");
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(*snapshot, (CapSnapshot{{"gemini:g-1", Entry(9, 0, false, false, false, false)}}));
}

TEST(SnapshotBytesTest, DocumentsThatAreNotObjectsGiveNothing) {
  // Covers empty input, non-object JSON, truncated text and trailing text after a valid object;
  // both readers must give nothing for each.
  for (const char* doc : {"", "[]", "\"text\"", "42", "null", "{", "{\"a:b\": {}} trailing"}) {
    EXPECT_FALSE(parseSnapshotBytes(doc).has_value()) << doc;
    EXPECT_FALSE(parseOverlayBytes(doc).has_value()) << doc;
  }
}

TEST(OverlayBytesTest, StoresTrimmedLowerCasedKeysAndDropsBadEntries) {
  const std::string doc = R"({
    "_comment": "notes",
    "  OpenAI:O3-Mini  ": {"reasoning": false, "tool_calls": false, "context_window": 0,
                           "reasoning_mode": "Effort", "reasoning_efforts": ["Low"],
                           "default_reasoning_effort": "Low"},
    "acme:*": {"images": true, "json_output": null, "max_output": 4096, "default_max_output": 1024},
    "acme:list": ["not", "an", "object"],
    "acme:typed": {"reasoning": "yes"},
    "acme:null": null
  })";
  // o3 shows a stated false and 0 kept as values rather than absent. "acme:*" shows a null
  // json_output read as absent. The list and the "yes" flag are dropped, while the null entry
  // stays as an empty entry.
  auto overlay = parseOverlayBytes(doc);
  ASSERT_TRUE(overlay.has_value());

  OverlayEntry o3;
  o3.Reasoning = false;
  o3.ToolCalls = false;
  o3.ContextWindow = 0;
  o3.ReasoningMode = "Effort";
  o3.ReasoningEfforts = {"Low"};
  o3.DefaultReasoningEffort = "Low";
  OverlayEntry wildcard;
  wildcard.Images = true;
  wildcard.MaxOutput = 4096;
  wildcard.DefaultMaxOutput = 1024;
  const OverlaySnapshot want = {
      {"openai:o3-mini", o3},
      {"acme:*", wildcard},
      {"acme:null", OverlayEntry{}},
  };
  EXPECT_EQ(*overlay, want);
}

// The second insert raises the context to 300 but keeps the output of 500, ORs in reasoning and
// images, and leaves "fixed" and 7 as first stored. The empty and whitespace keys store nothing.
TEST(InsertCapEntryTest, MergesLimitsAndFlagsAndKeepsTheRest) {
  CapSnapshot snapshot;
  CapEntry first = Entry(100, 500, true, false, false, false);
  first.ReasoningMode = "fixed";
  first.DefaultMaxOutput = 7;
  CapEntry second = Entry(300, 200, false, true, true, false);
  second.ReasoningMode = "toggle";
  second.DefaultMaxOutput = 9;
  insertCapEntry(snapshot, "p:m", first);
  insertCapEntry(snapshot, "p:m", second);
  insertCapEntry(snapshot, "", second);
  insertCapEntry(snapshot, " \t", second);

  CapEntry want = Entry(300, 500, true, true, true, false);
  want.ReasoningMode = "fixed";
  want.DefaultMaxOutput = 7;
  EXPECT_EQ(snapshot, (CapSnapshot{{"p:m", want}}));
}

TEST(SplitVendorModelIDTest, SplitsAtTheFirstSlash) {
  const struct {
    const char* id;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"anthropic/claude-sonnet-4", std::pair{"anthropic", "claude-sonnet-4"}},
      {" Meta-Llama/Llama-3/70B ", std::pair{"meta-llama", "llama-3/70b"}},
      {"plain-model", std::nullopt},
      {"/leading", std::nullopt},
      {"trailing/", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  // Checks the split happens at the first slash only and that both sides are trimmed and
  // lower-cased. A missing slash, or one at either end, gives nothing.
  for (const auto& c : cases) {
    auto got = splitVendorModelID(c.id);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.id;
    if (got) {
      EXPECT_EQ(got->Vendor, c.want->first) << c.id;
      EXPECT_EQ(got->Model, c.want->second) << c.id;
    }
  }
}

// Reads a data file whole in binary mode from the directory the build defines in
// NUVREL_CATALOG_DATA_DIR. A missing file yields an empty string.
std::string ReadDataFile(const std::string& name) {
  std::ifstream in(std::string(NUVREL_CATALOG_DATA_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The two emptiness checks keep missing files from passing as equal to empty blobs.
TEST(EmbeddedDataTest, BlobsAreTheDataFilesByteForByte) {
  const std::string snapshot = ReadDataFile("model-metadata-snapshot.json");
  const std::string overlay = ReadDataFile("model-capability-overlay.json");
  ASSERT_FALSE(snapshot.empty());
  ASSERT_FALSE(overlay.empty());
  EXPECT_TRUE(embeddedSnapshotBytes() == snapshot);
  EXPECT_TRUE(embeddedOverlayBytes() == overlay);
}

// Pins counts and values of the current data files: the overlay entry count without the note, and
// sample overlay fields read exactly as written.
TEST(EmbeddedDataTest, SourcesAreParsedFromTheEmbeddedDocuments) {
  const Sources& sources = embeddedSources();

  EXPECT_EQ(sources.Overlay.size(), 24u);
  EXPECT_EQ(sources.Overlay.count("_comment"), 0u);
  ASSERT_EQ(sources.Overlay.count("codefree:glm-5.1"), 1u);
  EXPECT_EQ(sources.Overlay.at("codefree:glm-5.1").ContextWindow, 128000);
  EXPECT_EQ(sources.Overlay.at("codefree:glm-5.1").Reasoning, false);
  const OverlayEntry& deepseek = sources.Overlay.at("deepseek:deepseek-v4-pro");
  EXPECT_EQ(deepseek.ReasoningMode, "toggle");
  EXPECT_EQ(deepseek.ReasoningEfforts, (std::vector<std::string>{"high", "max"}));
  EXPECT_EQ(deepseek.DefaultReasoningEffort, "high");

  // Read in the database form: every key names a provider, and one bad record
  // would have dropped the lot.
  ASSERT_GT(sources.Snapshot.size(), 5000u);
  for (const auto& [key, entry] : sources.Snapshot) {
    ASSERT_NE(key.find(':'), std::string::npos) << key;
  }
  // Stated by the "anthropic" provider and, under the maker's id, by routers.
  ASSERT_EQ(sources.Snapshot.count("anthropic:claude-sonnet-5"), 1u);
  // Expected as merged from every provider that lists the model: the largest limits and the union
  // of the flags.
  EXPECT_EQ(sources.Snapshot.at("anthropic:claude-sonnet-5"),
            Entry(1000000, 128000, true, true, true, false));
  // "google" models are filed under "gemini".
  EXPECT_EQ(sources.Snapshot.count("gemini:gemini-2.0-flash-lite"), 1u);
}

}  // namespace
}  // namespace nuvrel::sdk::model::catalog::internal
