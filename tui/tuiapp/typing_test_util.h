#pragma once
// Typing into a model on the headless harness, one key at a time.

#include <string_view>

#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp::modeltest {

inline void typeKeys(Fixture& f, std::string_view text) {
  for (char c : text) f.harness.Send(typed(c));
}
inline void pressKey(Fixture& f, char32_t code) {
  f.harness.Send(key(code));
}

}  // namespace nuvrel::tui::tuiapp::modeltest
