#pragma once
// The CodeFree credential file: its record and JSON form, reading (with the
// one-time import of the file the service's own CLI keeps), writing, the
// expiry and refresh rules, and the finalised credentials a chat request
// uses, with the decryption of the stored API key.
//
// Every read and write of the file runs under the process-wide credential
// lock, which is never held across a network request: the functions here
// take no lock themselves, except PersistCodeFreeTokenSet around its write
// and LoadCodeFreeCredentials around its reads.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "sdk/model/providers/codefree_oauth.h"

namespace nuvrel::sdk::model::providers {

// The file's record, fields in the order of the keys in the file.
struct CodeFreeCachedCredentials {
  std::string AccessToken{};               // "access_token": the service's session token
  std::string RefreshToken{};              // "refresh_token"
  std::string UserID{};                    // "id_token": the user id, always written
  std::string APIKey{};                    // "apikey": base64 of the encrypted key, always written
  std::string BaseURL{};                   // "baseUrl"
  std::string TokenType{};                 // "token_type"
  std::int64_t ExpiresIn = 0;              // "expires_in", seconds
  std::int64_t RefreshTokenExpiresIn = 0;  // "refresh_token_expires_in", seconds
  std::int64_t ObtainedAtUnixMilli = 0;    // "obtained_at_unix_ms"
  std::int64_t ExpiresAtUnixMilli = 0;     // "expires_at_unix_ms"
  std::int64_t RefreshExpiresAtUnixMilli = 0;  // "refresh_expires_at_unix_ms"
};

base::Json ToJson(const CodeFreeCachedCredentials& v);
base::Status FromJson(const base::Json& json, CodeFreeCachedCredentials& out);

// What a read yields: the record, the path as the caller named it and the
// file's modification time (which the expiry rules fall back on).
struct CodeFreeStoredCredentials : CodeFreeCachedCredentials {
  std::string Path{};
  base::Time ModTime{};
};

// What the login and ensure operations report.
struct CodeFreeAuthResult {
  std::string CredentialPath{};
  std::string BaseURL{};
  std::string UserID{};
  base::Time ExpiresAt{};         // zero when no expiry is recorded
  base::Time RefreshExpiresAt{};  // likewise
  bool HasRefreshToken = false;
};

// The credentials of one chat request; nothing of it is written back.
struct CodeFreeCredentials {
  std::string UserID{};  // never empty
  std::string APIKey{};  // decrypted, never empty
  std::string AccessToken{};
  std::string RefreshToken{};
  std::string BaseURL{};
  std::string TokenType{};
  base::Time ExpiresAt{};
  base::Time RefreshExpiresAt{};
  std::string Path{};
};

// Serialises every read, decision and write of the credential file in this
// process.
std::mutex& CodeFreeCredentialLock();

base::Result<CodeFreeStoredCredentials> ReadCodeFreeStoredCredentialsAtPath(
    const std::string& path);
// Reads the credential path; when the default file is missing (and no path
// is set in the environment) the legacy file is imported first.
base::Result<CodeFreeStoredCredentials> ReadCodeFreeStoredCredentials();
// Copies `source` byte for byte to `destination` (keeping its modification
// time) and reads the copy.
base::Result<CodeFreeStoredCredentials> ImportLegacyCodeFreeStoredCredentials(
    const std::string& destination, const std::string& source);
// Replaces the file whole: mode 0600, a missing directory created 0700.
base::Status SaveCodeFreeStoredCredentials(const std::string& path,
                                           const CodeFreeCachedCredentials& record);

base::Time CodeFreeExpiresAt(const CodeFreeStoredCredentials& stored);
base::Time CodeFreeRefreshExpiresAt(const CodeFreeStoredCredentials& stored);
// Whether a load at `now` must refresh first.
bool NeedsCodeFreeRefresh(const CodeFreeStoredCredentials& stored, base::Time now);
// Whether the record can serve a request as it stands (user id and API key).
bool CanUseCodeFreeStoredCredentials(const CodeFreeStoredCredentials& stored);

// Refreshes with the configuration the stored record implies.
base::Result<CodeFreeStoredCredentials> RefreshCodeFreeStoredCredentials(
    const base::Context& ctx, const CodeFreeStoredCredentials& stored);
base::Result<CodeFreeStoredCredentials> RefreshCodeFreeStoredCredentialsWithConfig(
    const base::Context& ctx, const CodeFreeOAuthConfig& config,
    const CodeFreeStoredCredentials& stored);
// Merges a token answer into `existing`, fetches a fresh encrypted API key,
// and then, under the credential lock, writes the file and reads it back.
base::Result<CodeFreeStoredCredentials> PersistCodeFreeTokenSet(
    const base::Context& ctx, const CodeFreeOAuthConfig& config,
    const CodeFreeCachedCredentials& existing, const CodeFreeOAuthTokenResponse& token);

CodeFreeAuthResult ToCodeFreeAuthResult(const CodeFreeStoredCredentials& stored);

// The user id and the decrypted API key of a stored record.
base::Result<CodeFreeCredentials> FinalizeCodeFreeCredentials(
    const CodeFreeStoredCredentials& stored);
// The plain API key of the stored base64 ciphertext.
base::Result<std::string> DecryptCodeFreeAPIKey(std::string_view encrypted);

// Reads the file, refreshes it when due (falling back to the stored record
// when the refresh fails but the record is usable) and finalises it. One
// refresh per file runs at a time in this process; other loads wait for its
// outcome with their own context, and one whose refresh ended only because
// its caller's context did looks again. A due refresh also holds the
// advisory lock on "<file>.lock", tried without blocking until the context
// ends, and reads the file again first, so processes sharing the file
// refresh one after the other, the later one only when still due.
base::Result<CodeFreeCredentials> LoadCodeFreeCredentials(const base::Context& ctx);

}  // namespace nuvrel::sdk::model::providers
