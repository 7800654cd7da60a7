#include <curl/curl.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "base/encoding/base64.h"
#include "base/fs/path_error.h"
#include "base/http/http.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "base/time/duration.h"

namespace nuvrel::base {

const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrBodyTooLarge = Error::New("http: response body too large (over 64 MiB)");
const Error ErrTlsHandshakeTimeout = Error::New("net/http: TLS handshake timeout");
const Error ErrResponseHeaderTimeout = Error::New("net/http: timeout awaiting response headers");
const Error ErrIdleTimeout = Error::New("idle time-out");

namespace {

using Clock = std::chrono::steady_clock;

// Followed redirects stop here, as in Go's client.
constexpr long kMaxRedirects = 10;
// curl reads a connect time-out of zero as its built-in five minutes; "no
// bound" is therefore a bound no transfer reaches.
constexpr long kNoConnectTimeoutMs = 100L * 365 * 24 * 3600 * 1000;

char AsciiLower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Go's url.Error operation: "POST" -> "Post".
std::string OpName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = AsciiLower(op[i]);
  return op;
}

// Whether a query parameter's name suggests it carries a credential: an API
// key, a token, a secret, a password, a signature, an OAuth code or verifier.
bool SecretQueryName(std::string_view name) {
  std::string lower;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%' && i + 2 < name.size() && std::isxdigit(static_cast<unsigned char>(name[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(name[i + 2]))) {
      c = static_cast<char>(std::stoi(std::string(name.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    }
    lower += AsciiLower(c);
  }
  static constexpr std::array<std::string_view, 11> kWords = {
      "key",      "token", "secret", "pass",    "pwd",        "code",
      "verifier", "sig",   "auth",   "session", "credential",
  };
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// The query with the value of every parameter SecretQueryName picks replaced
// by "***".
std::string RedactQuery(std::string_view query) {
  std::string out;
  for (;;) {
    const size_t sep = query.find_first_of("&;");
    std::string_view param = query.substr(0, sep);
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos && eq + 1 < param.size() &&
        SecretQueryName(param.substr(0, eq))) {
      out += param.substr(0, eq + 1);
      out += "***";
    } else {
      out += param;
    }
    if (sep == std::string_view::npos) return out;
    out += query[sep];
    query.remove_prefix(sep + 1);
  }
}

}  // namespace

// Error texts never carry a secret of a URL.
std::string RedactUrl(std::string_view url) {
  std::string out;
  std::string_view rest = url;
  if (size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    const size_t start = scheme_end + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    std::string_view authority = url.substr(start, end - start);
    const size_t at = authority.rfind('@');
    const size_t colon = authority.find(':');
    if (at != std::string_view::npos && colon != std::string_view::npos && colon < at) {
      out = url.substr(0, start + colon + 1);
      out += "***";
      out += authority.substr(at);
    } else {
      out = url.substr(0, end);
    }
    rest = url.substr(end);
  }
  const size_t hash = rest.find('#');
  const size_t question = rest.find('?');
  if (question == std::string_view::npos || question > hash) {
    out += rest;
    return out;
  }
  out += rest.substr(0, question + 1);
  out += RedactQuery(rest.substr(
      question + 1, hash == std::string_view::npos ? std::string_view::npos : hash - question - 1));
  if (hash != std::string_view::npos) out += rest.substr(hash);
  return out;
}

namespace {

// A system error's text as Go writes it ("connection refused").
std::string SysText(long err) {
  return ErrnoText(static_cast<int>(err));
}

using Kind = HttpErrorKind;

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string HostPort() const { return host + ":" + port; }
};

std::optional<std::string> GetPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out = value;
  curl_free(value);
  return out;
}

// Splits the URL the way curl will read it; the text is what failed otherwise.
std::expected<UrlParts, std::string> ParseUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return std::unexpected(std::string("out of memory"));
  if (url.find("://") == std::string::npos) {
    return std::unexpected(std::string("unsupported protocol scheme \"\""));
  }
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    std::string text = curl_url_strerror(rc);
    if (!text.empty()) text[0] = AsciiLower(text[0]);
    return std::unexpected("parse " + Quote(RedactUrl(url)) + ": " + text);
  }
  UrlParts parts;
  parts.scheme = GetPart(u.get(), CURLUPART_SCHEME).value_or("");
  for (char& c : parts.scheme) c = AsciiLower(c);
  if (parts.scheme != "http" && parts.scheme != "https") {
    return std::unexpected("unsupported protocol scheme " + Quote(parts.scheme));
  }
  parts.host = GetPart(u.get(), CURLUPART_HOST).value_or("");
  parts.port = GetPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  return parts;
}

// Token characters of RFC 9110, the only ones a field name may hold.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) continue;
    if (std::strchr("!#$%&'*+-.^_`|~", c) == nullptr || c == '\0') return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The TLS session cache and DNS cache shared by all transfers, so a second
// request to a host resumes its TLS session. Connections are not shared:
// curl does not support sharing them between concurrent threads.
class Share {
 public:
  static CURLSH* Get() {
    // Never destroyed: a transfer on another thread may still use it while
    // the program exits.
    static Share* share = new Share();
    return share->handle_;
  }

 private:
  Share() : handle_(curl_share_init()) {
    if (handle_ == nullptr) return;
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mutexes_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mutexes_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* handle_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

CURLcode GlobalInit() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

bool IsFollowedRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// One transfer's state, reached from curl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const Context* ctx = nullptr;
  bool follow_redirects = false;
  const OnHead* on_head = nullptr;
  const OnChunk* on_chunk = nullptr;

  Response head;
  bool head_done = false;
  bool stopped = false;  // a callback ended the transfer
  bool proxied = false;  // the request goes through a proxy
  // The proxy asked for credentials (407): its page is not the server's
  // answer and may quote the ones sent, so it is handed to nobody.
  bool proxy_refused = false;
  // The context ended while curl was handing over what it had read: one read
  // may hold many chunks, and none of them goes out after the end.
  bool cancelled = false;
  Error callback_error;  // a callback threw
  std::optional<Clock::time_point> sent_at;
  Clock::time_point last_byte{};  // of the head or body, for the idle time-out
  char errbuf[CURL_ERROR_SIZE] = {};

  // Sockets curl opened for this transfer, to see a TCP connect complete
  // while a TLS handshake is still running. There is no close callback: a
  // connection outlives the transfer in its client's cache.
  std::vector<curl_socket_t> sockets;
  bool tcp_connected = false;

  void CheckConnected() {
    for (curl_socket_t fd : sockets) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        tcp_connected = true;
        return;
      }
    }
  }
};

int OnSocketOpened(void* userdata, curl_socket_t fd, curlsocktype purpose) {
  try {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Transfer*>(userdata)->sockets.push_back(fd);
  } catch (...) {
    // Only the wording of a connect time-out depends on it.
  }
  return CURL_SOCKOPT_OK;
}

// Whether curl's own figures show the transfer got past the TCP connect, as
// on a reused connection, where no socket was opened.
bool TcpConnected(CURL* easy) {
  curl_off_t connect_us = 0;
  long request_size = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_us);
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_size);
  return connect_us > 0 || request_size > 0;
}

std::string ExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool CallOnHead(Transfer* t) {
  try {
    return !*t->on_head || (*t->on_head)(t->head);
  } catch (...) {
    t->callback_error = Error::New("response head callback: " + ExceptionText());
    return false;
  }
}

size_t OnHeaderLine(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * count;
  t->last_byte = Clock::now();
  if (t->ctx->Done()) {
    t->cancelled = true;
    return 0;
  }
  // Lines after the head are trailers of a chunked body.
  if (t->head_done) return len;
  try {
    const std::string line = TrimSpace(std::string_view(data, len));
    if (line.starts_with("HTTP/")) {
      t->head.headers.clear();  // a new block: interim answer, redirect or the final one
      return len;
    }
    if (!line.empty()) {
      const char first = data[0];
      if ((first == ' ' || first == '\t') && !t->head.headers.empty()) {
        t->head.headers.back().second += " ";
        t->head.headers.back().second += line;  // an obsolete folded line
        return len;
      }
      size_t colon = line.find(':');
      if (colon == std::string::npos) return len;
      const std::string_view field = line;
      t->head.headers.emplace_back(TrimSpace(field.substr(0, colon)),
                                   TrimSpace(field.substr(colon + 1)));
      return len;
    }
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return len;  // 1xx: the real head follows
    if (t->follow_redirects && IsFollowedRedirect(code) && !t->head.Get("Location").empty()) {
      // curl sends the next request now; its wait for headers starts afresh.
      t->head.headers.clear();
      t->sent_at = Clock::now();
      return len;
    }
    if (code == 407 && t->proxied) {
      t->proxy_refused = true;
      return 0;
    }
    t->head.status = static_cast<int>(code);
    t->head_done = true;
  } catch (...) {
    t->callback_error = Error::New("read response head: " + ExceptionText());
    return 0;
  }
  if (!CallOnHead(t)) {
    t->stopped = true;
    return 0;  // anything but `len` aborts the transfer
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * count;
  t->last_byte = Clock::now();
  if (t->ctx->Done()) {
    t->cancelled = true;
    return 0;
  }
  if (len == 0 || !*t->on_chunk) return len;
  try {
    if ((*t->on_chunk)(std::string_view(data, len))) return len;
    t->stopped = true;
  } catch (...) {
    t->callback_error = Error::New("response body callback: " + ExceptionText());
  }
  return 0;
}

// Whether the request line, headers and whole body have gone out.
bool RequestSent(CURL* easy, size_t body_size) {
  long request_size = 0;
  curl_off_t uploaded = 0;
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_size);
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  return request_size > 0 && uploaded >= static_cast<curl_off_t>(body_size);
}

std::string ProxyVariable(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      return TrimSpace(value);
    }
  }
  return "";
}

std::string NoProxyList() { return ProxyVariable({"NO_PROXY", "no_proxy"}); }

bool IsLoopbackHost(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (EqualFold(host, "localhost") || host == "::1") return true;
  if (host.size() > 10 && EqualFold(host.substr(host.size() - 10), ".localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  return false;
}

// Whether a NO_PROXY list covers `host`: "*", the host itself, or a domain
// of it (".example.com" and "example.com" both cover "api.example.com").
bool NoProxyCovers(std::string_view list, std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  for (const std::string& raw : Split(list, ",")) {
    std::string entry = TrimSpace(raw);
    if (entry == "*") return true;
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.starts_with('.')) entry.erase(0, 1);
    // A port in the entry is not part of the match.
    if (size_t colon = entry.rfind(':');
        colon != std::string::npos && entry.find(':') == colon && !entry.starts_with('[')) {
      entry.erase(colon);
    }
    if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    if (entry.empty()) continue;
    if (EqualFold(host, entry)) return true;
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        EqualFold(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> ProxyCredentials() {
  std::vector<std::string> out;
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    const std::string proxy = ProxyVariable({name});
    if (proxy.empty()) continue;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, proxy.c_str(),
                           CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) != CURLUE_OK) {
      continue;
    }
    const std::string user = GetPart(u.get(), CURLUPART_USER, CURLU_URLDECODE).value_or("");
    const std::string password = GetPart(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
    if (password.empty()) continue;
    out.push_back(password);
    out.push_back(user + ":" + password);
    out.push_back(Base64StdEncode(user + ":" + password));
  }
  return out;
}

std::string ProxyFor(std::string_view url) {
  auto parts = ParseUrl(std::string(url));
  if (!parts || parts->host.empty() || IsLoopbackHost(parts->host)) return "";
  std::string proxy = parts->scheme == "https" ? ProxyVariable({"HTTPS_PROXY", "https_proxy"})
                                               : ProxyVariable({"HTTP_PROXY", "http_proxy"});
  if (proxy.empty()) proxy = ProxyVariable({"ALL_PROXY", "all_proxy"});
  if (proxy.empty() || NoProxyCovers(NoProxyList(), parts->host)) return "";
  // A proxy given without a scheme is an HTTP proxy, as curl and Go read it.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// The idle multi handles of one HttpClient. A multi keeps the connections of
// its finished transfers in its own cache, so a call that takes the multi an
// earlier call gave back reuses that call's connection. A multi serves one
// transfer at a time: concurrent calls each take their own.
class HttpClient::Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (CURLM* multi : idle_) curl_multi_cleanup(multi);
  }

  CURLM* Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURLM* multi = idle_.back();
        idle_.pop_back();
        return multi;
      }
    }
    CURLM* multi = curl_multi_init();
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kConnectionsPerMulti);
    return multi;
  }

  void Give(CURLM* multi) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kIdleMultis) {
        idle_.push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);  // closes its connections
  }

 private:
  // Bounds what one client keeps open while idle: this many multis, each
  // with at most this many cached connections.
  static constexpr std::size_t kIdleMultis = 4;
  static constexpr long kConnectionsPerMulti = 4;

  std::mutex mu_;
  std::vector<CURLM*> idle_;
};

namespace {

struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  bool added = false;
  HttpClient::Pool* pool = nullptr;  // where the multi goes back to; null: freed

  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) {
      if (pool != nullptr) {
        pool->Give(multi);
      } else {
        curl_multi_cleanup(multi);
      }
    }
    curl_slist_free_all(headers);
  }
};

class Client {
 public:
  Client(const Context& ctx, const Request& req, const ClientOptions& opts, HttpClient::Pool* pool)
      : ctx_(ctx),
        req_(req),
        opts_(opts),
        pool_(pool),
        op_(OpName(req.method)),
        url_(RedactUrl(req.url)) {}

  Status Run(const OnHead& on_head, const OnChunk& on_chunk) {
    if (ctx_.Done()) return std::unexpected(ContextError());
    if (GlobalInit() != CURLE_OK)
      return std::unexpected(Fail(Kind::kOther, curl_easy_strerror(GlobalInit())));
    auto parts = ParseUrl(req_.url);
    if (!parts) return std::unexpected(Fail(Kind::kUrl, parts.error()));
    parts_ = *parts;

    Handles h;
    h.pool = pool_;
    h.multi = pool_ != nullptr ? pool_->Take() : curl_multi_init();
    h.easy = curl_easy_init();
    if (h.multi == nullptr || h.easy == nullptr)
      return std::unexpected(Fail(Kind::kOther, "out of memory"));
    transfer_.easy = h.easy;
    transfer_.ctx = &ctx_;
    transfer_.follow_redirects = req_.follow_redirects;
    transfer_.proxied = !proxy_.empty();
    transfer_.on_head = &on_head;
    transfer_.on_chunk = &on_chunk;
    if (Status s = Configure(h); !s) return s;
    if (CURLMcode mc = curl_multi_add_handle(h.multi, h.easy); mc != CURLM_OK) {
      return std::unexpected(Fail(Kind::kOther, curl_multi_strerror(mc)));
    }
    h.added = true;

    // Declared after the handles so it is gone before they are freed.
    Registration wake = ctx_.OnDone([multi = h.multi] { curl_multi_wakeup(multi); });
    return Loop(h);
  }

 private:
  Error Fail(Kind kind, std::string what, std::vector<Error> causes = {},
             bool timeout = false) const {
    UrlError payload;
    payload.kind = kind;
    payload.op = op_;
    payload.url = url_;
    payload.timeout = timeout;
    return Error::WithPayload(op_ + " " + Quote(url_) + ": " + what, std::move(payload),
                              std::move(causes));
  }

  Error ContextError() const {
    Error err = ctx_.Err();
    return Fail(Kind::kCanceled, err.Message(), {err}, Is(err, DeadlineExceeded));
  }

  template <typename T>
  void Set(CURL* easy, CURLoption option, T value) {
    if (CURLcode rc = curl_easy_setopt(easy, option, value);
        rc != CURLE_OK && setopt_error_ == CURLE_OK) {
      setopt_error_ = rc;
    }
  }

  Status Configure(Handles& h) {
    CURL* e = h.easy;
    Set(e, CURLOPT_URL, req_.url.c_str());
    Set(e, CURLOPT_NOSIGNAL, 1L);
    // The proxy comes from the standard variables, chosen here so that the
    // rules are the same for every request ("" keeps curl from reading them
    // itself); nothing else comes from the environment or the home directory.
    Set(e, CURLOPT_PROXY, proxy_.c_str());
    if (!proxy_.empty()) Set(e, CURLOPT_NOPROXY, no_proxy_.c_str());
    Set(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    Set(e, CURLOPT_PROTOCOLS_STR, "http,https");
    Set(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    Set(e, CURLOPT_FOLLOWLOCATION, req_.follow_redirects ? 1L : 0L);
    Set(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    long connect_ms = kNoConnectTimeoutMs;
    for (auto bound : {opts_.tls_handshake_timeout, opts_.connect_timeout}) {
      if (bound.count() > 0) connect_ms = std::min(connect_ms, static_cast<long>(bound.count()));
    }
    Set(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    Set(e, CURLOPT_TCP_KEEPALIVE, 1L);
    if (CURLSH* share = Share::Get()) Set(e, CURLOPT_SHARE, share);
    Set(e, CURLOPT_ERRORBUFFER, transfer_.errbuf);
    Set(e, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
    Set(e, CURLOPT_HEADERDATA, &transfer_);
    Set(e, CURLOPT_WRITEFUNCTION, &OnBody);
    Set(e, CURLOPT_WRITEDATA, &transfer_);
    Set(e, CURLOPT_SOCKOPTFUNCTION, &OnSocketOpened);
    Set(e, CURLOPT_SOCKOPTDATA, &transfer_);

    const std::string method = req_.method.empty() ? "GET" : req_.method;
    // Go sends an explicit empty body for these methods.
    const bool has_body =
        !req_.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "HEAD") {
      Set(e, CURLOPT_NOBODY, 1L);
    } else if (has_body) {
      // curl reads the body in place: `req_` outlives the transfer.
      Set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
      Set(e, CURLOPT_POSTFIELDS, req_.body.data());
      if (method != "POST") Set(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      Set(e, CURLOPT_HTTPGET, 1L);
    } else {
      Set(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    bool has_accept = false, has_content_type = false, has_expect = false;
    for (const auto& [name, value] : req_.headers) {
      if (!ValidHeaderName(name))
        return std::unexpected(
            Fail(Kind::kRequest, "net/http: invalid header field name " + Quote(name)));
      if (!ValidHeaderValue(value)) {
        return std::unexpected(
            Fail(Kind::kRequest, "net/http: invalid header field value for " + Quote(name)));
      }
      has_accept |= EqualFold(name, "Accept");
      has_content_type |= EqualFold(name, "Content-Type");
      has_expect |= EqualFold(name, "Expect");
      // "Name;" is curl's way to send a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      if (!Append(h, line)) return std::unexpected(Fail(Kind::kOther, "out of memory"));
    }
    // Drop what curl would add on its own: only the caller's headers go out.
    // Expect: 100-continue would stall large bodies for a second.
    if ((!has_accept && !Append(h, "Accept:")) ||
        (!has_content_type && !Append(h, "Content-Type:")) ||
        (!has_expect && !Append(h, "Expect:"))) {
      return std::unexpected(Fail(Kind::kOther, "out of memory"));
    }
    Set(e, CURLOPT_HTTPHEADER, h.headers);
    if (setopt_error_ != CURLE_OK)
      return std::unexpected(Fail(Kind::kOther, curl_easy_strerror(setopt_error_)));
    return Ok();
  }

  static bool Append(Handles& h, const std::string& line) {
    curl_slist* next = curl_slist_append(h.headers, line.c_str());
    if (next == nullptr) return false;
    h.headers = next;
    return true;
  }

  Status Loop(Handles& h) {
    const auto header_timeout = opts_.response_header_timeout;
    const auto idle_timeout = opts_.idle_timeout;
    for (;;) {
      if (ctx_.Done()) return std::unexpected(ContextError());
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(h.multi, &running); mc != CURLM_OK) {
        return std::unexpected(Fail(Kind::kOther, curl_multi_strerror(mc)));
      }
      std::optional<CURLcode> result;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      if (!transfer_.tcp_connected) transfer_.CheckConnected();
      if (transfer_.callback_error)
        return std::unexpected(
            Fail(Kind::kCallback, transfer_.callback_error.Message(), {transfer_.callback_error}));
      if (transfer_.proxy_refused) {
        // Waiting does not make a wrong password right: no retryable kind.
        return std::unexpected(
            Fail(Kind::kOther, "proxy " + Quote(RedactUrl(proxy_)) + ": refused with status 407"));
      }
      if (transfer_.stopped) return Ok();
      if (transfer_.cancelled) return std::unexpected(ContextError());
      if (result) {
        if (*result != CURLE_OK) return std::unexpected(TransferError(*result));
        return Ok();
      }

      int wait_ms = 1000;
      const auto now = Clock::now();
      if ((header_timeout.count() > 0 || idle_timeout.count() > 0) && !transfer_.sent_at &&
          RequestSent(h.easy, req_.body.size())) {
        transfer_.sent_at = now;
      }
      if (idle_timeout.count() > 0 && transfer_.sent_at) {
        const auto since = std::max(*transfer_.sent_at, transfer_.last_byte);
        const auto left = since + idle_timeout - now;
        if (left <= Clock::duration::zero()) {
          return std::unexpected(Fail(Kind::kTimeout,
                                      ErrIdleTimeout.Message() + ": no data from the server for " +
                                          FormatDuration(idle_timeout) + " (i/o timeout)",
                                      {ErrIdleTimeout}, true));
        }
        const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        wait_ms = static_cast<int>(std::min<decltype(left_ms)>(wait_ms, left_ms));
      }
      if (header_timeout.count() > 0 && !transfer_.head_done) {
        if (transfer_.sent_at) {
          const auto left = *transfer_.sent_at + header_timeout - now;
          if (left <= Clock::duration::zero()) {
            return std::unexpected(Fail(Kind::kTimeout, ErrResponseHeaderTimeout.Message(),
                                        {ErrResponseHeaderTimeout}, true));
          }
          const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
          wait_ms = static_cast<int>(std::min<decltype(left_ms)>(wait_ms, left_ms));
        }
      }
      // Returns on socket activity, curl's own timers, the time-out above,
      // or the context's wake-up.
      if (CURLMcode mc = curl_multi_poll(h.multi, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
        return std::unexpected(Fail(Kind::kOther, curl_multi_strerror(mc)));
      }
    }
  }

  Error TransferError(CURLcode rc) const {
    CURL* e = transfer_.easy;
    std::string detail = transfer_.errbuf[0] != '\0' ? transfer_.errbuf : curl_easy_strerror(rc);
    long os_errno = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
    const std::string host_port = parts_.HostPort();
    const bool tcp_connected = transfer_.tcp_connected || TcpConnected(e);
    if (std::optional<Error> proxy_error = ProxyError(rc, detail, os_errno)) return *proxy_error;
    // Once connected, a failure without a socket error is curl refusing what
    // the server sent (a status line, a chunk size): the answer is at fault.
    if (tcp_connected && os_errno == 0 &&
        (rc == CURLE_RECV_ERROR || rc == CURLE_UNSUPPORTED_PROTOCOL ||
         rc == CURLE_WEIRD_SERVER_REPLY || rc == CURLE_BAD_CONTENT_ENCODING)) {
      return Fail(Kind::kResponse, "malformed HTTP response: " + detail);
    }
    switch (rc) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return Fail(Kind::kDns, "dial tcp: lookup " + parts_.host + ": no such host");
      case CURLE_COULDNT_CONNECT:
        return Fail(Kind::kConnect, "dial tcp " + host_port + ": connect: " +
                                        (os_errno != 0 ? SysText(os_errno) : detail));
      case CURLE_OPERATION_TIMEDOUT:
        // The only curl time-out set is the connect one (connect + handshake).
        if (!tcp_connected) {
          return Fail(Kind::kTimeout, "dial tcp " + host_port + ": i/o timeout (connect time-out)",
                      {}, true);
        }
        if (parts_.scheme == "https") {
          return Fail(Kind::kTimeout, ErrTlsHandshakeTimeout.Message(), {ErrTlsHandshakeTimeout},
                      true);
        }
        return Fail(Kind::kTimeout, detail, {}, true);
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_ENGINE_NOTFOUND:
      case CURLE_SSL_ENGINE_SETFAILED:
      case CURLE_SSL_ENGINE_INITFAILED:
      case CURLE_SSL_SHUTDOWN_FAILED:
      case CURLE_USE_SSL_FAILED:
        return Fail(Kind::kTls, "tls: " + detail);
      case CURLE_GOT_NOTHING:
        return Fail(Kind::kReadWrite, ErrEOF.Message(), {ErrEOF});
      case CURLE_PARTIAL_FILE:
        return Fail(Kind::kReadWrite, ErrUnexpectedEOF.Message(), {ErrUnexpectedEOF});
      case CURLE_RECV_ERROR:
        return Fail(Kind::kReadWrite,
                    "read tcp " + host_port + ": " + (os_errno != 0 ? SysText(os_errno) : detail));
      case CURLE_SEND_ERROR:
        return Fail(Kind::kReadWrite,
                    "write tcp " + host_port + ": " + (os_errno != 0 ? SysText(os_errno) : detail));
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
        return Fail(Kind::kReadWrite, detail);
      case CURLE_TOO_MANY_REDIRECTS:
        return Fail(Kind::kResponse,
                    "stopped after " + std::to_string(kMaxRedirects) + " redirects");
      case CURLE_UNSUPPORTED_PROTOCOL:
        // Before connecting, only a redirect can name another scheme.
        return Fail(Kind::kUrl, "unsupported protocol scheme: " + detail);
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_BAD_CONTENT_ENCODING:
        return Fail(Kind::kResponse, "malformed HTTP response: " + detail);
      default:
        return Fail(Kind::kOther, detail);
    }
  }

  // A failure of the proxy itself, named as such with the proxy's address
  // (credentials masked); nothing when no proxy is in use or it is not at fault.
  std::optional<Error> ProxyError(CURLcode rc, const std::string& detail, long os_errno) const {
    if (proxy_.empty()) return std::nullopt;
    const std::string who = "proxy " + Quote(RedactUrl(proxy_)) + ": ";
    long connect_code = 0;
    curl_easy_getinfo(transfer_.easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    switch (rc) {
      case CURLE_COULDNT_RESOLVE_PROXY:
        return Fail(Kind::kDns, who + "lookup failed: no such host");
      case CURLE_COULDNT_CONNECT:
        return Fail(Kind::kConnect,
                    who + "connect: " + (os_errno != 0 ? SysText(os_errno) : detail));
      case CURLE_PROXY:
        return Fail(Kind::kConnect, who + detail);
      default:
        break;
    }
    if (connect_code >= 300) {
      return Fail(Kind::kConnect,
                  who + "tunnel refused with status " + std::to_string(connect_code));
    }
    return std::nullopt;
  }

  const Context& ctx_;
  const Request& req_;
  const ClientOptions& opts_;
  HttpClient::Pool* pool_;
  const std::string op_;
  const std::string url_;
  const std::string proxy_ = ProxyFor(req_.url);
  const std::string no_proxy_ = NoProxyList();
  UrlParts parts_;
  Transfer transfer_;
  CURLcode setopt_error_ = CURLE_OK;
};

}  // namespace

std::string Response::Get(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return "";
}

std::vector<std::string> Response::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) out.push_back(value);
  }
  return out;
}

namespace {

Status RunStream(const Context& ctx, const Request& req, const ClientOptions& opts,
                 HttpClient::Pool* pool, const OnHead& on_head, const OnChunk& on_chunk) {
  try {
    return Client(ctx, req, opts, pool).Run(on_head, on_chunk);
  } catch (...) {
    UrlError payload;
    payload.kind = Kind::kOther;
    payload.op = OpName(req.method);
    payload.url = RedactUrl(req.url);
    return std::unexpected(Error::WithPayload(
        payload.op + " " + Quote(payload.url) + ": " + ExceptionText(), payload));
  }
}

Result<Response> RunDo(const Context& ctx, const Request& req, const ClientOptions& opts,
                       HttpClient::Pool* pool) {
  Response response;
  bool too_large = false;
  OnHead on_head = [&response](const Response& head) {
    response.status = head.status;
    response.headers = head.headers;
    return true;
  };
  OnChunk on_chunk = [&](std::string_view chunk) {
    if (response.body.size() + chunk.size() > kMaxResponseBody) {
      too_large = true;
      return false;
    }
    response.body.append(chunk);
    return true;
  };
  if (Status s = RunStream(ctx, req, opts, pool, on_head, on_chunk); !s) {
    return std::unexpected(s.error());
  }
  if (too_large) {
    UrlError payload;
    payload.kind = Kind::kResponse;
    payload.op = OpName(req.method);
    payload.url = RedactUrl(req.url);
    return std::unexpected(
        Error::WithPayload(payload.op + " " + Quote(payload.url) + ": " + ErrBodyTooLarge.Message(),
                           payload, {ErrBodyTooLarge}));
  }
  return response;
}

}  // namespace

Status Stream(const Context& ctx, const Request& req, const ClientOptions& opts,
              const OnHead& on_head, const OnChunk& on_chunk) {
  return RunStream(ctx, req, opts, nullptr, on_head, on_chunk);
}

Result<Response> Do(const Context& ctx, const Request& req, const ClientOptions& opts) {
  return RunDo(ctx, req, opts, nullptr);
}

HttpClient::HttpClient(ClientOptions options)
    : options_(options), pool_(std::make_unique<Pool>()) {}

HttpClient::~HttpClient() = default;

Result<Response> HttpClient::Do(const Context& ctx, const Request& req) {
  return RunDo(ctx, req, options_, pool_.get());
}

Status HttpClient::Stream(const Context& ctx, const Request& req, const OnHead& on_head,
                          const OnChunk& on_chunk) {
  return RunStream(ctx, req, options_, pool_.get(), on_head, on_chunk);
}

}  // namespace nuvrel::base
