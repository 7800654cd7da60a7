#pragma once
// A terminal program: one update loop that owns the model, input decoded on
// a reader thread, commands on a growing pool, one-shot timers on one timer
// thread, and frames drawn at most once per frame interval when the view
// changed. A stop from outside (SIGTSTP) gives the terminal back first, and
// a continue takes it again and draws the whole screen.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context/context.h"
#include "base/sync/task_group.h"
#include "base/term/model.h"
#include "base/term/style/profile.h"
#include "base/term/terminal.h"

namespace nuvrel::base::term {

struct ProgramOptions {
  int input_fd = 0;  // < 0: no input
  int output_fd = 1;
  int fps = 60;
  // A pause this long after ESC or an unfinished sequence resolves it, and
  // ends a paste whose end marker has come.
  std::chrono::milliseconds esc_timeout{50};
  // A paste whose end marker has not come goes on through pauses shorter
  // than this: a paste over ssh stalls for seconds when segments are lost
  // (TCP resends after 1, 2 and 4 s), and what follows a stall must stay
  // text. A start marker with no end at all (pasted where the terminal does
  // not bracket) gives the keys back after this much quiet.
  std::chrono::milliseconds paste_stall{10000};
  EnvLookup env;  // for the colour profile; the process environment when empty
};

class Program {
 public:
  Program(std::shared_ptr<Model> model, ProgramOptions options = {});
  // Joins every thread: commands still running are waited for, so the owner
  // cancels long work first.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs until a quit or until `ctx` ends; the terminal is restored on return.
  Status Run(const Context& ctx);

  // Delivers `msg` to Update; safe from any thread, never blocks. Messages
  // sent after the program ended are dropped.
  void Send(Msg msg);
  // Bytes written to the output between two frames, never inside one.
  void WriteRaw(std::string bytes);
  void Quit() { Send(QuitMsg{}); }

 private:
  void Dispatch(Cmd cmd);
  void TimerLoop();
  void InputLoop(const TerminalSession& session, int wake, int signals);
  void AddTimer(const TickMsg& tick);

  std::shared_ptr<Model> model_;
  ProgramOptions options_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> queue_;
  std::string raw_;
  bool closed_ = false;
  bool last_alt_screen_ = false;

  std::mutex timer_mu_;
  std::condition_variable timer_cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<Msg(Time)>> timers_;
  bool timer_stop_ = false;

  std::thread timer_thread_;
  std::thread input_thread_;
  TaskGroup commands_{std::chrono::seconds(2)};
};

}  // namespace nuvrel::base::term
