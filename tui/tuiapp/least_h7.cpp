// Least forms of functions the render router calls whose owners have not
// landed yet; each is replaced by its owner's full form.

#include "base/text/text.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;

// Least form: the events are not shown yet.
Cmd Model::applyTranscriptEvents(const std::vector<TranscriptEvent>&) {
  return {};
}

}  // namespace nuvrel::tui::tuiapp
