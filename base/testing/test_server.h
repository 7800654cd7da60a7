#pragma once
// A local HTTP server for tests: listens on 127.0.0.1 at a free port, answers
// from routes each test sets, and records every request it receives. It runs
// on threads it owns and stops them when destroyed.
//
// Test helpers live in their own namespace: `testing` would shadow
// GoogleTest's inside nuvrel::base, and TempDir would clash with the fs one.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync/latch.h"

namespace nuvrel::base::testkit {

using TestHeaders = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;     // percent-decoded, without the query
  std::string query;    // raw, without the '?'
  TestHeaders headers;  // as the server's parser keeps them: empty values are dropped
  std::string body;
  // The client's port: requests with the same port came on one connection.
  int remote_port = 0;

  // The first value of header `name`, compared case-insensitively; empty when absent.
  std::string Header(std::string_view name) const;
};

// One step of a scripted streamed answer.
struct ScriptStep {
  enum class Kind { kSend, kPause, kAwait };
  Kind kind = Kind::kSend;
  std::string bytes;
  std::chrono::milliseconds pause{0};
  std::shared_ptr<const Latch> latch;

  // Sends `bytes` as one chunk, at once.
  static ScriptStep Send(std::string bytes);
  // Waits `d` (cut short when the server stops).
  static ScriptStep Pause(std::chrono::milliseconds d);
  // Waits until `latch` is set (or the server stops), so a test can tie the
  // server's next step to what its client has seen.
  static ScriptStep Await(std::shared_ptr<const Latch> latch);
};

struct TestResponse {
  int status = 200;
  std::string body{};
  std::string content_type = "text/plain";
  TestHeaders headers{};
  // When not empty, the body is played from these steps as a chunked stream
  // (as Script does) and `body` is not sent.
  std::vector<ScriptStep> steps{};
};

class TestServer {
 public:
  using Handler = std::function<TestResponse(const RecordedRequest&)>;

  // Starts listening; a failure to start fails the running test.
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;
  int Port() const;

  // Each call below adds one answer to the route (method, path). A route's
  // calls take its answers in order and the last answer repeats, so
  //   Reply("POST", "/v1/x", 503, "busy"); Reply("POST", "/v1/x", 200, "{}");
  // answers 503 once and 200 from then on. Unknown routes answer 404.
  void Reply(std::string method, std::string path, int status, std::string body,
             std::string content_type = "application/json");
  void ReplyFn(std::string method, std::string path, Handler handler);
  // Answers `status` with a chunked body played from `steps`.
  void Script(std::string method, std::string path, std::vector<ScriptStep> steps, int status = 200,
              std::string content_type = "text/event-stream");
  // Sends nothing at all, not even headers, until the server stops.
  void Hang(std::string method, std::string path);

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace nuvrel::base::testkit
