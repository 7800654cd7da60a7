/*
 * Drives Factory end to end against a local test server: registration checks, alias lookup
 * failures, the adapter each API kind builds, token-less kinds and the retry wrapper. Every
 * configuration points at the server and carries the token "tok", so a test tells adapters apart
 * by the request path, credential header and JSON body the server records. The fixture runs with a
 * private HOME and CodeFree environment. It writes a CodeFree credential file when a test needs
 * that adapter, and it swaps the retry sleep for a hook that records each wait, so retries cost no
 * time and can be counted.
 */
#include "sdk/model/providers/factory.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context/context.h"
#include "base/testing/test_server.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "sdk/model/model.h"
#include "sdk/model/providers/codefree.h"
#include "sdk/model/providers/codefree_creds.h"
#include "sdk/model/providers/codefree_testing.h"
#include "sdk/model/providers/provider_test_support.h"
#include "sdk/model/retry.h"

namespace nuvrel::sdk::model::providers {
namespace {

using testsupport::Generate;
using testsupport::Outcome;

using base::testkit::RecordedRequest;
using base::testkit::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs one generation synchronously and gathers everything the stream reports. An error goes to
// out.err and every other event to out.events. The callback returns true for each event it
// receives.
Outcome Call(LLM& llm) {
  Request request;
  request.Messages.push_back(NewTextMessage(kRoleUser, "hi"));
  // Schema output tells the plain adapter (a JSON schema) from the presets
  // (plain JSON mode).
  request.Output = OutputSpec{
      .Mode = kOutputModeSchema,
      .JSONSchema = base::Json{{"type", "object"}, {"properties", base::Json::object()}}};
  Outcome out;
  llm.Generate(base::Context::Background(),
               std::move(request))([&](StreamEvent event, base::Error err) {
    if (err) {
      out.err = err;
    } else {
      out.events.push_back(std::move(event));
    }
    return true;
  });
  return out;
}

// Every test runs with a private HOME and CodeFree environment, so the
// CodeFree adapter reads only the credential file a test writes.
class FactoryTest : public codefree_test::CodeFreeTestBase {
 protected:
  // A configuration aimed at the test server, with a token and a retry
  // wrapper that records its waits instead of sleeping.
  Config NewConfig(std::string alias, std::string api) {
    Config config;
    config.Alias = std::move(alias);
    config.API = std::move(api);
    config.Model = "m";
    config.BaseURL = server_.BaseURL();
    config.Auth.Token = "tok";
    // The route is set on every configuration. The openrouter case expects it in the body, and the
    // openai case expects it absent, which shows that only the OpenRouter adapter forwards it.
    config.OpenRouter.Route = "fallback";
    // Each backoff is recorded and reported as done at once, so a retried call adds no wall-clock
    // time and waits_.size() counts the retries.
    config.Retry.Sleep = [this](const base::Context&, base::Duration d) {
      waits_.push_back(d);
      return base::Ok();
    };
    return config;
  }

  std::shared_ptr<LLM> Build(const Factory& factory, std::string_view alias) {
    auto llm = factory.NewByAlias(alias);
    EXPECT_TRUE(llm.has_value()) << (llm ? "" : llm.error().Message());
    // On failure the EXPECT records the message and nullptr is returned, so callers guard with
    // ASSERT_NE.
    return llm.value_or(nullptr);
  }

  // A usable CodeFree credential file, valid for a day.
  void WriteCodeFreeCredentials() {
    const std::string path = home_.Join("codefree-creds.json");
    // The variable points the CodeFree adapter at this file inside the private HOME.
    env_.Set(kCodeFreeCredsPathEnv, path);
    CodeFreeCachedCredentials record;
    record.AccessToken = "session";
    record.UserID = "user-1";
    // The key is stored in the form the test helper produces from "plain-key", not as plain text.
    record.APIKey = codefree_test::EncryptAPIKey("plain-key");
    // The stored base URL sends CodeFree's requests to the test server too.
    record.BaseURL = server_.BaseURL();
    const std::int64_t now_ms = base::SystemClock()->Now().UnixMilli();
    record.ObtainedAtUnixMilli = now_ms;
    // Obtained now and expiring 24 * 3600 * 1000 ms later, so the record is still valid throughout
    // the test.
    record.ExpiresAtUnixMilli = now_ms + 24 * 3600 * 1000;
    ASSERT_TRUE(SaveCodeFreeStoredCredentials(path, record).has_value());
  }

  TestServer server_;
  std::vector<base::Duration> waits_;
};

TEST_F(FactoryTest, RegisterValidatesAliasKindAndAuthType) {
  const struct {
    const char* name;
    const char* alias;
    const char* api;
    const char* auth;
    const char* want;  // empty: accepted
  } cases[] = {
      {"blank alias", " \t ", "openai", "", "providers: alias is required"},
      {"kind in capitals", "a", "OpenAI", "", R"(providers: unsupported api type "OpenAI")"},
      {"kind with blanks", "a", " openai", "", R"(providers: unsupported api type " openai")"},
      {"no kind", "a", "", "", R"(providers: unsupported api type "")"},
      {"auth in capitals", "a", "openai", "API_KEY",
       R"(providers: unsupported auth type "API_KEY")"},
      {"auth with blanks", "a", "openai", " none ", R"(providers: unsupported auth type " none ")"},
      {"unknown auth", "a", "openai", "basic", R"(providers: unsupported auth type "basic")"},
      {"a listed auth type", "a", "gemini", "oauth_token", ""},
      {"blank-only auth", "a", "gemini", "   ", ""},
      {"blanks around the alias", "  My-Model ", "volcengine_coding_plan", "bearer_token", ""},
  };
  for (const auto& c : cases) {
    // A fresh factory per case keeps an accepted registration from affecting the next case.
    Factory factory;
    Config config = NewConfig(c.alias, c.api);
    config.Auth.Type = c.auth;
    const base::Status st = factory.Register(config);
    // An empty want means the registration must succeed; otherwise the exact error text is
    // compared.
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << (st ? "" : st.error().Message());
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

TEST_F(FactoryTest, NewByAliasFailures) {
  Factory factory;
  const struct {
    const char* alias;
    const char* api;
    const char* auth;
  } registered[] = {
      {"deepseek", "deepseek", ""},  // "api_key" by default
      {"minimax", "minimax", ""},    // "bearer_token" by default
      {"blank", "openai", "  "},     // kept as given, so a token is needed
      {"oauth", "anthropic", "oauth_token"},
  };
  for (const auto& r : registered) {
    Config config = NewConfig(r.alias, r.api);
    config.Auth.Type = r.auth;
    // A tab-and-space token trims to empty, so each alias registers fine but fails when built,
    // unless its auth type were "none".
    config.Auth.Token = " \t ";
    ASSERT_TRUE(factory.Register(config).has_value()) << r.alias;
  }

  const struct {
    const char* alias;
    const char* want;
  } cases[] = {
      {"", "providers: model alias is required"},
      {"  ", "providers: model alias is required"},
      {"  Missing-Model ", R"(providers: unknown model alias "missing-model")"},
      {"deepseek", "providers: auth token is empty"},
      {"minimax", "providers: auth token is empty"},
      {"blank", "providers: auth token is empty"},
      {"oauth", "providers: auth token is empty"},
  };
  for (const auto& c : cases) {
    auto llm = factory.NewByAlias(c.alias);
    ASSERT_FALSE(llm.has_value()) << c.alias;
    EXPECT_EQ(llm.error().Message(), c.want) << c.alias;
  }
  // No request reached the server: every failure happens in the factory, before an adapter is
  // built.
  EXPECT_TRUE(server_.Requests().empty());
}

// Each kind's adapter is told apart by where it sends, how it presents the
// token, and what its body carries.
TEST_F(FactoryTest, EveryAPIKindBuildsItsAdapter) {
  using Body = nlohmann::json;
  // Returns "" when the body has no response_format, so a missing field and a field without a type
  // look the same.
  const auto format = [](const Body& body) {
    return body.contains("response_format") ? body["response_format"].value("type", "") : "";
  };
  const auto thinking = [](const Body& body) {
    return body.contains("thinking") ? body["thinking"].value("type", "") : "";
  };
  const struct {
    const char* api;
    const char* path;
    const char* auth_header;  // empty: no credential header
    const char* auth_value;
    std::function<void(const Body&)> check_body;
  } cases[] = {
      {"openai", "/chat/completions", "Authorization", "Bearer tok",
       [&](const Body& b) {
         EXPECT_EQ(format(b), "json_schema");
         EXPECT_FALSE(b.contains("route"));
       }},
      {"openai_compatible", "/chat/completions", "Authorization", "Bearer tok",
       [&](const Body& b) { EXPECT_EQ(format(b), "json_schema"); }},
      {"deepseek", "/chat/completions", "Authorization", "Bearer tok",
       [&](const Body& b) {
         EXPECT_EQ(format(b), "json_object");
         EXPECT_EQ(b.value("max_tokens", 0), 32768);  // DeepSeek's default budget
       }},
      {"mimo", "/chat/completions", "Authorization", "Bearer tok",
       [&](const Body& b) {
         EXPECT_EQ(format(b), "json_object");
         EXPECT_EQ(thinking(b), "");
       }},
      {"volcengine", "/chat/completions", "Authorization", "Bearer tok",
       [&](const Body& b) {
         EXPECT_EQ(format(b), "json_object");
         EXPECT_EQ(thinking(b), "auto");
       }},
      {"volcengine_coding_plan", "/chat/completions", "Authorization", "Bearer tok",
       [&](const Body& b) { EXPECT_EQ(thinking(b), "auto"); }},
      {"openrouter", "/chat/completions", "Authorization", "Bearer tok",
       [&](const Body& b) { EXPECT_EQ(b.value("route", ""), "fallback"); }},
      // The default auth type of these kinds is "api_key"...
      {"anthropic", "/v1/messages", "X-Api-Key", "tok", {}},
      {"anthropic_compatible", "/v1/messages", "X-Api-Key", "tok", {}},
      // ...and of MiniMax "bearer_token".
      {"minimax", "/v1/messages", "Authorization", "Bearer tok", {}},
      {"gemini", "/v1beta/models/m:generateContent", "X-Goog-Api-Key", "tok", {}},
      // Ollama and CodeFree are handed no token.
      {"ollama", "/api/chat", "", "", {}},
      {"codefree", kCodeFreeChatPath, "", "", {}},
  };
  // One credential file serves all cases. Only the codefree case reads it.
  WriteCodeFreeCredentials();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    Factory factory;
    // Registered with surrounding blanks and mixed case, then looked up as "ALIAS-<api>", which
    // shows registration and lookup normalise the alias the same way.
    const Config config = NewConfig(std::string(" Alias-") + c.api + " ", c.api);
    ASSERT_TRUE(factory.Register(config).has_value());
    auto llm = Build(factory, std::string("ALIAS-") + c.api);
    ASSERT_NE(llm, nullptr);
    EXPECT_EQ(llm->Name(), "m");

    // The server keeps requests from earlier cases, so the count before the call finds the one
    // request this case adds.
    const std::size_t before = server_.Requests().size();
    const Outcome out = Call(*llm);
    // No replies are set up, so the server answers every call with a not-found error. The request
    // it recorded is what the case inspects.
    EXPECT_TRUE(out.err) << "the test server knows no route";
    const std::vector<RecordedRequest> requests = server_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const RecordedRequest& sent = requests.back();
    EXPECT_EQ(sent.path, c.path);
    // For token-less kinds the check is that "tok" appears in no header value and nowhere in the
    // body.
    if (c.auth_header[0] != '\0') {
      EXPECT_EQ(sent.Header(c.auth_header), c.auth_value);
    } else {
      for (const auto& [name, value] : sent.headers) EXPECT_THAT(value, Not(HasSubstr("tok")));
      EXPECT_THAT(sent.body, Not(HasSubstr("tok")));
    }
    if (c.check_body) c.check_body(Body::parse(sent.body));
  }
  EXPECT_TRUE(waits_.empty()) << "a 404 is not retried";
}

TEST_F(FactoryTest, AuthTypeNoneBuildsWithAnEmptyToken) {
  Factory factory;
  Config config = NewConfig("open", "openai");
  config.Auth = AuthConfig{.Type = "none"};
  ASSERT_TRUE(factory.Register(config).has_value());
  // "none" is also what Ollama and CodeFree get when they name no auth type.
  for (const char* api : {"ollama", "codefree"}) {
    Config keyless = NewConfig(api, api);
    // An empty AuthConfig makes Register fill in the kind's default, "none", so building succeeds
    // without a token.
    keyless.Auth = AuthConfig{};
    ASSERT_TRUE(factory.Register(keyless).has_value()) << api;
    EXPECT_NE(Build(factory, api), nullptr) << api;
  }
  auto llm = Build(factory, "open");
  ASSERT_NE(llm, nullptr);
  Call(*llm);
  // Building the Ollama and CodeFree adapters sent nothing. The single request is the call through
  // the "open" alias.
  ASSERT_EQ(server_.Requests().size(), 1u);
  // With auth type "none" the OpenAI adapter still sends its bearer header, with nothing after the
  // word.
  EXPECT_EQ(server_.Requests()[0].Header("Authorization"), "Bearer");
}

TEST_F(FactoryTest, LaterRegistrationReplacesAndFailedOneChangesNothing) {
  Factory factory;
  ASSERT_TRUE(factory.Register(NewConfig("model", "ollama")).has_value());
  // " MODEL " normalises to the same key as "model", so the Gemini configuration replaces the
  // Ollama one.
  ASSERT_TRUE(factory.Register(NewConfig(" MODEL ", "gemini")).has_value());
  Config bad = NewConfig("model", "openai");
  bad.Auth.Type = "basic";
  // The unknown auth type is rejected, so the Gemini configuration stays in place.
  ASSERT_FALSE(factory.Register(bad).has_value());

  auto llm = Build(factory, "Model");
  ASSERT_NE(llm, nullptr);
  Call(*llm);
  ASSERT_EQ(server_.Requests().size(), 1u);
  // The Gemini path proves that the second registration, not the first or the rejected third,
  // built this adapter.
  EXPECT_EQ(server_.Requests()[0].path, "/v1beta/models/m:generateContent");
}

TEST_F(FactoryTest, BuiltModelRetriesAServerError) {
  // Two replies on one route: the first request gets 503 and the second the success body, which
  // the two recorded requests bear out.
  server_.Reply("POST", "/chat/completions", 503, R"({"error":{"message":"busy"}})");
  server_.Reply("POST", "/chat/completions", 200,
                R"({"id":"c1","object":"chat.completion","model":"m","choices":[{"index":0,)"
                R"("message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
                R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})");
  Factory factory;
  ASSERT_TRUE(factory.Register(NewConfig("retry", "openai")).has_value());
  auto llm = Build(factory, "retry");
  ASSERT_NE(llm, nullptr);

  const Outcome out = Call(*llm);
  ASSERT_FALSE(out.err) << out.err.Message();
  ASSERT_FALSE(out.events.empty());
  EXPECT_EQ(out.events.back().Type, kStreamEventTurnDone);
  ASSERT_TRUE(out.events.back().Response.has_value());
  EXPECT_EQ(out.events.back().Response->Message.TextContent(), "ok");
  EXPECT_EQ(server_.Requests().size(), 2u);
  // The one recorded wait shows the wrapper slept once, between the 503 and the retry that
  // succeeded.
  EXPECT_EQ(waits_.size(), 1u);
}

}  // namespace
}  // namespace nuvrel::sdk::model::providers
