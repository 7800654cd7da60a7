#pragma once
// A spinner: frames shown in turn, moved on by its own one-shot timer. Each
// tick carries the spinner's id and a sequence number, so a tick meant for
// another spinner, or one left over after a restart, changes nothing.

#include <string>
#include <vector>

#include "base/term/model.h"
#include "base/term/style/style.h"
#include "base/time/duration.h"

namespace nuvrel::base::term {

struct SpinnerTickMsg {
  int id = 0;
  int seq = 0;
};

class Spinner {
 public:
  Spinner();
  Spinner(std::vector<std::string> frames, Duration interval);

  // The ten braille frames.
  static std::vector<std::string> DotFrames();

  // Starts (or restarts) the timer: ticks of earlier timers are then stale.
  Cmd Tick();
  // Advances one frame on this spinner's current tick and schedules the next.
  Cmd Update(const Msg& msg);
  std::string View() const;

  int id() const { return id_; }
  int frame() const { return frame_; }
  Duration interval() const { return interval_; }
  void SetStyle(Style s) { style_ = std::move(s); }

 private:
  Cmd schedule();

  int id_;
  int seq_ = 0;
  int frame_ = 0;
  std::vector<std::string> frames_;
  Duration interval_;
  Style style_;
};

}  // namespace nuvrel::base::term
