#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/http/http.h"
#include "base/http/sse_reader.h"
#include "base/sync/latch.h"
#include "base/testing/test_server.h"

namespace nuvrel::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::RecordedRequest;
using testkit::ScriptStep;
using testkit::TestResponse;
using testkit::TestServer;

// A TCP socket on 127.0.0.1 that listens but never accepts or speaks: the
// kernel completes the TCP handshake, and a TLS handshake then waits forever.
// Without listening, the port refuses connections.
class RawSocket {
 public:
  explicit RawSocket(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        (listen && ::listen(fd_, 16) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "raw socket setup failed";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Accepts one connection, reads one request (head and Content-Length body),
// answers with fixed bytes and keeps what it read, for checks on the wire.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply) : socket_(/*listen=*/true) {
    thread_ = std::thread([this, reply = std::move(reply)] { Serve(reply); });
  }
  ~OneShotServer() { Join(); }
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port()); }
  int port() const { return socket_.port(); }
  std::string Received() {
    Join();
    return received_;
  }

 private:
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  void Serve(const std::string& reply) {
    pollfd pfd{socket_.fd(), POLLIN, 0};
    if (::poll(&pfd, 1, 10000) != 1) return;
    int conn = ::accept(socket_.fd(), nullptr, nullptr);
    if (conn < 0) return;
    size_t want = std::string::npos;
    char buf[65536];
    while (want == std::string::npos || received_.size() < want) {
      pollfd cfd{conn, POLLIN, 0};
      if (::poll(&cfd, 1, 10000) != 1) break;
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_.append(buf, static_cast<size_t>(n));
      size_t head_end = received_.find("\r\n\r\n");
      if (want == std::string::npos && head_end != std::string::npos) {
        size_t length = 0;
        if (size_t at = received_.find("Content-Length: ");
            at != std::string::npos && at < head_end) {
          length = std::stoul(received_.substr(at + 16));
        }
        want = head_end + 4 + length;
      }
    }
    ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(conn);
  }

  RawSocket socket_;
  std::thread thread_;
  std::string received_;
};

std::string ErrText(const Status& s) {
  return s ? std::string("ok") : s.error().Message();
}

TEST(DoTest, RequestReachesServerAndAnswerComesBack) {
  TestServer server;
  server.ReplyFn("POST", "/v1/messages", [](const RecordedRequest&) {
    return TestResponse{
        .status = 201,
        .body = R"({"ok":true})",
        .content_type = "application/json",
        .headers = {{"X-Request-Id", "r-1"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}};
  });
  Request req{.method = "POST",
              .url = server.BaseURL() + "/v1/messages?beta=true&x=a%20b",
              .headers = {{"Content-Type", "application/json"}, {"X-Api-Key", "k-123"}},
              .body = R"({"model":"m"})"};

  auto res = Do(Context::Background(), req);

  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"({"ok":true})");
  EXPECT_EQ(res->Get("x-request-id"), "r-1");
  EXPECT_EQ(res->Get("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(res->Get("X-Missing"), "");
  EXPECT_THAT(res->Values("set-cookie"), ElementsAre("a=1", "b=2"));

  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1/messages");
  EXPECT_EQ(got[0].query, "beta=true&x=a%20b");
  EXPECT_EQ(got[0].body, R"({"model":"m"})");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("X-Api-Key"), "k-123");
}

TEST(DoTest, OnlyTheCallersHeadersGoOutInOrder) {
  OneShotServer server(
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Multi: a\r\nx-multi:  b  \r\nX-Folded: first\r\n"
      "  second\r\n\r\nok");
  const HttpHeaders sent = {{"X-Api-Key", "k-123"},
                            {"Content-Type", "application/json"},
                            {"X-Empty", ""},
                            {"anthropic-version", "2023-06-01"},
                            {"X-Api-Key", "again"}};
  auto res = Do(Context::Background(), Request{.method = "POST",
                                               .url = server.BaseURL() + "/v1/x?beta=1",
                                               .headers = sent,
                                               .body = std::string(2 << 20, 'b')});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "ok");
  EXPECT_THAT(res->Values("X-MULTI"), ElementsAre("a", "b"));
  EXPECT_EQ(res->Get("x-folded"), "first second");

  const std::string wire = server.Received();
  const size_t head_end = wire.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << wire;
  std::vector<std::string> lines;
  for (size_t at = 0; at < head_end;) {
    size_t end = wire.find("\r\n", at);
    lines.push_back(wire.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "POST /v1/x?beta=1 HTTP/1.1");
  HttpHeaders others;
  std::string host, length;
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    ASSERT_NE(colon, std::string::npos) << lines[i];
    std::string name = lines[i].substr(0, colon);
    std::string value = lines[i].substr(colon + 1);
    if (value.starts_with(' ')) value.erase(0, 1);
    if (name == "Host")
      host = value;
    else if (name == "Content-Length")
      length = value;
    else
      others.emplace_back(name, value);
  }
  EXPECT_EQ(host, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(length, std::to_string(2 << 20));
  // No Accept, form Content-Type or Expect: 100-continue of curl's own.
  EXPECT_EQ(others, sent);
  EXPECT_EQ(wire.size() - head_end - 4, size_t{2} << 20);
}

TEST(DoTest, MethodsAndBodiesTable) {
  struct Case {
    std::string method;
    std::string body;
    std::string want_content_length;  // as the server saw it; "" when absent
  };
  const std::vector<Case> cases = {
      {"GET", "", ""},         {"DELETE", "", ""},   {"POST", "", "0"},
      {"PUT", "payload", "7"}, {"PATCH", "{}", "2"}, {"DELETE", "why", "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " body=" + c.body);
    TestServer server;
    server.Reply(c.method, "/r", 200, "done", "text/plain");
    auto res = Do(Context::Background(),
                  Request{.method = c.method, .url = server.BaseURL() + "/r", .body = c.body});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->body, "done");
    auto got = server.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].body, c.body);
    EXPECT_EQ(got[0].Header("Content-Length"), c.want_content_length);
    // curl would otherwise label every body as a form.
    EXPECT_EQ(got[0].Header("Content-Type"), "");
  }
}

TEST(DoTest, HeadGetsHeadersWithoutBody) {
  TestServer server;
  server.Reply("GET", "/h", 200, "body that HEAD must not read", "text/plain");
  auto res = Do(Context::Background(), Request{.method = "HEAD", .url = server.BaseURL() + "/h"});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(res->Get("Content-Length"), "28");
}

TEST(DoTest, LargeBodyArrivesWhole) {
  TestServer server;
  server.Reply("POST", "/big", 200, "ok");
  std::string body(3 << 20, 'x');
  for (size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>('a' + i % 26);
  auto res = Do(Context::Background(),
                Request{.method = "POST", .url = server.BaseURL() + "/big", .body = body});
  ASSERT_TRUE(res) << res.error().Message();
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].body == body) << "body of " << got[0].body.size() << " bytes differs";
}

TEST(DoTest, BodyOverTheLimitIsAnError) {
  TestServer server;
  server.Script("GET", "/huge",
                {ScriptStep::Send(std::string(kMaxResponseBody / 2, 'x')),
                 ScriptStep::Send(std::string(kMaxResponseBody / 2, 'x')), ScriptStep::Send("!")},
                200, "text/plain");
  auto res = Do(Context::Background(), Request{.url = server.BaseURL() + "/huge"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "Get \"" + server.BaseURL() + "/huge\": http: response body too large (over 64 MiB)");
  EXPECT_TRUE(Is(res.error(), ErrBodyTooLarge));
}

// The ports the server saw requests come from, one per connection.
std::set<int> Connections(const TestServer& server) {
  std::set<int> ports;
  for (const RecordedRequest& r : server.Requests()) ports.insert(r.remote_port);
  return ports;
}

TEST(HttpClientTest, SequentialCallsReuseOneConnection) {
  TestServer server;
  server.Reply("POST", "/x", 200, "ok");
  server.Script("POST", "/s", {ScriptStep::Send("a"), ScriptStep::Send("b")});
  HttpClient client;
  for (int i = 0; i < 5; ++i) {
    auto res = client.Do(Context::Background(),
                         Request{.method = "POST", .url = server.BaseURL() + "/x", .body = "{}"});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->body, "ok");
    std::string streamed;
    Status s = client.Stream(Context::Background(),
                             Request{.method = "POST", .url = server.BaseURL() + "/s"}, nullptr,
                             [&](std::string_view chunk) {
                               streamed += chunk;
                               return true;
                             });
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(streamed, "ab");
  }
  EXPECT_EQ(server.Requests().size(), 10u);
  EXPECT_EQ(Connections(server).size(), 1u);

  // The free functions use a connection each.
  TestServer other;
  other.Reply("GET", "/x", 200, "ok");
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(Do(Context::Background(), {.url = other.BaseURL() + "/x"}));
  EXPECT_EQ(Connections(other).size(), 3u);
}

TEST(HttpClientTest, ConcurrentCallsGetConnectionsOfTheirOwn) {
  TestServer server;
  auto both_started = std::make_shared<Latch>();
  std::atomic<int> started{0};
  server.ReplyFn("GET", "/slow", [&](const RecordedRequest&) {
    if (++started == 2) both_started->Set();
    both_started->WaitFor(std::chrono::seconds(5));
    return TestResponse{.body = "done"};
  });
  HttpClient client;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      auto res = client.Do(Context::Background(), {.url = server.BaseURL() + "/slow"});
      if (res && res->body == "done") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 2);
  EXPECT_EQ(Connections(server).size(), 2u);
  // Both connections stay open for later calls.
  ASSERT_TRUE(client.Do(Context::Background(), {.url = server.BaseURL() + "/slow"}));
  EXPECT_EQ(Connections(server).size(), 2u);
}

TEST(DoTest, FailureStatusIsAnAnswerNotAnError) {
  TestServer server;
  server.Reply("POST", "/v1/x", 500, R"({"error":"overloaded"})");
  auto res = Do(Context::Background(),
                Request{.method = "POST", .url = server.BaseURL() + "/v1/x", .body = "{}"});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, R"({"error":"overloaded"})");
}

TEST(DoTest, RedirectsAreFollowedOnlyWhenAsked) {
  TestServer server;
  server.ReplyFn("GET", "/old", [](const RecordedRequest&) {
    return TestResponse{.status = 302, .body = "moved", .headers = {{"Location", "/new"}}};
  });
  server.Reply("GET", "/new", 200, "here", "text/plain");

  auto plain = Do(Context::Background(), Request{.url = server.BaseURL() + "/old"});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->Get("Location"), "/new");
  EXPECT_EQ(plain->body, "moved");

  auto followed = Do(Context::Background(),
                     Request{.url = server.BaseURL() + "/old", .follow_redirects = true});
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "here");
  EXPECT_EQ(followed->Get("Location"), "")
      << "headers of the redirect leaked into the final answer";
}

TEST(StreamTest, EventsArriveOneByOneOnTheCallersThread) {
  TestServer server;
  auto saw_first = std::make_shared<Latch>();
  server.Script(
      "POST", "/v1/stream",
      {ScriptStep::Send("event: start\ndata: {\"n\":1}\n\n"), ScriptStep::Await(saw_first),
       ScriptStep::Send(": keep-alive\n\nevent: delta\ndata: {\"n\":2}\n\n")});
  // Guards against a hang: if bytes were held back until the end, the server
  // would wait for saw_first forever.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);

  const auto caller = std::this_thread::get_id();
  std::optional<Response> head;
  std::vector<SseEvent> events;
  bool chunk_before_head = false, foreign_thread = false;
  SseReader sse;
  Status s = Stream(
      ctx, Request{.method = "POST", .url = server.BaseURL() + "/v1/stream", .body = "{}"}, {},
      [&](const Response& h) {
        foreign_thread |= std::this_thread::get_id() != caller;
        head = h;
        return true;
      },
      [&](std::string_view chunk) {
        foreign_thread |= std::this_thread::get_id() != caller;
        chunk_before_head |= !head.has_value();
        sse.Feed(chunk);
        for (;;) {
          auto ev = sse.Next();
          if (!ev || !*ev) break;
          events.push_back(**ev);
          saw_first->Set();
        }
        return true;
      });

  ASSERT_TRUE(s) << ErrText(s);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->body, "");
  EXPECT_FALSE(chunk_before_head);
  EXPECT_FALSE(foreign_thread);
  EXPECT_THAT(events,
              ElementsAre(SseEvent{"start", "{\"n\":1}", ""}, SseEvent{"delta", "{\"n\":2}", ""}));
}

TEST(StreamTest, ConsumerStoppingEndsTransferWithoutWaitingForServer) {
  struct Case {
    const char* name;
    bool stop_at_head;
  };
  for (const Case c : {Case{"stop at first chunk", false}, Case{"stop at head", true}}) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.Script(
        "GET", "/s",
        {ScriptStep::Send("data: 1\n\n"), ScriptStep::Pause(30s), ScriptStep::Send("data: 2\n\n")});
    int chunks = 0;
    std::string seen;
    const auto start = Clock::now();
    Status s = Stream(
        Context::Background(), Request{.url = server.BaseURL() + "/s"}, {},
        [&](const Response&) { return !c.stop_at_head; },
        [&](std::string_view chunk) {
          ++chunks;
          seen += chunk;
          return false;
        });
    EXPECT_TRUE(s) << "stopping is success: " << ErrText(s);
    EXPECT_LT(Clock::now() - start, 10s) << "waited for the server's later steps";
    EXPECT_EQ(chunks, c.stop_at_head ? 0 : 1);
    EXPECT_EQ(seen, c.stop_at_head ? "" : "data: 1\n\n");
  }
}

TEST(StreamTest, CancelMidStreamReturnsAtOnce) {
  TestServer server;
  server.Script("GET", "/s", {ScriptStep::Send("data: 1\n\n"), ScriptStep::Pause(300s)});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller;
  Clock::time_point cancelled_at;
  Status s =
      Stream(ctx, Request{.url = server.BaseURL() + "/s"}, {}, nullptr, [&](std::string_view) {
        if (!canceller.joinable()) {
          canceller = std::thread([&cancelled_at, cancel = cancel] {
            std::this_thread::sleep_for(50ms);
            cancelled_at = Clock::now();
            cancel();
          });
        }
        return true;
      });
  const auto returned = Clock::now();
  ASSERT_TRUE(canceller.joinable());
  canceller.join();

  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), Canceled));
  EXPECT_EQ(s.error().Message(), "Get \"" + server.BaseURL() + "/s\": context canceled");
  // Long before the server's pause ends.
  EXPECT_LT(returned - cancelled_at, 120s);
  const auto* url_err = As<UrlError>(s.error());
  ASSERT_NE(url_err, nullptr);
  EXPECT_EQ(url_err->op, "Get");
  EXPECT_FALSE(url_err->timeout);
}

TEST(StreamTest, NoChunkIsHandedOverAfterTheContextEnds) {
  // The whole answer arrives in one piece, so curl holds every chunk of it
  // at once; none may reach the consumer once the context has ended.
  std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 20; ++i) reply += "9\r\ndata: " + std::to_string(i % 10) + "\n\n\r\n";
  reply += "0\r\n\r\n";
  for (bool at_head : {false, true}) {
    SCOPED_TRACE(at_head ? "cancelled at the head" : "cancelled at the first chunk");
    OneShotServer server(reply);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::vector<std::string> seen;
    Status s = Stream(
        ctx, Request{.url = server.BaseURL() + "/s"}, {},
        [&, cancel = cancel](const Response&) {
          if (at_head) cancel();
          return true;
        },
        [&, cancel = cancel](std::string_view chunk) {
          seen.emplace_back(chunk);
          cancel();
          return true;
        });
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), Canceled)) << s.error().Message();
    EXPECT_EQ(s.error().Message(), "Get \"" + server.BaseURL() + "/s\": context canceled");
    EXPECT_EQ(seen, at_head ? std::vector<std::string>{} : std::vector<std::string>{"data: 0\n\n"});
  }
}

TEST(StreamTest, ContextDeadlineWhileWaitingForHeaders) {
  TestServer server;
  server.Hang("POST", "/slow");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto res = Do(ctx, Request{.method = "POST", .url = server.BaseURL() + "/slow", .body = "{}"});
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), DeadlineExceeded));
  EXPECT_EQ(res.error().Message(),
            "Post \"" + server.BaseURL() + "/slow\": context deadline exceeded");
  const auto* url_err = As<UrlError>(res.error());
  ASSERT_NE(url_err, nullptr);
  EXPECT_TRUE(url_err->timeout);
}

TEST(StreamTest, EndedContextSendsNothing) {
  TestServer server;
  server.Reply("GET", "/x", 200, "{}");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto res = Do(ctx, Request{.url = server.BaseURL() + "/x"});
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), Canceled));
  EXPECT_TRUE(server.Requests().empty());
}

TEST(StreamTest, ResponseHeaderTimeout) {
  TestServer server;
  server.Hang("POST", "/v1/x");
  ClientOptions opts{.response_header_timeout = 200ms};
  auto [guard, cancel] = WithTimeout(Context::Background(), 120s);  // fails instead of hanging
  const auto start = Clock::now();
  auto res =
      Do(guard, Request{.method = "POST", .url = server.BaseURL() + "/v1/x", .body = "{}"}, opts);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "Post \"" + server.BaseURL() + "/v1/x\": net/http: timeout awaiting response headers");
  EXPECT_TRUE(Is(res.error(), ErrResponseHeaderTimeout));
  ASSERT_NE(As<UrlError>(res.error()), nullptr);
  EXPECT_TRUE(As<UrlError>(res.error())->timeout);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 60s) << "the header limit ended it, not the guard";
  EXPECT_EQ(server.Requests().size(), 1u) << "the request itself must have gone out";
}

TEST(StreamTest, HeaderTimeoutDoesNotLimitTheBody) {
  TestServer server;
  // The headers come at once; the body's pause is well beyond the limit,
  // which is seconds so that even a busy machine's headers come within it.
  server.Script("GET", "/s", {ScriptStep::Send("a"), ScriptStep::Pause(8s), ScriptStep::Send("b")});
  auto res = Do(Context::Background(), Request{.url = server.BaseURL() + "/s"},
                ClientOptions{.tls_handshake_timeout = 3s, .response_header_timeout = 3s});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "ab");
}

TEST(StreamTest, CallbackExceptionBecomesError) {
  TestServer server;
  server.Reply("GET", "/x", 200, "{}");
  Status s = Stream(Context::Background(), Request{.url = server.BaseURL() + "/x"}, {}, nullptr,
                    [](std::string_view) -> bool { throw std::runtime_error("boom"); });
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), HasSubstr("boom"));
}

TEST(ErrorTest, FailuresNameMethodUrlAndCause) {
  TestServer plain_server;  // speaks plain HTTP, so TLS to it fails
  RawSocket closed(/*listen=*/false);
  RawSocket silent(/*listen=*/true);
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.port());
  const std::string refused_port = "127.0.0.1:" + std::to_string(closed.port());
  const std::string silent_url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/v1";
  const std::string plain_tls = "https://127.0.0.1:" + std::to_string(plain_server.Port()) + "/";

  struct Case {
    std::string name;
    Request req;
    ClientOptions opts;
    std::string want;  // the exact message, or its start when prefix is set
    bool prefix = false;
    bool timeout = false;
    HttpErrorKind kind = HttpErrorKind::kOther;
  };
  using K = HttpErrorKind;
  const std::vector<Case> cases = {
      {"refused",
       Request{.method = "POST", .url = refused + "/v1/x"},
       {},
       "Post \"" + refused + "/v1/x\": dial tcp " + refused_port + ": connect: connection refused",
       false,
       false,
       K::kConnect},
      {"password hidden",
       Request{.url = "http://user:secret@127.0.0.1:" + std::to_string(closed.port()) + "/"},
       {},
       "Get \"http://user:***@" + refused_port + "/\": dial tcp " + refused_port +
           ": connect: connection refused",
       false,
       false,
       K::kConnect},
      {"credentials in the query hidden",
       Request{.url = refused +
                      "/t?client_id=c1&code=AUTHCODE&code_verifier=VERIFIER&alt=sse"
                      "&x-goog-api-key=GKEY;access_token=TOKEN&api%5Fkey=KEY2&Client_Secret"
                      "=S3&q#frag?key=k"},
       {},
       "Get \"" + refused +
           "/t?client_id=c1&code=***&code_verifier=***&alt=sse&x-goog-api-key=***;access_token=***"
           "&api%5Fkey=***&Client_Secret=***&q#frag?key=k\": dial tcp " +
           refused_port + ": connect: connection refused",
       false,
       false,
       K::kConnect},
      {"password hidden when the URL does not parse",
       Request{.url = "http://user:secret@127.0.0.1:99999/?token=t0k"},
       {},
       "Get \"http://user:***@127.0.0.1:99999/?token=***\": parse "
       "\"http://user:***@127.0.0.1:99999/?token=***\": ",
       true,
       false,
       K::kUrl},
      {"tls handshake timeout", Request{.url = silent_url},
       ClientOptions{.tls_handshake_timeout = 200ms},
       "Get \"" + silent_url + "\": net/http: TLS handshake timeout", false, true, K::kTimeout},
      {"tls to a plain server", Request{.url = plain_tls},
       ClientOptions{.tls_handshake_timeout = 5s}, "Get \"" + plain_tls + "\": tls: ", true, false,
       K::kTls},
      {"unsupported scheme",
       Request{.method = "DELETE", .url = "ftp://127.0.0.1/x"},
       {},
       "Delete \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"",
       false,
       false,
       K::kUrl},
      {"no scheme",
       Request{.url = "127.0.0.1/x"},
       {},
       "Get \"127.0.0.1/x\": unsupported protocol scheme \"\"",
       false,
       false,
       K::kUrl},
      {"bad header",
       Request{.url = refused + "/", .headers = {{"X-Evil", "a\r\nInjected: 1"}}},
       {},
       "Get \"" + refused + "/\": net/http: invalid header field value for \"X-Evil\"",
       false,
       false,
       K::kRequest},
      {"bad header name",
       Request{.url = refused + "/", .headers = {{"Bad Name", "v"}}},
       {},
       "Get \"" + refused + "/\": net/http: invalid header field name \"Bad Name\"",
       false,
       false,
       K::kRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Do(Context::Background(), c.req, c.opts);
    ASSERT_FALSE(res) << "status " << res->status;
    if (c.prefix) {
      EXPECT_THAT(res.error().Message(), ::testing::StartsWith(c.want));
    } else {
      EXPECT_EQ(res.error().Message(), c.want);
    }
    const auto* url_err = As<UrlError>(res.error());
    ASSERT_NE(url_err, nullptr);
    EXPECT_EQ(url_err->timeout, c.timeout);
    EXPECT_EQ(Is(res.error(), ErrTlsHandshakeTimeout), c.timeout);
    EXPECT_EQ(url_err->kind, c.kind);
  }
}

// What the server sends once connected decides the wording: a broken answer
// is the server's fault, not the network's, and is not worth trying again.
TEST(ErrorTest, MalformedAnswersAndBrokenConnections) {
  struct Case {
    std::string name;
    std::string reply;
    std::string want;  // the text after the URL, or its start when it ends in ": "
    HttpErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"malformed status line", "HTTP/1.1 abc\r\n\r\n",
       "malformed HTTP response: ", HttpErrorKind::kResponse},
      {"bad chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       "malformed HTTP response: ", HttpErrorKind::kResponse},
      {"nothing at all", "", "EOF", HttpErrorKind::kReadWrite},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "unexpected EOF",
       HttpErrorKind::kReadWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(c.reply);
    auto res = Do(Context::Background(), Request{.url = server.BaseURL() + "/x"});
    ASSERT_FALSE(res) << "status " << res->status;
    const std::string head = "Get \"" + server.BaseURL() + "/x\": ";
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(res.error().Message(), ::testing::StartsWith(head + c.want));
    } else {
      EXPECT_EQ(res.error().Message(), head + c.want);
    }
    const auto* url_err = As<UrlError>(res.error());
    ASSERT_NE(url_err, nullptr);
    EXPECT_EQ(url_err->kind, c.kind);
    EXPECT_EQ(url_err->Transport(), c.kind == HttpErrorKind::kReadWrite);
  }
}

}  // namespace
}  // namespace nuvrel::base

namespace nuvrel::base {
namespace {

TEST(StreamTest, IdleTimeOutEndsASilentServerAndAStalledBody) {
  TestServer server;
  server.Hang("POST", "/silent");
  auto never = std::make_shared<Latch>();
  server.Script("POST", "/stall", {ScriptStep::Send("a"), ScriptStep::Await(never)});
  for (const char* path : {"/silent", "/stall"}) {
    SCOPED_TRACE(path);
    auto [guard, cancel] = WithTimeout(Context::Background(), 60s);  // fails instead of hanging
    std::string got;
    Status s = Stream(guard, Request{.method = "POST", .url = server.BaseURL() + path, .body = "{}"},
                      ClientOptions{.idle_timeout = 1s}, nullptr, [&](std::string_view chunk) {
                        got += chunk;
                        return true;
                      });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "Post \"" + server.BaseURL() + path +
                                       "\": idle time-out: no data from the server for 1s "
                                       "(i/o timeout)");
    ASSERT_NE(As<UrlError>(s.error()), nullptr);
    EXPECT_EQ(As<UrlError>(s.error())->kind, HttpErrorKind::kTimeout);
    EXPECT_TRUE(Is(s.error(), ErrIdleTimeout));
    EXPECT_FALSE(Is(s.error(), DeadlineExceeded)) << "the guard must not be what ended it";
    EXPECT_EQ(got, std::string(path) == "/stall" ? "a" : "");
  }
}

// Sets the proxy variables of one case and restores the process's own.
class ProxyVariables {
 public:
  explicit ProxyVariables(const std::vector<std::pair<std::string, std::string>>& set) {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : set) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProxyVariables() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "ALL_PROXY", "all_proxy",
                                           "NO_PROXY",   "no_proxy"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(ProxyTest, TheStandardVariablesChooseTheProxy) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string url, want;
  };
  const std::string api = "https://api.example.com/v1";
  const std::vector<Case> cases = {
      {{}, api, ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, api, "http://p:1"},
      {{{"https_proxy", "p:1"}}, api, "http://p:1"},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}}, api,
       "http://upper:1"},
      {{{"HTTP_PROXY", "http://h:2"}}, api, ""},
      {{{"HTTP_PROXY", "http://h:2"}}, "http://api.example.com/v1", "http://h:2"},
      {{{"http_proxy", "http://h:2"}}, "http://api.example.com/v1", "http://h:2"},
      {{{"ALL_PROXY", "socks5://s:3"}}, api, "socks5://s:3"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"ALL_PROXY", "socks5://s:3"}}, api, "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, api, ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", " other.org, .example.com"}}, api, ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, api, ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "api.example.com:443"}}, api, ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.org,ample.com"}}, api, "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://127.0.0.1:8080/v1", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://localhost:8080/v1", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://[::1]:8080/v1", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://127.1.2.3/v1", ""},
  };
  for (const Case& c : cases) {
    ProxyVariables vars(c.env);
    SCOPED_TRACE(c.url + " " + (c.env.empty() ? "" : c.env[0].first + "=" + c.env[0].second));
    EXPECT_EQ(ProxyFor(c.url), c.want);
  }
}

TEST(ProxyTest, CredentialsOfTheVariablesInTheFormsATextCouldQuote) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"HTTP_PROXY", "http://proxy:3128"}}, {}},
      {{{"HTTP_PROXY", "http://only-a-user@proxy:3128"}}, {}},
      {{{"https_proxy", "http://user:pw-5ecret@proxy:3128"}},
       {"pw-5ecret", "user:pw-5ecret", "dXNlcjpwdy01ZWNyZXQ="}},
      // Percent-escapes are undone, as the proxy is sent them; a proxy
      // without a scheme counts.
      {{{"ALL_PROXY", "u%40x:p%3As@proxy:1080"}}, {"p:s", "u@x:p:s", "dUB4OnA6cw=="}},
  };
  for (const Case& c : cases) {
    ProxyVariables vars(c.env);
    SCOPED_TRACE(c.env.empty() ? "none" : c.env[0].second);
    EXPECT_EQ(ProxyCredentials(), c.want);
  }
}

TEST(ProxyTest, AProxyAskingForCredentialsIsAnErrorWithoutItsPage) {
  TestServer proxy;
  const std::string target = "http://provider.test/v1/x";
  proxy.ReplyFn("POST", target, [](const testkit::RecordedRequest& r) {
    return testkit::TestResponse{.status = 407,
                                 .body = "you sent " + r.Header("Proxy-Authorization")};
  });
  ProxyVariables vars(
      {{"HTTP_PROXY", "http://user:pw-5ecret@127.0.0.1:" + std::to_string(proxy.Port())}});
  bool head = false;
  std::string got;
  const Status s = Stream(
      Context::Background(), Request{.method = "POST", .url = target, .body = "{}"}, {},
      [&](const Response&) { return head = true; },
      [&](std::string_view chunk) {
        got += chunk;
        return true;
      });
  ASSERT_FALSE(s);
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(s.error().Message(), "Post \"" + target + "\": proxy \"http://user:***@127.0.0.1:" +
                                     std::to_string(proxy.Port()) + "\": refused with status 407");
  ASSERT_NE(As<UrlError>(s.error()), nullptr);
  EXPECT_FALSE(As<UrlError>(s.error())->Transport());
  EXPECT_FALSE(head);
  EXPECT_EQ(got, "");
}

}  // namespace
}  // namespace nuvrel::base
