#pragma once
// The plain texts of rendered rows, which the row tests compare.
#include <string>
#include <vector>

#include "tui/blocks/blocks.h"

namespace nuvrel::tui::tuiapp {

inline std::vector<std::string> plains(const std::vector<RenderedRow>& rows) {
  std::vector<std::string> out;
  for (const RenderedRow& r : rows) out.push_back(r.Plain);
  return out;
}

}  // namespace nuvrel::tui::tuiapp
