/*
 * Formats the running FNV-1a state with %x and hashes a single string in one Write.
 */
#include "tui/blocks/hash.h"

#include "base/strfmt/strfmt.h"

namespace nuvrel::tui::tuiapp {

std::string Fnv64::Hex() const {
  return base::Sprintf("%x", hash_);
}

std::string hashString64(std::string_view text) {
  Fnv64 h;
  h.Write(text);
  return h.Hex();
}

}  // namespace nuvrel::tui::tuiapp
