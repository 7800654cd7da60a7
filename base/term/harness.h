#pragma once
// Runs a Model without a terminal, for tests: messages in, commands run at
// once or kept for the test to run, ticks on a fake clock, and the last view
// read back with ParseStyled.

#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "base/term/model.h"
#include "base/term/style/parse.h"
#include "base/time/clock.h"

namespace nuvrel::base::term {

class Harness {
 public:
  // Delivers WindowSizeMsg{width, height} and runs Init's command.
  explicit Harness(std::shared_ptr<Model> model, int width = 80, int height = 24);

  // Delivers `msg` as the program would, then everything it leads to.
  void Send(Msg msg);
  // Runs a command as the program would and delivers its answer.
  void Run(const Cmd& cmd);
  // Moves the fake clock on; due ticks fire in order, each once.
  void Advance(Duration d);

  // When on, commands returned by Update are kept instead of run.
  void CaptureCommands(bool on) { capture_ = on; }
  std::vector<Cmd> TakeCommands();

  bool quit() const { return quit_; }
  int background_requests() const { return background_requests_; }
  FakeClock& clock() { return clock_; }
  // The view, drawn now.
  View view() const;
  // The last view's content, parsed.
  std::vector<StyledRow> Screen() const { return ParseStyled(view().content); }
  // The visible text of the last view, rows joined with line feeds.
  std::string ScreenText() const;

 private:
  void Deliver(Msg msg);
  void Pump();

  std::shared_ptr<Model> model_;
  FakeClock clock_;
  bool capture_ = false;
  bool quit_ = false;
  int background_requests_ = 0;
  std::deque<Msg> pending_;
  std::vector<Cmd> captured_;
  std::multimap<Time, std::function<Msg(Time)>, bool (*)(const Time&, const Time&)> timers_{
      [](const Time& a, const Time& b) { return a.Before(b); }};
};

}  // namespace nuvrel::base::term
