#pragma once
// The one-line help: each enabled binding as its key label and description,
// cut with an ellipsis where the line would pass the width.

#include <string>
#include <vector>

#include "base/term/style/style.h"
#include "base/term/widget/key.h"

namespace nuvrel::base::term {

struct Help {
  int width = 0;  // 0: no limit
  std::string separator = " • ";
  std::string ellipsis = "…";
  Style key_style, desc_style, separator_style, ellipsis_style;

  std::string View(const std::vector<KeyBinding>& bindings) const;
};

}  // namespace nuvrel::base::term
