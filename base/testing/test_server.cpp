#include "base/testing/test_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <thread>

#include "base/testing/deadline.h"
#include "base/text/text.h"

namespace nuvrel::base::testkit {

namespace {

// Pauses and awaits are sliced so a stopping server is noticed quickly.
constexpr std::chrono::milliseconds kSlice{5};

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::EqualFold(key, name)) return value;
  }
  return "";
}

ScriptStep ScriptStep::Send(std::string bytes) {
  ScriptStep step;
  step.kind = Kind::kSend;
  step.bytes = std::move(bytes);
  return step;
}

ScriptStep ScriptStep::Pause(std::chrono::milliseconds d) {
  ScriptStep step;
  step.kind = Kind::kPause;
  step.pause = d;
  return step;
}

ScriptStep ScriptStep::Await(std::shared_ptr<const Latch> latch) {
  ScriptStep step;
  step.kind = Kind::kAwait;
  step.latch = std::move(latch);
  return step;
}

struct TestServer::Impl {
  using Answer = std::function<void(const RecordedRequest&, httplib::Response&)>;
  struct Route {
    std::vector<Answer> answers;
    size_t calls = 0;
  };

  httplib::Server server;
  std::thread thread;
  int port = -1;
  Latch stopping;
  Latch listen_ended;

  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<RecordedRequest> requests;

  void Add(std::string method, std::string path, Answer answer) {
    std::lock_guard lk(mu);
    routes[{std::move(method), std::move(path)}].answers.push_back(std::move(answer));
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    if (size_t q = req.target.find('?'); q != std::string::npos)
      rec.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) rec.headers.emplace_back(name, value);
    rec.body = req.body;
    rec.remote_port = req.remote_port;

    Answer answer;
    {
      std::lock_guard lk(mu);
      requests.push_back(rec);
      auto it = routes.find({rec.method, rec.path});
      // HEAD is answered by the GET route, as a real server would.
      if (it == routes.end() && rec.method == "HEAD") it = routes.find({"GET", rec.path});
      if (it != routes.end() && !it->second.answers.empty()) {
        Route& route = it->second;
        answer = route.answers[std::min(route.calls, route.answers.size() - 1)];
        ++route.calls;
      }
    }
    if (!answer) {
      res.status = 404;
      res.set_content("no route for " + rec.method + " " + rec.path, "text/plain");
      return;
    }
    answer(rec, res);
  }

  // Waits `d` unless the server stops first; false when it stops.
  bool Pause(std::chrono::milliseconds d) const { return !stopping.WaitFor(d); }

  bool Await(const Latch& latch) const {
    while (!latch.WaitFor(kSlice)) {
      if (stopping.IsSet()) return false;
    }
    return !stopping.IsSet();
  }

  // Answers with a chunked body played from `steps`.
  void Play(httplib::Response& res, const std::string& content_type,
            std::vector<ScriptStep> steps) {
    res.set_chunked_content_provider(
        content_type, [this, steps = std::move(steps)](size_t, httplib::DataSink& sink) {
          for (const ScriptStep& step : steps) {
            switch (step.kind) {
              case ScriptStep::Kind::kSend:
                // An empty chunk would end the body early.
                if (!step.bytes.empty() && !sink.write(step.bytes.data(), step.bytes.size())) {
                  return false;
                }
                break;
              case ScriptStep::Kind::kPause:
                if (!Pause(step.pause)) return false;
                break;
              case ScriptStep::Kind::kAwait:
                if (step.latch && !Await(*step.latch)) return false;
                break;
            }
          }
          sink.done();
          return true;
        });
  }
};

TestServer::TestServer() : impl_(std::make_shared<Impl>()) {
  Impl* impl = impl_.get();
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Handle(req, res);
  };
  const char* kAny = ".*";
  impl->server.Get(kAny, handler);
  impl->server.Post(kAny, handler);
  impl->server.Put(kAny, handler);
  impl->server.Patch(kAny, handler);
  impl->server.Delete(kAny, handler);
  impl->server.Options(kAny, handler);
  impl->server.set_keep_alive_timeout(1);
  // As many requests on one connection as a real server takes, so tests see
  // a client's connection reuse (httplib closes after 5 by default).
  impl->server.set_keep_alive_max_count(1000);
  // Replies go out at once, as from a production server: with Nagle's
  // delay, a reused connection waits out the client's delayed ACK.
  impl->server.set_tcp_nodelay(true);
  // A client that reads or sends slowly on a busy machine is still served:
  // the server's own time-outs (5 s by default) would cut a long body off
  // and show the client an early end that no real server caused. A client
  // that goes away closes its socket, which ends a write at once.
  const auto patience =
      std::chrono::duration_cast<std::chrono::seconds>(Deadline(std::chrono::minutes(2))).count();
  impl->server.set_read_timeout(patience);
  impl->server.set_write_timeout(patience);

  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) {
    ADD_FAILURE() << "test server: cannot listen on 127.0.0.1";
    return;
  }
  impl->thread = std::thread([impl] {
    impl->server.listen_after_bind();
    impl->listen_ended.Set();
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl->server.is_running() && !impl->listen_ended.IsSet() &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!impl->server.is_running()) ADD_FAILURE() << "test server: did not start";
}

TestServer::~TestServer() {
  // Release handlers that pause or hang first, so the server's workers can end.
  impl_->stopping.Set();
  if (impl_->thread.joinable()) {
    // stop() does nothing until listening has begun; the constructor waited
    // for that, but a server that never started must still be joined.
    while (!impl_->server.is_running() && !impl_->listen_ended.IsSet()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    impl_->server.stop();
    impl_->thread.join();
  }
}

std::string TestServer::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

int TestServer::Port() const {
  return impl_->port;
}

void TestServer::Reply(std::string method, std::string path, int status, std::string body,
                       std::string content_type) {
  impl_->Add(std::move(method), std::move(path),
             [status, body = std::move(body), content_type = std::move(content_type)](
                 const RecordedRequest&, httplib::Response& res) {
               res.status = status;
               res.set_content(body, content_type.c_str());
             });
}

void TestServer::ReplyFn(std::string method, std::string path, Handler handler) {
  Impl* impl = impl_.get();
  impl_->Add(
      std::move(method), std::move(path),
      [impl, handler = std::move(handler)](const RecordedRequest& req, httplib::Response& res) {
        TestResponse out = handler(req);
        res.status = out.status;
        for (const auto& [name, value] : out.headers) res.set_header(name, value);
        if (!out.steps.empty()) {
          impl->Play(res, out.content_type, std::move(out.steps));
          return;
        }
        res.set_content(out.body, out.content_type.c_str());
      });
}

void TestServer::Script(std::string method, std::string path, std::vector<ScriptStep> steps,
                        int status, std::string content_type) {
  Impl* impl = impl_.get();
  impl_->Add(std::move(method), std::move(path),
             [impl, steps = std::move(steps), status, content_type = std::move(content_type)](
                 const RecordedRequest&, httplib::Response& res) {
               res.status = status;
               impl->Play(res, content_type, steps);
             });
}

void TestServer::Hang(std::string method, std::string path) {
  Impl* impl = impl_.get();
  impl_->Add(std::move(method), std::move(path),
             [impl](const RecordedRequest&, httplib::Response& res) {
               impl->stopping.Wait();
               res.status = 503;
             });
}

std::vector<RecordedRequest> TestServer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

}  // namespace nuvrel::base::testkit
