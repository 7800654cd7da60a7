#include "base/term/widget/help.h"

#include "base/term/text/text.h"

namespace nuvrel::base::term {

std::string Help::View(const std::vector<KeyBinding>& bindings) const {
  std::string out;
  int used = 0;
  for (const KeyBinding& b : bindings) {
    if (!b.Enabled()) continue;
    std::string item = used > 0 ? separator_style.Render(separator) : "";
    item += key_style.Render(b.help_key) + " " + desc_style.Render(b.help_desc);
    const int w = Width(item);
    if (width > 0 && used + w > width) {
      // The ellipsis goes in only when it still fits, so the line never
      // passes the width.
      const std::string tail = " " + ellipsis_style.Render(ellipsis);
      if (used + Width(tail) <= width) out += tail;
      break;
    }
    out += item;
    used += w;
  }
  return out;
}

}  // namespace nuvrel::base::term
