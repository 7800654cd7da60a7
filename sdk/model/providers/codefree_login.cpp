/*
 * Runs a browser OAuth login with PKCE against the CodeFree service. A loopback HTTP server on a
 * background thread receives the redirect and hands the first matching callback through a one-slot
 * channel to Wait. CodeFreeLogin then exchanges the code and persists the token set.
 * CodeFreeEnsureAuth and CodeFreeEnsureModelSelectionAuth first try stored credentials under the
 * credential lock; otherwise they go through an in-flight table keyed by credential path and base
 * URL, so concurrent callers join one login instead of each starting their own. Every login closes
 * its flow through FlowCloser, which stops the server and joins its thread.
 */
#include "sdk/model/providers/codefree_login.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <httplib.h>

#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/encoding/base64.h"
#include "base/encoding/url.h"
#include "base/fs/path_error.h"
#include "base/proc/look_path.h"
#include "base/proc/process.h"
#include "base/strfmt/strfmt.h"
#include "base/sync/chan.h"
#include "base/sync/latch.h"
#include "base/text/text.h"
#include "sdk/model/providers/codefree_settings.h"

namespace nuvrel::sdk::model::providers {

namespace {

// Used whenever options.LoginTimeout is zero or negative.
constexpr auto kDefaultLoginTimeout = std::chrono::seconds(300);
// Length of the random path segment, so a callback path looks like "/0427".
constexpr int kCallbackIDDigits = 4;
// 48 bytes encode to 64 URL-safe base64 characters without padding, inside the 43 to 128
// characters RFC 7636 allows for a verifier.
constexpr std::size_t kVerifierBytes = 48;

constexpr char kCompletedPage[] =
    "<html><body>CodeFree login completed. You can close this tab.</body></html>";
constexpr char kFailedPage[] =
    "<html><body>CodeFree login failed. You can close this tab.</body></html>";
// Sent with status 400 to requests on the callback path that lack this login's state or carry
// neither a code nor an error; the wait is not ended.
constexpr char kForeignPage[] =
    "<html><body>This is not the answer the CodeFree login waits for. The login goes on."
    "</body></html>";

// "host:port", with an IPv6 literal in brackets.
std::string JoinHostPort(const std::string& host, int port) {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

bool IsLoopbackPeer(std::string_view addr) {
  // Covers IPv4 loopback, IPv6 loopback and IPv4-mapped loopback as a dual-stack socket reports
  // it; any other peer gets 403 in Handle.
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

// The loopback server of one login.
class CodeFreeLoginFlow final : public CodeFreeLoginFlowSession {
 public:
  static base::Result<std::shared_ptr<CodeFreeLoginFlow>> Start(const std::string& host, int port) {
    // The random values come first: a bound server that never ran cannot be
    // closed again.
    auto callback_id = CodeFreeRandomDigits(kCallbackIDDigits);
    if (!callback_id) return std::unexpected(callback_id.error());
    auto verifier = CodeFreeRandomURLSafe(kVerifierBytes);
    if (!verifier) return std::unexpected(verifier.error());

    auto flow = std::make_shared<CodeFreeLoginFlow>();
    const std::string address = JoinHostPort(host, port);
    // Cleared so a stale errno from an earlier call is not reported as the bind cause; when the
    // bind sets none, "cannot bind" is used instead.
    errno = 0;
    int bound = port;
    // With port 0, httplib picks a free port and returns it, or a non-positive value on failure; a
    // fixed port keeps its number when the bind succeeds.
    if (port == 0) {
      bound = flow->server_.bind_to_any_port(host);
    } else if (!flow->server_.bind_to_port(host, port)) {
      bound = -1;
    }
    if (bound <= 0) {
      const int err = errno;
      base::Error cause = base::Error::New("listen tcp " + address + ": " +
                                           (err != 0 ? base::ErrnoText(err) : "cannot bind"));
      return std::unexpected(
          base::Errorf("providers: listen for codefree oauth callback: %w", cause));
    }
    // Lowercased so HostIsOurs can compare the Host header without regard to case.
    flow->host_ = base::ToLower(host);
    // The port actually bound, so HostIsOurs and local_url_ use the chosen port even when 0 was
    // requested.
    flow->port_ = bound;
    flow->verifier_ = std::move(*verifier);
    flow->challenge_ = CodeFreeS256(flow->verifier_);
    flow->local_path_ = "/" + *callback_id;
    flow->local_url_ = "http://" + JoinHostPort(host, bound) + flow->local_path_;
    // The service's redirect page learns from the state where to send the
    // browser back; the exact value is also what the login checks.
    flow->state_ = base::Base64StdEncode(flow->local_url_);

    // Started only after every field is set, because the server thread's handler reads them.
    flow->Serve();
    return flow;
  }

  CodeFreeLoginFlow() = default;
  ~CodeFreeLoginFlow() override { Close(); }

  // Runs at most once under close_mu_, so the destructor and FlowCloser can both call it; later
  // calls return Ok at once.
  base::Status Close() override {
    std::lock_guard lock(close_mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    if (thread_.joinable()) {
      // stop() does nothing until the server runs, and the thread is about
      // to start it; stopping it then closes the listener. Workers end within
      // the keep-alive bound.
      while (!server_.is_running() && !listen_ended_.IsSet()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      server_.stop();
      thread_.join();
    }
    return base::Ok();
  }

  std::string CodeChallenge() const override { return challenge_; }
  std::string CodeVerifier() const override { return verifier_; }
  std::string State() const override { return state_; }

  base::Result<CodeFreeOAuthCallback> Wait(const base::Context& ctx) override {
    // Pop gives nothing once ctx ends by timeout or cancellation, and that cause is wrapped into
    // the error.
    auto callback = events_.Pop(ctx);
    if (!callback) {
      return std::unexpected(
          base::Errorf("providers: wait for codefree oauth callback: %w", ctx.Err()));
    }
    // Handle pushes only callbacks with a code or an error, so this rejects nothing that arrived
    // through the server.
    if (callback->Code.empty() && callback->Err.empty()) {
      return std::unexpected(base::Error::New("providers: codefree oauth callback missing code"));
    }
    return std::move(*callback);
  }

 private:
  void Serve() {
    // Every method on every path goes to Handle, so anything other than a GET on the callback path
    // gets one of Handle's explicit statuses.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Handle(req, res);
    };
    const char* kAny = ".*";
    server_.Get(kAny, handler);
    server_.Post(kAny, handler);
    server_.Put(kAny, handler);
    server_.Patch(kAny, handler);
    server_.Delete(kAny, handler);
    server_.Options(kAny, handler);
    // Bounds how long a kept-alive browser connection delays Close.
    server_.set_keep_alive_timeout(1);
    // The thread captures this, so it must be joined before the flow is destroyed; the
    // destructor's Close does that.
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      // Set whether listening ran or failed, which is what lets Close's wait loop end.
      listen_ended_.Set();
    });
  }

  // Whether the Host header names this server: a browser sent here by the
  // redirect page does; a page elsewhere that resolves its own name to the
  // loopback address does not.
  bool HostIsOurs(std::string_view host_header) const {
    std::string_view host = host_header;
    std::string_view port;
    // "[::1]:53124" splits into "::1" and ":53124"; the port part keeps its colon so it compares
    // with ":" plus port_. An unclosed bracket is refused.
    if (host.starts_with('[')) {
      const auto close = host.find(']');
      if (close == std::string_view::npos) return false;
      port = host.substr(close + 1);
      host = host.substr(1, close - 1);
    } else {
      const auto colon = host.rfind(':');
      // A header without a port is refused, so a bare "localhost" does not match.
      if (colon == std::string_view::npos) return false;
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
    if (port != ":" + std::to_string(port_)) return false;
    const std::string name = base::ToLower(host);
    // The bound host name and the usual loopback names are accepted whichever of them was bound.
    return name == host_ || name == "localhost" || name == "127.0.0.1" || name == "::1";
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    // The checks run in order: path (404), peer and Host (403), method (405), state (400). A
    // non-GET from a foreign peer therefore gets 403, not 405. req.path holds no query string;
    // httplib parses that into params.
    if (base::TrimSpace(req.path) != local_path_) {
      res.status = 404;
      res.set_content("404 page not found", "text/plain; charset=utf-8");
      return;
    }
    if (!IsLoopbackPeer(req.remote_addr) || !HostIsOurs(req.get_header_value("Host"))) {
      res.status = 403;
      res.set_content("403 forbidden", "text/plain; charset=utf-8");
      return;
    }
    if (req.method != "GET") {
      res.status = 405;
      res.set_header("Allow", "GET");
      res.set_content("405 method not allowed", "text/plain; charset=utf-8");
      return;
    }
    CodeFreeOAuthCallback callback{
        .Code = base::TrimSpace(req.get_param_value("code")),
        .State = base::TrimSpace(req.get_param_value("state")),
        .Err = base::TrimSpace(req.get_param_value("error")),
    };
    // Any local process can reach this port: a request that does not carry
    // this login's state, or that carries neither a code nor an error, is
    // turned away and the login keeps waiting for its own redirect.
    if (callback.State != state_ || (callback.Code.empty() && callback.Err.empty())) {
      res.status = 400;
      res.set_content(kForeignPage, "text/html; charset=utf-8");
      return;
    }
    // Read before the move below empties callback.
    const bool failed = !callback.Err.empty();
    // Only the first redirect counts; later ones find the slot taken.
    events_.TryPush(std::move(callback));
    res.status = 200;
    res.set_content(failed ? kFailedPage : kCompletedPage, "text/html; charset=utf-8");
  }

  httplib::Server server_;
  std::thread thread_;
  // Set by the server thread when listen_after_bind returns; read by Close.
  base::Latch listen_ended_;
  // Capacity one: Handle pushes and Wait pops.
  base::Chan<CodeFreeOAuthCallback> events_{1};
  std::string host_;
  int port_ = 0;
  // Base64 of local_url_; returned by State() and compared exactly in Handle and again in
  // CodeFreeLogin.
  std::string state_;
  std::string verifier_;
  std::string challenge_;
  std::string local_url_;
  std::string local_path_;
  std::mutex close_mu_;
  bool closed_ = false;
};

// Closes the flow on every way out of a login.
class FlowCloser {
 public:
  explicit FlowCloser(std::shared_ptr<CodeFreeLoginFlowSession> flow) : flow_(std::move(flow)) {}
  // The Close status is discarded. flow_ must not be null, which CodeFreeLogin checks before
  // building a closer.
  ~FlowCloser() { (void)flow_->Close(); }
  FlowCloser(const FlowCloser&) = delete;
  FlowCloser& operator=(const FlowCloser&) = delete;

 private:
  std::shared_ptr<CodeFreeLoginFlowSession> flow_;
};

// ---------------------------------------------------------------------------
// Logins in flight, one per credential path and base URL.

struct EnsureCall {
  // Set by the caller running the login only after result or err is written and the table entry is
  // erased; joiners read result and err only after it.
  base::Latch done;
  CodeFreeAuthResult result;
  base::Error err;
  std::size_t waiters = 0;  // guarded by InFlightMutex()
};

// Function-local statics are initialised once, on first use, even under concurrent calls.
std::mutex& InFlightMutex() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, std::shared_ptr<EnsureCall>>& InFlight() {
  static std::map<std::string, std::shared_ptr<EnsureCall>> table;
  return table;
}

// Example: path "a/creds.json" and base URL "B" give the key "a/creds.json|B".
std::string InFlightKey(std::string_view credential_path, std::string_view base_url) {
  return std::string(credential_path) + "|" + std::string(base_url);
}

// The stored credentials' summary when they finalise; expiry is left to the
// chat adapter's refresh.
std::optional<CodeFreeAuthResult> LoadExistingCodeFreeAuthResult(
    const CodeFreeOAuthConfig& config) {
  // The credential lock is held across both the read and the finalisation.
  std::lock_guard lock(CodeFreeCredentialLock());
  auto stored = ReadCodeFreeStoredCredentialsAtPath(config.CredentialPath);
  if (!stored || !FinalizeCodeFreeCredentials(*stored)) return std::nullopt;
  return ToCodeFreeAuthResult(*stored);
}

base::Result<CodeFreeAuthResult> CodeFreeEnsureAuthWithLogin(const base::Context& ctx,
                                                             const CodeFreeOAuthConfig& config,
                                                             const CodeFreeAuthOptions& options) {
  const std::string key = InFlightKey(config.CredentialPath, config.BaseURL);
  // The loop repeats only when a joined login ended by cancellation or deadline.
  for (;;) {
    std::shared_ptr<EnsureCall> call;
    {
      std::unique_lock lock(InFlightMutex());
      auto it = InFlight().find(key);
      if (it != InFlight().end()) {
        call = it->second;
        // Counted under the mutex for CodeFreeLoginWaiters. The lock is released during the wait
        // so others can join and the running caller can erase the entry.
        ++call->waiters;
        lock.unlock();
        const bool finished = call->done.Wait(ctx);
        lock.lock();
        --call->waiters;
        lock.unlock();
        // This caller's own context ended before the shared login did.
        if (!finished) return std::unexpected(ctx.Err());
        // A login that ended with its own caller's context says nothing
        // about this caller, who starts (or joins) the next one.
        if (call->err &&
            (base::Is(call->err, base::Canceled) || base::Is(call->err, base::DeadlineExceeded))) {
          continue;
        }
        if (call->err) return std::unexpected(call->err);
        return call->result;
      }
      // No login in flight: this caller registers one and runs it outside the lock.
      call = std::make_shared<EnsureCall>();
      InFlight().emplace(key, call);
    }

    // The options are overlaid with the resolved config, so the login runs against the same path
    // and base URL that form the key.
    CodeFreeAuthOptions login = options;
    login.BaseURL = config.BaseURL;
    login.HTTPClient = config.HTTPClient;
    login.CredentialPath = config.CredentialPath;
    login.ClientID = config.ClientID;
    login.ClientSecret = config.ClientSecret;
    login.ClientAuthMethod = config.ClientAuthMethod;
    auto result = CodeFreeLogin(ctx, login);
    if (result) {
      call->result = *result;
    } else {
      call->err = result.error();
    }
    {
      std::lock_guard lock(InFlightMutex());
      // Erased before done is set, so joiners that retry after a cancelled login find no entry and
      // start a fresh one instead of rejoining this one.
      InFlight().erase(key);
    }
    call->done.Set();
    return result;
  }
}

base::Result<CodeFreeOAuthConfig> ConfigOf(const CodeFreeAuthOptions& options) {
  return ResolveCodeFreeOAuthConfig(options.BaseURL, options.HTTPClient, options.CredentialPath,
                                    options.ClientID, options.ClientSecret,
                                    options.ClientAuthMethod);
}

}  // namespace

base::Result<std::shared_ptr<CodeFreeLoginFlowSession>> NewCodeFreeLoginFlow(
    const std::string& host, int port) {
  auto flow = CodeFreeLoginFlow::Start(host, port);
  if (!flow) return std::unexpected(flow.error());
  return std::shared_ptr<CodeFreeLoginFlowSession>(std::move(*flow));
}

base::Result<CodeFreeAuthResult> CodeFreeEnsureAuth(const base::Context& ctx,
                                                    const CodeFreeAuthOptions& options) {
  auto config = ConfigOf(options);
  if (!config) return std::unexpected(config.error());
  // Usable stored credentials end the call without a login or a browser.
  if (auto existing = LoadExistingCodeFreeAuthResult(*config)) return std::move(*existing);
  return CodeFreeEnsureAuthWithLogin(ctx, *config, options);
}

base::Result<bool> CodeFreeEnsureModelSelectionAuth(const base::Context& ctx,
                                                    const CodeFreeAuthOptions& options) {
  auto config = ConfigOf(options);
  if (!config) return std::unexpected(config.error());
  // False means the stored credentials were usable and no login ran.
  if (LoadExistingCodeFreeAuthResult(*config)) return false;
  auto login = CodeFreeEnsureAuthWithLogin(ctx, *config, options);
  if (!login) return std::unexpected(login.error());
  return true;
}

base::Result<CodeFreeAuthResult> CodeFreeLogin(const base::Context& ctx,
                                               const CodeFreeAuthOptions& options) {
  auto config = ConfigOf(options);
  if (!config) return std::unexpected(config.error());
  const CodeFreeHooks hooks = CurrentCodeFreeHooks();

  std::string host = base::TrimSpace(options.CallbackHost);
  if (host.empty()) host = kCodeFreeDefaultCallbackHost;
  auto started = hooks.LoginFlowFactory(host, options.CallbackPort);
  if (!started) return std::unexpected(started.error());
  // The factory can succeed with a null pointer, which is refused here.
  if (!*started) return std::unexpected(base::Error::New("providers: codefree oauth flow is nil"));
  std::shared_ptr<CodeFreeLoginFlowSession> flow = std::move(*started);
  // From here on, every return stops the server and frees the port.
  FlowCloser closer(flow);

  auto url = BuildCodeFreeAuthorizationURL(flow->State(), flow->CodeChallenge(), *config);
  if (!url) return std::unexpected(url.error());
  if (options.OnAuthorizationURL) options.OnAuthorizationURL(*url);
  // Cases: with only a URL callback, the URL is shown. With the callback and OpenBrowser set, the
  // browser is also opened and a failure is ignored. Without a callback, the browser is opened and
  // the URL is printed if that fails.
  if (options.OpenBrowser || !options.OnAuthorizationURL) {
    auto opened = hooks.BrowserOpener(*url);
    // Without a browser the user can still open the URL by hand.
    if (!opened && !options.OnAuthorizationURL) hooks.URLPrinter(*url);
  }

  const base::Duration timeout = options.LoginTimeout.count() > 0
                                     ? options.LoginTimeout
                                     : base::Duration(kDefaultLoginTimeout);
  // The timeout bounds only the wait for the redirect. cancel runs right after it, and the token
  // exchange below uses the caller's ctx.
  auto [wait_ctx, cancel] = base::WithTimeout(ctx, timeout);
  auto callback = flow->Wait(wait_ctx);
  cancel();
  if (!callback) return std::unexpected(callback.error());
  if (!callback->Err.empty()) {
    return std::unexpected(
        base::Errorf("providers: codefree oauth callback error: %s", callback->Err));
  }
  // A redirect must carry exactly the state this login sent; one without
  // any state is refused too.
  if (callback->State != flow->State()) {
    return std::unexpected(base::Error::New("providers: codefree oauth state mismatch"));
  }

  auto token =
      ExchangeCodeFreeAuthorizationCode(ctx, flow->CodeVerifier(), callback->Code, *config);
  if (!token) return std::unexpected(token.error());

  // Empty cached credentials serve as the base, so the stored file reflects only the new token
  // set.
  auto persisted = PersistCodeFreeTokenSet(ctx, *config, CodeFreeCachedCredentials{}, *token);
  if (!persisted) return std::unexpected(persisted.error());
  return ToCodeFreeAuthResult(*persisted);
}

std::size_t CodeFreeLoginWaiters(std::string_view credential_path, std::string_view base_url) {
  // The key is built from the trimmed path and the normalised URL. The result is 0 when no login
  // is in flight for it, and the running caller is not counted, since only joiners increment
  // waiters.
  const std::string key =
      InFlightKey(base::TrimSpace(credential_path), NormalizeCodeFreeBaseURL(base_url));
  std::lock_guard lock(InFlightMutex());
  auto it = InFlight().find(key);
  return it == InFlight().end() ? 0 : it->second->waiters;
}

base::Result<std::string> BuildCodeFreeAuthorizationURL(std::string_view state,
                                                        std::string_view code_challenge,
                                                        const CodeFreeOAuthConfig& config) {
  // The redirect URI comes from the config, not from the loopback URL; the loopback URL reaches
  // the service inside the state.
  auto redirect_uri = CodeFreeRedirectURI(config);
  if (!redirect_uri) return std::unexpected(redirect_uri.error());
  base::Values params;
  params["client_id"] = {config.ClientID};
  params["code_challenge"] = {std::string(code_challenge)};
  params["code_challenge_method"] = {"S256"};
  params["redirect_uri"] = {*redirect_uri};
  params["response_type"] = {"code"};
  params["state"] = {std::string(state)};
  return config.BaseURL + kCodeFreeAuthorizePath + "?" + base::EncodeQuery(params);
}

base::Result<std::string> CodeFreeRandomURLSafe(std::size_t n) {
  auto bytes = base::RandomBytes(n);
  if (!bytes) {
    return std::unexpected(
        base::Errorf("providers: generate codefree oauth random value: %w", bytes.error()));
  }
  // Example: n = 48 yields 64 characters.
  return base::Base64RawURLEncode(*bytes);
}

base::Result<std::string> CodeFreeRandomDigits(int n) {
  if (n < 1) {
    return std::unexpected(base::Error::New("providers: invalid codefree callback digit length"));
  }
  auto bytes = base::RandomBytes(static_cast<std::size_t>(n));
  if (!bytes) {
    return std::unexpected(
        base::Errorf("providers: generate codefree oauth callback id: %w", bytes.error()));
  }
  std::string digits;
  for (char b : *bytes)
    digits.push_back(static_cast<char>('0' + static_cast<unsigned char>(b) % 10));
  return digits;
}

std::string CodeFreeS256(std::string_view verifier) {
  // SHA-256 gives 32 bytes, which encode to 43 characters without padding.
  return base::Base64RawURLEncode(base::Sha256(verifier));
}

base::Status DefaultCodeFreeOpenBrowser(const std::string& url) {
  const std::string target = base::TrimSpace(url);
  // A URL that is blank after trimming fails before any process starts.
  if (target.empty())
    return std::unexpected(base::Error::New("providers: codefree oauth url is empty"));
  auto fail = [](const base::Error& cause) -> base::Status {
    return std::unexpected(base::Errorf("providers: open browser for codefree oauth: %w", cause));
  };
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
  // Without a display (a console or an SSH session) xdg-open fails quietly
  // and the user would wait for nothing.
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Fails only when both variables are unset or empty; either one alone is enough.
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
    return fail(base::Error::New("no graphical display"));
  }
#endif
  auto program = base::LookPath(opener);
  if (!program) return fail(program.error());
  // The shell starts the opener in the background and exits at once, so the
  // wait below is short: some openers stay until the browser closes, and the
  // browser must outlive both the opener and this program, which it does as
  // what runs for the user.
  base::SpawnOptions spawn;
  // The opener path and the URL are passed as $0 and $1, so the URL reaches the opener as one
  // argument and is never parsed as shell syntax.
  spawn.args = {"/bin/sh", "-c", "\"$0\" \"$1\" >/dev/null 2>&1 </dev/null &", *program, target};
  spawn.group = base::ProcessGroup::kNewSession;
  spawn.for_user = true;
  auto process = base::Spawn(spawn);
  if (!process) return fail(process.error());
  auto status = (*process)->Wait();
  if (!status) return fail(status.error());
  // A non-zero shell exit fails the call. Because the opener runs in the background, the exit
  // status says nothing about whether the opener itself succeeded.
  if (auto exited = status->ToError(); exited) return fail(exited);
  return base::Ok();
}

void DefaultCodeFreePrintURL(const std::string& url) {
  std::fprintf(stderr, "Open this URL in your browser to log in to CodeFree:\n%s\n", url.c_str());
}

}  // namespace nuvrel::sdk::model::providers
