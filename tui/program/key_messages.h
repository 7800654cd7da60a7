#pragma once
// The answers of the work the keyboard dispatcher starts off the update loop:
// a mode toggle with the status read after it, and the two clipboard reads.

#include <optional>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "tui/program/app_messages.h"

namespace nuvrel::tui::tuiapp {

// The mode was toggled (or failed to): the new label and the status as read
// right after it.
struct modeToggledMsg {
  std::optional<base::Error> err;
  std::string label;
  SetStatusMsg status;
};

// The image paste's answer: every attachment name the back end now holds,
// and how many tokens the composer held when the key was pressed.
struct clipboardImageMsg {
  std::optional<base::Error> err;
  std::vector<std::string> names;
  std::size_t heldBefore = 0;
};

}  // namespace nuvrel::tui::tuiapp
