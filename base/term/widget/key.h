#pragma once
// Key bindings: the key names that trigger an action, and the label and
// description the help line shows for it.

#include <string>
#include <vector>

#include "base/term/msg.h"

namespace nuvrel::base::term {

struct KeyBinding {
  KeyBinding() = default;
  KeyBinding(std::vector<std::string> key_names, std::string key_label = "", std::string desc = "",
             bool off = false)
      : keys(std::move(key_names)),
        help_key(std::move(key_label)),
        help_desc(std::move(desc)),
        disabled(off) {}

  std::vector<std::string> keys;  // names as KeyMsg::String() gives them
  std::string help_key;           // "↑/k"
  std::string help_desc;          // "up"
  bool disabled = false;

  bool Enabled() const { return !disabled && !keys.empty(); }
  // Whether the binding is enabled and one of its keys is the key's name.
  bool Matches(const KeyMsg& key) const;
};

}  // namespace nuvrel::base::term
