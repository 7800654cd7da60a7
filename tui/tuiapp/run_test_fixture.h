#pragma once
// The shell with a back end whose ExecuteLine blocks until the test releases
// the line, as a real turn does: run commands are started on threads of
// their own, and their results are handed to the model when the test says.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tui/narrative/narrative_blocks.h"
#include "tui/transcript/turn_blocks.h"
#include "tui/tuiapp/model.h"
#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp {

namespace runtest {

using base::term::Cmd;
using base::term::Msg;

inline constexpr auto kNeverReleased = std::chrono::seconds(10);

// The back end: every call is recorded and waits for its line's release
// (bounded, so a broken model fails the test rather than hanging it).
class GatedBackend {
 public:
  TaskResultMsg execute(const driver::Submission& sub) {
    std::unique_lock lk(mu_);
    calls_.push_back(sub);
    cv_.notify_all();
    if (!cv_.wait_for(lk, kNeverReleased,
                      [&] { return closing_ || released_.contains(sub.Text); })) {
      return TaskResultMsg{.Err = base::Error::New("fake: never released")};
    }
    if (!released_.contains(sub.Text)) return TaskResultMsg{};
    TaskResultMsg r = released_[sub.Text];
    released_.erase(sub.Text);
    return r;
  }
  void release(const std::string& line, TaskResultMsg result = {}) {
    std::lock_guard lk(mu_);
    released_[line] = std::move(result);
    cv_.notify_all();
  }
  // Every call still waiting, and every later one, returns at once.
  void releaseAll() {
    std::lock_guard lk(mu_);
    closing_ = true;
    cv_.notify_all();
  }
  std::vector<driver::Submission> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.Text);
    return out;
  }
  // Waits until `n` calls have arrived.
  bool waitCalls(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kNeverReleased, [&] { return calls_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<driver::Submission> calls_;
  std::map<std::string, TaskResultMsg> released_;
  bool closing_ = false;
};

inline Config runConfig() {
  Config cfg = modeltest::baseConfig();
  cfg.ShowWelcomeCard = false;
  cfg.Commands = {"help", "status", "connect", "btw", "new"};
  return cfg;
}

struct Fixture {
  explicit Fixture(Config cfg = runConfig(), int h = 24)
      : backend(std::make_shared<GatedBackend>()),
        clock(std::make_shared<modeltest::HarnessClock>()),
        model(NewModel(withBackend(std::move(cfg), backend),
                       modeltest::testOptions({{"NUVREL_THEME", "dark"}}, clock))),
        harness(model, 80, h) {
    clock->Follow(harness.clock());
    harness.CaptureCommands(true);
  }
  ~Fixture() {
    backend->releaseAll();
    for (;;) {
      std::thread t;
      {
        std::lock_guard lk(mu);
        if (threads.empty()) break;
        t = std::move(threads.back());
        threads.pop_back();
      }
      t.join();
    }
  }

  static Config withBackend(Config cfg, const std::shared_ptr<GatedBackend>& b) {
    if (!cfg.ExecuteLine) {
      cfg.ExecuteLine = [b](const driver::Submission& s) { return b->execute(s); };
    }
    cfg.CancelRunning = [] { return true; };
    return cfg;
  }

  // Starts every command the model returned so far, each on its own thread
  // (the members of a batch too).
  void launch() {
    for (Cmd& cmd : harness.TakeCommands()) spawn(std::move(cmd));
  }
  void spawn(Cmd cmd) {
    std::lock_guard lk(mu);
    threads.emplace_back([this, cmd = std::move(cmd)] {
      Msg m = cmd();
      if (const auto* batch = m.As<base::term::BatchMsg>()) {
        for (const Cmd& c : batch->cmds) {
          if (c) spawn(c);
        }
        return;
      }
      std::lock_guard lk(mu);
      answers.push_back(std::move(m));
      cv.notify_all();
    });
  }
  // Releases the line and hands its result to the model.
  void finish(const std::string& line, TaskResultMsg result = {}) {
    backend->release(line, std::move(result));
    harness.Send(nextResult());
    launch();
  }
  Msg nextResult() { return next<TaskResultMsg>(); }
  // Waits for the first answer of type T a launched command gave.
  template <typename T>
  Msg next() {
    std::unique_lock lk(mu);
    Msg found;
    cv.wait_for(lk, kNeverReleased, [&] {
      for (auto it = answers.begin(); it != answers.end(); ++it) {
        if (it->Is<T>()) {
          found = std::move(*it);
          answers.erase(it);
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(found.Is<T>()) << "no command answered";
    return found;
  }

  void type(const std::string& text) { harness.Send(base::term::PasteMsg{text}); }
  void enter(const std::string& text) {
    type(text);
    modeltest::pressEnterToSend(harness, *model, text);
    launch();
  }

  // The transcript's log lines, and the dividers as "--" plus their label.
  std::vector<std::string> transcript() {
    std::vector<std::string> out;
    for (const BlockPtr& b : model->doc().Blocks()) {
      if (const auto* line = dynamic_cast<const TranscriptBlock*>(b.get())) {
        if (!line->Raw.empty()) out.push_back(line->Raw);
      } else if (const auto* div = dynamic_cast<const DividerBlock*>(b.get())) {
        out.push_back("--" + div->Label);
      } else if (const auto* turn = dynamic_cast<const MainACPTurnBlock*>(b.get())) {
        std::string text;
        for (const SubagentEvent& ev : turn->Events()) {
          if (ev.Kind == SubagentEventKind::Narrative) text += ev.Text;
        }
        if (!text.empty()) out.push_back(text);
      }
    }
    return out;
  }

  std::shared_ptr<GatedBackend> backend;
  std::shared_ptr<modeltest::HarnessClock> clock;
  std::shared_ptr<Model> model;
  base::term::Harness harness;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Msg> answers;
  std::vector<std::thread> threads;
};

}  // namespace runtest
}  // namespace nuvrel::tui::tuiapp
