/*
 * Exercises Conn over OS pipes from both sides. ServeAll feeds a fixed input to Serve until it
 * ends and collects every line the connection wrote. The ConnTest fixture runs Serve on its own
 * thread and plays the peer one raw line at a time, so calls, replies and their order can be
 * checked step by step. The pair test wires two connections to each other. Every wait is bounded
 * by kBound, so a broken connection aborts the run instead of hanging it.
 */
#include "acp/jsonrpc/conn.h"

#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/jsonrpc/test_pipe.h"
#include "base/sync/latch.h"

namespace nuvrel::acp::jsonrpc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Pipe;

// Long enough never to be reached by a working connection; it only keeps a
// broken one from hanging the suite.
constexpr auto kBound = std::chrono::seconds(60);

// The read loop writes this for a line it cannot decode and whose id it cannot tell: the reply has
// no id member at all.
constexpr const char* kParseErrorLine =
    R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})";

// A pipe write may take only part of the data, or be interrupted before writing any, so the rest
// is written again until nothing is left.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "write: " << errno;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The connection owns both descriptors, so destroying it closes the output, which is what lets
// ServeAll's drain thread see the end.
std::unique_ptr<Conn> NewConn(int read_fd, int write_fd, ConnOptions options = {}) {
  auto reader = FdReader::New(read_fd, /*owned=*/true, "in");
  EXPECT_TRUE(reader);
  return std::make_unique<Conn>(std::shared_ptr<Reader>(std::move(*reader)),
                                std::make_shared<FdWriter>(write_fd, /*owned=*/true, "out"),
                                options);
}

// The error's text, or "ok" when there was none.
template <typename T>
std::string ErrorText(const std::expected<T, base::Error>& result) {
  return result ? "ok" : result.error().Message();
}

template <typename T>
T Await(std::future<T>& f) {
  // A future from std::async joins its thread when destroyed, so returning with a failure would
  // still block forever; the run is aborted instead.
  if (f.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting after " << kBound.count() << "s";
    std::abort();  // the future's thread would block the test forever
  }
  return f.get();
}

// Echoes the params, or answers with nothing when there are none; "fail"
// answers with an error.
std::expected<PostWriteResult, RPCError> Echo(const base::Context&, const Message& m) {
  if (m.Method == "fail") {
    return std::unexpected(RPCError{.Code = -32602, .Message = "bad params", .Data = R"("why")"});
  }
  // With no params the payload is empty, which serveRequest sends as the result {}.
  return PostWriteResult{.Payload = m.Params};
}

struct Served {
  base::Status served;
  std::vector<std::string> lines;  // what the connection wrote
  std::vector<std::string> notified;
  size_t peak = 0;
};

// Serves `input` to its end and collects everything the connection wrote,
// request replies included.
Served ServeAll(std::string input, RequestHandler on_request, bool notifications = true,
                ConnOptions options = {}) {
  Pipe in, out;
  auto conn = NewConn(in.TakeRead(), out.TakeWrite(), options);
  Served run;
  std::mutex mu;
  NotificationHandler on_note;
  if (notifications) {
    on_note = [&](const base::Context&, const Message& m) {
      std::lock_guard lk(mu);
      run.notified.push_back(m.Method);
    };
  }
  // The input is written and the output read on threads of their own: a pipe holds only a bounded
  // amount, so a large input or many replies would otherwise stall both sides.
  std::thread feed([&] {
    WriteAll(in.write_fd, input);
    in.CloseWrite();
  });
  std::string output;
  std::thread drain([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out.read_fd, buf, sizeof buf)) > 0) output.append(buf, size_t(n));
  });
  run.served = conn->Serve(base::Context(), std::move(on_request), on_note);
  run.peak = conn->ReadBufferPeak();
  conn.reset();  // joins the request threads and closes the output
  feed.join();
  drain.join();
  size_t start = 0;
  // Splits the output at each newline; bytes after the last one stay unsplit and fail the check
  // below.
  for (size_t nl; (nl = output.find('\n', start)) != std::string::npos; start = nl + 1) {
    run.lines.push_back(output.substr(start, nl - start));
  }
  EXPECT_EQ(start, output.size()) << "output ends inside a line";
  return run;
}

TEST(ServeTest, AnswersEachLineAsItsKindAsks) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want_lines;
    std::vector<std::string> want_notified;
  };
  // Each case gives the full input, the exact lines written back and the notification methods
  // seen, in order. An id counts whenever its text is not empty, so id 0 makes a request, while id
  // null leaves a notification. A last line without its newline is neither answered nor handled.
  const std::vector<Case> cases = {
      {"blank line", "\n", {kParseErrorLine}, {}},
      {"unterminated last line", R"({"id":1,"method":"echo","params":1})", {}, {}},
      {"null", "null\n", {}, {}},
      {"list", "[1]\n", {kParseErrorLine}, {}},
      {"wrong member type", "{\"method\":5}\n", {kParseErrorLine}, {}},
      {"id 0 is a request",
       "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"echo\",\"params\":[1]}\n",
       {R"({"jsonrpc":"2.0","id":0,"result":[1]})"},
       {}},
      {"id null is a notification", "{\"id\":null,\"method\":\"note\"}\n", {}, {"note"}},
      {"text id echoed",
       "{\"id\":\"a-1\",\"method\":\"echo\",\"params\":{\"x\":1}}\n",
       {R"({"jsonrpc":"2.0","id":"a-1","result":{"x":1}})"},
       {}},
      {"id digits kept",
       "{\"id\":123456789012345678901234567890,\"method\":\"echo\",\"params\":2}\n",
       {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":2})"},
       {}},
      {"no result gives {}",
       "{\"id\":5,\"method\":\"echo\"}\n",
       {R"({"jsonrpc":"2.0","id":5,"result":{}})"},
       {}},
      {"handler error",
       "{\"id\":3,\"method\":\"fail\"}\n",
       {R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"bad params","data":"why"}})"},
       {}},
      {"reply without a call, and neither method nor id",
       "{\"id\":9,\"result\":1}\n{\"jsonrpc\":\"2.0\"}\n",
       {},
       {}},
      {"a blank method is an invalid request, not a reply",
       "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"\"}\n{\"method\":\"\"}\n",
       {R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"invalid request"}})"},
       {}},
      {"notifications in order, parse errors between",
       "{\"method\":\"a\"}\n\n{\"method\":\"b\",\"params\":[]}\nnope\n{\"method\":\"c\"}\n",
       {kParseErrorLine, kParseErrorLine},
       {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    // Serve returns Ok in every case because each input ends cleanly, whatever its lines held.
    Served run = ServeAll(c.input, Echo);
    EXPECT_TRUE(run.served) << c.name;
    EXPECT_EQ(run.lines, c.want_lines) << c.name;
    EXPECT_EQ(run.notified, c.want_notified) << c.name;
  }
}

TEST(ServeTest, WithoutHandlersRequestsGetMethodNotFoundAndNotificationsAreDropped) {
  // Only the request is answered, with -32601 from serveRequest; the notification has no handler
  // and leaves no trace.
  Served run = ServeAll("{\"method\":\"note\"}\n{\"id\":4,\"method\":\"x\"}\n", nullptr, false);
  EXPECT_TRUE(run.served);
  EXPECT_THAT(
      run.lines,
      ElementsAre(
          R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method not found"}})"));
}

TEST(ServeTest, ALineOverTheLimitIsAnsweredAndSkippedWithoutBeingHeld) {
  std::string request = R"({"id":1,"method":"echo","params":"ok"})";
  // Exactly at the limit still counts as a line; one byte more does not.
  std::string at_limit = R"({"id":2,"method":"echo","params":")";
  // The head is 34 bytes and the tail 2, so 988 x's make exactly 1024.
  at_limit += std::string(1024 - at_limit.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), 1024u);
  // Over the limit, by one byte and by far: the error goes to the id the
  // line begins with.
  std::string over_limit = at_limit;
  // The first 2 in the line is its id, so this line answers to id 3; one more x makes it 1025
  // bytes, a single byte over.
  over_limit.replace(over_limit.find("2"), 1, "3");
  over_limit.insert(over_limit.size() - 2, "x");
  const std::string far_over = R"({"jsonrpc":"2.0","id":"four","method":"echo","params":")" +
                               std::string(3 << 20, 'x') + "\"}";
  // The 10 MiB line with no id comes first; the loop writes its parse error before reading any
  // later line.
  std::string input = std::string(10 << 20, 'y') + "\n" + request + "\n" + at_limit + "\n" +
                      over_limit + "\n" + far_over + "\n";
  Served run = ServeAll(input, Echo, true, ConnOptions{.MaxLineBytes = 1024});
  EXPECT_TRUE(run.served);
  // Five replies: the id-less parse error, results for ids 1 and 2, and parse errors for 3 and
  // four, whose ids come from the heads of lines never held.
  ASSERT_EQ(run.lines.size(), 5u);
  // Replies come from request threads: only the loop's own answers are ordered.
  EXPECT_EQ(run.lines[0], kParseErrorLine) << "a line without an id";
  EXPECT_THAT(run.lines, ::testing::Contains(R"({"jsonrpc":"2.0","id":1,"result":"ok"})"));
  EXPECT_THAT(run.lines, ::testing::Contains(::testing::StartsWith(R"({"jsonrpc":"2.0","id":2,)")));
  EXPECT_THAT(run.lines,
              ::testing::Contains(
                  R"({"jsonrpc":"2.0","id":3,"error":{"code":-32700,"message":"parse error"}})"));
  EXPECT_THAT(
      run.lines,
      ::testing::Contains(
          R"({"jsonrpc":"2.0","id":"four","error":{"code":-32700,"message":"parse error"}})"));
  // Lines over the limit are read through, so the peak stays near the 1024-byte line; holding the
  // 10 MiB one would go far past 4096.
  EXPECT_LE(run.peak, 4096u) << "the long line was held";
}

TEST(ServeTest, PipelinedRequestsShareABoundedSetOfThreads) {
  // 3000 requests of 2 ms each arrive faster than they finish, so they pile up against the thread
  // bound.
  constexpr int kRequests = 3000;
  std::string input;
  for (int i = 0; i < kRequests; ++i) {
    input += R"({"id":)" + std::to_string(i) + R"(,"method":"slow"})" + "\n";
  }
  std::mutex mu;
  std::set<std::thread::id> threads;
  int running = 0, peak = 0;
  Served run = ServeAll(input, [&](const base::Context&, const Message& m) {
    {
      std::lock_guard lk(mu);
      threads.insert(std::this_thread::get_id());
      // Counts how many handlers run at once and which threads ran them; both must stay within the
      // default MaxRequestThreads.
      peak = std::max(peak, ++running);
    }
    // Long enough for requests to overlap, as a slow listing makes them.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lk(mu);
    --running;
    return std::expected<PostWriteResult, RPCError>(PostWriteResult{.Payload = m.ID});
  });
  EXPECT_TRUE(run.served);
  EXPECT_EQ(run.lines.size(), size_t{kRequests}) << "every request answered";
  const int bound = ConnOptions{}.MaxRequestThreads;
  EXPECT_LE(peak, bound);
  EXPECT_LE(threads.size(), size_t(bound));
}

TEST(ServeTest, ALineOf20MiBIsServedUnderTheDefaultLimit) {
  // 20 MiB is under the default 32 MiB limit, so the line is decoded and handled whole.
  const size_t size = 20 << 20;
  std::string input = R"({"id":1,"method":"size","params":")" + std::string(size, 'z') + "\"}\n";
  Served run = ServeAll(input, [](const base::Context&, const Message& m) {
    return std::expected<PostWriteResult, RPCError>(
        PostWriteResult{.Payload = std::to_string(m.Params.size())});
  });
  EXPECT_TRUE(run.served);
  EXPECT_THAT(run.lines,
              ElementsAre(R"({"jsonrpc":"2.0","id":1,"result":)" + std::to_string(size + 2) + "}"));
  EXPECT_GE(run.peak, size);
  // The buffer had to hold the whole line, but by the header's promise never more than half as
  // much again.
  EXPECT_LE(run.peak, input.size() + input.size() / 2);
}

// The connection under test, served on its own thread; the test plays the
// peer with raw lines.
class ConnTest : public ::testing::Test {
 protected:
  void Start(RequestHandler on_request = nullptr, NotificationHandler on_note = nullptr,
             base::Context ctx = base::Context()) {
    conn_ = NewConn(in_.TakeRead(), out_.TakeWrite());
    // Serve runs on its own thread until the input or ctx ends; the test keeps the other ends of
    // both pipes.
    serve_ = std::async(std::launch::async, [this, ctx, on_request, on_note] {
      return conn_->Serve(ctx, on_request, on_note);
    });
  }

  void TearDown() override {
    // Closing the input ends a Serve still running with end of input; resetting the connection
    // then joins its request threads.
    in_.CloseWrite();
    if (serve_.valid()) (void)Await(serve_);
    conn_.reset();
  }

  void Send(std::string_view line) { WriteAll(in_.write_fd, std::string(line) + "\n"); }

  // The next line the connection wrote.
  std::string Receive() {
    for (;;) {
      // Bytes read past the first newline stay in received_ for the next Receive.
      if (size_t nl = received_.find('\n'); nl != std::string::npos) {
        std::string line = received_.substr(0, nl);
        received_.erase(0, nl + 1);
        return line;
      }
      pollfd pfd{out_.read_fd, POLLIN, 0};
      // Waits at most kBound for output; a timeout or poll failure fails the test and returns an
      // empty line.
      if (::poll(&pfd, 1, int(std::chrono::milliseconds(kBound).count())) != 1) {
        ADD_FAILURE() << "no line from the connection";
        return "";
      }
      char buf[4096];
      ssize_t n = ::read(out_.read_fd, buf, sizeof buf);
      if (n <= 0) return "";
      received_.append(buf, size_t(n));
    }
  }

  base::Status Served() { return Await(serve_); }

  Pipe in_, out_;
  std::unique_ptr<Conn> conn_;
  std::future<base::Status> serve_;
  std::string received_;
};

struct Counter {
  int64_t N = 0;
  uint64_t Big = 0;
};

// Found by argument-dependent lookup from the templated Call. Both numbers must keep their digits:
// 9007199254740993 is 2^53 + 1, which a double cannot hold, and big is the largest uint64.
base::Status FromJson(const Json& j, Counter& out) {
  auto n = base::GetInt(j, "n");
  if (!n) return std::unexpected(n.error());
  auto big = base::GetUint(j, "big");
  if (!big) return std::unexpected(big.error());
  out = {*n, *big};
  return base::Ok();
}

TEST_F(ConnTest, CallNumbersItsRequestsAndReturnsTheMatchingReply) {
  Start();
  const base::Context ctx;
  auto first = std::async(std::launch::async, [&] { return conn_->Call(ctx, "first"); });
  // Ids count up from 1 for each call of this connection, and a call without params sends null.
  EXPECT_EQ(Receive(), R"({"jsonrpc":"2.0","id":1,"method":"first","params":null})");
  Send(R"({"jsonrpc":"2.0","id":1,"result":{"n":12345678901234567890123}})");
  auto text = Await(first);
  ASSERT_TRUE(text) << text.error().Message();
  // The result comes back as raw text, so an integer too large for 64 bits is not rounded.
  EXPECT_EQ(*text, R"({"n":12345678901234567890123})");

  Counter counter;
  auto second = std::async(std::launch::async, [&] {
    return conn_->Call(ctx, "second", Json{{"a", 1}}, counter);
  });
  EXPECT_EQ(Receive(), R"({"jsonrpc":"2.0","id":2,"method":"second","params":{"a":1}})");
  // A text id is no call's; 2.0 is call 2's; a second reply finds the call gone.
  Send(R"({"id":"2","result":{"n":-1}})");
  Send(R"({"id":2.0,"result":{"n":9007199254740993,"big":18446744073709551615}})");
  Send(R"({"id":2,"result":{"n":-2}})");
  ASSERT_TRUE(Await(second));
  // N holds the 2.0 reply's value: neither the text-id reply before it nor the duplicate after it
  // reached the call.
  EXPECT_EQ(counter.N, 9007199254740993);
  EXPECT_EQ(counter.Big, 18446744073709551615u);

  auto third = std::async(std::launch::async, [&] { return conn_->Call(ctx, "third"); });
  Receive();
  Send(R"({"id":3,"error":{"code":-32000,"message":"boom","data":"details"}})");
  // The reply's error reaches the caller as FormatRPCError renders it: code, message and data.
  EXPECT_EQ(ErrorText(Await(third)), "acp rpc error -32000: boom (data: details)");

  auto fourth = std::async(std::launch::async, [&] { return conn_->Call(ctx, "fourth"); });
  Receive();
  Send(R"({"id":4})");
  // A reply with neither result nor error returns the text null.
  EXPECT_EQ(Await(fourth).value_or("?"), "null");
}

TEST_F(ConnTest, AnAfterWriteMessageFollowsItsReply) {
  // AfterWrite runs on the request's thread only once the reply is written, so the notification it
  // sends is the next line out.
  Start([this](const base::Context&, const Message&) {
    return std::expected<PostWriteResult, RPCError>(PostWriteResult{
        .Payload = R"({"stopReason":"end_turn"})",
        .AfterWrite =
            [this] {
              (void)conn_->Notify("after", Json{{"k", "v"}});
            },
    });
  });
  Send(R"({"id":1,"method":"session/prompt"})");
  EXPECT_EQ(Receive(), R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}})");
  EXPECT_EQ(Receive(), R"({"jsonrpc":"2.0","method":"after","params":{"k":"v"}})");
}

TEST_F(ConnTest, NotificationsWrittenBeforeAReplyAreHandledWhenTheCallReturns) {
  std::mutex mu;
  std::vector<std::string> seen;
  // Notifications are handled on the read loop before it reads the reply that resolves the call,
  // so all three are seen by the time Call returns.
  Start(nullptr, [&](const base::Context&, const Message& m) {
    std::lock_guard lk(mu);
    seen.push_back(m.Params);
  });
  auto call =
      std::async(std::launch::async, [&] { return conn_->Call(base::Context(), "prompt"); });
  Receive();
  for (int i = 1; i <= 3; ++i)
    Send(R"({"method":"session/update","params":)" + std::to_string(i) + "}");
  Send(R"({"id":1,"result":{}})");
  ASSERT_TRUE(Await(call));
  std::lock_guard lk(mu);
  EXPECT_THAT(seen, ElementsAre("1", "2", "3"));
}

TEST_F(ConnTest, SlowRequestsAreAnsweredInTheOrderTheyFinish) {
  base::Latch release_first;
  // Request 1 blocks on the latch on its own thread while request 2 runs on another and is
  // answered first; only releasing the latch lets reply 1 out.
  Start([&](const base::Context&, const Message& m) {
    if (m.ID == "1") release_first.Wait();
    return std::expected<PostWriteResult, RPCError>(PostWriteResult{.Payload = m.ID});
  });
  Send(R"({"id":1,"method":"slow"})");
  Send(R"({"id":2,"method":"slow"})");
  EXPECT_EQ(Receive(), R"({"jsonrpc":"2.0","id":2,"result":2})");
  release_first.Set();
  EXPECT_EQ(Receive(), R"({"jsonrpc":"2.0","id":1,"result":1})");
}

TEST_F(ConnTest, AReplyOverTheLimitFailsItsCall) {
  Start();
  auto call = std::async(std::launch::async, [&] { return conn_->Call(base::Context(), "x"); });
  Receive();
  // 33 MiB is over the default 32 MiB limit: answerTooLong sees from the head that this is a reply
  // to id 1 and fails that call instead of leaving it to wait.
  Send(R"({"jsonrpc":"2.0","id":1,"result":")" + std::string(33 << 20, 'r') + "\"}");
  EXPECT_EQ(ErrorText(Await(call)), "acp rpc error -32700: reply over the size limit");
}

TEST_F(ConnTest, TheEndOfInputFailsWaitingCallsAndEveryLaterOne) {
  Start();
  auto call = std::async(std::launch::async, [&] { return conn_->Call(base::Context(), "x"); });
  Receive();  // the call is waiting
  // Closing the input ends the loop cleanly, so Serve returns Ok while the waiting call fails with
  // the closed-connection error.
  in_.CloseWrite();
  EXPECT_TRUE(Served());
  const std::string closed = "acp rpc error -32000: connection closed before response";
  EXPECT_EQ(ErrorText(Await(call)), closed);

  // Nothing reads replies any more: a new call fails at once, unsent.
  auto late = std::async(std::launch::async, [&] { return conn_->Call(base::Context(), "y"); });
  EXPECT_EQ(ErrorText(Await(late)), closed);
  // Serve runs once per connection, even after its first run has ended.
  EXPECT_EQ(ErrorText(conn_->Serve(base::Context(), nullptr, nullptr)),
            "acp/jsonrpc: conn already served");
}

TEST_F(ConnTest, ACancelledContextEndsServeAndFailsWaitingCallsWithItsText) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  Start(nullptr, nullptr, ctx);
  auto call = std::async(std::launch::async, [&] { return conn_->Call(base::Context(), "x"); });
  Receive();
  cancel();  // the input stays open: the blocked read must be woken
  auto served = Served();
  ASSERT_FALSE(served);
  EXPECT_TRUE(base::Is(served.error(), base::Canceled));
  // Waiting calls fail with the cause's message under code -32000, and later calls get the same
  // error from ended_ without being sent.
  EXPECT_EQ(ErrorText(Await(call)), "acp rpc error -32000: context canceled");
  auto late = conn_->Call(base::Context(), "y");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "acp rpc error -32000: context canceled");
}

TEST_F(ConnTest, ACallReturnsWhenItsOwnContextEnds) {
  Start();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // This call has its own ctx, apart from Serve's, so cancelling it ends only this call.
  auto call = std::async(std::launch::async, [&, ctx = ctx] { return conn_->Call(ctx, "x"); });
  Receive();
  cancel();
  auto failed = Await(call);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), base::Canceled));
  // Its late reply finds no call and is dropped; the connection goes on.
  Send(R"({"id":1,"result":{}})");
  auto next = std::async(std::launch::async, [&] { return conn_->Call(base::Context(), "y"); });
  // The cancelled call removed id 1 on its way out, so the late reply found no slot; ids are not
  // reused, so the next call takes 2.
  EXPECT_EQ(Receive(), R"({"jsonrpc":"2.0","id":2,"method":"y","params":null})");
  Send(R"({"id":2,"result":"fine"})");
  EXPECT_EQ(Await(next).value_or("?"), R"("fine")");
}

TEST_F(ConnTest, WriteFailuresReachTheCaller) {
  Start();
  // Closing the pipe's read end makes the connection's writes fail; the message names the writer
  // "out" given in NewConn.
  out_.CloseRead();
  EXPECT_EQ(ErrorText(conn_->Notify("x")), "write out: broken pipe");
  auto call = conn_->Call(base::Context(), "y");
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().Message(), "write out: broken pipe");
}

TEST(ConnWithoutStreamsTest, ServeAndWritesFail) {
  // With neither stream, Notify fails on the writer check and Serve on the reader check. Serve's
  // failure sets the error that every later Call returns before writing, which is why the call
  // reports the reader, not the writer.
  Conn conn(nullptr, nullptr);
  EXPECT_EQ(ErrorText(conn.Notify("x")), "acp/jsonrpc: conn has no writer");
  EXPECT_EQ(ErrorText(conn.Serve(base::Context(), nullptr, nullptr)),
            "acp/jsonrpc: conn has no reader");
  auto call = conn.Call(base::Context(), "y");
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().Message(), "acp rpc error -32000: acp/jsonrpc: conn has no reader");
}

TEST(ConnPairTest, ManyThreadsCallingAtOnceEachGetTheirOwnReply) {
  Pipe a_to_b, b_to_a;
  auto a = NewConn(b_to_a.TakeRead(), a_to_b.TakeWrite());
  auto b = NewConn(a_to_b.TakeRead(), b_to_a.TakeWrite());
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto serve_a =
      std::async(std::launch::async, [&, ctx = ctx] { return a->Serve(ctx, nullptr, nullptr); });
  auto serve_b =
      std::async(std::launch::async, [&, ctx = ctx] { return b->Serve(ctx, Echo, nullptr); });

  // 8 threads make 50 calls each through a to b, whose Echo returns the params; each params object
  // is unique, so a reply routed to the wrong call would not match.
  constexpr int kThreads = 8, kCalls = 50;
  std::vector<std::future<int>> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.push_back(std::async(std::launch::async, [&, t] {
      int right = 0;
      for (int i = 0; i < kCalls; ++i) {
        const Json params = {{"thread", t}, {"call", i}};
        auto got = a->Call(base::Context(), "echo", params);
        if (got && *got == base::MustMarshal(params)) ++right;
      }
      return right;
    }));
  }
  for (auto& caller : callers) EXPECT_EQ(Await(caller), kCalls);
  // Cancelling the shared ctx ends both loops with its error, so neither Serve returns Ok.
  cancel();
  EXPECT_FALSE(Await(serve_a));
  EXPECT_FALSE(Await(serve_b));
}

}  // namespace
}  // namespace nuvrel::acp::jsonrpc
