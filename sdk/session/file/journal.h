#pragma once
// The journal beside a session document ("<document>.journal"): the changes
// stored since the document was last written whole, one line each, only
// ever appended to. A line a writer did not finish (it died mid-write) has
// no line feed yet; readers leave it out and the next writer cuts it off.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/fs/fs.h"

namespace nuvrel::sdk::session::file {

std::string JournalPath(std::string_view document);

// The bytes of a journal from an offset on, up to its last line feed.
struct JournalBytes {
  base::FileInfo File;   // the file read
  std::string Lines;     // complete lines only
  std::int64_t End = 0;  // the offset just past them
};

// Nullopt when there is no journal at `path`.
base::Result<std::optional<JournalBytes>> ReadJournal(const std::string& path, std::int64_t from);

// Appends `line` (which ends in a line feed) to the journal at `path`, after
// cutting the file back to `end`, where its last complete line ends, and
// syncs it. `written` describes the file afterwards.
base::Status AppendJournal(const std::string& path, std::int64_t end, std::string_view line,
                           base::FileInfo& written);

}  // namespace nuvrel::sdk::session::file
