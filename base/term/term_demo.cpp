// A test-only terminal program that shows the names of the events it gets:
// the window size, the last key and a list of recent events. "q" quits and
// "ctrl+\" aborts (to check the terminal is restored after a crash).
// `--kbd` asks for keyboard enhancement.
#include <cstdlib>
#include <cstring>
#include <deque>

#include "base/term/program.h"

namespace {

using namespace nuvrel::base;
using namespace nuvrel::base::term;

class Demo : public Model {
 public:
  explicit Demo(bool kbd) : kbd_(kbd) {}

  Cmd Init() override { return nullptr; }

  Cmd Update(const Msg& msg) override {
    if (const auto* s = msg.As<WindowSizeMsg>()) {
      width_ = s->width;
      height_ = s->height;
    } else if (const auto* k = msg.As<KeyMsg>()) {
      if (k->event == KeyEvent::kRelease) return nullptr;
      const std::string name = k->String();
      if (name == "q") return Quit();
      if (name == "ctrl+\\") std::abort();
      Add("key:" + name);
    } else if (const auto* p = msg.As<PasteMsg>()) {
      std::string text;
      for (char c : p->text) text += c == '\n' ? std::string("\\n") : std::string(1, c);
      Add("paste:" + text);
    } else if (msg.Is<FocusMsg>()) {
      Add("focus");
    } else if (msg.Is<BlurMsg>()) {
      Add("blur");
    }
    return nullptr;
  }

  View Render() const override {
    View v;
    v.alt_screen = true;
    v.keyboard_enhancement = kbd_;
    v.title = "term demo";
    v.content = "size " + std::to_string(width_) + "x" + std::to_string(height_) + "\n";
    for (const std::string& e : events_) v.content += e + "\n";
    v.content += "end";
    return v;
  }

 private:
  void Add(std::string event) {
    events_.push_back(std::move(event));
    while (events_.size() > 12) events_.pop_front();
  }

  bool kbd_;
  int width_ = 0, height_ = 0;
  std::deque<std::string> events_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool kbd = argc > 1 && std::strcmp(argv[1], "--kbd") == 0;
  Program program(std::make_shared<Demo>(kbd));
  const auto st = program.Run(Context::Background());
  return st ? 0 : 1;
}
