#pragma once
// Files that only ever grow by whole lines: journals, JSON-lines records. A
// line a writer did not finish (it died mid-write) has no line feed yet;
// readers leave it out and the next writer cuts it off.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/fs/fs.h"

namespace nuvrel::base {

// The bytes of a log from an offset on, up to its last line feed.
struct LogLines {
  FileInfo File;         // the file read
  std::string Lines;     // complete lines only
  std::int64_t End = 0;  // the offset just past them
};

// Nullopt when there is no file at `path`.
Result<std::optional<LogLines>> ReadLogLines(const std::string& path, std::int64_t from);

// Appends `lines` (which end in a line feed) to the log at `path`, after
// cutting the file back to `end`, where its last complete line ends, and
// syncs it. Without `create_mode` the file must exist; with it a missing one
// is made with that mode. `written` describes the file afterwards.
Status AppendLogLines(const std::string& path, std::int64_t end, std::string_view lines,
                      FileInfo& written, std::optional<mode_t> create_mode = std::nullopt);

}  // namespace nuvrel::base
