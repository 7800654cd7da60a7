/*
 * Drives the CodeFree browser login end to end against a local test server that plays the
 * authorization, redirect, token and API-key endpoints, with a fake browser that follows redirects
 * over HTTP. The fixture installs hooks so that both opening and printing the authorization URL
 * lead into Browse, which records the last page shown; the counters opened_ and printed_ tell
 * which route ran. The redirect page decodes the state as the loopback URL and appends whatever
 * callback_query_ builds, so tests replace that function to send wrong, missing or error
 * callbacks. Further tests cover concurrent callers sharing one login, stored credentials, the
 * loopback server's own checks, URL building and the xdg-open opener.
 */
#include "sdk/model/providers/codefree_login.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding/base64.h"
#include "base/encoding/url.h"
#include "base/fs/fs.h"
#include "base/http/http.h"
#include "base/sync/latch.h"
#include "base/testing/deadline.h"
#include "base/testing/test_server.h"
#include "base/time/clock.h"
#include "sdk/model/providers/codefree_testing.h"

namespace nuvrel::sdk::model::providers {
namespace {

using base::testkit::RecordedRequest;
using base::testkit::TestResponse;
using base::testkit::TestServer;
using codefree_test::CodeFreeTestBase;
using codefree_test::EncryptAPIKey;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Login time-out and wait bound for tests that expect success, long enough that a slow machine
// does not fail them.
constexpr auto kGenerous = std::chrono::seconds(10);

// Returns the first value for key, or empty text when the key is absent or has no values, so
// assertions on a missing parameter compare against an empty string.
std::string First(const base::Values& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

// A parse failure is recorded as a test failure that shows the raw text, and yields an empty set,
// so later lookups return empty text instead of aborting the test.
base::Values QueryOf(std::string_view raw) {
  auto parsed = base::ParseQuery(raw);
  EXPECT_TRUE(parsed.has_value()) << raw;
  return parsed.value_or(base::Values{});
}

// A 302 with an empty body; the client in Browse follows its Location header.
TestResponse Redirect(std::string location) {
  return TestResponse{.status = 302, .body = "", .headers = {{"Location", std::move(location)}}};
}

// What the browser was last shown.
struct Page {
  int status = 0;
  std::string body;
};

// Waits (at most a generous while) until `done` holds.
bool EventuallyTrue(const std::function<bool()>& done) {
  return base::testkit::WaitUntil(done, kGenerous);
}

class CodeFreeLoginTest : public CodeFreeTestBase {
 protected:
  // Sets up the fake service: the token endpoint answers with user id u-42, a refresh token and a
  // one-hour expiry, and the API-key endpoint returns sk-live encrypted the way the client
  // expects. A full login therefore succeeds unless a test replaces callback_query_ or the opener.
  CodeFreeLoginTest() {
    // The authorization page logs the user in at once and sends the browser
    // to the redirect page, which sends it on to the loopback URL the state
    // names.
    server_.ReplyFn("GET", kCodeFreeAuthorizePath, [](const RecordedRequest& req) {
      const base::Values q = QueryOf(req.query);
      return Redirect(First(q, "redirect_uri") +
                      "?code=C-1&state=" + base::QueryEscape(First(q, "state")));
    });
    // Decodes the state back into the loopback URL and sends the browser there with the query
    // callback_query_ builds from the code and state; a state that does not decode fails the test
    // and redirects to a URL with no base.
    server_.ReplyFn("GET", codefree_test::kRedirectPath, [this](const RecordedRequest& req) {
      const base::Values q = QueryOf(req.query);
      auto loopback = base::Base64StdDecode(First(q, "state"));
      EXPECT_TRUE(loopback.has_value());
      return Redirect(loopback.value_or("") + "?" +
                      callback_query_(First(q, "code"), First(q, "state")));
    });
    server_.Reply(
        "GET", kCodeFreeTokenPath, 200,
        R"({"access_token":"at","id_token":"u-42","refresh_token":"rt","expires_in":3600})");
    server_.Reply("GET", kCodeFreeAPIKeyPath, 200,
                  R"({"encryptedApiKey":")" + EncryptAPIKey("sk-live") + R"("})");
    // By default the opener only browses, so the whole redirect chain, loopback callback included,
    // has been walked before the opener returns to the login.
    UseOpener([this](const std::string& url) { return Browse(url); });
  }

  // Builds on SafeHooks(): each opener call counts in opened_, and the URL printer counts in
  // printed_ and browses too, so a login that prints the URL instead of opening it still
  // completes.
  void UseOpener(std::function<base::Status(const std::string&)> opener) {
    CodeFreeHooks hooks = SafeHooks();
    hooks.BrowserOpener = [this, opener = std::move(opener)](const std::string& url) {
      ++opened_;
      return opener(url);
    };
    hooks.URLPrinter = [this](const std::string& url) {
      ++printed_;
      (void)Browse(url);
    };
    SetCodeFreeHooks(hooks);
  }

  // The fake browser: follows the URL and its redirects.
  base::Status Browse(const std::string& url) {
    // follow_redirects lets one call walk the authorize page, the redirect page and the loopback
    // callback.
    base::Request req{.method = "GET", .url = url, .follow_redirects = true};
    auto resp = base::Do(base::Context(), req);
    // A transport failure fails the test but still returns Ok, so the login decides the outcome
    // itself; last_page_ then keeps its previous value.
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    // The lock guards last_page_, which is written from whatever thread runs the hook and read by
    // the test thread.
    std::lock_guard lock(mu_);
    if (resp) last_page_ = Page{resp->status, resp->body};
    return base::Ok();
  }

  Page LastPage() {
    std::lock_guard lock(mu_);
    return last_page_;
  }

  // Points the login at the test server and a credential file under the test's home directory,
  // with the generous time-out.
  CodeFreeAuthOptions Options() const {
    CodeFreeAuthOptions options;
    options.BaseURL = server_.BaseURL();
    options.CredentialPath = CredPath();
    options.LoginTimeout = kGenerous;
    return options;
  }

  std::string CredPath() const { return home_.Join("creds/oauth_creds.json"); }

  // Keeps the recorded requests for one path in arrival order; the log spans the whole test, so
  // tests count these to prove a step ran once or never.
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : server_.Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  TestServer server_;
  // The query the redirect page appends to the loopback URL.
  std::function<std::string(const std::string& code, const std::string& state)> callback_query_ =
      [](const std::string& code, const std::string& state) {
        // Escaping keeps the characters of a base64 state, such as '+', '/' and '=', intact
        // through the query.
        return "code=" + base::QueryEscape(code) + "&state=" + base::QueryEscape(state);
      };
  // Atomic because the hooks can run on threads other than the test's, as in the concurrent tests,
  // while the test reads the counts.
  std::atomic<int> opened_{0};
  std::atomic<int> printed_{0};
  std::mutex mu_;
  Page last_page_;
};

// Checks every request the login sends: the PKCE authorize parameters, a single code exchange
// whose verifier hashes to the challenge, and the API-key request, then the returned result and
// the stored file.
TEST_F(CodeFreeLoginTest, WholeLoginThroughTheBrowserWritesTheCredentialFile) {
  const auto before = base::SystemClock()->Now();
  auto result = CodeFreeLogin(base::Context(), Options());
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(opened_.load(), 1);
  EXPECT_EQ(LastPage().status, 200);
  EXPECT_EQ(LastPage().body,
            "<html><body>CodeFree login completed. You can close this tab.</body></html>");

  const auto authorize = RequestsTo(kCodeFreeAuthorizePath);
  ASSERT_EQ(authorize.size(), 1u);
  const base::Values auth = QueryOf(authorize[0].query);
  EXPECT_EQ(First(auth, "client_id"), "907513264048qmdkztpa");
  EXPECT_EQ(First(auth, "code_challenge_method"), "S256");
  EXPECT_EQ(First(auth, "response_type"), "code");
  EXPECT_EQ(First(auth, "redirect_uri"), server_.BaseURL() + codefree_test::kRedirectPath);
  auto loopback = base::Base64StdDecode(First(auth, "state"));
  ASSERT_TRUE(loopback.has_value());
  EXPECT_THAT(*loopback, MatchesRegex(R"(http://127\.0\.0\.1:[0-9]+/[0-9]{4})"));

  const auto exchange = RequestsTo(kCodeFreeTokenPath);
  ASSERT_EQ(exchange.size(), 1u);
  const base::Values token = QueryOf(exchange[0].query);
  EXPECT_EQ(First(token, "code"), "C-1");
  EXPECT_EQ(First(token, "grant_type"), "authorization_code");
  // 48 random bytes encode to exactly 64 base64 characters with no padding, hence this length.
  EXPECT_EQ(First(token, "code_verifier").size(), 64u);
  EXPECT_EQ(CodeFreeS256(First(token, "code_verifier")), First(auth, "code_challenge"));

  const auto apikey = RequestsTo(kCodeFreeAPIKeyPath);
  ASSERT_EQ(apikey.size(), 1u);
  // sessionId carries the access token "at" and userId the id_token "u-42" from the token
  // response.
  EXPECT_EQ(apikey[0].Header("sessionId"), "at");
  EXPECT_EQ(apikey[0].Header("userId"), "u-42");

  EXPECT_EQ(result->CredentialPath, CredPath());
  EXPECT_EQ(result->BaseURL, server_.BaseURL());
  EXPECT_EQ(result->UserID, "u-42");
  EXPECT_TRUE(result->HasRefreshToken);
  // expires_in is 3600, so the expiry must lie at least an hour after the moment captured before
  // the login started.
  EXPECT_FALSE(result->ExpiresAt.Before(before.Add(std::chrono::seconds(3600))));
  // The token response has no refresh_token_expires_in, so no refresh expiry is set.
  EXPECT_TRUE(result->RefreshExpiresAt.IsZero());

  auto info = base::Stat(CredPath());
  ASSERT_TRUE(info.has_value());
  // The credential file must be readable and writable by its owner only.
  EXPECT_EQ(info->mode, 0600u);
  auto bytes = base::ReadFile(CredPath());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_FALSE(bytes->ends_with("\n"));
  // Reading the file back and finalizing it decrypts the stored key, proving the file holds the
  // encrypted key the service returned.
  auto stored = ReadCodeFreeStoredCredentialsAtPath(CredPath());
  ASSERT_TRUE(stored.has_value());
  auto credentials = FinalizeCodeFreeCredentials(*stored);
  ASSERT_TRUE(credentials.has_value()) << credentials.error().Message();
  EXPECT_EQ(credentials->APIKey, "sk-live");
}

// The page the loopback server answers with, under status 400, for a callback it rejects while the
// login keeps waiting.
constexpr char kForeignPage[] =
    "<html><body>This is not the answer the CodeFree login waits for. The login goes on."
    "</body></html>";

// Each case sends a callback the login must not exchange: rejected ones leave the login waiting
// until its own time-out, while an error sent with the right state ends it at once. In no case is
// the token endpoint called or a credential file written.
TEST_F(CodeFreeLoginTest, RedirectsThatDoNotCompleteTheLoginExchangeNothing) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&, const std::string&)> query;
    std::string want_error;
    int want_status;
    std::string want_page;
  };
  const std::string timed_out =
      "providers: wait for codefree oauth callback: context deadline exceeded";
  const std::vector<Case> cases = {
      // Turned away: the login waits on until its own time-out.
      {"wrong state", [](auto& code, auto&) { return "code=" + code + "&state=c3RhdGU%3D"; },
       timed_out, 400, kForeignPage},
      {"no state", [](auto& code, auto&) { return "code=" + code; }, timed_out, 400, kForeignPage},
      {"neither code nor error",
       [](auto&, auto& state) { return "state=" + base::QueryEscape(state); }, timed_out, 400,
       kForeignPage},
      // The service's own answer ends the login.
      {"service error",
       [](auto&, auto& state) { return "error=access_denied&state=" + base::QueryEscape(state); },
       "providers: codefree oauth callback error: access_denied", 200,
       "<html><body>CodeFree login failed. You can close this tab.</body></html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The redirect page reads callback_query_ on the server's thread during the login, so it is
    // set before the login starts.
    callback_query_ = c.query;
    CodeFreeAuthOptions options = Options();
    // Seconds, so that even a busy machine's redirect comes within it.
    options.LoginTimeout = std::chrono::seconds(4);
    auto result = CodeFreeLogin(base::Context(), options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), c.want_error);
    EXPECT_EQ(LastPage().status, c.want_status);
    EXPECT_EQ(LastPage().body, c.want_page);
    // The request log covers the whole test, so this also proves that no earlier case exchanged a
    // code.
    EXPECT_TRUE(RequestsTo(kCodeFreeTokenPath).empty());
    EXPECT_FALSE(base::Exists(CredPath()));
  }
}

// Any local process can send one GET to the loopback port: that must not end
// a login the user is still completing in the browser.
TEST_F(CodeFreeLoginTest, AWrongCallbackDoesNotEndTheLogin) {
  // Before browsing, the opener sends three forged callbacks straight to the loopback port; each
  // must get 400, and the real redirect that follows must still complete the login with code C-1.
  UseOpener([this](const std::string& url) {
    // The authorization URL's state parameter is base64 of the loopback URL.
    const std::string state = First(QueryOf(url.substr(url.find('?') + 1)), "state");
    auto loopback = base::Base64StdDecode(state);
    EXPECT_TRUE(loopback.has_value());
    for (const char* query : {"?code=evil&state=forged", "?code=evil", "?error=denied"}) {
      auto resp = base::Do(base::Context(), {.url = loopback.value_or("") + query});
      EXPECT_TRUE(resp.has_value() && resp->status == 400) << query;
    }
    return Browse(url);
  });
  auto result = CodeFreeLogin(base::Context(), Options());
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(result->UserID, "u-42");
  const auto exchange = RequestsTo(kCodeFreeTokenPath);
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(First(QueryOf(exchange[0].query), "code"), "C-1");
}

// After a 200 ms time-out with no redirect, the error must match the deadline error, and binding a
// new flow to the same port must succeed, showing the listener was closed.
TEST_F(CodeFreeLoginTest, NoRedirectInTimeEndsTheLoginAndFreesThePort) {
  UseOpener([](const std::string&) { return base::Ok(); });  // the user never logs in
  std::string url;
  CodeFreeAuthOptions options = Options();
  options.LoginTimeout = std::chrono::milliseconds(200);
  // The receiver captures the URL so that the loopback port can be recovered from its state after
  // the login fails.
  options.OnAuthorizationURL = [&](const std::string& u) { url = u; };
  options.OpenBrowser = true;
  auto result = CodeFreeLogin(base::Context(), options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(),
            "providers: wait for codefree oauth callback: context deadline exceeded");
  EXPECT_TRUE(base::Is(result.error(), base::DeadlineExceeded));

  auto loopback = base::Base64StdDecode(First(QueryOf(url.substr(url.find('?') + 1)), "state"));
  ASSERT_TRUE(loopback.has_value());
  const std::string port = loopback->substr(17, loopback->rfind('/') - 17);
  // Binding the same port again succeeds only if the timed-out login released it.
  auto again = NewCodeFreeLoginFlow("127.0.0.1", std::stoi(port));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_TRUE((*again)->Close());
}

// With an opener that always fails, each case checks which of the receiver, the browser and the
// printed URL the login uses; every case still completes, through Browse in either the receiver or
// the printer.
TEST_F(CodeFreeLoginTest, ShowingTheURLAndOpeningTheBrowser) {
  struct Case {
    const char* name;
    bool receiver;
    bool open_browser;
    int want_opened;
    int want_printed;
  };
  // Without a receiver the opener is tried even though OpenBrowser is false, and the URL is
  // printed once it fails; with a receiver nothing is printed, and the opener runs only when
  // OpenBrowser is set.
  const std::vector<Case> cases = {
      {"no receiver and no browser: the URL is printed", false, false, 1, 1},
      {"a receiver alone", true, false, 0, 0},
      {"a receiver and a failing browser", true, true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file the previous case wrote, so each case logs in afresh instead of using
    // stored credentials.
    std::remove(CredPath().c_str());
    opened_ = 0;
    printed_ = 0;
    UseOpener([](const std::string&) {
      return base::Status(std::unexpected(base::Error::New("no browser here")));
    });
    CodeFreeAuthOptions options = Options();
    options.OpenBrowser = c.open_browser;
    if (c.receiver)
      options.OnAuthorizationURL = [this](const std::string& url) { (void)Browse(url); };
    auto result = CodeFreeLogin(base::Context(), options);
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(opened_.load(), c.want_opened);
    EXPECT_EQ(printed_.load(), c.want_printed);
  }
}

// Caller a starts the login and blocks in the opener on a latch; caller b starts once the opener
// runs and must join as a waiter instead of starting a second login. Releasing the latch lets the
// single login finish, and both callers must get the same result or the very same error, with one
// authorize request.
TEST_F(CodeFreeLoginTest, ConcurrentCallersShareOneLoginAndItsOutcome) {
  struct Case {
    const char* name;
    bool fail;
  };
  for (const Case& c : {Case{"success", false}, Case{"failure", true}}) {
    SCOPED_TRACE(c.name);
    std::remove(CredPath().c_str());
    opened_ = 0;
    // The server's request log spans both cases, so the counts below are taken relative to these.
    const std::size_t authorized_before = RequestsTo(kCodeFreeAuthorizePath).size();
    const std::size_t exchanged_before = RequestsTo(kCodeFreeTokenPath).size();
    if (c.fail) {
      // For the failure case, the redirect page returns a service error with the correct state.
      callback_query_ = [](auto&, auto& state) {
        return "error=denied&state=" + base::QueryEscape(state);
      };
    }
    // Shared so that the opener lambda stored in the hooks holds its own reference to the latch.
    auto release = std::make_shared<base::Latch>();
    UseOpener([this, release](const std::string& url) {
      release->Wait();
      return Browse(url);
    });

    base::Result<CodeFreeAuthResult> first = std::unexpected(base::Error::New("not run"));
    base::Result<CodeFreeAuthResult> second = std::unexpected(base::Error::New("not run"));
    std::thread a([&] { first = CodeFreeEnsureAuth(base::Context(), Options()); });
    // Waiting for the opener ensures that a holds the login before b starts, so b must find it in
    // progress.
    ASSERT_TRUE(EventuallyTrue([&] { return opened_.load() == 1; }));
    std::thread b([&] { second = CodeFreeEnsureAuth(base::Context(), Options()); });
    // The result is asserted only after both threads are joined, because a failed assertion here
    // would return with joinable threads and terminate the process.
    const bool joined =
        EventuallyTrue([&] { return CodeFreeLoginWaiters(CredPath(), server_.BaseURL()) == 1; });
    // Released even if b never joined, so thread a can finish.
    release->Set();
    a.join();
    b.join();
    ASSERT_TRUE(joined);

    EXPECT_EQ(opened_.load(), 1);
    EXPECT_EQ(RequestsTo(kCodeFreeAuthorizePath).size(), authorized_before + 1);
    ASSERT_EQ(first.has_value(), !c.fail);
    ASSERT_EQ(second.has_value(), !c.fail);
    if (c.fail) {
      EXPECT_EQ(first.error().Message(), "providers: codefree oauth callback error: denied");
      // SameAs: both callers receive the one error that the shared login produced.
      EXPECT_TRUE(first.error().SameAs(second.error()));
    } else {
      EXPECT_EQ(first->UserID, "u-42");
      EXPECT_EQ(second->UserID, first->UserID);
      EXPECT_TRUE(second->ExpiresAt.Equal(first->ExpiresAt));
      EXPECT_EQ(RequestsTo(kCodeFreeTokenPath).size(), exchanged_before + 1);
    }
  }
}

// A joined caller whose context is canceled returns Canceled, while the login it joined keeps
// running and later succeeds for the first caller.
TEST_F(CodeFreeLoginTest, AJoinedCallerStopsWaitingWhenItsContextEnds) {
  auto release = std::make_shared<base::Latch>();
  UseOpener([this, release](const std::string& url) {
    release->Wait();
    return Browse(url);
  });
  base::Result<CodeFreeAuthResult> first = std::unexpected(base::Error::New("not run"));
  std::thread a([&] { first = CodeFreeEnsureAuth(base::Context(), Options()); });
  ASSERT_TRUE(EventuallyTrue([&] { return opened_.load() == 1; }));

  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Result<bool> joined = std::unexpected(base::Error::New("not run"));
  // b joins through the model-selection entry point with a context that the test can cancel.
  std::thread b([&, ctx = ctx] { joined = CodeFreeEnsureModelSelectionAuth(ctx, Options()); });
  const bool waiting =
      EventuallyTrue([&] { return CodeFreeLoginWaiters(CredPath(), server_.BaseURL()) == 1; });
  // Cancels while the login is still held on the latch, so only the context can end b's wait.
  cancel();
  b.join();
  release->Set();
  a.join();
  ASSERT_TRUE(waiting);

  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().SameAs(base::Canceled));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(opened_.load(), 1);
}

// Stored credentials whose key decrypts are used as they are: no browser, no requests, and the
// model-selection call reports false, meaning no login took place.
TEST_F(CodeFreeLoginTest, UsableStoredCredentialsNeedNoLogin) {
  ASSERT_TRUE(SaveCodeFreeStoredCredentials(
      CredPath(), CodeFreeCachedCredentials{.UserID = "u-7",
                                            .APIKey = EncryptAPIKey("sk-7"),
                                            .BaseURL = "https://stored.example",
                                            .ExpiresAtUnixMilli = 1}));
  auto result = CodeFreeEnsureAuth(base::Context(), Options());
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(result->UserID, "u-7");
  EXPECT_EQ(result->BaseURL, "https://stored.example");
  EXPECT_TRUE(result->ExpiresAt.Equal(base::Time::FromUnixMilli(1)));
  EXPECT_FALSE(result->HasRefreshToken);
  auto selection = CodeFreeEnsureModelSelectionAuth(base::Context(), Options());
  ASSERT_TRUE(selection.has_value());
  EXPECT_FALSE(*selection);
  EXPECT_EQ(opened_.load(), 0);
  EXPECT_TRUE(server_.Requests().empty());
}

// A key that does not decrypt counts as absent: the call logs in, reports true and overwrites the
// file with the new user; a second call then finds usable credentials and reports false.
TEST_F(CodeFreeLoginTest, StoredCredentialsThatDoNotDecryptCountAsAbsent) {
  ASSERT_TRUE(SaveCodeFreeStoredCredentials(
      CredPath(), CodeFreeCachedCredentials{.UserID = "u-7", .APIKey = "bm90IGEga2V5"}));
  auto selection = CodeFreeEnsureModelSelectionAuth(base::Context(), Options());
  ASSERT_TRUE(selection.has_value()) << selection.error().Message();
  EXPECT_TRUE(*selection);
  EXPECT_EQ(opened_.load(), 1);
  auto stored = ReadCodeFreeStoredCredentialsAtPath(CredPath());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->UserID, "u-42");

  auto again = CodeFreeEnsureModelSelectionAuth(base::Context(), Options());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

// Starts a flow on a port the system picks (0), probes the loopback server with requests it must
// refuse, each with its own status, and then checks that none of them completed the wait.
TEST_F(CodeFreeLoginTest, LoopbackServerTakesOnlyItsOwnRedirects) {
  auto started = NewCodeFreeLoginFlow("127.0.0.1", 0);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  std::shared_ptr<CodeFreeLoginFlowSession> flow = *started;
  auto local = base::Base64StdDecode(flow->State());
  ASSERT_TRUE(local.has_value());
  ASSERT_THAT(*local, MatchesRegex(R"(http://127\.0\.0\.1:[0-9]+/[0-9]{4})"));
  const std::string origin = local->substr(0, local->rfind('/'));
  const std::string host = origin.substr(7);
  EXPECT_EQ(flow->CodeVerifier().size(), 64u);
  EXPECT_EQ(flow->CodeChallenge(), CodeFreeS256(flow->CodeVerifier()));

  struct Probe {
    const char* name;
    base::Request req;
    int want_status;
  };
  // The Host-header probe keeps the real port but changes the name, so only the host check can
  // refuse it.
  const std::vector<Probe> probes = {
      {"another path", {.url = origin + "/elsewhere?code=x"}, 404},
      {"another method", {.method = "POST", .url = *local + "?code=x", .body = "x"}, 405},
      {"another host name",
       {.url = *local + "?code=x",
        .headers = {{"Host", "evil.example:" + host.substr(host.find(':') + 1)}}},
       403},
      {"another state", {.url = *local + "?code=x&state=forged"}, 400},
  };
  for (const Probe& p : probes) {
    auto resp = base::Do(base::Context(), p.req);
    ASSERT_TRUE(resp.has_value()) << p.name;
    EXPECT_EQ(resp->status, p.want_status) << p.name;
    if (p.want_status == 404) {
      EXPECT_EQ(resp->body, "404 page not found");
    }
  }
  // None of them counts as the redirect.
  auto [short_ctx, cancel_short] =
      base::WithTimeout(base::Context(), std::chrono::milliseconds(50));
  // A 50 ms wait must end with the wait error, proving that no probe was taken as the callback.
  auto nothing = flow->Wait(short_ctx);
  cancel_short();
  ASSERT_FALSE(nothing.has_value());
  EXPECT_THAT(nothing.error().Message(),
              StartsWith("providers: wait for codefree oauth callback: "));

  const std::string state = base::QueryEscape(flow->State());
  // The '+' characters decode as spaces, and the test expects the code trimmed to c1; the second
  // valid callback is answered 200 as well, but Wait must yield the first.
  for (const std::string& query : {"?code=+c1+&state=" + state, "?code=c2&state=" + state}) {
    auto resp = base::Do(base::Context(), {.url = *local + query});
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->Get("Content-Type"), "text/html; charset=utf-8");
  }
  auto callback = flow->Wait(base::Context());
  ASSERT_TRUE(callback.has_value());
  EXPECT_EQ(callback->Code, "c1");
  EXPECT_EQ(callback->State, flow->State());
  EXPECT_TRUE(flow->Close());
}

// Expects parameters in key order, the space in the client id written as '+', and the state and
// redirect URI percent-escaped, with the redirect URI built as the base URL plus /login/redirect.
TEST_F(CodeFreeLoginTest, AuthorizationURLAndRandomValues) {
  CodeFreeOAuthConfig config{.BaseURL = "https://svc.test", .ClientID = "c id"};
  auto url = BuildCodeFreeAuthorizationURL("st=", "ch", config);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url,
            "https://svc.test/login/oauth/authorize?client_id=c+id&code_challenge=ch&"
            "code_challenge_method=S256&redirect_uri=https%3A%2F%2Fsvc.test%2Flogin%2Fredirect&"
            "response_type=code&state=st%3D");

  EXPECT_EQ(CodeFreeS256("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  auto digits = CodeFreeRandomDigits(4);
  ASSERT_TRUE(digits.has_value());
  EXPECT_THAT(*digits, MatchesRegex("[0-9]{4}"));
  // A length of zero is rejected as an error instead of yielding an empty string.
  auto none = CodeFreeRandomDigits(0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "providers: invalid codefree callback digit length");
  // 48 random bytes give 64 URL-safe characters with no padding.
  auto verifier = CodeFreeRandomURLSafe(48);
  ASSERT_TRUE(verifier.has_value());
  EXPECT_THAT(*verifier, MatchesRegex("[A-Za-z0-9_-]{64}"));
}

#ifndef __APPLE__
// Covers the xdg-open path: a blank URL is rejected, a missing display is reported, the URL
// reaches the program as one argument, and a missing executable is reported as an exec error.
TEST_F(CodeFreeLoginTest, DefaultOpenerStartsXdgOpenDetachedOrReportsWhyNot) {
  EXPECT_EQ(DefaultCodeFreeOpenBrowser("  ").error().Message(),
            "providers: codefree oauth url is empty");

  // A stand-in xdg-open that only records its argument: no real browser opens.
  base::testkit::TempDir bin;
  const std::string out = bin.Join("opened.txt");
  // The script writes to a temporary name and then moves the file into place, so the poll below
  // never reads a half-written file.
  ASSERT_TRUE(base::WriteFile(bin.Join("xdg-open"),
                              "#!/bin/sh\nprintf '%s' \"$1\" > '" + out +
                                  ".tmp'\n"
                                  "exec /bin/mv '" +
                                  out + ".tmp' '" + out + "'\n",
                              0755));
  // PATH holds only the temporary directory, so this script is the xdg-open the opener finds.
  env_.Set("PATH", bin.path());
  // WAYLAND_DISPLAY is cleared so that only DISPLAY is in play for the cases below.
  env_.Set("WAYLAND_DISPLAY", std::nullopt);

  env_.Set("DISPLAY", std::nullopt);
  EXPECT_EQ(DefaultCodeFreeOpenBrowser("http://x/").error().Message(),
            "providers: open browser for codefree oauth: no graphical display");

  env_.Set("DISPLAY", ":99");
  // The quotes and '&' check that the URL reaches the script unchanged as a single argument.
  const std::string url = "http://127.0.0.1:1/a?b=c&d='e'";
  ASSERT_TRUE(DefaultCodeFreeOpenBrowser(url));
  // The opener returns without waiting for the script, so the test polls for the file.
  ASSERT_TRUE(EventuallyTrue([&] { return base::Exists(out); }));
  EXPECT_EQ(base::ReadFile(out).value_or(""), url);

  ASSERT_TRUE(base::Remove(bin.Join("xdg-open")));
  auto missing = DefaultCodeFreeOpenBrowser(url);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(),
              HasSubstr("providers: open browser for codefree oauth: exec: \"xdg-open\""));
}
#endif

}  // namespace
}  // namespace nuvrel::sdk::model::providers
