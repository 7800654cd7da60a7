#pragma once
// Which route took a copied text, so the UI says "copied" only when a
// clipboard program did.

namespace nuvrel::tui::tuiapp {

enum class ClipboardRoute {
  kProgram,   // a clipboard program took it
  kTerminal,  // only the OSC 52 sequence went out: the terminal may ignore it unheard
};

}  // namespace nuvrel::tui::tuiapp
