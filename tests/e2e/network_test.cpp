// The program on the network as a user meets it: behind a proxy, against a
// provider that asks it to wait, that stalls, or that is not there.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/testing/deadline.h"
#include "base/text/text.h"
#include "tests/e2e/fixture.h"

namespace nuvrel::e2e {
namespace {

// A forwarding HTTP proxy on 127.0.0.1 for plain-HTTP requests: it records
// each request line and relays the request, in origin form, to one upstream
// port on 127.0.0.1, one connection at a time. A tunnel asked for with
// CONNECT (an https:// target) is recorded and closed unopened: nothing
// leaves this machine.
class LoopbackProxy {
 public:
  explicit LoopbackProxy(int upstream_port) : upstream_port_(upstream_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> RequestLines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void Serve() {
    while (!stopping_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      Relay(client);
      ::close(client);
    }
  }

  static bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void Relay(int client) {
    std::string in;
    char buf[65536];
    size_t head_end = std::string::npos;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string head = in.substr(0, head_end);
    size_t length = 0;
    for (const std::string& line : base::Split(head, "\r\n")) {
      if (base::ToLower(line).starts_with("content-length:")) length = std::stoul(line.substr(15));
    }
    while (in.size() < head_end + 4 + length) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    }
    if (line.starts_with("CONNECT ")) return;
    // "POST http://host/path HTTP/1.1" goes upstream as "POST /path HTTP/1.1".
    const size_t target = line.find(' ') + 1;
    const size_t path = line.find('/', line.find("://", target) + 3);
    std::string upstream_head = line.substr(0, target) + line.substr(path);
    upstream_head += head.substr(head.find("\r\n"));
    upstream_head += "\r\nConnection: close\r\n\r\n";

    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(upstream_port_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        SendAll(up, upstream_head) && SendAll(up, std::string_view(in).substr(head_end + 4))) {
      for (;;) {
        const ssize_t n = ::recv(up, buf, sizeof buf, 0);
        if (n <= 0 || !SendAll(client, std::string_view(buf, static_cast<size_t>(n)))) break;
      }
    }
    ::close(up);
  }

  int upstream_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

class NetworkTest : public HeadlessTest {
 protected:
  // The flags of a model at `base_url` over the OpenAI-compatible API.
  std::vector<std::string> At(const std::string& base_url, std::vector<std::string> more) const {
    std::vector<std::string> args = {"-provider", "openai", "-base-url", base_url,
                                     "-model",    "m",      "-token",    kFlagToken};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

// ".test" names never resolve, so only a proxy can reach this provider.
constexpr char kUnresolvable[] = "http://provider.test/v1";

TEST_F(NetworkTest, TheProxyOfTheVariablesCarriesTheRequestUnlessNoProxyCoversTheHost) {
  server_.Reply(FakeReply{.Text = "through the proxy"});
  LoopbackProxy proxy(PortOf(server_.BaseURL()));
  for (const char* variable : {"HTTP_PROXY", "http_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    const Ran ran = Nuvrel(At(kUnresolvable, {"-p", "hi"}), {{variable, proxy.URL()}});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "through the proxy\n");
  }
  const auto lines = proxy.RequestLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "POST http://provider.test/v1/chat/completions HTTP/1.1");

  // NO_PROXY sends it direct, where the name does not resolve: that is said
  // at once, without trying again.
  for (const char* no_proxy : {"provider.test", ".test", "*"}) {
    SCOPED_TRACE(no_proxy);
    const Ran direct =
        Nuvrel(At(kUnresolvable, {"-p", "hi"}), {{"HTTP_PROXY", proxy.URL()}, {"NO_PROXY", no_proxy}});
    EXPECT_EQ(direct.code, 1);
    EXPECT_THAT(direct.err, HasSubstr("lookup provider.test: no such host"));
    EXPECT_THAT(direct.err, Not(HasSubstr("retrying"))) << "an unknown host is not tried again";
  }
  EXPECT_EQ(proxy.RequestLines().size(), 3u);
}

TEST_F(NetworkTest, AModelWithoutABaseURLGoesToItsProvidersPublicEndpoint) {
  // The README's first command, and the same model saved in config.json:
  // the request heads for OpenAI's own host, which the proxy of the
  // variables shows without letting it out.
  LoopbackProxy proxy(PortOf(server_.BaseURL()));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string config_file;
  };
  const std::vector<Case> cases = {
      {"flags", {"-provider", "openai", "-model", "m", "-p", "hi"}, ""},
      {"config.json",
       {"-p", "hi"},
       R"({"models":{"configs":[{"provider":"openai","model":"gpt-4.1",)"
       R"("token_env":"OPENAI_API_KEY"}]}})"},
  };
  const std::string want = "CONNECT api.openai.com:443 HTTP/1.1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::RemoveAll(store_));
    if (!c.config_file.empty()) {
      ASSERT_TRUE(base::MkdirAll(store_, 0700));
      ASSERT_TRUE(base::WriteFile(base::path::Join(store_, "config.json"), c.config_file, 0600));
    }
    const size_t before = proxy.RequestLines().size();
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), NUVREL_BINARY);
    auto started = base::Spawn(
        {.args = std::move(args),
         .dir = workspace_,
         .inherit_env = false,
         .env = Environment({{"HTTPS_PROXY", proxy.URL()}, {"OPENAI_API_KEY", "sk-test"}}),
         .stderr_mode = base::Stdio::kPipe});
    ASSERT_TRUE(started) << started.error().Message();
    // The tunnel fails, which the program tries again for a while: the
    // first attempt is all this needs. A program that ends first sent none.
    base::testkit::WaitUntil(
        [&] {
          return proxy.RequestLines().size() > before ||
                 (*started)->WaitFor(std::chrono::nanoseconds(0)).has_value();
        },
        std::chrono::seconds(60));
    const bool seen = proxy.RequestLines().size() > before;
    (*started)->Terminate(std::chrono::seconds(0));
    std::string err;
    char buf[4096];
    for (auto n = (*started)->ReadStderr(buf, sizeof buf); n && *n > 0;
         n = (*started)->ReadStderr(buf, sizeof buf)) {
      err.append(buf, *n);
    }
    ASSERT_TRUE(seen) << err;
    EXPECT_EQ(proxy.RequestLines().at(before), want) << err;
    if (!c.config_file.empty()) {
      auto stored = base::ReadFile(base::path::Join(store_, "config.json"));
      ASSERT_TRUE(stored);
      EXPECT_THAT(*stored, Not(HasSubstr("api.openai.com"))) << "the default is not saved";
    }
  }

  // Where the program knows no endpoint, it says what to set.
  const Ran ran = Nuvrel({"-provider", "my-llm", "-api", "openai_compatible", "-model", "m",
                          "-token", kFlagToken, "-p", "hi"},
                         {{"HTTPS_PROXY", proxy.URL()}});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_THAT(ran.err, HasSubstr(R"(model "m" (provider "my-llm") has no base URL; set )"
                                 R"(-base-url or base_url in config.json)"));
  EXPECT_THAT(ran.err, Not(HasSubstr("unsupported protocol scheme")));
}

TEST_F(NetworkTest, ALoopbackProviderIsNeverProxied) {
  server_.Reply(FakeReply{.Text = "direct"});
  LoopbackProxy proxy(PortOf(server_.BaseURL()));
  const Ran ran = Nuvrel(OpenAI({"-p", "hi"}), {{"HTTP_PROXY", proxy.URL()}});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "direct\n");
  EXPECT_TRUE(proxy.RequestLines().empty());
}

TEST_F(NetworkTest, AProxyThatFailsIsNamedWithoutItsPassword) {
  const Ran ran = Nuvrel(At(kUnresolvable, {"-p", "hi"}),
                         {{"HTTP_PROXY", "http://user:pr0xy-5ecret@proxy.test:3128"}});
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.err, HasSubstr("proxy \"http://user:***@proxy.test:3128\""));
  EXPECT_THAT(ran.err, HasSubstr("no such host"));
  EXPECT_THAT(ran.err, Not(HasSubstr("pr0xy-5ecret")));
}

TEST_F(NetworkTest, ARateLimitIsWaitedOutAsTheProviderAsksAndSaidOnce) {
  server_.Reply({FakeReply{.Status = 429,
                           .ErrorBody = R"({"error":{"message":"slow down"}})",
                           .ErrorHeaders = {{"Retry-After", "1"}}},
                 FakeReply{.Text = "after the wait"}});
  const Ran ran = Nuvrel(OpenAI({"-p", "hi"}));
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "after the wait\n");
  EXPECT_EQ(ran.err,
            "warning: model request failed (model: http status 429 body={\"error\":{\"message\":"
            "\"slow down\"}}); retrying in 1s (retry 1)\n");
  EXPECT_EQ(ModelRequests().size(), 2u);
}

TEST_F(NetworkTest, AServerThatNeverAnswersEndsAtTheSecondIdleTimeOut) {
  // Held until the server stops, long after the run: the first try ends at
  // the idle time-out and the wait before the next is said; the second ends
  // the run, since every idle time-out costs the whole bound (minutes by
  // default).
  auto never = std::make_shared<base::Latch>();
  server_.Reply(FakeReply{.Text = "never sent", .Await = never});
  const Ran ran = Nuvrel(OpenAI({"-p", "hi"}), {{"NUVREL_IDLE_TIMEOUT", "2s"}});
  EXPECT_EQ(ran.code, 1) << ran.out;
  EXPECT_EQ(ModelRequests().size(), 2u);
  const std::vector<std::string> lines = base::Split(base::TrimSpace(ran.err), "\n");
  ASSERT_EQ(lines.size(), 2u) << ran.err;
  EXPECT_THAT(lines[0], HasSubstr("idle time-out: no data from the server for 2s"));
  EXPECT_THAT(lines[0], HasSubstr("); retrying in 1s (retry 1)"));
  EXPECT_THAT(lines[1], HasSubstr("model: llm request failed after 1 retries: "));
  EXPECT_THAT(lines[1], HasSubstr("idle time-out: no data from the server for 2s"));
}

TEST_F(NetworkTest, ProviderKeyVariablesOfTheCommandLine) {
  // Each provider /connect offers reads its own variable on the command
  // line too; the fake records what the request presented.
  base::testkit::TestServer gemini;
  gemini.Reply("POST", "/v1beta/models/m:streamGenerateContent", 400, "{}");
  struct Case {
    std::string provider, variable, base_url, header;
    std::function<std::string()> seen;
  };
  const std::vector<Case> cases = {
      {"openrouter", "OPENROUTER_API_KEY", server_.OpenAIBaseURL(), "Authorization",
       [&] {
         auto requests = ModelRequests();
         return requests.empty() ? std::string() : requests.back().Raw.Header("Authorization");
       }},
      {"gemini", "GEMINI_API_KEY", gemini.BaseURL() + "/v1beta", "x-goog-api-key",
       [&] {
         auto requests = gemini.Requests();
         return requests.empty() ? std::string() : requests.back().Header("x-goog-api-key");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    const std::string key = "key-of-" + c.provider;
    const Ran ran = Nuvrel({"-provider", c.provider, "-base-url", c.base_url, "-model", "m", "-p",
                            "hi"},
                           {{c.variable, key}});
    EXPECT_THAT(ran.err, Not(HasSubstr("requires --api")));
    EXPECT_THAT(c.seen(), HasSubstr(key));
  }
}

}  // namespace
}  // namespace nuvrel::e2e
