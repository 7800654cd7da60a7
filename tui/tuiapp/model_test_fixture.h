#pragma once
// A model built with a fixed environment and driven by the headless harness,
// whose fake clock the model reads, for the shell's tests.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/term/harness.h"
#include "base/text/text.h"
#include "base/time/clock.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp::modeltest {

using Env = std::map<std::string, std::string>;

// A clock the harness moves: the model is built before the harness, so it
// reads the harness's clock through this once the harness exists.
class HarnessClock : public base::Clock {
 public:
  base::Time Now() const override { return target_ ? target_->Now() : base::Time(); }
  void Follow(base::FakeClock& c) { target_ = &c; }

 private:
  base::FakeClock* target_ = nullptr;
};

inline ModelOptions testOptions(Env env, std::shared_ptr<base::Clock> clock = nullptr) {
  ModelOptions o;
  o.theme_sources.getenv = [env =
                                std::move(env)](std::string_view k) -> std::optional<std::string> {
    auto it = env.find(std::string(k));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  o.theme_sources.is_terminal = [](int) { return false; };
  o.wsl_sources.getenv = [](std::string_view) { return std::nullopt; };
  o.wsl_sources.read_file = [](const std::string&) { return std::nullopt; };
  if (clock) o.clock = std::move(clock);
  return o;
}

inline Config baseConfig() {
  Config cfg;
  cfg.AppName = "NUVREL";
  cfg.Version = "1.2.3";
  cfg.Workspace = "/srv/project";
  cfg.ShowWelcomeCard = true;
  cfg.Commands = {"help", " ", "model", "new"};
  cfg.ColorProfile = base::term::Profile::kTrueColor;
  return cfg;
}

// The test configuration without the welcome card, so the transcript holds
// only what a test puts there.
inline Config withoutCard() {
  Config cfg = baseConfig();
  cfg.ShowWelcomeCard = false;
  return cfg;
}

inline base::term::KeyMsg key(char32_t code, std::uint8_t mods = base::term::kModNone,
                              std::string text = "") {
  base::term::KeyMsg k;
  k.code = code;
  k.mods = mods;
  k.text = std::move(text);
  return k;
}
inline base::term::KeyMsg ctrl(char32_t c) {
  return key(c, base::term::kModCtrl);
}
inline base::term::KeyMsg typed(char c) {
  return key(static_cast<char32_t>(c), base::term::kModNone, std::string(1, c));
}

struct Fixture {
  explicit Fixture(Config cfg = baseConfig(), Env env = {{"NUVREL_THEME", "dark"}}, int w = 80,
                   int h = 24)
      : clock(std::make_shared<HarnessClock>()),
        model(NewModel(std::move(cfg), testOptions(std::move(env), clock))),
        harness(model, w, h) {
    clock->Follow(harness.clock());
  }
  std::shared_ptr<HarnessClock> clock;
  std::shared_ptr<Model> model;
  base::term::Harness harness;
};

// The open prompt drawn and its guard time over: what comes next is pressed
// for it.
inline void showPrompt(base::term::Harness& h) {
  h.view();
  h.Advance(kPromptInputGuard);
}

// Enter as a user presses it to send `line`: a bare "/word" that the command
// list completed to "/word " takes a second Enter.
inline void pressEnterToSend(base::term::Harness& h, const Model& m, const std::string& line) {
  h.Send(key(base::term::kKeyEnter));
  const std::string word = base::TrimSpace(line);
  if (word.starts_with('/') && word.find(' ') == std::string::npos &&
      m.textarea().Value() == word + " ") {
    h.Send(key(base::term::kKeyEnter));
  }
}

}  // namespace nuvrel::tui::tuiapp::modeltest
