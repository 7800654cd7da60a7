/*
 * Reads, imports, refreshes and writes the CodeFree credential file, and turns its record into the
 * user id and decrypted API key that requests need. LoadCodeFreeCredentials is the entry point: it
 * reads the file under the process-wide credential lock, and when NeedsCodeFreeRefresh finds the
 * record due, one caller per file path leads a RefreshFlight while the others wait on its latch.
 * The leader takes an advisory lock file shared across processes, rereads the record and refreshes
 * only if it is still due. The refresh goes through the OAuth token endpoint and an API key fetch,
 * then PersistCodeFreeTokenSet writes the file atomically and reads it back. Expiry comes from
 * absolute timestamps when present, otherwise from a lifetime added to the time obtained or to the
 * file's mtime.
 */
#include "sdk/model/providers/codefree_creds.h"

#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/crypto/aes_cbc.h"
#include "base/encoding/base64.h"
#include "base/fs/file_lock.h"
#include "base/fs/fs.h"
#include "base/json/record_reader.h"
#include "base/strfmt/strfmt.h"
#include "base/sync/latch.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "sdk/model/providers/codefree_settings.h"

namespace nuvrel::sdk::model::providers {

namespace {

// DecryptCodeFreeAPIKey checks the configured key against this size and the IV against one block,
// and it needs the ciphertext to be a non-empty multiple of the block.
constexpr std::size_t kAPIKeyCipherKeySize = 24;  // AES-192
constexpr std::size_t kAPIKeyCipherBlock = 16;

std::string DefaultBaseURL() {
  return NormalizeCodeFreeBaseURL("");
}

// `seconds` as a duration, pinned instead of overflowing.
base::Duration Seconds(std::int64_t seconds) {
  // The bound is int64 max divided by 1e9, so the duration's nanosecond count cannot overflow;
  // anything at or beyond plus or minus that bound pins to Duration::max or min.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds >= kMax) return base::Duration::max();
  if (seconds <= -kMax) return base::Duration::min();
  return std::chrono::seconds(seconds);
}

// `unix_ms` plus `seconds`, in Unix milliseconds, pinned instead of overflowing.
std::int64_t AddSecondsMilli(std::int64_t unix_ms, std::int64_t seconds) {
  std::int64_t delta = 0;
  std::int64_t sum = 0;
  // Both the multiplication by 1000 and the addition are checked, and the sign of `seconds` picks
  // which end to pin to. Adding 3600 s to 1,000,000 ms gives 4,600,000 ms.
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &delta) ||
      __builtin_add_overflow(unix_ms, delta, &sum)) {
    return seconds > 0 ? std::numeric_limits<std::int64_t>::max()
                       : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// The expiry rule shared by the session and refresh tokens.
base::Time ExpiryOf(std::int64_t at_ms, std::int64_t lifetime_s, std::int64_t obtained_ms,
                    base::Time mod_time) {
  // The absolute time wins, then time obtained plus lifetime, then file mtime plus lifetime. With
  // at_ms 0, lifetime 3600 and obtained 1,000,000 ms, expiry is 4,600,000 ms. A zero Time means
  // the expiry is unknown.
  if (at_ms > 0) return base::Time::FromUnixMilli(at_ms);
  if (obtained_ms > 0 && lifetime_s > 0) {
    return base::Time::FromUnixMilli(obtained_ms).Add(Seconds(lifetime_s));
  }
  if (lifetime_s > 0 && !mod_time.IsZero()) return mod_time.Add(Seconds(lifetime_s));
  return base::Time();
}

// A missing directory is made private; an existing one keeps its mode, since
// CODEFREE_OAUTH_CREDS_PATH may point into any directory of the user's.
base::Status EnsureCredentialDir(const std::string& dir) {
  // Existence is checked before MkdirAll, since afterwards the directory always exists. Only a
  // directory made here is set to 0700 explicitly.
  const bool existed = base::Exists(dir);
  if (auto made = base::MkdirAll(dir, 0700); !made) return made;
  if (!existed) return base::Chmod(dir, 0700);
  return base::Ok();
}

base::Time NowFromHooks() {
  // Expiry decisions in this file read the clock from CurrentCodeFreeHooks, not from the system
  // clock directly.
  return CurrentCodeFreeHooks().Now();
}

}  // namespace

base::Json ToJson(const CodeFreeCachedCredentials& v) {
  base::Json obj = base::Json::object();
  base::PutString(obj, "access_token", v.AccessToken);
  base::PutString(obj, "refresh_token", v.RefreshToken);
  // UserID is stored under "id_token", and it and APIKey are assigned directly, while the other
  // fields go through PutString and PutInt. The key names match FromJson's, so a saved record
  // reads back field for field.
  obj["id_token"] = v.UserID;
  obj["apikey"] = v.APIKey;
  base::PutString(obj, "baseUrl", v.BaseURL);
  base::PutString(obj, "token_type", v.TokenType);
  base::PutInt(obj, "expires_in", v.ExpiresIn);
  base::PutInt(obj, "refresh_token_expires_in", v.RefreshTokenExpiresIn);
  base::PutInt(obj, "obtained_at_unix_ms", v.ObtainedAtUnixMilli);
  base::PutInt(obj, "expires_at_unix_ms", v.ExpiresAtUnixMilli);
  base::PutInt(obj, "refresh_expires_at_unix_ms", v.RefreshExpiresAtUnixMilli);
  return obj;
}

base::Status FromJson(const base::Json& json, CodeFreeCachedCredentials& out) {
  // The type name is passed so that decode errors can name the record type.
  return base::DecodeRecord(json, "providers.codeFreeCachedCredentials", out,
                            [](base::RecordReader& r, CodeFreeCachedCredentials& v) {
                              r.String("access_token", v.AccessToken);
                              r.String("refresh_token", v.RefreshToken);
                              r.String("id_token", v.UserID);
                              r.String("apikey", v.APIKey);
                              r.String("baseUrl", v.BaseURL);
                              r.String("token_type", v.TokenType);
                              r.Int("expires_in", v.ExpiresIn);
                              r.Int("refresh_token_expires_in", v.RefreshTokenExpiresIn);
                              r.Int("obtained_at_unix_ms", v.ObtainedAtUnixMilli);
                              r.Int("expires_at_unix_ms", v.ExpiresAtUnixMilli);
                              r.Int("refresh_expires_at_unix_ms", v.RefreshExpiresAtUnixMilli);
                            });
}

std::mutex& CodeFreeCredentialLock() {
  // Guards reads and writes of the credential file within this process. In this file it is held
  // only around file access and never across a network call.
  static std::mutex mu;
  return mu;
}

base::Result<CodeFreeStoredCredentials> ReadCodeFreeStoredCredentialsAtPath(
    const std::string& path) {
  // Read, decode and stat run in that order, and each error names the path. ModTime feeds
  // ExpiryOf's last fallback, and Path is used for rereads, the lock file and the refresh flight
  // key.
  auto data = base::ReadFile(path);
  if (!data) {
    return std::unexpected(
        base::Errorf("providers: read codefree credentials %q: %w", path, data.error()));
  }
  CodeFreeStoredCredentials stored;
  base::Status decoded = [&]() -> base::Status {
    auto parsed = base::Parse(*data);
    if (!parsed) return std::unexpected(parsed.error());
    return FromJson(*parsed, stored);
  }();
  if (!decoded) {
    return std::unexpected(
        base::Errorf("providers: decode codefree credentials %q: %w", path, decoded.error()));
  }
  auto info = base::Stat(path);
  if (!info) {
    return std::unexpected(
        base::Errorf("providers: stat codefree credentials %q: %w", path, info.error()));
  }
  stored.Path = path;
  stored.ModTime = base::Time::FromUnix(info->mtime.sec, info->mtime.nsec);
  return stored;
}

base::Result<CodeFreeStoredCredentials> ReadCodeFreeStoredCredentials() {
  auto path = ResolveCodeFreeCredentialPath();
  // A bad credential path is returned before any read is tried.
  if (!path) return std::unexpected(path.error());
  auto read = ReadCodeFreeStoredCredentialsAtPath(*path);
  if (read) return read;
  // The import happens once: only for the default file, and only while it is missing.
  if (CodeFreeEnv(kCodeFreeCredsPathEnv).empty() && base::IsNotExist(read.error())) {
    auto defaults = ResolveCodeFreeDefaultCredentialPaths();
    if (!defaults) return std::unexpected(defaults.error());
    // Paths are compared after cleaning, so "a/./b" matches "a/b". If the import fails, the caller
    // sees the original read error.
    if (base::path::Clean(*path) == base::path::Clean(defaults->Primary)) {
      auto imported = ImportLegacyCodeFreeStoredCredentials(defaults->Primary, defaults->Legacy);
      if (imported) return imported;
    }
  }
  return read;
}

base::Result<CodeFreeStoredCredentials> ImportLegacyCodeFreeStoredCredentials(
    const std::string& destination, const std::string& source) {
  // Identical source and destination are refused before anything is read or written.
  if (base::path::Clean(destination) == base::path::Clean(source)) {
    return std::unexpected(base::Error::New(
        "providers: codefree credential import source and destination are identical"));
  }
  auto data = base::ReadFile(source);
  if (!data) {
    return std::unexpected(
        base::Errorf("providers: read legacy codefree credentials %q: %w", source, data.error()));
  }
  auto info = base::Stat(source);
  if (!info) {
    return std::unexpected(
        base::Errorf("providers: stat legacy codefree credentials %q: %w", source, info.error()));
  }
  if (auto dir = EnsureCredentialDir(base::path::Dir(destination)); !dir) {
    return std::unexpected(
        base::Errorf("providers: create nuvrel codefree credential dir: %w", dir.error()));
  }
  // The copy is written whole with mode 0600, and the legacy file is left where it is.
  if (auto written = base::WriteFileAtomic(destination, *data, 0600); !written) {
    return std::unexpected(base::Errorf("providers: import codefree credentials into %q: %w",
                                        destination, written.error()));
  }
  // The source mtime is copied because ExpiryOf falls back to mtime plus lifetime; a fresh mtime
  // would push that computed expiry later.
  if (auto touched = base::Chtimes(destination, info->mtime, info->mtime); !touched) {
    return std::unexpected(
        base::Errorf("providers: preserve imported codefree credential mtime for %q: %w",
                     destination, touched.error()));
  }
  // Reading back through the normal reader gives the caller Path and ModTime from the imported
  // file.
  return ReadCodeFreeStoredCredentialsAtPath(destination);
}

base::Status SaveCodeFreeStoredCredentials(const std::string& path,
                                           const CodeFreeCachedCredentials& record) {
  // Takes no lock itself; PersistCodeFreeTokenSet calls it while holding CodeFreeCredentialLock.
  const std::string dir = base::path::Dir(path);
  if (auto made = EnsureCredentialDir(dir); !made) {
    return std::unexpected(
        base::Errorf("providers: ensure codefree credential dir %q: %w", dir, made.error()));
  }
  // The file is written as indented JSON with two-space indentation.
  auto encoded = base::MarshalIndent(ToJson(record), "", "  ");
  if (!encoded) {
    return std::unexpected(
        base::Errorf("providers: encode codefree credentials: %w", encoded.error()));
  }
  // Replaced whole, so a crash or a concurrent reader never sees half a file.
  if (auto written = base::WriteFileAtomic(path, *encoded, 0600); !written) {
    return std::unexpected(
        base::Errorf("providers: write codefree credentials %q: %w", path, written.error()));
  }
  return base::Ok();
}

base::Time CodeFreeExpiresAt(const CodeFreeStoredCredentials& stored) {
  // Uses the session fields, with obtained time and mtime as fallbacks.
  return ExpiryOf(stored.ExpiresAtUnixMilli, stored.ExpiresIn, stored.ObtainedAtUnixMilli,
                  stored.ModTime);
}

base::Time CodeFreeRefreshExpiresAt(const CodeFreeStoredCredentials& stored) {
  // Same rule as the session expiry, applied to the refresh-token fields.
  return ExpiryOf(stored.RefreshExpiresAtUnixMilli, stored.RefreshTokenExpiresIn,
                  stored.ObtainedAtUnixMilli, stored.ModTime);
}

bool NeedsCodeFreeRefresh(const CodeFreeStoredCredentials& stored, base::Time now) {
  // With no refresh token nothing can be refreshed, so the record is never due. A missing user id
  // or API key makes it due at once, an unknown expiry makes it not due, and otherwise it is due
  // from the expiry instant on (now equal to the expiry counts).
  if (base::IsBlank(stored.RefreshToken)) return false;
  if (base::IsBlank(stored.UserID) || base::IsBlank(stored.APIKey)) return true;
  const base::Time expires = CodeFreeExpiresAt(stored);
  if (expires.IsZero()) return false;
  return !now.Before(expires);
}

bool CanUseCodeFreeStoredCredentials(const CodeFreeStoredCredentials& stored) {
  // Expiry is not checked, so a record past its expiry still counts here; LoadCodeFreeCredentials
  // relies on this as its fallback when a refresh fails.
  return !base::IsBlank(stored.UserID) && !base::IsBlank(stored.APIKey);
}

base::Result<CodeFreeStoredCredentials> RefreshCodeFreeStoredCredentials(
    const base::Context& ctx, const CodeFreeStoredCredentials& stored) {
  // A blank stored base URL falls back to the default, and stored.Path is passed to the OAuth
  // config resolution.
  std::string base_url = base::TrimSpace(stored.BaseURL);
  if (base_url.empty()) base_url = DefaultBaseURL();
  auto config = ResolveCodeFreeOAuthConfig(base_url, nullptr, stored.Path, "", "", "");
  if (!config) return std::unexpected(config.error());
  return RefreshCodeFreeStoredCredentialsWithConfig(ctx, *config, stored);
}

base::Result<CodeFreeStoredCredentials> RefreshCodeFreeStoredCredentialsWithConfig(
    const base::Context& ctx, const CodeFreeOAuthConfig& config,
    const CodeFreeStoredCredentials& stored) {
  // The token is trimmed before the check and before it is sent.
  const std::string refresh_token = base::TrimSpace(stored.RefreshToken);
  if (refresh_token.empty()) {
    return std::unexpected(base::Errorf(
        "providers: codefree credentials %q do not contain refresh_token", stored.Path));
  }
  auto token = RefreshCodeFreeToken(ctx, refresh_token, config);
  if (!token) {
    const auto* endpoint = base::As<CodeFreeTokenEndpointError>(token.error());
    // When the endpoint answers "need_not_refresh_token" (case-insensitive), the stored record is
    // kept only if its expiry is unknown or still ahead; otherwise that error is returned.
    if (endpoint != nullptr &&
        base::EqualFold(base::TrimSpace(endpoint->Code), "need_not_refresh_token")) {
      const base::Time expires = CodeFreeExpiresAt(stored);
      if (expires.IsZero() || NowFromHooks().Before(expires)) return stored;
    }
    return std::unexpected(token.error());
  }
  // A response without a new refresh token keeps the old one, so the saved record can still be
  // refreshed.
  if (base::IsBlank(token->RefreshToken)) token->RefreshToken = refresh_token;
  return PersistCodeFreeTokenSet(ctx, config, stored, *token);
}

base::Result<CodeFreeStoredCredentials> PersistCodeFreeTokenSet(
    const base::Context& ctx, const CodeFreeOAuthConfig& config,
    const CodeFreeCachedCredentials& existing, const CodeFreeOAuthTokenResponse& token) {
  // The raw token response is added to error texts only when it is non-blank.
  const std::string raw_debug = base::TrimSpace(token.RawDebug);
  // User id: the response's, else the existing one. Session: SessionID, else AccessToken, else the
  // existing access token.
  std::string user_id = base::TrimSpace(token.UserID);
  if (user_id.empty()) user_id = base::TrimSpace(existing.UserID);
  if (user_id.empty()) {
    if (!raw_debug.empty()) {
      return std::unexpected(base::Errorf(
          "providers: codefree oauth response missing id_token/userId; token response=%s",
          token.RawDebug));
    }
    return std::unexpected(
        base::Error::New("providers: codefree oauth response missing id_token/userId"));
  }
  std::string session = base::TrimSpace(token.SessionID);
  if (session.empty()) session = base::TrimSpace(token.AccessToken);
  if (session.empty()) session = base::TrimSpace(existing.AccessToken);
  if (session.empty()) {
    return std::unexpected(
        base::Error::New("providers: codefree oauth response missing session token"));
  }

  // The key is stored as fetched; FinalizeCodeFreeCredentials decrypts it when the credentials are
  // loaded.
  auto api_key = FetchCodeFreeEncryptedAPIKey(ctx, session, user_id, config);
  if (!api_key) {
    if (!raw_debug.empty()) {
      return std::unexpected(base::Errorf("%w token response=%s", api_key.error(), token.RawDebug));
    }
    return std::unexpected(api_key.error());
  }

  const std::int64_t now_ms = NowFromHooks().UnixMilli();
  // Starting from `existing` keeps any field the response leaves out. With ExpiresIn 0, the old
  // ExpiresIn and ExpiresAtUnixMilli stay, and since the absolute time wins in ExpiryOf, so does
  // the old expiry.
  CodeFreeCachedCredentials record = existing;
  record.AccessToken = session;
  if (!base::IsBlank(token.RefreshToken)) record.RefreshToken = base::TrimSpace(token.RefreshToken);
  record.UserID = user_id;
  record.APIKey = *api_key;
  record.BaseURL = config.BaseURL;
  // Token type: the response's, else the existing one, else "bearer".
  record.TokenType = base::TrimSpace(token.TokenType);
  if (record.TokenType.empty()) record.TokenType = base::TrimSpace(existing.TokenType);
  if (record.TokenType.empty()) record.TokenType = "bearer";
  if (token.ExpiresIn > 0) {
    record.ExpiresIn = token.ExpiresIn;
    record.ExpiresAtUnixMilli = AddSecondsMilli(now_ms, token.ExpiresIn);
  }
  if (token.RefreshTokenExpiresIn > 0) {
    record.RefreshTokenExpiresIn = token.RefreshTokenExpiresIn;
    record.RefreshExpiresAtUnixMilli = AddSecondsMilli(now_ms, token.RefreshTokenExpiresIn);
  }
  // Obtained time is reset even when no lifetime came back.
  record.ObtainedAtUnixMilli = now_ms;

  // Only the write and its read-back hold the credential lock: the requests
  // above may take long, and other callers must not wait on them.
  std::lock_guard lock(CodeFreeCredentialLock());
  if (auto saved = SaveCodeFreeStoredCredentials(config.CredentialPath, record); !saved) {
    return std::unexpected(saved.error());
  }
  // The read-back gives the caller the Path and ModTime of the file as written.
  return ReadCodeFreeStoredCredentialsAtPath(config.CredentialPath);
}

// Gives a summary for display only: nothing is decrypted here, and a blank base URL shows as the
// default.
CodeFreeAuthResult ToCodeFreeAuthResult(const CodeFreeStoredCredentials& stored) {
  CodeFreeAuthResult result;
  result.CredentialPath = stored.Path;
  result.BaseURL = base::TrimSpace(stored.BaseURL);
  if (result.BaseURL.empty()) result.BaseURL = DefaultBaseURL();
  result.UserID = base::TrimSpace(stored.UserID);
  result.ExpiresAt = CodeFreeExpiresAt(stored);
  result.RefreshExpiresAt = CodeFreeRefreshExpiresAt(stored);
  result.HasRefreshToken = !base::IsBlank(stored.RefreshToken);
  return result;
}

base::Result<CodeFreeCredentials> FinalizeCodeFreeCredentials(
    const CodeFreeStoredCredentials& stored) {
  CodeFreeCredentials out;
  out.UserID = base::TrimSpace(stored.UserID);
  // A missing user id fails before any decryption is tried.
  if (out.UserID.empty()) {
    return std::unexpected(
        base::Error::New("providers: codefree credentials missing id_token/userId"));
  }
  // Fails when the key is missing, is not Base64, or the cipher settings are absent or the wrong
  // size.
  auto api_key = DecryptCodeFreeAPIKey(stored.APIKey);
  if (!api_key) return std::unexpected(api_key.error());
  out.APIKey = std::move(*api_key);
  out.AccessToken = base::TrimSpace(stored.AccessToken);
  out.RefreshToken = base::TrimSpace(stored.RefreshToken);
  out.BaseURL = base::TrimSpace(stored.BaseURL);
  if (out.BaseURL.empty()) out.BaseURL = DefaultBaseURL();
  out.TokenType = base::TrimSpace(stored.TokenType);
  out.ExpiresAt = CodeFreeExpiresAt(stored);
  out.RefreshExpiresAt = CodeFreeRefreshExpiresAt(stored);
  out.Path = stored.Path;
  return out;
}

base::Result<std::string> DecryptCodeFreeAPIKey(std::string_view encrypted) {
  const std::string text = base::TrimSpace(encrypted);
  if (text.empty()) {
    return std::unexpected(
        base::Error::New("providers: codefree credentials missing encrypted api key"));
  }
  auto ciphertext = base::Base64StdDecode(text);
  if (!ciphertext) {
    return std::unexpected(
        base::Errorf("providers: decode codefree encrypted api key: %w", ciphertext.error()));
  }
  const CodeFreeServiceSettings settings = CodeFreeSettings();
  base::Error cipher_problem;
  // Checked in order: key or IV missing, then key size, then IV size. A 16-byte key gives "invalid
  // key size 16 (want 24)".
  if (settings.APIKeyCipherKey.empty() || settings.APIKeyCipherIV.empty()) {
    cipher_problem = base::Error::New("providers: codefree api key cipher is not configured");
  } else if (settings.APIKeyCipherKey.size() != kAPIKeyCipherKeySize) {
    cipher_problem = base::Errorf("crypto/aes: invalid key size %d (want %d)",
                                  settings.APIKeyCipherKey.size(), kAPIKeyCipherKeySize);
  } else if (settings.APIKeyCipherIV.size() != kAPIKeyCipherBlock) {
    cipher_problem = base::Errorf("crypto/aes: invalid iv size %d (want %d)",
                                  settings.APIKeyCipherIV.size(), kAPIKeyCipherBlock);
  }
  if (cipher_problem) {
    return std::unexpected(
        base::Errorf("providers: init codefree api key cipher: %w", cipher_problem));
  }
  // An empty ciphertext, or one of 20 bytes, is rejected before decryption.
  if (ciphertext->empty() || ciphertext->size() % kAPIKeyCipherBlock != 0) {
    return std::unexpected(
        base::Error::New("providers: invalid codefree encrypted api key length"));
  }
  // With the sizes checked, what is left to fail is the PKCS#7 padding.
  auto plain = base::AesCbcDecrypt(settings.APIKeyCipherKey, settings.APIKeyCipherIV, *ciphertext);
  if (!plain) {
    return std::unexpected(base::Errorf("providers: unpad codefree api key: %w", plain.error()));
  }
  // A plaintext of only whitespace counts as empty and is refused.
  std::string key = base::TrimSpace(*plain);
  if (key.empty()) {
    return std::unexpected(base::Error::New("providers: decrypted codefree api key is empty"));
  }
  return key;
}

namespace {

// How long a load waits between tries of the file lock another process holds.
constexpr auto kFileLockPoll = std::chrono::milliseconds(20);

// One refresh of one credential file in this process; the callers that find
// it running wait for its outcome instead of refreshing again.
struct RefreshFlight {
  // The leader writes `result` before setting `done`, so waiters read it only after the latch.
  base::Latch done;
  base::Result<CodeFreeStoredCredentials> result =
      std::unexpected(base::Error::New("providers: codefree refresh did not finish"));
};

std::mutex& FlightsMutex() {
  // Guards Flights; it is never held while a refresh runs.
  static std::mutex mu;
  return mu;
}

std::map<std::string, std::shared_ptr<RefreshFlight>>& Flights() {
  // Keyed by credential path. An entry exists only while its refresh runs, so a caller arriving
  // after the leader erased it starts a new flight rather than reusing an old result.
  static std::map<std::string, std::shared_ptr<RefreshFlight>> table;
  return table;
}

bool IsContextError(const base::Error& err) {
  // A cancelled or expired context, whichever caller it belonged to.
  return base::Is(err, base::Canceled) || base::Is(err, base::DeadlineExceeded);
}

base::Result<CodeFreeStoredCredentials> ReadLocked() {
  // The lock covers the read and any legacy import it triggers.
  std::lock_guard lock(CodeFreeCredentialLock());
  return ReadCodeFreeStoredCredentials();
}

// The advisory lock on "<file>.lock" that serialises refreshes across
// processes, taken without blocking in slices until `ctx` ends. Nullopt when
// the lock file cannot be made: the refresh then goes ahead unlocked.
base::Result<std::optional<base::FileLock>> LockAcrossProcesses(const base::Context& ctx,
                                                                const std::string& path) {
  // A lock file that cannot be made means going ahead unlocked. A lock held elsewhere is retried
  // every kFileLockPoll until it is acquired or WaitFor reports ctx ended, which returns
  // ctx.Err().
  for (;;) {
    auto locked = base::FileLock::TryAcquire(path + ".lock");
    if (!locked) return std::optional<base::FileLock>();
    if (locked->has_value()) return std::move(*locked);
    if (ctx.WaitFor(kFileLockPoll)) return std::unexpected(ctx.Err());
  }
}

// Refreshes `record` once for this process and every process sharing its
// file: under the file lock, the file is read again first, so the later of
// two processes refreshes only when the record is still due.
base::Result<CodeFreeStoredCredentials> RefreshOnce(const base::Context& ctx,
                                                    CodeFreeStoredCredentials record) {
  // The file lock lives until this function returns, so it spans the whole refresh and the write.
  auto file_lock = LockAcrossProcesses(ctx, record.Path);
  if (!file_lock) return std::unexpected(file_lock.error());
  if (file_lock->has_value()) {
    // The record is reread only under the file lock. If the reread fails, the caller's copy is
    // kept and still checked.
    std::lock_guard lock(CodeFreeCredentialLock());
    if (auto again = ReadCodeFreeStoredCredentialsAtPath(record.Path)) record = std::move(*again);
  }
  // Another process may already have refreshed the record, in which case it is returned without a
  // request.
  if (!NeedsCodeFreeRefresh(record, NowFromHooks())) return record;
  return RefreshCodeFreeStoredCredentials(ctx, record);
}

}  // namespace

base::Result<CodeFreeCredentials> LoadCodeFreeCredentials(const base::Context& ctx) {
  for (;;) {
    // Read afresh on every pass, so a caller that loops again sees what the leader wrote.
    auto stored = ReadLocked();
    if (!stored) return std::unexpected(stored.error());
    CodeFreeStoredCredentials record = std::move(*stored);
    if (!NeedsCodeFreeRefresh(record, NowFromHooks())) return FinalizeCodeFreeCredentials(record);

    // One refresh per file is in flight; the others wait for it, each with
    // its own context.
    std::shared_ptr<RefreshFlight> flight;
    bool leader = false;
    {
      std::lock_guard lock(FlightsMutex());
      // operator[] inserts an empty pointer for a new path; the caller that fills it becomes the
      // leader.
      auto& slot = Flights()[record.Path];
      if (!slot) {
        slot = std::make_shared<RefreshFlight>();
        leader = true;
      }
      flight = slot;
    }
    if (leader) {
      // The leader refreshes under its own ctx only.
      flight->result = RefreshOnce(ctx, record);
      {
        std::lock_guard lock(FlightsMutex());
        // The entry is erased before the latch is set, so the path is free again by the time
        // waiters wake.
        Flights().erase(record.Path);
      }
      flight->done.Set();
    } else if (!flight->done.Wait(ctx)) {
      return std::unexpected(ctx.Err());
    }

    base::Result<CodeFreeStoredCredentials> refreshed = flight->result;
    // The refresh ended with its own caller's context: that says nothing
    // about this caller, who looks again (and refreshes itself if still due).
    if (!leader && !refreshed && IsContextError(refreshed.error())) continue;
    // On success the refreshed record is decrypted into credentials.
    if (refreshed) return FinalizeCodeFreeCredentials(*refreshed);
    // A failed refresh still gives the old record's credentials when it holds a user id and API
    // key, whatever its expiry.
    if (CanUseCodeFreeStoredCredentials(record)) return FinalizeCodeFreeCredentials(record);
    return std::unexpected(refreshed.error());
  }
}

}  // namespace nuvrel::sdk::model::providers
