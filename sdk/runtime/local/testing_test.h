#pragma once
// Fakes and a fixture shared by the runtime's tests: a session store in a
// temporary directory with a fixed clock, and agents driven by a function.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context/context.h"
#include "base/fs/fs.h"
#include "base/sync/latch.h"
#include "base/testing/temp_dir.h"
#include "base/time/clock.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/context.h"
#include "sdk/runtime/runtime.h"
#include "sdk/sandbox/sandbox.h"
#include "sdk/session/file/store.h"

namespace nuvrel::sdk::runtime {
inline void PrintTo(const RunState& state, std::ostream* os) {
  *os << base::MustMarshal(ToJson(state));
}
}  // namespace nuvrel::sdk::runtime

namespace nuvrel::sdk::runtime::local::testing {

using AgentBody = std::function<void(std::shared_ptr<const runtime::Context>,
                                     const base::Yield2<session::Event, base::Error>&)>;

// An agent whose events come from a function.
class FuncAgent final : public runtime::Agent {
 public:
  explicit FuncAgent(AgentBody body) : body_(std::move(body)) {}
  std::string Name() const override { return "func"; }
  base::Seq2<session::Event, base::Error> Run(std::shared_ptr<const runtime::Context> ctx) override {
    return [body = body_, ctx](const base::Yield2<session::Event, base::Error>& yield) {
      body(ctx, yield);
    };
  }

 private:
  AgentBody body_;
};

inline std::shared_ptr<runtime::Agent> MakeAgent(AgentBody body) {
  return std::make_shared<FuncAgent>(std::move(body));
}

// An agent factory that hands out agents built by a function, and remembers
// the `AgentSpec`s it was given.
class FuncFactory final : public runtime::AgentFactory {
 public:
  using Build = std::function<base::Result<std::shared_ptr<runtime::Agent>>(const AgentSpec&)>;
  FuncFactory() = default;
  explicit FuncFactory(Build build) : build_(std::move(build)) {}

  base::Result<std::shared_ptr<runtime::Agent>> NewAgent(const base::Context&,
                                                         const AgentSpec& spec) override {
    {
      std::lock_guard lk(mu_);
      specs_.push_back(spec);
    }
    if (!build_) return MakeAgent([](auto, const auto&) {});
    return build_(spec);
  }
  std::vector<AgentSpec> specs() const {
    std::lock_guard lk(mu_);
    return specs_;
  }

 private:
  Build build_;
  mutable std::mutex mu_;
  std::vector<AgentSpec> specs_;
};

// A JSON value from its text; a test failure when it does not parse.
inline base::Json J(std::string_view text) {
  auto parsed = base::Parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(base::Json());
}

// An approval requester whose answers come from a function (approving
// everything without one); it records every request.
class FakeRequester final : public runtime::ApprovalRequester {
 public:
  using Answer = std::function<base::Result<ApprovalResponse>(const base::Context&,
                                                               const ApprovalRequest&)>;
  explicit FakeRequester(Answer answer = nullptr) : answer_(std::move(answer)) {}

  base::Result<ApprovalResponse> RequestApproval(const base::Context& ctx,
                                                 const ApprovalRequest& request) override {
    {
      std::lock_guard lk(mu_);
      requests_.push_back(request);
    }
    if (!answer_) return ApprovalResponse{.Outcome = "selected", .OptionID = "allow_once",
                                          .Approved = true};
    return answer_(ctx, request);
  }
  std::vector<ApprovalRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<ApprovalRequest> requests_;
};

// A sandbox backend that runs nothing: it describes itself as given and
// answers every command with "hi". It records the commands.
class FakeSandbox final : public sandbox::Runtime {
 public:
  explicit FakeSandbox(sandbox::Descriptor descriptor) : descriptor_(std::move(descriptor)) {}

  base::Status Close() override { return base::Ok(); }
  sandbox::Descriptor Describe() override { return descriptor_; }
  std::shared_ptr<sandbox::FileSystem> FileSystem() override { return nullptr; }
  std::shared_ptr<sandbox::FileSystem> FileSystemFor(const sandbox::Constraints&) override {
    return nullptr;
  }
  base::Result<std::shared_ptr<sandbox::Session>> OpenSession(const std::string&) override {
    return std::unexpected(base::Error::New("fake sandbox: no sessions"));
  }
  base::Result<std::shared_ptr<sandbox::Session>> OpenSessionRef(const sandbox::SessionRef&) override {
    return std::unexpected(base::Error::New("fake sandbox: no sessions"));
  }
  sandbox::CommandOutcome Run(const base::Context&, const sandbox::CommandRequest& request) override {
    {
      std::lock_guard lk(mu_);
      commands_.push_back(request.Command);
    }
    return {.Result = {.Stdout = "hi\n",
                       .Route = request.Constraints.Route,
                       .Backend = descriptor_.Backend}};
  }
  base::Result<std::shared_ptr<sandbox::Session>> Start(const base::Context&,
                                                        const sandbox::CommandRequest&) override {
    return std::unexpected(base::Error::New("fake sandbox: no sessions"));
  }
  sandbox::Status Status() override { return {}; }
  std::vector<sandbox::Backend> SupportedBackends() override { return {descriptor_.Backend}; }

  std::vector<std::string> commands() const {
    std::lock_guard lk(mu_);
    return commands_;
  }

 private:
  const sandbox::Descriptor descriptor_;
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
};

// Builds a FakeSandbox under a name, or fails with `err` when one is given.
class FakeBackendFactory final : public sandbox::BackendFactory {
 public:
  FakeBackendFactory(sandbox::Backend name, sandbox::Descriptor descriptor, base::Error err = {})
      : name_(std::move(name)), descriptor_(std::move(descriptor)), err_(std::move(err)) {}
  sandbox::Backend Backend() override { return name_; }
  base::Result<std::shared_ptr<sandbox::Runtime>> Build(const sandbox::Config&) override {
    if (err_) return std::unexpected(err_);
    built_ = std::make_shared<FakeSandbox>(descriptor_);
    return built_;
  }
  std::shared_ptr<FakeSandbox> built() const { return built_; }

 private:
  sandbox::Backend name_;
  sandbox::Descriptor descriptor_;
  base::Error err_;
  std::shared_ptr<FakeSandbox> built_;
};

inline session::Event AssistantEvent(std::string text) {
  session::Event event;
  event.Type = session::kEventTypeAssistant;
  event.Message = model::NewTextMessage(model::kRoleAssistant, text);
  event.Text = std::move(text);
  return event;
}

// Reads a handle to its end.
struct Drained {
  std::vector<session::Event> events;
  std::vector<base::Error> errors;
  std::vector<bool> is_error;  // per item, in order
};
inline Drained Drain(runtime::Runner& handle) {
  Drained out;
  handle.Events()([&](session::Event event, base::Error err) {
    out.is_error.push_back(static_cast<bool>(err));
    if (err) {
      out.errors.push_back(err);
    } else {
      out.events.push_back(std::move(event));
    }
    return true;
  });
  return out;
}

// Polls until `pred` holds or five seconds pass.
inline bool Eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// A directory "w" holding the link "data" to the directory "shared" beside it.
struct LinkedWorkspace {
  base::testkit::TempDir dir;
  std::string workspace = dir.Join("w");
  std::string target;  // "shared", resolved as the file system has it

  LinkedWorkspace() {
    EXPECT_TRUE(base::MkdirAll(dir.Join("shared"), 0700));
    EXPECT_TRUE(base::MkdirAll(workspace, 0700));
    EXPECT_EQ(::symlink(dir.Join("shared").c_str(), dir.Join("w/data").c_str()), 0);
    char* real = ::realpath(dir.Join("shared").c_str(), nullptr);
    EXPECT_NE(real, nullptr);
    target = real != nullptr ? real : "";
    std::free(real);
  }
};

inline const base::Time kStart = base::Time::Date(2026, 3, 1, 10, 0, 0, 0, 0);

// A file session store in a temporary directory, a clock that stands still,
// and a helper to start sessions.
class StoreFixture : public ::testing::Test {
 protected:
  StoreFixture()
      : clock_(std::make_shared<base::FakeClock>(kStart)),
        store_(session::file::NewStore(dir_.path(), nullptr, nullptr, clock_)),
        sessions_(session::file::NewService(store_)) {}

  session::Session StartSession(std::string id = "s1", std::string cwd = "/w") {
    auto started = sessions_->StartSession(
        ctx_, {.AppName = "app",
               .UserID = "u",
               .Workspace = {.Key = "ws", .CWD = std::move(cwd)},
               .PreferredSessionID = std::move(id)});
    EXPECT_TRUE(started) << started.error().Message();
    return started.value_or(session::Session{});
  }

  RuntimeConfig Config(std::shared_ptr<runtime::AgentFactory> factory = nullptr) {
    return RuntimeConfig{.Sessions = sessions_,
                         .AgentFactory = factory ? factory : std::make_shared<FuncFactory>(),
                         .Clock = clock_};
  }

  std::shared_ptr<Runtime> NewRuntime(RuntimeConfig config) {
    auto rt = New(std::move(config));
    EXPECT_TRUE(rt) << rt.error().Message();
    return rt.value_or(nullptr);
  }

  base::Context ctx_;
  base::testkit::TempDir dir_;
  std::shared_ptr<base::FakeClock> clock_;
  std::shared_ptr<session::file::Store> store_;
  std::shared_ptr<session::Service> sessions_;
};

}  // namespace nuvrel::sdk::runtime::local::testing
