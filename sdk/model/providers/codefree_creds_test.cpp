/*
 * Tests the CodeFree credential functions: the file's exact JSON form and modes, read errors and
 * leniency, the expiry and refresh decisions, the one-time legacy import, how a refresh or login
 * merges into and persists the record, API-key decryption, and how LoadCodeFreeCredentials
 * coordinates with other threads and with other holders of the file's lock. The CodeFreeCredsTest
 * fixture installs hooks whose clock reads a FakeClock fixed at kNow, and a TestServer plays the
 * service. Stored() builds a usable record that expired one millisecond before kNow and points at
 * that server, so any load at kNow treats it as due. ServeRefresh programs the token and API-key
 * answers, and tests that go through the environment or default paths use the base's home_
 * directory and env_.
 */
#include "sdk/model/providers/codefree_creds.h"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/file_lock.h"
#include "base/fs/fs.h"
#include "base/fs/path_error.h"
#include "base/testing/deadline.h"
#include "base/testing/test_server.h"
#include "base/time/clock.h"
#include "sdk/model/providers/codefree_testing.h"

namespace nuvrel::sdk::model::providers {
namespace {

using base::testkit::TestServer;
using codefree_test::CodeFreeTestBase;
using codefree_test::EncryptAPIKey;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Returns the mode base::Stat reports, compared directly with permission values such as 0600. On a
// failed stat it records a non-fatal failure and returns 0, so the caller's comparison also fails
// instead of crashing.
mode_t ModeOf(const std::string& path) {
  auto info = base::Stat(path);
  EXPECT_TRUE(info.has_value()) << path;
  return info ? info->mode : 0;
}

// Whole file contents, or an empty string after recording a non-fatal failure when the file cannot
// be read.
std::string Read(const std::string& path) {
  auto data = base::ReadFile(path);
  EXPECT_TRUE(data.has_value()) << path;
  return data.value_or("");
}

// Fixed instant that the fake clock and every expiry in these tests are measured against.
const base::Time kNow = base::Time::FromUnixMilli(1'700'000'000'000);

// Polls until `done` holds; used to wait until the hanging server has actually received a request.
bool Eventually(const std::function<bool()>& done) {
  return base::testkit::WaitUntil(done);
}

class CodeFreeCredsTest : public CodeFreeTestBase {
 protected:
  // Starts from SafeHooks and replaces only Now. The lambda captures this, so the module reads the
  // fixture's FakeClock, which stays at kNow unless a test advances it or installs other hooks.
  CodeFreeCredsTest() {
    CodeFreeHooks hooks = SafeHooks();
    hooks.Now = [this] { return clock_.Now(); };
    SetCodeFreeHooks(hooks);
  }

  // A fake service: a token endpoint answering `token_body` and an API-key
  // endpoint handing out the key "sk-fresh".
  void ServeRefresh(int status, std::string token_body) {
    // The token endpoint answers with the given status and body. The key endpoint always answers
    // 200 with "sk-fresh" encrypted, so a successful refresh finalises to "sk-fresh".
    server_.Reply("POST", kCodeFreeTokenPath, status, std::move(token_body));
    server_.Reply("GET", kCodeFreeAPIKeyPath, 200,
                  R"({"encryptedApiKey":")" + EncryptAPIKey("sk-fresh") + R"("})");
  }

  // The record is usable (user id plus encrypted "sk-old") and carries a refresh token, but its
  // explicit expiry is kNow minus one millisecond, so NeedsCodeFreeRefresh is true at kNow.
  // ExpiresIn 600 lets the refresh test check that a lifetime missing from the token answer is
  // kept.
  CodeFreeStoredCredentials Stored(std::string path) {
    CodeFreeStoredCredentials s;
    s.AccessToken = "old-session";
    s.RefreshToken = "old-refresh";
    s.UserID = "u1";
    s.APIKey = EncryptAPIKey("sk-old");
    s.BaseURL = server_.BaseURL();
    s.TokenType = "mac";
    s.ExpiresIn = 600;
    s.ExpiresAtUnixMilli = kNow.UnixMilli() - 1;
    s.Path = std::move(path);
    return s;
  }

  base::FakeClock clock_{kNow};
  TestServer server_;
};

// An empty record still writes id_token and apikey and omits every other empty or zero field.
// Saving also creates missing directories 0700, makes the file 0600 and adds no trailing newline.
TEST_F(CodeFreeCredsTest, FileIsIndentedWithoutTrailingNewlineAndKeepsItsKeyOrder) {
  const std::string path = home_.Join("new/dir/creds.json");
  ASSERT_TRUE(SaveCodeFreeStoredCredentials(path, CodeFreeCachedCredentials{}));
  EXPECT_EQ(Read(path), "{\n  \"id_token\": \"\",\n  \"apikey\": \"\"\n}");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(home_.Join("new/dir")), 0700u);

  CodeFreeCachedCredentials full{.AccessToken = "a<b",
                                 .RefreshToken = "r",
                                 .UserID = "u",
                                 .APIKey = "k",
                                 .BaseURL = "https://svc",
                                 .TokenType = "bearer",
                                 .ExpiresIn = 1,
                                 .RefreshTokenExpiresIn = 2,
                                 .ObtainedAtUnixMilli = 3,
                                 .ExpiresAtUnixMilli = 4,
                                 .RefreshExpiresAtUnixMilli = 5};
  ASSERT_TRUE(SaveCodeFreeStoredCredentials(path, full));
  EXPECT_EQ(Read(path),
            "{\n  \"access_token\": \"a\\u003cb\",\n  \"refresh_token\": \"r\",\n"
            "  \"id_token\": \"u\",\n  \"apikey\": \"k\",\n  \"baseUrl\": \"https://svc\",\n"
            "  \"token_type\": \"bearer\",\n  \"expires_in\": 1,\n"
            "  \"refresh_token_expires_in\": 2,\n  \"obtained_at_unix_ms\": 3,\n"
            "  \"expires_at_unix_ms\": 4,\n  \"refresh_expires_at_unix_ms\": 5\n}");
  // Replaced whole: nothing of the temporary file is left beside it.
  auto entries = base::ReadDir(home_.Join("new/dir"));
  // A single directory entry means the save replaced the file without leaving a temporary file
  // beside it.
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), 1u);

  auto back = ReadCodeFreeStoredCredentialsAtPath(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->AccessToken, "a<b");
  EXPECT_EQ(back->RefreshExpiresAtUnixMilli, 5);
  EXPECT_EQ(back->Path, path);
  // The read fills ModTime from the file, which the expiry fallback relies on.
  EXPECT_FALSE(back->ModTime.IsZero());
}

TEST_F(CodeFreeCredsTest, AnExistingDirectoryKeepsItsMode) {
  // Chmod fixes the mode at 0755 whatever the umask removed from Mkdir's; the save must leave a
  // directory it did not create alone.
  ASSERT_TRUE(base::Mkdir(home_.Join("shared"), 0755));
  ASSERT_TRUE(base::Chmod(home_.Join("shared"), 0755));
  ASSERT_TRUE(SaveCodeFreeStoredCredentials(home_.Join("shared/creds.json"), {}));
  EXPECT_EQ(ModeOf(home_.Join("shared")), 0755u);
  EXPECT_EQ(ModeOf(home_.Join("shared/creds.json")), 0600u);
}

// A missing file yields an error prefixed with the quoted path that still classifies as not-exist
// through base::IsNotExist.
TEST_F(CodeFreeCredsTest, ReadingReportsMissingAndMalformedFiles) {
  const std::string path = home_.Join("creds.json");
  auto missing = ReadCodeFreeStoredCredentialsAtPath(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(),
              StartsWith("providers: read codefree credentials \"" + path + "\": "));
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  // A string where an integer field is expected fails decoding, and the whole message is pinned
  // exactly.
  ASSERT_TRUE(base::WriteFile(path, R"({"expires_in":"soon"})", 0600));
  auto wrong_type = ReadCodeFreeStoredCredentialsAtPath(path);
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_EQ(wrong_type.error().Message(),
            "providers: decode codefree credentials \"" + path +
                "\": json: cannot unmarshal string into Go value of type int64");

  // Key matching ignores case, so "ID_TOKEN" fills UserID, and an unknown key of any type is
  // skipped.
  ASSERT_TRUE(base::WriteFile(path, R"({"ID_TOKEN":"u","future_key":[1],"apikey":"k"})", 0600));
  auto lenient = ReadCodeFreeStoredCredentialsAtPath(path);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->UserID, "u");
  EXPECT_EQ(lenient->APIKey, "k");
}

// The cases show the expiry order: an explicit expiry wins, else ObtainedAt plus ExpiresIn, else
// the file's ModTime plus ExpiresIn, else zero. A refresh is due only with a non-blank refresh
// token and either an expiry at or before now or a blank API key.
TEST_F(CodeFreeCredsTest, ExpiryAndRefreshDecisions) {
  const base::Time mod = base::Time::FromUnix(1'000, 0);
  struct Case {
    const char* name;
    CodeFreeStoredCredentials stored;
    base::Time want_expiry;
    bool want_refresh;
  };
  // Each case edits a base record that has a refresh token, user, key and the fixed modification
  // time.
  auto with = [&](auto edit) {
    CodeFreeStoredCredentials s;
    s.RefreshToken = "rt";
    s.UserID = "u";
    s.APIKey = "k";
    s.ModTime = mod;
    edit(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"expiry one millisecond ago",
       with([](auto& s) { s.ExpiresAtUnixMilli = kNow.UnixMilli() - 1; }),
       kNow.Add(std::chrono::milliseconds(-1)), true},
      {"expiry exactly now", with([](auto& s) { s.ExpiresAtUnixMilli = kNow.UnixMilli(); }), kNow,
       true},
      {"expiry one second ahead",
       with([](auto& s) { s.ExpiresAtUnixMilli = kNow.UnixMilli() + 1000; }),
       kNow.Add(std::chrono::seconds(1)), false},
      {"obtained plus lifetime", with([](auto& s) {
         // Obtained 10 s before kNow with a 5 s lifetime gives kNow minus 5 s, already past, so
         // refresh.
         s.ObtainedAtUnixMilli = kNow.UnixMilli() - 10'000;
         s.ExpiresIn = 5;
       }),
       kNow.Add(std::chrono::seconds(-5)), true},
      {"lifetime after the file's modification", with([](auto& s) { s.ExpiresIn = 3600; }),
       mod.Add(std::chrono::hours(1)), true},
      {"no expiry recorded", with([](auto&) {}), base::Time(), false},
      {"no refresh token, even expired and without user", with([](auto& s) {
         // A refresh token of one space counts as none, so nothing is refreshed, even though the
         // record expired at 1 ms and lacks a user.
         s.RefreshToken = " ";
         s.UserID = "";
         s.ExpiresAtUnixMilli = 1;
       }),
       base::Time::FromUnixMilli(1), false},
      {"refresh token but no API key", with([](auto& s) {
         // A blank API key alone forces a refresh, though the token is valid for another 1000 s.
         s.APIKey = " ";
         s.ExpiresAtUnixMilli = kNow.UnixMilli() + 1'000'000;
       }),
       kNow.Add(std::chrono::seconds(1000)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(CodeFreeExpiresAt(c.stored).Equal(c.want_expiry)) << CodeFreeExpiresAt(c.stored);
    EXPECT_EQ(NeedsCodeFreeRefresh(c.stored, kNow), c.want_refresh);
  }

  CodeFreeStoredCredentials refresh_expiry = with([](auto& s) {
    // Refresh expiry follows the same rule: obtained at 5000 ms plus 10 s gives 15000 ms.
    s.ObtainedAtUnixMilli = 5'000;
    s.RefreshTokenExpiresIn = 10;
  });
  EXPECT_TRUE(CodeFreeRefreshExpiresAt(refresh_expiry).Equal(base::Time::FromUnixMilli(15'000)));
}

// The legacy file sits under .codefree-cli and the default file under .nuvrel/providers/codefree.
// Importing copies bytes and modification time exactly but tightens the mode from 0644 to 0600 and
// creates the new directory 0700.
TEST_F(CodeFreeCredsTest, MissingDefaultFileImportsTheLegacyFileOnce) {
  const std::string legacy = home_.Join(".codefree-cli/oauth_creds.json");
  const std::string primary = home_.Join(".nuvrel/providers/codefree/oauth_creds.json");
  // The trailing spaces and newline show the copy is byte for byte rather than a re-serialised
  // record.
  const std::string bytes = "{\"id_token\":\"u-legacy\",\"expires_in\":3600}  \n";
  ASSERT_TRUE(base::MkdirAll(home_.Join(".codefree-cli"), 0755));
  ASSERT_TRUE(base::WriteFile(legacy, bytes, 0644));
  // The nanosecond part checks the copied modification time keeps sub-second precision.
  const base::FileTime legacy_mtime{.sec = 1'600'000'000, .nsec = 123'000'000};
  ASSERT_TRUE(base::Chtimes(legacy, legacy_mtime, legacy_mtime));

  auto imported = ReadCodeFreeStoredCredentials();
  ASSERT_TRUE(imported.has_value()) << imported.error().Message();
  EXPECT_EQ(imported->UserID, "u-legacy");
  EXPECT_EQ(imported->Path, primary);
  EXPECT_EQ(Read(primary), bytes);
  EXPECT_EQ(ModeOf(primary), 0600u);
  EXPECT_EQ(ModeOf(home_.Join(".nuvrel/providers/codefree")), 0700u);
  auto info = base::Stat(primary);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->mtime, legacy_mtime);
  // The expiry counts from the legacy file's modification, kept by the copy.
  EXPECT_TRUE(
      CodeFreeExpiresAt(*imported).Equal(base::Time::FromUnix(1'600'000'000 + 3600, 123'000'000)));

  // Later reads find the primary file itself.
  ASSERT_TRUE(base::Remove(legacy));
  // With the legacy file gone the read still succeeds, so it found the imported primary file.
  auto again = ReadCodeFreeStoredCredentials();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->UserID, "u-legacy");
}

// Three cases: with neither file, the error names the default path, never the legacy one. A path
// set in the environment disables the import even though a legacy file exists. Paths that clean to
// the same file are refused.
TEST_F(CodeFreeCredsTest, NoImportWhenTheFileIsNamedOrTheLegacyFileIsMissing) {
  auto neither = ReadCodeFreeStoredCredentials();
  ASSERT_FALSE(neither.has_value());
  EXPECT_THAT(neither.error().Message(), HasSubstr(".nuvrel/providers/codefree/oauth_creds.json"));
  EXPECT_THAT(neither.error().Message(), Not(HasSubstr(".codefree-cli")));

  ASSERT_TRUE(base::MkdirAll(home_.Join(".codefree-cli"), 0700));
  ASSERT_TRUE(base::WriteFile(home_.Join(".codefree-cli/oauth_creds.json"), "{}", 0600));
  env_.Set(kCodeFreeCredsPathEnv, home_.Join("named.json"));
  auto named = ReadCodeFreeStoredCredentials();
  ASSERT_FALSE(named.has_value());
  EXPECT_TRUE(base::IsNotExist(named.error()));
  EXPECT_FALSE(base::Exists(home_.Join(".nuvrel/providers/codefree/oauth_creds.json")));

  // "a/../x.json" cleans to "x.json", so source and destination count as identical.
  auto same =
      ImportLegacyCodeFreeStoredCredentials(home_.Join("a/../x.json"), home_.Join("x.json"));
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().Message(),
            "providers: codefree credential import source and destination are identical");
}

// The first answer has no refresh token, token type or lifetime, so those stay as stored.
// ori_session_id, not access_token, becomes the stored session token, ObtainedAt becomes the fake
// now, and the new API key comes from the key endpoint.
TEST_F(CodeFreeCredsTest, RefreshPersistsTheNewTokenSetOverTheStoredFields) {
  const std::string path = home_.Join("creds.json");
  ServeRefresh(200, R"({"access_token":"new-access","ori_session_id":"new-session"})");
  const CodeFreeStoredCredentials stored = Stored(path);
  ASSERT_TRUE(SaveCodeFreeStoredCredentials(path, stored));

  auto refreshed = RefreshCodeFreeStoredCredentials(base::Context(), stored);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().Message();
  // The session token goes to the API-key endpoint and into the file.
  EXPECT_EQ(server_.Requests().back().Header("sessionId"), "new-session");
  EXPECT_EQ(refreshed->AccessToken, "new-session");
  EXPECT_EQ(refreshed->RefreshToken, "old-refresh");
  EXPECT_EQ(refreshed->TokenType, "mac");
  EXPECT_EQ(refreshed->ExpiresIn, 600);
  // The stored explicit expiry survives the merge, so this refreshed record is still due at kNow.
  EXPECT_EQ(refreshed->ExpiresAtUnixMilli, kNow.UnixMilli() - 1);
  EXPECT_EQ(refreshed->ObtainedAtUnixMilli, kNow.UnixMilli());
  EXPECT_EQ(refreshed->BaseURL, server_.BaseURL());
  auto finalized = FinalizeCodeFreeCredentials(*refreshed);
  ASSERT_TRUE(finalized.has_value());
  EXPECT_EQ(finalized->APIKey, "sk-fresh");

  // The second answer carries lifetimes, so both expiries count from kNow: 60 s gives kNow plus
  // 60000 ms and 120 s gives kNow plus 120000 ms.
  ServeRefresh(200, R"({"access_token":"a2","refresh_token":"r2","expires_in":60,)"
                    R"("refresh_token_expires_in":120,"token_type":"Bearer"})");
  auto renewed = RefreshCodeFreeStoredCredentials(base::Context(), *refreshed);
  ASSERT_TRUE(renewed.has_value()) << renewed.error().Message();
  EXPECT_EQ(renewed->RefreshToken, "r2");
  EXPECT_EQ(renewed->TokenType, "Bearer");
  EXPECT_EQ(renewed->ExpiresAtUnixMilli, kNow.UnixMilli() + 60'000);
  EXPECT_EQ(renewed->RefreshExpiresAtUnixMilli, kNow.UnixMilli() + 120'000);
}

// A 400 NEED_NOT_REFRESH_TOKEN answer hands back the stored record unchanged while its expiry lies
// ahead or is unrecorded. An expiry exactly at kNow counts as expired and yields an error; the
// trailing space of the code is trimmed.
TEST_F(CodeFreeCredsTest, NeedNotRefreshKeepsTheFileOnlyWhileTheTokenIsValid) {
  const std::string path = home_.Join("creds.json");
  ServeRefresh(400, R"({"error":"NEED_NOT_REFRESH_TOKEN "})");
  struct Case {
    const char* name;
    std::int64_t expires_at_ms;
    bool want_ok;
  };
  const std::vector<Case> cases = {
      {"still valid", kNow.UnixMilli() + 1, true},
      {"no recorded expiry", 0, true},
      {"expired", kNow.UnixMilli(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeFreeStoredCredentials stored = Stored(path);
    // A zero lifetime makes the expiry depend only on ExpiresAtUnixMilli, since Stored() sets
    // neither ObtainedAt nor ModTime.
    stored.ExpiresIn = 0;
    stored.ExpiresAtUnixMilli = c.expires_at_ms;
    auto result = RefreshCodeFreeStoredCredentials(base::Context(), stored);
    ASSERT_EQ(result.has_value(), c.want_ok);
    if (c.want_ok) {
      EXPECT_EQ(result->AccessToken, "old-session");
    } else {
      EXPECT_EQ(result.error().Message(),
                "providers: codefree token endpoint error NEED_NOT_REFRESH_TOKEN");
    }
    // The file was never saved, so its absence shows neither outcome wrote anything.
    EXPECT_FALSE(base::Exists(path)) << "nothing is written";
  }

  // A record without a refresh token is refused, with its path in the message.
  CodeFreeStoredCredentials no_refresh = Stored(path);
  no_refresh.RefreshToken = "";
  auto refused = RefreshCodeFreeStoredCredentials(base::Context(), no_refresh);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "providers: codefree credentials \"" + path + "\" do not contain refresh_token");
}

// A login persisted over an empty record takes the token type "bearer" and records no expiry. A
// missing user id or session token is refused, with RawDebug appended as the token response, and a
// failed key request reports the credentials only by length.
TEST_F(CodeFreeCredsTest, PersistingAFreshLoginWritesBearerAndReportsMissingFields) {
  server_.Reply("GET", kCodeFreeAPIKeyPath, 200,
                R"({"encryptedApiKey":")" + EncryptAPIKey("sk") + R"("})");
  // The configuration points at the test server, which only answers the key endpoint.
  auto config =
      ResolveCodeFreeOAuthConfig(server_.BaseURL(), nullptr, home_.Join("c.json"), "", "", "");
  ASSERT_TRUE(config.has_value());
  CodeFreeOAuthTokenResponse token{.AccessToken = "at", .UserID = "u"};
  auto persisted = PersistCodeFreeTokenSet(base::Context(), *config, {}, token);
  ASSERT_TRUE(persisted.has_value()) << persisted.error().Message();
  EXPECT_EQ(persisted->TokenType, "bearer");
  EXPECT_EQ(persisted->ExpiresAtUnixMilli, 0);
  EXPECT_EQ(ToCodeFreeAuthResult(*persisted).UserID, "u");

  struct Case {
    CodeFreeOAuthTokenResponse token;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{.AccessToken = "at"}, "providers: codefree oauth response missing id_token/userId"},
      {{.AccessToken = "at", .RawDebug = R"({"a":1})"},
       R"(providers: codefree oauth response missing id_token/userId; token response={"a":1})"},
      {{.UserID = "u"}, "providers: codefree oauth response missing session token"},
  };
  for (const Case& c : cases) {
    auto failed = PersistCodeFreeTokenSet(base::Context(), *config, {}, c.token);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Message(), c.want);
  }

  // The key endpoint now answers 401, so persisting fails even with a complete token answer.
  server_.Reply("GET", kCodeFreeAPIKeyPath, 401, "");
  token.RawDebug = "{}";
  auto no_key = PersistCodeFreeTokenSet(base::Context(), *config, {}, token);
  ASSERT_FALSE(no_key.has_value());
  // "u" and "at" appear only as their lengths, 1 and 2.
  EXPECT_EQ(no_key.error().Message(),
            "providers: codefree user apikey request failed userId=[redacted len=1] "
            "accessToken=[redacted len=2] http status 401 token response={}");
}

// Another process holds the file's lock. The load, once it gets the lock, reads the file again,
// finds their record valid for an hour and uses it without a refresh.
TEST_F(CodeFreeCredsTest, LoadWaitsForAnotherProcessRefreshingTheSameFile) {
  const std::string path = home_.Join("creds.json");
  env_.Set(kCodeFreeCredsPathEnv, path);
  ServeRefresh(200, R"({"access_token":"a2","refresh_token":"r2","expires_in":3600})");
  ASSERT_TRUE(SaveCodeFreeStoredCredentials(path, Stored(path)));

  // Another process holds the file's lock while it refreshes. The load reads
  // the due record meanwhile (its first look at the clock comes right after).
  auto other = base::FileLock::Acquire(path + ".lock");
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  // The first clock read fulfils the promise exactly once, telling the test the load has read the
  // due record and reached its decision; later reads just return kNow.
  std::promise<void> looked;
  std::once_flag once;
  CodeFreeHooks hooks = SafeHooks();
  hooks.Now = [&] {
    std::call_once(once, [&] { looked.set_value(); });
    return kNow;
  };
  SetCodeFreeHooks(hooks);
  base::Result<CodeFreeCredentials> loaded;
  // The load runs on its own thread because it blocks on the file lock the test holds.
  std::thread load([&] { loaded = LoadCodeFreeCredentials(base::Context()); });
  looked.get_future().wait();

  // The other process stores its refreshed record and lets go.
  CodeFreeStoredCredentials theirs = Stored(path);
  theirs.RefreshToken = "their-refresh";
  theirs.APIKey = EncryptAPIKey("sk-theirs");
  // An hour past kNow, so the record the load rereads after getting the lock is no longer due.
  theirs.ExpiresAtUnixMilli = kNow.UnixMilli() + 3'600'000;
  ASSERT_TRUE(SaveCodeFreeStoredCredentials(path, theirs));
  other->Release();
  load.join();

  // The load used their record and spent no refresh token of its own.
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->APIKey, "sk-theirs");
  EXPECT_EQ(loaded->RefreshToken, "their-refresh");
  // An empty log means neither the token nor the key endpoint was called.
  EXPECT_TRUE(server_.Requests().empty()) << server_.Requests().front().path;

  // A record still due once the lock is held is refreshed as before.
  ASSERT_TRUE(SaveCodeFreeStoredCredentials(path, Stored(path)));
  // The lock is free and the record due, so this load refreshes with ServeRefresh's answer and
  // leaves a lock file of mode 0600.
  auto refreshed = LoadCodeFreeCredentials(base::Context());
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().Message();
  EXPECT_EQ(refreshed->APIKey, "sk-fresh");
  EXPECT_EQ(refreshed->RefreshToken, "r2");
  EXPECT_EQ(ModeOf(path + ".lock"), 0600u);
}

// Finalising trims the user id, the base64 ciphertext and the decrypted key. The cases then hit
// each check: blank user, blank key, bad base64, a length the cipher rejects, bad padding and a
// key that is blank after decryption.
TEST_F(CodeFreeCredsTest, FinalisingDecryptsTheStoredAPIKey) {
  CodeFreeStoredCredentials stored;
  stored.UserID = " u1 ";
  stored.APIKey = " " + EncryptAPIKey("  sk-123  ") + " ";
  stored.Path = "p.json";
  auto good = FinalizeCodeFreeCredentials(stored);
  ASSERT_TRUE(good.has_value()) << good.error().Message();
  EXPECT_EQ(good->UserID, "u1");
  EXPECT_EQ(good->APIKey, "sk-123");
  EXPECT_EQ(good->Path, "p.json");

  // Sixteen bytes whose last byte cannot be PKCS#7 padding, under the test cipher.
  auto bad_pad = base::AesCbcEncrypt(codefree_test::kTestCipherKey, codefree_test::kTestCipherIV,
                                     std::string(15, 'x') + "\x11");
  ASSERT_TRUE(bad_pad.has_value());
  struct Case {
    std::string user;
    std::string key;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {" ", EncryptAPIKey("k"), "providers: codefree credentials missing id_token/userId"},
      {"u", "  ", "providers: codefree credentials missing encrypted api key"},
      {"u", "not base64!", "providers: decode codefree encrypted api key: "},
      {"u", base::Base64StdEncode("short"), "providers: invalid codefree encrypted api key length"},
      {"u", base::Base64StdEncode(bad_pad->substr(0, 16)), "providers: unpad codefree api key: "},
      {"u", EncryptAPIKey(" \n "), "providers: decrypted codefree api key is empty"},
  };
  for (const Case& c : cases) {
    stored.UserID = c.user;
    stored.APIKey = c.key;
    auto failed = FinalizeCodeFreeCredentials(stored);
    ASSERT_FALSE(failed.has_value()) << c.key;
    EXPECT_THAT(failed.error().Message(), StartsWith(c.want_prefix));
  }

  // With the cipher key cleared in the settings, decryption fails while initialising the cipher.
  CodeFreeServiceSettings settings = CodeFreeSettings();
  settings.APIKeyCipherKey = "";
  SetCodeFreeSettings(settings);
  auto unconfigured = DecryptCodeFreeAPIKey(EncryptAPIKey("k"));
  ASSERT_FALSE(unconfigured.has_value());
  EXPECT_EQ(unconfigured.error().Message(),
            "providers: init codefree api key cipher: providers: codefree api key cipher is not "
            "configured");
}

// While one load's refresh hangs on the service, another load waits for it
// only as long as its own context allows, and a load whose refresh ended
// with its caller's context does not hand that error to the others.
TEST_F(CodeFreeCredsTest, LoadsWaitForARefreshInFlightWithTheirOwnContext) {
  const std::string path = home_.Join("creds.json");
  env_.Set(kCodeFreeCredsPathEnv, path);
  // The token endpoint never answers, so the first load's refresh stays in flight until its
  // context ends.
  server_.Hang("POST", kCodeFreeTokenPath);
  CodeFreeStoredCredentials stored = Stored(path);
  // Without a user id the stored record cannot serve as a fallback, so every failed refresh
  // surfaces as an error.
  stored.UserID = "";  // not usable without the refresh
  ASSERT_TRUE(SaveCodeFreeStoredCredentials(path, stored));

  auto [first_ctx, cancel_first] = base::WithCancel(base::Context());
  base::Result<CodeFreeCredentials> first;
  std::thread refresher([&, ctx = first_ctx] { first = LoadCodeFreeCredentials(ctx); });
  // Waiting for the request ensures the later loads find a refresh already in flight.
  ASSERT_TRUE(Eventually([&] { return !server_.Requests().empty(); }));

  auto [short_ctx, cancel_short] =
      base::WithTimeout(base::Context(), std::chrono::milliseconds(200));
  const auto started = std::chrono::steady_clock::now();
  // The second load waits on the first's refresh with its own 200 ms deadline and returns
  // DeadlineExceeded instead of hanging.
  auto second = LoadCodeFreeCredentials(short_ctx);
  const auto waited = std::chrono::steady_clock::now() - started;
  cancel_short();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), base::DeadlineExceeded)) << second.error().Message();
  // The refresh it waited on hangs until the test ends it.
  EXPECT_LT(waited, std::chrono::seconds(60));

  // A third load joins the hanging refresh; its caller gives up, and the
  // third, still running, gets no "context canceled" of another's.
  base::Result<CodeFreeCredentials> third;
  auto [third_ctx, cancel_third] = base::WithTimeout(base::Context(), std::chrono::seconds(4));
  std::thread joiner([&, ctx = third_ctx] { third = LoadCodeFreeCredentials(ctx); });
  // The pause lets the third load join the in-flight refresh before the first caller cancels.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cancel_first();
  refresher.join();
  joiner.join();
  cancel_third();
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(base::Is(first.error(), base::Canceled)) << first.error().Message();
  ASSERT_FALSE(third.has_value());
  EXPECT_FALSE(base::Is(third.error(), base::Canceled)) << third.error().Message();
  EXPECT_TRUE(base::Is(third.error(), base::DeadlineExceeded)) << third.error().Message();
  // Two token requests: the first load's, and the third's own after the first ended with Canceled;
  // the third's then hangs until its 4 s deadline.
  EXPECT_EQ(server_.Requests().size(), 2u) << "the third load refreshed itself after the first";
}

// Another process holding the file's lock delays a load only as long as the
// load's context allows.
TEST_F(CodeFreeCredsTest, WaitingForAnotherProcessHonoursTheContext) {
  // The test holds the lock throughout, so the load cannot refresh. Once its 200 ms context ends
  // it falls back to the usable stored record, "sk-old", and calls neither endpoint.
  const std::string path = home_.Join("creds.json");
  env_.Set(kCodeFreeCredsPathEnv, path);
  ServeRefresh(200, R"({"access_token":"a2","refresh_token":"r2","expires_in":3600})");
  ASSERT_TRUE(SaveCodeFreeStoredCredentials(path, Stored(path)));
  auto other = base::FileLock::Acquire(path + ".lock");
  ASSERT_TRUE(other.has_value()) << other.error().Message();

  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(200));
  const auto started = std::chrono::steady_clock::now();
  auto loaded = LoadCodeFreeCredentials(ctx);
  const auto waited = std::chrono::steady_clock::now() - started;
  cancel();
  // The other process holds the lock until the test ends.
  EXPECT_LT(waited, std::chrono::seconds(60));
  // The stored record still serves, as after any failed refresh.
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->APIKey, "sk-old");
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace nuvrel::sdk::model::providers
