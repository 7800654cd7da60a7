/*
 * Drives TestServer through a real httplib client over loopback and checks each behaviour. These
 * are per-route answer sequences, 404 for unknown routes, and recording of path, raw query and
 * case-insensitive headers. They also cover recording under concurrent clients, chunked streams
 * played alike from Script and from a handler's steps, and prompt release of paused, awaiting and
 * hanging handlers when the server is destroyed.
 */
#include "base/testing/test_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nuvrel::base::testkit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

httplib::Client ClientFor(const TestServer& server) {
  httplib::Client client("127.0.0.1", server.Port());
  // A ten-second read time-out bounds how long a stalled answer can hold up a test.
  client.set_read_timeout(10s);
  return client;
}

// Waits until the server has recorded `n` requests, for at most ten seconds.
bool AwaitRequests(const TestServer& server, size_t n) {
  const auto give_up = Clock::now() + 10s;
  while (server.Requests().size() < n) {
    // Returns false at the deadline rather than asserting, so each caller decides with its own
    // ASSERT.
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TestServerTest, AnswersInSequencePerRouteAndRepeatsTheLast) {
  TestServer server;
  // Three answers on one route: calls one and two take the 503s, call three the 200, and call four
  // repeats the 200 because route.calls is clamped to the last index (min(3, 2) = 2).
  server.Reply("POST", "/v1/x", 503, "busy 1", "text/plain");
  server.Reply("POST", "/v1/x", 503, "busy 2", "text/plain");
  server.Reply("POST", "/v1/x", 200, "{}");
  // GET on the same path is a separate route, so the POST sequence does not advance it.
  server.Reply("GET", "/v1/x", 204, "");
  auto client = ClientFor(server);

  std::vector<std::pair<int, std::string>> got;
  for (int i = 0; i < 4; ++i) {
    auto res = client.Post("/v1/x", "{}", "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    got.emplace_back(res->status, res->body);
  }
  EXPECT_THAT(got, ::testing::ElementsAre(std::pair(503, "busy 1"), std::pair(503, "busy 2"),
                                          std::pair(200, "{}"), std::pair(200, "{}")));

  auto other_method = client.Get("/v1/x");
  ASSERT_TRUE(other_method);
  EXPECT_EQ(other_method->status, 204);
  auto unknown = client.Get("/nope");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST(TestServerTest, RecordsEveryRequest) {
  TestServer server;
  // Echoing the body and the x-trace header back shows the handler received the request intact and
  // that Header ignores case.
  server.ReplyFn("PUT", "/items/7", [](const RecordedRequest& req) {
    return TestResponse{.status = 200,
                        .body = "echo " + req.body,
                        .content_type = "text/plain",
                        .headers = {{"X-Seen", req.Header("x-trace")}}};
  });
  auto client = ClientFor(server);
  // The encoded slash must come back raw in query, while path holds no query at all.
  auto res = client.Put("/items/7?force=1&tag=a%2Fb", httplib::Headers{{"X-Trace", "t-9"}},
                        "payload", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "echo payload");
  EXPECT_EQ(res->get_header_value("X-Seen"), "t-9");
  // An unmatched request is recorded too, so two requests are expected below.
  ASSERT_TRUE(client.Get("/missing"));

  auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].path, "/items/7");
  EXPECT_EQ(got[0].query, "force=1&tag=a%2Fb");
  EXPECT_EQ(got[0].body, "payload");
  EXPECT_EQ(got[0].Header("X-TRACE"), "t-9");
  EXPECT_EQ(got[0].Header("Content-Type"), "text/plain");
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].path, "/missing");
}

TEST(TestServerTest, RecordsFromManyThreads) {
  TestServer server;
  server.Reply("GET", "/p", 200, "ok");
  std::vector<std::thread> threads;
  // Four clients send five GETs each to one route; exactly 20 recorded means no append to the
  // shared list was lost across server threads.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&server, t] {
      auto client = ClientFor(server);
      for (int i = 0; i < 5; ++i) client.Get("/p?t=" + std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(server.Requests().size(), 20u);
}

// A fixed script, and steps a handler chose for its request, play alike.
TEST(TestServerTest, ScriptSendsEachStepAsItComes) {
  using Steps = std::vector<ScriptStep>;
  // Each case installs the same steps a different way; the handler's body "unsent" must be ignored
  // because steps are present.
  const struct {
    const char* name;
    void (*route)(TestServer&, const Steps&);
  } cases[] = {
      {"script", [](TestServer& s, const Steps& steps) { s.Script("GET", "/events", steps); }},
      {"handler",
       [](TestServer& s, const Steps& steps) {
         s.ReplyFn("GET", "/events", [steps](const RecordedRequest&) {
           return TestResponse{
               .body = "unsent", .content_type = "text/event-stream", .steps = steps};
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    // The latch is set by the client after its first chunk, so the server's Await holds "two" back
    // until "one" has arrived on its own.
    auto go_on = std::make_shared<Latch>();
    c.route(server, {ScriptStep::Send("one\n"), ScriptStep::Await(go_on), ScriptStep::Send("two\n"),
                     ScriptStep::Pause(20ms), ScriptStep::Send("three\n")});
    auto client = ClientFor(server);
    std::vector<std::string> chunks;
    int status = 0;
    std::string content_type;
    // The content receiver runs once per piece of data received, so chunks records how the body
    // arrived and not just its concatenation.
    auto res = client.Get(
        "/events",
        [&](const httplib::Response& r) {
          status = r.status;
          content_type = r.get_header_value("Content-Type");
          return true;
        },
        [&](const char* data, size_t len) {
          chunks.emplace_back(data, len);
          // The server holds "two" until the first chunk has been seen here.
          go_on->Set();
          return true;
        });
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(content_type, "text/event-stream");
    // Three separate pieces show each Send reached the client as its own chunk.
    EXPECT_THAT(chunks, ::testing::ElementsAre("one\n", "two\n", "three\n"));
  }
}

TEST(TestServerTest, StoppingReleasesPausedAndHangingHandlers) {
  struct Case {
    const char* name;
    void (*route)(TestServer&);
  };
  // Three ways a handler can block: a minute's pause after the first chunk, an await on a latch
  // nobody sets, and a hang that sends no headers.
  const Case cases[] = {
      {"pause",
       [](TestServer& s) {
         s.Script("GET", "/r", {ScriptStep::Send("x"), ScriptStep::Pause(60s)});
       }},
      {"await",
       [](TestServer& s) {
         s.Script("GET", "/r",
                  {ScriptStep::Send("x"), ScriptStep::Await(std::make_shared<Latch>())});
       }},
      {"hang", [](TestServer& s) { s.Hang("GET", "/r"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held through unique_ptr so the server can be destroyed with reset while the client thread is
    // still waiting.
    auto server = std::make_unique<TestServer>();
    c.route(*server);
    httplib::Client client("127.0.0.1", server->Port());
    // Sixty seconds outlasts the ten-second bound below, so the client's own time-out cannot be
    // what ends the request.
    client.set_read_timeout(60s);
    std::thread request([&client] { client.Get("/r"); });
    // Once the request is recorded, Handle has been entered, so the destructor meets a handler
    // that is blocked or about to block.
    ASSERT_TRUE(AwaitRequests(*server, 1));
    const auto start = Clock::now();
    server.reset();
    // The destructor sets stopping first, which cuts Pause short, makes Await give up within a 5
    // ms slice and wakes Hang; ten seconds allows for a slow machine.
    EXPECT_LT(Clock::now() - start, 10s);
    // Joined only after the server is gone, because the client's Get returns once its connection
    // ends.
    request.join();
  }
}

}  // namespace
}  // namespace nuvrel::base::testkit
