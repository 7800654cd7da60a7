/*
 * Tests the CodeFree OAuth client against a local TestServer. The tests cover how the
 * configuration is resolved from arguments, environment and service settings, and the exact shape
 * of the code-exchange GET and the refresh POST as the server records them. They also cover
 * decoding of JSON and form token answers, the errors built from failed answers, and the redaction
 * of bodies and URLs in error texts, ending with the encrypted API key fetch. Most tests set a
 * canned answer with server_.Reply, make one call, then inspect server_.Requests().back() or the
 * returned error text, running tables of cases under SCOPED_TRACE.
 */
#include "sdk/model/providers/codefree_oauth.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/test_server.h"
#include "sdk/model/providers/codefree_testing.h"

namespace nuvrel::sdk::model::providers {
namespace {

using base::testkit::TestServer;
using codefree_test::CodeFreeTestBase;
using ::testing::HasSubstr;
using ::testing::Not;

// Adds a per-test TestServer to the shared CodeFree base, so every configuration built here points
// at that server.
class CodeFreeOAuthTest : public CodeFreeTestBase {
 protected:
  // The defaults, method "none" with no secret, mean no client authentication unless a test asks
  // for it.
  CodeFreeOAuthConfig OAuth(std::string method = "none", std::string secret = "") {
    auto config = ResolveCodeFreeOAuthConfig(server_.BaseURL(), nullptr, home_.Join("creds.json"),
                                             "cid", secret, method);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
    // void. On failure an empty config is returned and the test fails at its later checks.
    EXPECT_TRUE(config.has_value()) << config.error().Message();
    return config.value_or(CodeFreeOAuthConfig{});
  }

  // Its BaseURL feeds OAuth() and its Port the expected redirect_uri, so the redirect page is
  // expected under the configured base URL.
  TestServer server_;
};

TEST_F(CodeFreeOAuthTest, ResolvesConfigurationFromOptionsEnvironmentAndDefaults) {
  SetDefaultBaseURL("https://codefree.example/");
  struct Case {
    const char* name;
    std::string base_url;
    std::string client_id;
    std::string secret;
    std::string method;
    std::vector<std::pair<const char*, const char*>> env;
    std::string want_base_url;
    std::string want_client_id;
    std::string want_method;
  };
  // Client id " " counts as blank, so the environment value is used, trimmed from " env-id ". An
  // environment secret with no method gives "body", while the last case has a secret but an
  // environment method "None", which yields "none" despite it.
  const std::vector<Case> cases = {
      {"spaces and two trailing slashes go",
       "  https://svc.test//  ",
       "",
       "",
       "",
       {},
       "https://svc.test",
       "907513264048qmdkztpa",
       "none"},
      {"a lone slash means the default",
       "/",
       "",
       "",
       "",
       {},
       "https://codefree.example",
       "907513264048qmdkztpa",
       "none"},
      {"empty means the default",
       "",
       " ",
       "",
       "",
       {{kCodeFreeClientIDEnv, " env-id "}},
       "https://codefree.example",
       "env-id",
       "none"},
      {"the caller's client id wins",
       "",
       "mine",
       "",
       "",
       {{kCodeFreeClientIDEnv, "env-id"}},
       "https://codefree.example",
       "mine",
       "none"},
      {"a secret from the environment means body",
       "",
       "",
       "",
       "",
       {{kCodeFreeClientSecretEnv, "s3"}},
       "https://codefree.example",
       "907513264048qmdkztpa",
       "body"},
      {"method in capitals",
       "",
       "",
       "",
       "BASIC",
       {},
       "https://codefree.example",
       "907513264048qmdkztpa",
       "basic"},
      {"unknown method is body",
       "",
       "",
       "",
       "post",
       {},
       "https://codefree.example",
       "907513264048qmdkztpa",
       "body"},
      {"method from the environment",
       "",
       "",
       "s",
       "",
       {{kCodeFreeClientAuthMethodEnv, "None"}},
       "https://codefree.example",
       "907513264048qmdkztpa",
       "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh ScopedEnv per case, so one case's variables are not set when the next runs.
    codefree_test::ScopedEnv env;
    for (const auto& [name, value] : c.env) env.Set(name, value);
    // The empty credential path makes resolution fall back to the primary default under home_.
    auto config =
        ResolveCodeFreeOAuthConfig(c.base_url, nullptr, "", c.client_id, c.secret, c.method);
    ASSERT_TRUE(config.has_value()) << config.error().Message();
    EXPECT_EQ(config->BaseURL, c.want_base_url);
    EXPECT_EQ(config->ClientID, c.want_client_id);
    EXPECT_EQ(config->ClientAuthMethod, c.want_method);
    // No case sets the credentials-path variable, so each expects the primary default.
    EXPECT_EQ(config->CredentialPath, home_.Join(".nuvrel/providers/codefree/oauth_creds.json"));
  }
}

// The environment path is only trimmed: "~" and ".." are kept, with no expansion or cleaning.
TEST_F(CodeFreeOAuthTest, CredentialPathComesFromTheEnvironmentUnchanged) {
  env_.Set(kCodeFreeCredsPathEnv, "  ~/elsewhere/../creds.json ");
  auto path = ResolveCodeFreeCredentialPath();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, "~/elsewhere/../creds.json");

  // With the variable unset and HOME empty the default path cannot be formed, so resolution fails
  // with the home-dir prefix.
  env_.Set(kCodeFreeCredsPathEnv, std::nullopt);
  env_.Set("HOME", "");
  auto no_home = ResolveCodeFreeCredentialPath();
  ASSERT_FALSE(no_home.has_value());
  EXPECT_THAT(no_home.error().Message(), HasSubstr("providers: resolve codefree home dir: "));
}

// Three failures at three stages: resolution without a base URL, resolution without a client id,
// and an exchange without a redirect page.
TEST_F(CodeFreeOAuthTest, MissingServiceValuesAreReportedAsNotConfigured) {
  auto no_base = ResolveCodeFreeOAuthConfig("", nullptr, "x.json", "", "", "");
  ASSERT_FALSE(no_base.has_value());
  EXPECT_EQ(no_base.error().Message(), "providers: codefree base url is not configured");

  // The redirect path is cleared here, yet the next successful resolution shows it is only needed
  // once the exchange builds its redirect_uri.
  CodeFreeServiceSettings settings = CodeFreeSettings();
  settings.DefaultClientID = "";
  settings.RedirectPath = "";
  SetCodeFreeSettings(settings);
  auto no_id = ResolveCodeFreeOAuthConfig("https://svc.test", nullptr, "x.json", " ", "", "");
  ASSERT_FALSE(no_id.has_value());
  EXPECT_EQ(no_id.error().Message(), "providers: codefree oauth client id is empty");

  auto config = ResolveCodeFreeOAuthConfig("https://svc.test", nullptr, "x.json", "id", "", "");
  ASSERT_TRUE(config.has_value());
  auto exchanged = ExchangeCodeFreeAuthorizationCode(base::Context(), "v", "c", *config);
  ASSERT_FALSE(exchanged.has_value());
  EXPECT_EQ(exchanged.error().Message(),
            "providers: codefree oauth redirect page is not configured");
}

// The query keys come out in sorted order, and the verifier and code are trimmed. An empty
// verifier drops code_verifier entirely while an empty code still sends "code=".
TEST_F(CodeFreeOAuthTest, CodeExchangeIsAGetWithTheParametersInTheQuery) {
  server_.Reply("GET", kCodeFreeTokenPath, 200, R"({"access_token":"at","id_token":"u1"})");
  // Basic authentication with a secret is configured on purpose, to show the exchange sends no
  // Authorization header even then.
  const CodeFreeOAuthConfig config = OAuth("basic", "secret");
  struct Case {
    std::string verifier;
    std::string code;
    std::string want_query;
  };
  const std::string redirect = "redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                               std::to_string(server_.Port()) + "%2Flogin%2Fredirect";
  const std::vector<Case> cases = {
      {" ver ", " c0de ",
       "client_id=cid&code=c0de&code_verifier=ver&grant_type=authorization_code&" + redirect},
      {"", "", "client_id=cid&code=&grant_type=authorization_code&" + redirect},
  };
  for (const Case& c : cases) {
    auto token = ExchangeCodeFreeAuthorizationCode(base::Context(), c.verifier, c.code, config);
    ASSERT_TRUE(token.has_value()) << token.error().Message();
    EXPECT_EQ(token->AccessToken, "at");
    const auto recorded = server_.Requests().back();
    EXPECT_EQ(recorded.method, "GET");
    EXPECT_EQ(recorded.query, c.want_query);
    EXPECT_EQ(recorded.body, "");
    // No client authentication takes part in the exchange.
    EXPECT_EQ(recorded.Header("Authorization"), "");
  }
}

// The refresh token "  r 1 " is trimmed to "r 1" and form-encoded as "r+1". The secret "p:s" goes
// into the body, percent-encoded as "p%3As", only under "body".
TEST_F(CodeFreeOAuthTest, RefreshIsAFormPostWithTheConfiguredClientAuthentication) {
  server_.Reply("POST", kCodeFreeTokenPath, 200, R"({"access_token":"at","id_token":"u1"})");
  struct Case {
    std::string method;
    std::string want_body;
    std::string want_authorization;
  };
  const std::vector<Case> cases = {
      {"none", "client_id=cid&grant_type=refresh_token&refresh_token=r+1", ""},
      {"body", "client_id=cid&client_secret=p%3As&grant_type=refresh_token&refresh_token=r+1", ""},
      // base64("cid:p:s"): the two parts are joined without further encoding.
      {"basic", "client_id=cid&grant_type=refresh_token&refresh_token=r+1", "Basic Y2lkOnA6cw=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // A configuration is resolved per case with the case's method and the secret "p:s".
    auto token = RefreshCodeFreeToken(base::Context(), "  r 1 ", OAuth(c.method, "p:s"));
    ASSERT_TRUE(token.has_value()) << token.error().Message();
    const auto recorded = server_.Requests().back();
    EXPECT_EQ(recorded.body, c.want_body);
    EXPECT_EQ(recorded.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(recorded.Header("Authorization"), c.want_authorization);
  }
}

// Key lookup ignores case (ACCESS_TOKEN), ori_session_id beats session_id, and an empty id_token
// falls through to userId, trimmed. user_id gives "u3" rather than the numeric uid.
TEST_F(CodeFreeOAuthTest, DecodesJsonAndFormTokenAnswers) {
  struct Case {
    const char* name;
    std::string body;
    std::string access, user, session, refresh, type;
    std::int64_t expires_in = 0;
  };
  // The form case shows values are trimmed after decoding, "+rt+" becoming " rt " then "rt". A
  // non-numeric expires_in reads as 0.
  const std::vector<Case> cases = {
      {"json, user id from userId",
       R"({"access_token":"at","id_token":"","userId":" U1 ",)"
       R"("session_id":"s2","expires_in":7200,"token_type":"bearer"})",
       "at", "U1", "s2", "", "bearer", 7200},
      {"json, ori_session_id wins",
       R"({"ACCESS_TOKEN":"at","ori_session_id":"s1","session_id":"s2",)"
       R"("uid":7,"user_id":"u3","refresh_token":"rt"})",
       "at", "u3", "s1", "rt", "", 0},
      {"empty json object", "{}", "", "", "", "", "", 0},
      {"form", "access_token=at&expires_in=7200&userId=u9&session_id=s&refresh_token=+rt+", "at",
       "u9", "s", "rt", "", 7200},
      {"form with a bad lifetime", "access_token=at&expires_in=soon", "at", "", "", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = DecodeCodeFreeTokenResponse(c.body);
    ASSERT_TRUE(token.has_value()) << token.error().Message();
    EXPECT_EQ(token->AccessToken, c.access);
    EXPECT_EQ(token->UserID, c.user);
    EXPECT_EQ(token->SessionID, c.session);
    EXPECT_EQ(token->RefreshToken, c.refresh);
    EXPECT_EQ(token->TokenType, c.type);
    EXPECT_EQ(token->ExpiresIn, c.expires_in);
  }

  // A JSON object with no access token still decodes ("{}" above), but a form must carry one
  // ("foo=bar" fails). The form parser's own error, here for a semicolon, is passed through
  // unchanged.
  struct Failure {
    std::string body;
    std::string want;
  };
  const std::vector<Failure> failures = {
      {"  ", "providers: empty codefree token response"},
      {"foo=bar", "providers: unsupported codefree token response format"},
      // Lifetimes as strings fail the JSON reading, and the form reading finds no token.
      {R"({"access_token":"at","expires_in":"7200"})",
       "providers: unsupported codefree token response format"},
      {"access_token=a;b", "invalid semicolon separator in query"},
  };
  for (const Failure& f : failures) {
    auto token = DecodeCodeFreeTokenResponse(f.body);
    ASSERT_FALSE(token.has_value()) << f.body;
    EXPECT_EQ(token.error().Message(), f.want);
  }
}

// Messages join code and description with ": ", drop the suffix when the description is empty and
// use "error: " when the code is. Without a structured error they give the status, adding " body="
// only for a non-empty body.
TEST_F(CodeFreeOAuthTest, TokenEndpointFailuresNameTheServiceErrorOrTheRedactedBody) {
  struct Case {
    int status;
    std::string body;
    std::string want;
    std::optional<std::pair<std::string, std::string>> endpoint;  // code, description
  };
  // The last body has no "error" member, so it is reported by status with its access token
  // redacted: "abcdef" becomes "[redacted len=6]".
  const std::vector<Case> cases = {
      {400, "error=invalid_grant&error_description=expired",
       "providers: codefree token endpoint error invalid_grant: expired",
       std::pair<std::string, std::string>{"invalid_grant", "expired"}},
      {400, R"({"error":"need_not_refresh_token"})",
       "providers: codefree token endpoint error need_not_refresh_token",
       std::pair<std::string, std::string>{"need_not_refresh_token", ""}},
      {401, R"({"error_description":"who are you"})",
       "providers: codefree token endpoint error: who are you",
       std::pair<std::string, std::string>{"", "who are you"}},
      {502, "", "providers: codefree token endpoint http status 502", std::nullopt},
      {503, "<html>busy</html>",
       "providers: codefree token endpoint http status 503 body=<html>busy</html>", std::nullopt},
      {500, R"({"access_token":"abcdef","detail":"boom"})",
       R"(providers: codefree token endpoint http status 500 body={"access_token":"[redacted len=6]","detail":"boom"})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    base::Response resp;
    resp.status = c.status;
    resp.body = c.body;
    base::Error err = ReadCodeFreeTokenEndpointError(&resp);
    EXPECT_EQ(err.Message(), c.want);
    const auto* endpoint = base::As<CodeFreeTokenEndpointError>(err);
    // A structured payload must be found exactly when the case expects one.
    ASSERT_EQ(endpoint != nullptr, c.endpoint.has_value());
    if (endpoint != nullptr) {
      EXPECT_EQ(endpoint->Code, c.endpoint->first);
      EXPECT_EQ(endpoint->Description, c.endpoint->second);
    }
  }
  // A null response is treated like an empty answer.
  EXPECT_EQ(ReadCodeFreeTokenEndpointError(nullptr).Message(),
            "providers: empty codefree token response");
}

// The structured error survives the refresh call itself, not only ReadCodeFreeTokenEndpointError.
TEST_F(CodeFreeOAuthTest, TokenRequestFailuresKeepTheEndpointErrorAndRedactBodies) {
  server_.Reply("POST", kCodeFreeTokenPath, 400, "error=invalid_grant", "text/plain");
  auto refused = RefreshCodeFreeToken(base::Context(), "rt", OAuth());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(base::As<CodeFreeTokenEndpointError>(refused.error()), nullptr);

  // A form without an access token fails, and the appended body is redacted then form-encoded
  // again. "12345" gives "[redacted len=5]", written as "%5Bredacted+len%3D5%5D".
  server_.Reply("GET", kCodeFreeTokenPath, 200, "code=12345&state=xyz", "text/plain");
  auto undecodable = ExchangeCodeFreeAuthorizationCode(base::Context(), "v", "c", OAuth());
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_EQ(undecodable.error().Message(),
            "providers: unsupported codefree token response format; token "
            "response=code=%5Bredacted+len%3D5%5D&state=xyz");

  // RawDebug lists keys sorted, redacts id_token too ("u1", len 2), and keeps expires_in as a
  // number.
  server_.Reply("GET", kCodeFreeTokenPath, 200,
                R"({"access_token":"secret","id_token":"u1","expires_in":60})");
  auto ok = ExchangeCodeFreeAuthorizationCode(base::Context(), "v", "c", OAuth());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->RawDebug,
            R"({"access_token":"[redacted len=6]","expires_in":60,"id_token":"[redacted len=2]"})");

  // A service that wraps its tokens: nothing is read, and the body that goes
  // into the error texts shows none of them.
  server_.Reply("GET", kCodeFreeTokenPath, 200,
                R"({"data":{"access_token":"wrapped-secret","id_token":"u1"}})");
  // It succeeds although no top-level access token exists, so AccessToken stays empty.
  auto wrapped = ExchangeCodeFreeAuthorizationCode(base::Context(), "v", "c", OAuth());
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->RawDebug,
            R"({"data":{"access_token":"[redacted len=14]","id_token":"[redacted len=2]"}})");
}

// Port 99999 lies beyond 65535, so the URL fails to parse. The error text shows "***" for the code
// and verifier but keeps client_id and grant_type readable.
TEST_F(CodeFreeOAuthTest, TransportFailuresDoNotShowTheCodeOrVerifier) {
  // The exchange sends both in the query, and a request that fails before
  // any answer (here the port does not parse, so nothing is sent) names its
  // URL in the error.
  auto config = ResolveCodeFreeOAuthConfig("http://127.0.0.1:99999", nullptr,
                                           home_.Join("creds.json"), "cid", "", "none");
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  auto failed =
      ExchangeCodeFreeAuthorizationCode(base::Context(), "verifier-secret", "code-secret", *config);
  ASSERT_FALSE(failed.has_value());
  const std::string text = failed.error().Message();
  EXPECT_THAT(text, HasSubstr("client_id=cid&code=***&code_verifier=***&grant_type="));
  for (const char* secret : {"verifier-secret", "code-secret"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
}

// Output keys are sorted. A non-text value under a sensitive key becomes "[redacted]" (id_token
// 12, apikey object), while null stays null, and key matching ignores case (Refresh_Token).
TEST_F(CodeFreeOAuthTest, RedactionHidesSensitiveKeysOnly) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"uid":"u-1","expires_in":7200,"access_token":"abcdef"})",
       R"({"access_token":"[redacted len=6]","expires_in":7200,"uid":"u-1"})"},
      {R"({"id_token":12,"Refresh_Token":null,"apikey":{"a":1},"x":{"b":2,"a":"<&>"}})",
       R"({"Refresh_Token":null,"apikey":"[redacted]","id_token":"[redacted]","x":{"a":"\u003c\u0026\u003e","b":2}})"},
      {"state=xyz&code=abcde", "code=%5Bredacted+len%3D5%5D&state=xyz"},
      // Tokens wrapped in a record or a list are found at any depth.
      {R"({"data":{"access_token":"abcdef","uid":"u-1"},"ok":true})",
       R"({"data":{"access_token":"[redacted len=6]","uid":"u-1"},"ok":true})"},
      {R"([{"refresh_token":"abc"},"note"])", R"([{"refresh_token":"[redacted len=3]"},"note"])"},
      {"   ", R"("")"},
      {"oops; try again", "oops; try again"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactCodeFreeTokenDebug(c.body), c.want) << c.body;

  // Failure bodies: any JSON at any depth, forms by value, text as it stands.
  const std::vector<Case> failures = {
      {R"( [{"refresh_token":"abc","n":1.50}] )",
       R"([{"n":1.50,"refresh_token":"[redacted len=3]"}])"},
      {"session_id=s1&note=busy", "note=busy&session_id=%5Bredacted+len%3D2%5D"},
      // A record under a sensitive key goes whole, whatever its own keys.
      {R"({"access_token":{"value":"abc"},"apikey":[{"v":"k"},"s"]})",
       R"({"access_token":"[redacted]","apikey":["[redacted]","[redacted len=1]"]})"},
      {"  <html>Bad Gateway</html> ", "<html>Bad Gateway</html>"},
  };
  // In failure bodies the number 1.50 keeps its written digits rather than becoming 1.5. Under
  // apikey each list element is handled alone: the object turns into "[redacted]", and "s" into
  // "[redacted len=1]".
  for (const Case& c : failures) EXPECT_EQ(RedactCodeFreeFailureBody(c.body), c.want) << c.body;

  // The key is trimmed and matched regardless of case, a blank value gives "" rather than a
  // marker, and an ordinary key only trims its value.
  EXPECT_EQ(RedactCodeFreeSensitiveField(" Access_Token ", " abc "), "[redacted len=3]");
  EXPECT_EQ(RedactCodeFreeSensitiveField("access_token", "  "), "");
  EXPECT_EQ(RedactCodeFreeSensitiveField("note", " abc "), "abc");
}

// The key is read although text follows the JSON object, and it is returned trimmed.
TEST_F(CodeFreeOAuthTest, FetchesTheEncryptedAPIKeyWithTheSessionHeaders) {
  server_.Reply("GET", kCodeFreeAPIKeyPath, 200,
                R"({"encryptedApiKey":" ZW5j ","optResult":0} trailing)");
  auto key = FetchCodeFreeEncryptedAPIKey(base::Context(), " sess ", " u1 ", OAuth());
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ(*key, "ZW5j");
  const auto recorded = server_.Requests().back();
  EXPECT_EQ(recorded.Header("sessionId"), "sess");
  EXPECT_EQ(recorded.Header("userId"), "u1");
  // The session token and user id are sent trimmed, with projectId fixed at "0".
  EXPECT_EQ(recorded.Header("projectId"), "0");

  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // A blank encryptedApiKey counts as missing. Error texts give the user id and session token only
  // as lengths ("u1" len 2, "sess" len 4), and a failure body is redacted too, as with sessionId
  // here.
  const std::vector<Case> cases = {
      {200, R"({"encryptedApiKey":"  ","optResult":0})",
       "providers: codefree user apikey response missing encryptedApiKey"},
      {403, "",
       "providers: codefree user apikey request failed userId=[redacted len=2] "
       "accessToken=[redacted len=4] http status 403"},
      {500, R"({"sessionId":"sess","msg":"down"})",
       "providers: codefree user apikey request failed userId=[redacted len=2] "
       R"(accessToken=[redacted len=4] http status 500 body={"msg":"down","sessionId":"[redacted len=4]"})"},
  };
  for (const Case& c : cases) {
    server_.Reply("GET", kCodeFreeAPIKeyPath, c.status, c.body);
    auto failed = FetchCodeFreeEncryptedAPIKey(base::Context(), "sess", "u1", OAuth());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Message(), c.want);
    // The quoted session token must never appear, whichever path produced the error.
    EXPECT_THAT(failed.error().Message(), Not(HasSubstr("\"sess\"")));
  }
}

// One optional sign and decimal digits only, trimmed. Fractions, exponents, double signs and
// values beyond the int64 range (20 nines exceed about 9.22e18) all give 0.
TEST(CodeFreeInt64Test, ReadsTrimmedDecimalIntegersOnly) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {" 7200 ", 7200}, {"+5", 5}, {"-3", -3}, {"1.5", 0},
      {"7e3", 0},       {"", 0},   {"+-1", 0}, {"99999999999999999999", 0}};
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseCodeFreeInt64(text), want) << text;
}

}  // namespace
}  // namespace nuvrel::sdk::model::providers
