/*
 * Checks the shared provider helpers from config.h against tables of inputs: token resolution, the
 * exact-match tests of API and auth kinds, header-name canonicalisation, the two header setters,
 * header cloning and the Anthropic base-address normalisation. Each table pairs an input with the
 * wanted output, so a new edge case is one more row. The cases show which comparisons are exact
 * and which trim or fold case.
 */
#include "sdk/model/providers/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nuvrel::sdk::model::providers {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Only the auth type and the token vary. The type decides whether an empty token is allowed, and
// the token is always trimmed before it is returned or judged empty.
TEST(ResolveTokenTest, DemandsATokenUnlessTheTypeIsExactlyNone) {
  struct Case {
    std::string type;
    std::string token;
    std::string want;  // empty with fails set: the error
    bool fails;
  };
  // A tab-only token under "bearer_token" trims to empty and fails. Under "none" a padded token is
  // still trimmed and returned, so "  tok \n" comes back as "tok".
  const Case cases[] = {
      {"none", "", "", false},
      {"none", "  tok \n", "tok", false},
      {"api_key", " tok ", "tok", false},
      {"bearer_token", "\t", "", true},
      {"", "", "", true},
      {"   ", "", "", true},   // blanks are not "none"
      {"None", "", "", true},  // compared exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type=" + c.type + " token=" + c.token);
    // Only Type and Token are set. TokenEnv and CredentialRef stay empty, which shows ResolveToken
    // needs nothing else to decide.
    auto got = ResolveToken(AuthConfig{.Type = c.type, .Token = c.token});
    if (c.fails) {
      ASSERT_FALSE(got.has_value());
      // The message text is checked, because callers such as the factory pass this error on
      // unchanged.
      EXPECT_EQ(got.error().Message(), "providers: auth token is empty");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(APITypeTest, OnlyTheThirteenNamesAsWritten) {
  for (std::string_view api : {"openai", "openai_compatible", "deepseek", "mimo", "volcengine",
                               "volcengine_coding_plan", "openrouter", "anthropic",
                               "anthropic_compatible", "minimax", "gemini", "codefree", "ollama"}) {
    EXPECT_TRUE(IsKnownAPIType(api)) << api;
  }
  // These show that neither trimming nor case folding happens: " openai" and "OpenAI" are both
  // rejected.
  for (std::string_view api : {"OpenAI", " openai", "openai ", "", "claude"}) {
    EXPECT_FALSE(IsKnownAPIType(api)) << api;
  }
  for (std::string_view auth : {"api_key", "bearer_token", "oauth_token", "none"}) {
    EXPECT_TRUE(IsKnownAuthType(auth)) << auth;
  }
  for (std::string_view auth : {"API_KEY", " none", "", "basic"}) {
    EXPECT_FALSE(IsKnownAuthType(auth)) << auth;
  }
}

// Each letter at the start or just after a hyphen is upper-cased and the rest lower-cased. In
// "x--y", the empty part between the hyphens leaves "y" after a hyphen, giving "X--Y". A name with
// a space is returned untouched.
TEST(HeadersTest, CanonicalHeaderKey) {
  const std::pair<std::string, std::string> cases[] = {
      {"x-api-key", "X-Api-Key"},
      {"AUTHORIZATION", "Authorization"},
      {"anthropic-version", "Anthropic-Version"},
      {"x--y", "X--Y"},
      {"bad key", "bad key"},  // not a token: left alone
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

// "X-Key" matches both "x-key" and "X-KEY". The first keeps its place, second of four, and takes
// the new spelling and value, while the later "X-KEY" is removed. "C" matches nothing, so it is
// appended at the end.
TEST(HeadersTest, SetHeaderReplacesEveryFieldOfTheNameInPlace) {
  base::HttpHeaders headers = {{"A", "1"}, {"x-key", "old"}, {"B", "2"}, {"X-KEY", "older"}};
  SetHeader(headers, "X-Key", "new");
  SetHeader(headers, "C", "3");
  EXPECT_THAT(headers,
              ElementsAre(Pair("A", "1"), Pair("X-Key", "new"), Pair("B", "2"), Pair("C", "3")));
}

TEST(HeadersTest, BearerThenConfiguredHeadersTrimmedAndCanonical) {
  base::Request req;
  // Even an empty token yields an Authorization field, "Bearer " with the trailing space.
  ApplyDefaultAuthHeader(req, "");
  EXPECT_THAT(req.headers, ElementsAre(Pair("Authorization", "Bearer ")));

  // The second call replaces the first Authorization field instead of adding another.
  ApplyDefaultAuthHeader(req, "tok");
  // " x-trace " trims and canonicalises to "X-Trace". "x-empty" has a blank value and "  " a blank
  // name, so both are skipped.
  ApplyConfiguredHeaders(req, {
                                  {" x-trace ", " abc "},
                                  {"x-empty", "   "},
                                  {"  ", "value"},
                              });
  EXPECT_THAT(req.headers,
              ElementsAre(Pair("Authorization", "Bearer tok"), Pair("X-Trace", "abc")));

  // A configured Authorization replaces the bearer header.
  ApplyConfiguredHeaders(req, {{"authorization", "Basic xyz"}});
  // The configured Authorization keeps the position of the bearer field, first, ahead of X-Trace.
  EXPECT_THAT(req.headers, ElementsAre(Pair("Authorization", "Basic xyz"), Pair("X-Trace", "abc")));
}

TEST(HeadersTest, CloneHeadersTrimsAndDropsBlankEntries) {
  // The result is a std::map, so the kept entries come back in key order. "B" has a blank value
  // and " " a blank name, so both are dropped.
  EXPECT_THAT(CloneHeaders({{" A ", " 1 "}, {"B", " "}, {" ", "2"}, {"C", "3"}}),
              ElementsAre(Pair("A", "1"), Pair("C", "3")));
  EXPECT_TRUE(CloneHeaders({}).empty());
  EXPECT_TRUE(CloneHeaders({{"B", ""}}).empty());
}

TEST(AnthropicSDKBaseURLTest, DropsTrailingSlashesAndOneVersionSegment) {
  const std::string def(kAnthropicDefaultBaseURL);
  const std::pair<std::string, std::string> cases[] = {
      {"", def},
      {"   ", def},
      {"https://api.example.com", "https://api.example.com"},
      {" https://api.example.com// ", "https://api.example.com"},
      {"https://api.example.com/v1/", "https://api.example.com"},
      {"https://api.example.com/V1", "https://api.example.com"},
      {"https://api.example.com//v1//", "https://api.example.com"},
      {"https://api.example.com/anthropic/v1", "https://api.example.com/anthropic"},
      {"https://api.example.com/v1/v1", "https://api.example.com/v1"},
      {"https://api.example.com/v2", "https://api.example.com/v2"},
      {"https://api.example.com/xv1", "https://api.example.com/xv1"},
      {"/v1", def},
      {"/v1/", def},
      {"///", def},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(AnthropicSDKBaseURL(in), want) << in;
}

}  // namespace
}  // namespace nuvrel::sdk::model::providers
