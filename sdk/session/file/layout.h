#pragma once
// Where session documents live: one file per session under
//   <root>/<workspace dir>/<YYYY>/<MM>/<DD>/rollout-<YYYY>-<MM>-<DD>T<hh>-<mm>-<ss>-<file id>.json
// with the date and time of the session's creation in UTC.

#include <string>
#include <string_view>

#include "base/time/time.h"

namespace nuvrel::sdk::session::file {

// The trimmed text with every character other than an ASCII letter, digit,
// "-", "." or "_" written as "_" (each byte of invalid UTF-8 counts as one
// character), cut to its first 200 bytes so that a document name stays a
// valid file name; "session" when nothing is left.
std::string SanitizeSessionID(std::string_view id);

// "workspace" for a blank key, else the sanitised key, with "." and ".."
// spelt "_" and "__" so the name is always one directory inside the root, and
// ".lock" spelt "_lock" so it never meets the store's lock file.
std::string WorkspaceDirName(std::string_view workspace_key);

// The document path of a new session created at `created_at`. Distinct ids
// can share a file name ("a/b" and "a_b"); a `copy` above 1 gives the name
// another form that still ends in "-<file id>.json":
// rollout-<stamp>-<copy>-<file id>.json.
std::string NewDocumentPath(std::string_view root, std::string_view workspace_key,
                            std::string_view session_id, base::Time created_at, int copy = 1);

// The key of the path cache. It holds the exact id and workspace key, since
// distinct ones can share a file or directory name ("a/b" and "a_b").
std::string PathCacheKey(std::string_view session_id, std::string_view workspace_key);

}  // namespace nuvrel::sdk::session::file
