/*
 * Builds the default key bindings, chooses which of them the footer and list help show in each
 * state, styles the help line and detects the Windows Subsystem for Linux. defaultKeyMap takes the
 * WSL answer as its argument, since it decides the paste keys. Help bindings are copied out of the
 * map, and disabled ones are left out.
 */
#include "tui/composer/keymap.h"

#include "base/fs/fs.h"
#include "base/text/text.h"

namespace nuvrel::tui::tuiapp {

appKeyMap defaultKeyMap(bool wsl) {
  appKeyMap k;
  // Send, Queue and Accept all answer enter, so the map alone does not say which action an enter
  // press takes.
  k.Send = KeyBinding({"enter"}, "enter", "send");
  k.InsertNewline = KeyBinding({"shift+enter", "ctrl+j"}, "shift+enter", "newline");
  k.Queue = KeyBinding({"enter"}, "enter", "queue");
  k.Interrupt = KeyBinding({"esc"}, "esc", "interrupt");
  k.Mode = KeyBinding({"shift+tab", "backtab", "ctrl+o"}, "shift+tab", "mode");
  k.HistoryPrev = KeyBinding({"up"}, "↑", "history");
  k.HistoryNext = KeyBinding({"down"}, "↓", "draft");
  k.ChoosePrev = KeyBinding({"up"}, "↑/↓", "select");
  k.ChooseNext = KeyBinding({"down"}, "↑/↓", "select");
  k.Accept = KeyBinding({"enter"}, "enter", "apply");
  k.Complete = KeyBinding({"tab"}, "tab", "fill");
  // Under WSL ctrl+v pastes text and image paste moves to ctrl+alt+v; elsewhere ctrl+v is the
  // image key and text paste uses super+v, cmd+v, ctrl+shift+v or shift+insert.
  if (wsl) {
    k.ImagePaste = KeyBinding({"ctrl+alt+v"}, "ctrl+alt+v", "image");
    k.TextPaste = KeyBinding({"ctrl+v", "ctrl+shift+v", "shift+insert"}, "ctrl+v", "text");
  } else {
    k.ImagePaste = KeyBinding({"ctrl+v"}, "ctrl+v", "image");
    k.TextPaste = KeyBinding({"super+v", "cmd+v", "ctrl+shift+v", "shift+insert"}, "paste", "text");
  }
  k.Clear = KeyBinding({"ctrl+u"}, "ctrl+u", "clear");
  k.Back = KeyBinding({"esc"}, "esc", "close");
  k.OverlayScroll = KeyBinding({"up", "down"}, "↑/↓", "scroll");
  k.OverlayClose = KeyBinding({"esc"}, "esc", "close");
  k.PageUp = KeyBinding({"pgup"}, "pgup", "scroll");
  k.PageDown = KeyBinding({"pgdown"}, "pgdn", "scroll");
  k.HalfPageUp = KeyBinding({"shift+pgup"}, "shift+pgup", "½ scroll");
  k.HalfPageDown = KeyBinding({"shift+pgdown"}, "shift+pgdn", "½ scroll");
  k.Quit = KeyBinding({"ctrl+c"}, "ctrl+c", "quit");
  return k;
}

bool matchesInsertNewlineKey(const base::term::KeyMsg& key, const KeyBinding& binding) {
  const std::string name = key.String();
  // The fixed names are checked besides the binding, so shift+enter and ctrl+j insert a line feed
  // even when the binding holds other keys.
  return binding.Matches(key) || name == "shift+enter" || name == "ctrl+j";
}

bool matchesModeKey(const base::term::KeyMsg& key, const KeyBinding& binding) {
  const std::string name = key.String();
  return binding.Matches(key) || name == "shift+tab" || name == "backtab" || name == "ctrl+o";
}

void configureHelpStyles(base::term::Help* help, const tuikit::Theme& theme) {
  if (help == nullptr) return;
  help->separator = "  ";
  help->ellipsis = "…";
  help->ellipsis_style = theme.HelpHintTextStyle();
  help->key_style = theme.KeyLabelStyle().Bold();
  help->desc_style = theme.HelpHintTextStyle();
  help->separator_style = theme.HelpHintTextStyle();
}

// The first true flag wins, so a prompt open during a running turn offers only accept and back;
// disabled bindings are skipped.
std::vector<KeyBinding> footerHelpBindings(const appKeyMap& keys, const footerHelpState& state) {
  std::vector<const KeyBinding*> offered;
  if (state.promptOpen) {
    offered = {&keys.Accept, &keys.Back};
  } else if (state.sideQuestionOpen) {
    offered = {&keys.OverlayClose};
  } else if (state.listOpen) {
    offered = {&keys.Back};
  } else if (state.running) {
    offered = {&keys.Mode, &keys.Interrupt};
  } else {
    offered = {&keys.Mode};
  }
  std::vector<KeyBinding> out;
  for (const KeyBinding* b : offered) {
    if (b->Enabled()) out.push_back(*b);
  }
  return out;
}

std::string overlayHelpLine(const base::term::Help& help, const appKeyMap& keys,
                            std::string_view lead) {
  const std::string trimmed = base::TrimSpace(lead);
  std::vector<KeyBinding> nav;
  // ChoosePrev alone stands for both directions, as it shares the "↑/↓" label with ChooseNext in
  // the default map.
  for (const KeyBinding* b : {&keys.ChoosePrev, &keys.Accept, &keys.Complete}) {
    if (b->Enabled()) nav.push_back(*b);
  }
  const std::string line = help.View(nav);
  if (trimmed.empty()) return line;
  if (line.empty()) return trimmed;
  return trimmed + "  " + line;
}

WSLSources DefaultWSLSources() {
  WSLSources s;
  // The same process-environment reader the theme resolution uses.
  s.getenv = tuikit::DefaultThemeSources().getenv;
  s.read_file = [](const std::string& path) -> std::optional<std::string> {
    auto data = base::ReadFile(path);
    if (!data) return std::nullopt;
    return *data;
  };
  return s;
}

bool isWSL(const WSLSources& sources) {
  // Either variable counts only when its value contains "wsl" in any case; without an environment
  // reader the loop ends and only the kernel version is tried.
  for (const char* name : {"WSL_DISTRO_NAME", "WSL_INTEROP"}) {
    if (!sources.getenv) break;
    const auto v = sources.getenv(name);
    if (v && base::ToLower(*v).find("wsl") != std::string::npos) return true;
  }
  if (!sources.read_file) return false;
  // A kernel version text containing "microsoft", compared lower-cased, also marks WSL; an
  // unreadable file gives false.
  const auto version = sources.read_file("/proc/version");
  return version && base::ToLower(*version).find("microsoft") != std::string::npos;
}

}  // namespace nuvrel::tui::tuiapp
