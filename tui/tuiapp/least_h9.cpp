// Least forms of functions the completion pickers call whose owners build
// them elsewhere; each goes when its owner's full form lands.

#include "base/text/text.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

// Least form: the title and a blank line over the lines, unframed.
std::string Model::renderCompletionOverlay(std::string_view title,
                                           const std::vector<std::string>& lines) const {
  if (lines.empty()) return "";
  std::vector<std::string> out;
  if (const std::string t = base::TrimSpace(title); !t.empty()) {
    out.push_back(theme_.TitleStyle().Render(t));
    out.push_back("");
  }
  out.insert(out.end(), lines.begin(), lines.end());
  return base::Join(out, "\n");
}

}  // namespace nuvrel::tui::tuiapp
