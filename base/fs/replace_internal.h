#pragma once
// What the whole-file writers of this package share beyond fs.h: the
// replacement itself, with the hooks an editor of a user's file needs.

#include <sys/types.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/fs/fs.h"

namespace nuvrel::base::fs_internal {

// Runs a system call again while it is interrupted by a signal.
template <typename F>
auto RetryEintr(F&& call) {
  for (;;) {
    auto r = call();
    if (r != -1 || errno != EINTR) return r;
  }
}

// Writes all of `data`; returns 0 or the errno of the failed write.
int WriteAll(int fd, std::string_view data);

// Writes the content of a new file into `fd`; 0 or an errno.
using ContentWriter = std::function<int(int fd)>;

struct ReplaceOptions {
  // The mode the new file is made with; the umask (or the folder's default
  // ACL) narrows it, as for any file made.
  mode_t create_mode = 0600;
  // Set exactly once the content is written, whatever the umask.
  std::optional<mode_t> exact_mode{};
  // Run on the new file once its content and mode are in, before it is
  // synced and takes the place of the entry; `shown` names it in errors.
  std::function<Status(int fd, const std::string& shown)> prepare{};
};

// Replaces the entry `name` of the directory open at `dirfd` (`dir` names it
// in errors) whole, as WriteFileAtomicAt does; `written`, when given,
// describes the new file.
Status ReplaceAt(int dirfd, const std::string& dir, const std::string& name,
                 const ContentWriter& write, const ReplaceOptions& options, FileInfo* written);

// RemoveStaleTemps in the directory open at `dirfd`.
Status RemoveStaleTempsAt(int dirfd, const std::string& dir, std::span<const std::string> names);
// RemoveUnheldFiles in the directory open at `dirfd`.
Status RemoveUnheldAt(int dirfd, const std::string& dir, const NameMatch& match);

}  // namespace nuvrel::base::fs_internal
