#pragma once
// The shell's keyboard vocabulary: 22 named bindings built once with the
// model, the look of the one-line key help, the keys the footer offers in
// each state and the help line under a list, the Windows Subsystem for Linux
// check that swaps the paste keys, and the palette's command rows.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/term/widget/help.h"
#include "base/term/widget/key.h"
#include "base/term/widget/list.h"
#include "tui/tuikit/theme.h"

namespace nuvrel::tui::tuiapp {

using base::term::KeyBinding;

struct appKeyMap {
  KeyBinding Send;
  KeyBinding InsertNewline;
  KeyBinding Queue;
  KeyBinding Interrupt;
  KeyBinding Mode;
  KeyBinding HistoryPrev;
  KeyBinding HistoryNext;
  KeyBinding ChoosePrev;
  KeyBinding ChooseNext;
  KeyBinding Accept;
  KeyBinding Complete;
  KeyBinding ImagePaste;
  KeyBinding TextPaste;
  KeyBinding Clear;
  KeyBinding Back;
  KeyBinding OverlayScroll;
  KeyBinding OverlayClose;
  KeyBinding PageUp;
  KeyBinding PageDown;
  KeyBinding HalfPageUp;
  KeyBinding HalfPageDown;
  KeyBinding Quit;
};

// All 22 enabled; under WSL image paste moves to ctrl+alt+v and ctrl+v pastes text.
appKeyMap defaultKeyMap(bool wsl);

// The fixed names are accepted whatever the binding holds.
bool matchesInsertNewlineKey(const base::term::KeyMsg& key, const KeyBinding& binding);
bool matchesModeKey(const base::term::KeyMsg& key, const KeyBinding& binding);

// Two-space separators, "…", bold key labels and quiet descriptions.
void configureHelpStyles(base::term::Help* help, const tuikit::Theme& theme);

// What decides the keys the footer offers, tested in this order.
struct footerHelpState {
  bool promptOpen = false;        // a prompt modal, with or without choices
  bool sideQuestionOpen = false;  // the side-question overlay
  bool listOpen = false;          // the palette, a picker or a completion list
  bool running = false;
};
// The enabled bindings of the first state that applies: a prompt offers
// accept and back, the side question its close, a list back, a running turn
// the mode and the interrupt, an idle shell the mode.
std::vector<KeyBinding> footerHelpBindings(const appKeyMap& keys, const footerHelpState& state);

// `lead` (trimmed), two spaces and the one-line help of the list keys
// (select, apply, fill) that are enabled; either part alone when the other is
// empty.
std::string overlayHelpLine(const base::term::Help& help, const appKeyMap& keys,
                            std::string_view lead);

// What WSL detection reads; the defaults are the process environment and
// the file system.
struct WSLSources {
  std::function<std::optional<std::string>(std::string_view)> getenv;
  std::function<std::optional<std::string>(const std::string&)> read_file;
};
WSLSources DefaultWSLSources();
bool isWSL(const WSLSources& sources = DefaultWSLSources());

// One palette row: "/name", "Run slash command name", filtered by the name.
class commandItem : public base::term::ListItem {
 public:
  explicit commandItem(std::string name) : name(std::move(name)) {}
  std::string Title() const override { return "/" + name; }
  std::string Description() const override { return "Run slash command " + name; }
  std::string FilterValue() const override { return name; }

  std::string name;
};

}  // namespace nuvrel::tui::tuiapp
