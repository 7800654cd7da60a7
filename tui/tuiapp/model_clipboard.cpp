// The model's side of the clipboard: reads and writes run off the update
// loop, and a pasted text lands at the composer's cursor when it arrives.

#include "base/term/msg.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;
using base::term::Msg;

Cmd Model::readClipboardText() const {
  return [read = cfg_.ReadClipboardText]() -> Msg {
    return clipboardReadMsg{read ? read() : defaultReadClipboardText(DefaultClipboardSystem())};
  };
}

Cmd Model::writeClipboardText(const std::string& text) const {
  return [write = cfg_.WriteClipboardText, text]() -> Msg {
    return clipboardWrittenMsg{write ? write(text)
                                     : defaultWriteClipboardText(DefaultClipboardSystem(), text)};
  };
}

Cmd Model::pasteClipboardText() {
  return readClipboardText();
}

Cmd Model::handleClipboardRead(const clipboardReadMsg& msg) {
  if (!msg.text) return reportClipboardError("paste", msg.text.error());
  const std::string text = normalizeClipboardText(*msg.text);
  if (text.empty()) return {};
  const std::string before = textarea_.Value();
  textarea_.InsertString(text);
  afterTextareaEdit(before);
  return {};
}

Cmd Model::handleClipboardWritten(const clipboardWrittenMsg& msg) {
  if (!msg.status) return reportClipboardError("copy", msg.status.error());
  return {};
}

}  // namespace nuvrel::tui::tuiapp
