#pragma once
// The one HTTP client of the program: a request goes out with its headers and
// body, and the answer comes back whole (Do) or chunk by chunk as it arrives
// (Stream). The free functions use a connection of their own for each call;
// an HttpClient keeps connections alive between its calls. The context cancels a transfer at once.
// A failure status is an answer, not an error: callers decide what a status means.
// Only a proxy's 407 is an error ("refused with status 407"): its page is no
// answer of the server's, and may quote the credentials sent to the proxy.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"

namespace nuvrel::base {

// Header fields in the order they were given or received.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Every field has a default, so designated initializers may leave any out.
struct Request {
  std::string method = "GET";
  std::string url{};
  HttpHeaders headers{};
  std::string body{};
  // Redirects are answers like any other unless a request asks to follow
  // them (at most ten, like Go's client).
  bool follow_redirects = false;
};

struct Response {
  int status = 0;
  HttpHeaders headers{};
  std::string body{};  // empty in the head handed to a Stream's on_head

  // The first value of the header `name`, compared case-insensitively; empty
  // when absent.
  std::string Get(std::string_view name) const;
  // Every value of the header `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
};

struct ClientOptions {
  // Bounds connecting plus the TLS handshake; zero means no bound.
  std::chrono::milliseconds tls_handshake_timeout{0};
  // Bounds the wait from the moment the request has been sent until the
  // status line and headers have arrived; zero means no bound. A streamed
  // body may then take as long as it takes: there is no overall time-out.
  std::chrono::milliseconds response_header_timeout{0};
  // Bounds connecting (to the server or its proxy) plus the TLS handshake,
  // whichever of this and tls_handshake_timeout is shorter; zero means no
  // bound. A failure names "connect time-out".
  std::chrono::milliseconds connect_timeout{0};
  // Bounds any stretch without a byte from the server once the request has
  // gone out (waiting for the head included), so a server that stalls
  // mid-body cannot hold a caller for ever; zero means no bound. A failure
  // names "idle time-out".
  std::chrono::milliseconds idle_timeout{0};
};

// The proxy a request to `url` goes through, from the standard variables as
// common HTTP clients read them: HTTPS_PROXY/https_proxy for https,
// HTTP_PROXY/http_proxy for http, else ALL_PROXY/all_proxy; none when
// NO_PROXY/no_proxy covers the host ("*", a name and its subdomains, an
// address) or the host is a loopback one. "" means a direct connection.
std::string ProxyFor(std::string_view url);

// The credentials of the proxies the standard variables name, in the forms
// an error text could quote them: each password, its "user:password" pair,
// and that pair in base64 as a Basic Proxy-Authorization header sends it.
// Empty when no proxy variable holds a password.
std::vector<std::string> ProxyCredentials();

// `url` with the password of its user info, and the value of each query
// parameter whose name suggests a credential, replaced by "***".
std::string RedactUrl(std::string_view url);

// What failed, for callers that decide whether trying again can help: only
// the transport kinds (connect, DNS, TLS, read/write, time-out) can.
enum class HttpErrorKind {
  kOther,      // curl failed in a way none of the others names
  kUrl,        // the URL does not parse or names a scheme other than http(s)
  kRequest,    // the request cannot be sent as given (a bad header)
  kCallback,   // a callback of the caller threw
  kCanceled,   // the caller's context ended
  kConnect,    // the TCP connection could not be made
  kDns,        // the host name did not resolve
  kTls,        // the TLS handshake or certificate check failed
  kReadWrite,  // the connection failed or closed while sending or receiving
  kTimeout,    // a time-out of this layer
  kResponse,   // the answer is no valid HTTP, or too large
};

// Payload of every error Do and Stream return, in the manner of Go's
// url.Error: the text reads `Post "https://host/path": <what failed>`.
struct UrlError : virtual ErrorPayload {
  HttpErrorKind kind = HttpErrorKind::kOther;
  std::string op;  // the method as Go writes it: "Get", "Post", ...
  // The request URL with any password, and the value of each query parameter
  // whose name suggests a credential ("key", "access_token", "code", ...),
  // replaced by "***".
  std::string url;
  bool timeout = false;  // a time-out of this layer or an expired context deadline

  // Whether the network failed, which a later try may not meet again.
  bool Transport() const {
    return kind == HttpErrorKind::kConnect || kind == HttpErrorKind::kDns ||
           kind == HttpErrorKind::kTls || kind == HttpErrorKind::kReadWrite ||
           kind == HttpErrorKind::kTimeout;
  }
};

// Causes wrapped by errors of an answer that ended early, as Go's io.EOF
// (nothing arrived) and io.ErrUnexpectedEOF (the body broke off); readers of
// a body that ends before its own end marker wrap them too.
extern const Error ErrEOF;            // "EOF"
extern const Error ErrUnexpectedEOF;  // "unexpected EOF"

// The most Do keeps of one answer's body: a hostile or broken endpoint
// cannot make it hold more. A longer body fails with ErrBodyTooLarge.
inline constexpr size_t kMaxResponseBody = 64 << 20;
extern const Error ErrBodyTooLarge;  // "http: response body too large (over 64 MiB)"

// Causes wrapped by the errors of the time-outs, for errors::Is.
extern const Error ErrTlsHandshakeTimeout;    // "net/http: TLS handshake timeout"
extern const Error ErrResponseHeaderTimeout;  // "net/http: timeout awaiting response headers"
extern const Error ErrIdleTimeout;            // "idle time-out"

// Sends `req` and reads the whole answer, up to kMaxResponseBody.
Result<Response> Do(const Context& ctx, const Request& req, const ClientOptions& opts = {});

// Receives the status and headers once they have arrived (body empty);
// returning false ends the transfer.
using OnHead = std::function<bool(const Response& head)>;
// Receives body bytes as they arrive; returning false ends the transfer.
using OnChunk = std::function<bool(std::string_view chunk)>;

// Sends `req` and hands the answer over as it arrives. Both callbacks run on
// the calling thread. A callback ending the transfer is success. When `ctx`
// ends, the transfer stops at once and the error wraps ctx.Err().
Status Stream(const Context& ctx, const Request& req, const ClientOptions& opts,
              const OnHead& on_head, const OnChunk& on_chunk);

// Keeps connections alive across its calls, so a second request to a host
// skips the TCP (and TLS) set-up; closing the client closes them. Calls may
// run on several threads at once, each on a connection of its own; what it
// keeps while idle is bounded. Otherwise Do and Stream as above.
class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<Response> Do(const Context& ctx, const Request& req);
  Status Stream(const Context& ctx, const Request& req, const OnHead& on_head,
                const OnChunk& on_chunk);

  class Pool;

 private:
  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace nuvrel::base
