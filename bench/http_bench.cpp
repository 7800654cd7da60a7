// Sequential model-sized requests to a loopback server: a connection for
// every call (the free base::Do, as every model call went before) against
// the adapters' client, which keeps its connection alive. The counter
// "connections" is the number of TCP connections the server saw in one
// iteration of 200 requests.

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/http/http.h"
#include "sdk/model/providers/config.h"

namespace {

using nuvrel::base::Context;
using nuvrel::base::Request;

constexpr int kRequests = 200;

// A loopback HTTP server that answers every POST with a small JSON reply and
// notes the client port of every request.
class LoopbackServer {
 public:
  LoopbackServer() {
    server_.Post(
        "/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
          {
            std::lock_guard lock(mu_);
            ports_.insert(req.remote_port);
          }
          res.set_content(R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}]})",
                          "application/json");
        });
    // As a production server: no Nagle delay on small replies, and as many
    // requests on one connection as the client sends.
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(100000);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }

  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions";
  }
  // Connections seen since the last call.
  std::size_t TakeConnections() {
    std::lock_guard lock(mu_);
    const std::size_t n = ports_.size();
    ports_.clear();
    return n;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::set<int> ports_;
};

void Run(benchmark::State& state, const std::function<bool(const Context&, const Request&)>& send) {
  LoopbackServer server;
  const Request req{.method = "POST",
                    .url = server.URL(),
                    .headers = {{"Content-Type", "application/json"}},
                    .body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"};
  std::size_t connections = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      if (!send(Context::Background(), req)) {
        state.SkipWithError("request failed");
        return;
      }
    }
    connections = server.TakeConnections();
  }
  state.counters["connections"] = static_cast<double>(connections);
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(kRequests) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_SequentialRequests_ConnectionPerCall(benchmark::State& state) {
  Run(state, [](const Context& ctx, const Request& req) {
    auto res = nuvrel::base::Do(ctx, req);
    return res && res->status == 200;
  });
}
BENCHMARK(BM_SequentialRequests_ConnectionPerCall)->Unit(benchmark::kMillisecond);

void BM_SequentialRequests_AdapterClient(benchmark::State& state) {
  auto client = nuvrel::sdk::model::providers::NewHttpClient();
  Run(state, [&](const Context& ctx, const Request& req) {
    auto res = client->Do(ctx, req);
    return res && res->status == 200;
  });
}
BENCHMARK(BM_SequentialRequests_AdapterClient)->Unit(benchmark::kMillisecond);

}  // namespace
