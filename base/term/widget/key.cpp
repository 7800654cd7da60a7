/*
 * Checks a key press against a binding by looking up the key's name among the binding's key names.
 */
#include "base/term/widget/key.h"

#include <algorithm>

namespace nuvrel::base::term {

bool KeyBinding::Matches(const KeyMsg& key) const {
  if (!Enabled()) return false;
  const std::string name = key.String();
  return std::find(keys.begin(), keys.end(), name) != keys.end();
}

}  // namespace nuvrel::base::term
