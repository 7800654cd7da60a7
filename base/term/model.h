#pragma once
// The model of a terminal program and the commands its update returns: work
// run off the update loop whose message comes back, batches, one-shot timers,
// quitting and the background-colour question.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/term/msg.h"
#include "base/time/duration.h"
#include "base/time/time.h"

namespace nuvrel::base::term {

// Work run off the update loop; the message it answers is delivered to
// Update. An empty Cmd does nothing; a Cmd may answer an empty Msg.
using Cmd = std::function<Msg()>;

enum class MouseMode { kNone, kCellMotion, kAllMotion };
enum class CursorShape { kBlock, kUnderline, kBar };

struct Cursor {
  int x = 0, y = 0;  // cells from 0 at the top left
  CursorShape shape = CursorShape::kBlock;
  bool blink = true;
  std::optional<Color> color;
  bool operator==(const Cursor&) const = default;
};

// What the program shows, and the terminal settings that go with it; a
// setting is changed only when it differs from the last frame's.
struct View {
  std::string content;
  bool alt_screen = false;  // with autowrap off while it is on
  MouseMode mouse = MouseMode::kNone;
  bool report_focus = false;
  // Key presses, repeats and releases reported apart (kitty's flags, and
  // modifyOtherKeys for terminals such as tmux).
  bool keyboard_enhancement = false;
  std::string title;
  std::optional<Cursor> cursor;  // hidden when absent
  bool operator==(const View&) const = default;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual View Render() const = 0;
  // Asked after each Update: false when that update changed nothing the view
  // shows, so the loop composes no frame for it (an idle timer that only
  // re-arms itself costs nothing). Models that do not track it are redrawn
  // after every message.
  virtual bool ViewChanged() const { return true; }
  // Called once the frame of the last Render is on the terminal (written,
  // or unchanged), with the time: what it shows is before the user from
  // then on.
  virtual void Drawn(Time /*at*/) {}
};

// The messages behind the commands below; the loop handles them itself.
struct BatchMsg {
  std::vector<Cmd> cmds;
};
struct TickMsg {
  Duration after{};
  std::function<Msg(Time)> fire;
};
struct BackgroundColorRequestMsg {};

// Runs the non-empty members at once, each result delivered on its own.
Cmd Batch(std::vector<Cmd> cmds);
// Calls `fire` once, `after` from now, with the time it fires; its answer is delivered.
Cmd Tick(Duration after, std::function<Msg(Time)> fire);
// Ends the program.
Cmd Quit();
// Asks the terminal for its background colour: a BackgroundColorMsg follows.
Cmd RequestBackgroundColor();

}  // namespace nuvrel::base::term
