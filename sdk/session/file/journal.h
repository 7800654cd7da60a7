#pragma once
// The journal beside a session document ("<document>.journal"): the changes
// stored since the document was last written whole, one line each, only
// ever appended to (see base/fs/append_log.h for torn last lines).

#include <string>
#include <string_view>

namespace nuvrel::sdk::session::file {

inline std::string JournalPath(std::string_view document) {
  return std::string(document) + ".journal";
}

}  // namespace nuvrel::sdk::session::file
