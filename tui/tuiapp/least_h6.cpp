// Least forms of functions another change owns; each is replaced by its
// owner's full form.

#include "base/text/text.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

// Least form: the failure as a transcript line and a warning hint.
base::term::Cmd Model::reportClipboardError(std::string_view op, const base::Error& err) {
  std::string text = base::TrimSpace(std::string(op) + ": " + err.Message());
  commitLine(text);
  syncViewportContent();
  return showHint(text, HintPriorityWarning, true, std::chrono::milliseconds(1600));
}

}  // namespace nuvrel::tui::tuiapp
