#include "base/fs/edit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/fs/edit_journal.h"
#include "base/fs/fs.h"
#include "base/fs/path_error.h"
#include "base/fs/replace_internal.h"
#include "base/fs/scoped_fd.h"
#include "base/text/path.h"

namespace nuvrel::base {
namespace {

using fs_internal::RetryEintr;

constexpr char kAccessACL[] = "system.posix_acl_access";

// The umask, read from /proc: umask(2) reads it only by setting it, which
// races other threads making files. Nullopt where /proc does not tell.
std::optional<mode_t> CurrentUmask() {
  auto status = ReadFile("/proc/self/status");
  if (!status) return std::nullopt;
  const std::string_view key = "\nUmask:";
  std::size_t at = status->find(key);
  if (at == std::string::npos) return std::nullopt;
  at = status->find_first_not_of(" \t", at + key.size());
  mode_t mask = 0;
  std::size_t digits = 0;
  for (; at < status->size() && (*status)[at] >= '0' && (*status)[at] <= '7'; ++at, ++digits) {
    mask = mask * 8 + static_cast<mode_t>((*status)[at] - '0');
  }
  if (digits == 0) return std::nullopt;
  return mask & 0777;
}

struct Xattr {
  std::string name;
  std::string value;
};

// Reads what `read` gives into `out`, growing it while the kernel says it is
// too small (ERANGE: the value grew between asking its size and reading it);
// false with errno on failure.
template <typename Read>
bool ReadSized(std::string& out, Read read) {
  for (;;) {
    ssize_t n = read(nullptr, 0);
    if (n < 0) return false;
    out.resize(static_cast<std::size_t>(n));
    if (n == 0) return true;
    n = read(out.data(), out.size());
    if (n >= 0) {
      out.resize(static_cast<std::size_t>(n));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

// The extended attributes of the file open at `fd`, its ACL among them (as
// system.posix_acl_access); nullopt when they cannot be read. A file system
// without them gives none.
std::optional<std::vector<Xattr>> ReadXattrs(int fd) {
  std::string names;
  if (!ReadSized(names, [&](char* buf, std::size_t n) { return ::flistxattr(fd, buf, n); })) {
    if (errno == ENOTSUP) return std::vector<Xattr>{};
    return std::nullopt;
  }
  std::vector<Xattr> out;
  for (std::size_t at = 0; at < names.size();) {
    Xattr x{.name = std::string(names.c_str() + at), .value = {}};
    at += x.name.size() + 1;
    if (x.name.empty()) continue;
    if (!ReadSized(x.value, [&](char* buf, std::size_t n) {
          return ::fgetxattr(fd, x.name.c_str(), buf, n);
        })) {
      if (errno == ENODATA) continue;  // removed since it was listed
      return std::nullopt;
    }
    out.push_back(std::move(x));
  }
  return out;
}

// Why a replacement cannot keep what the old file carried; the file is then
// written in place.
const Error& ErrCannotCarry() {
  static const Error kErr = Error::New("the file's attributes cannot be carried over");
  return kErr;
}

// Gives the new file open at `fd` what the old one (`old`, `xattrs`)
// carried, or fails with ErrCannotCarry where that is not allowed.
Status Carry(int fd, const struct stat& old, const std::vector<Xattr>& xattrs,
             const std::string& shown) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return std::unexpected(NewPathError("stat", shown, errno));
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      RetryEintr([&] { return ::fchown(fd, old.st_uid, old.st_gid); }) != 0) {
    // Another owner is not the same file; another group is harmless only
    // when the group bits give it nothing.
    if (now.st_uid != old.st_uid || (old.st_mode & 070) != 0) {
      return std::unexpected(ErrCannotCarry());
    }
  }
  const bool had_acl = std::any_of(xattrs.begin(), xattrs.end(),
                                   [](const Xattr& x) { return x.name == kAccessACL; });
  // An ACL the new file took from the folder's default one would open it to more.
  if (!had_acl && ::fremovexattr(fd, kAccessACL) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return std::unexpected(ErrCannotCarry());
  }
  for (const Xattr& x : xattrs) {
    // Any write drops a file capability, as it clears set-id bits.
    if (x.name == "security.capability") continue;
    if (::fsetxattr(fd, x.name.c_str(), x.value.data(), x.value.size(), 0) == 0) continue;
    // Only a privileged process sees these, and may leave them out.
    if (x.name.starts_with("trusted.") && errno == EPERM) continue;
    return std::unexpected(ErrCannotCarry());
  }
  // Last: the bits of an ACL's mask are the group bits, so this agrees with
  // it. Refused to a process that has given the file away but may not change
  // another's file: it is then written in place.
  if (RetryEintr([&] { return ::fchmod(fd, old.st_mode & 0777); }) != 0) {
    return std::unexpected(ErrCannotCarry());
  }
  return Ok();
}

// Whether the old file must be rewritten in place because a replacement
// would change it or cannot be made.
bool MustWriteInPlace(int dirfd, const struct stat& old) {
  // A replacement would split its names.
  if (old.st_nlink > 1) return true;
  // Only a privileged process may give the new file the old one's owner.
  if (::geteuid() != 0 && old.st_uid != ::geteuid()) return true;
  // No new file can be made in the folder; the file itself may be writable
  // all the same, as `echo > file` finds.
  return ::faccessat(dirfd, ".", W_OK | X_OK, AT_EACCESS) != 0;
}

// A seam for tests of the built program: with NUVREL_TEST_STOP_IN_PLACE_WRITE
// naming a file, a write in place that has written half its new content
// makes that file and stops its own process (SIGSTOP), so that a test can
// kill it at that very point, or let it go on. Unset, it does nothing.
void StopHalfwayForTests() {
  const char* marker = std::getenv("NUVREL_TEST_STOP_IN_PLACE_WRITE");
  if (marker == nullptr || *marker == '\0') return;
  const int fd = ::open(marker, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  ::raise(SIGSTOP);
}

// The error of a write that found a record of an earlier write of the file
// cut off, and settled it: the caller planned from what it read before, so
// it must read the file again.
Error Settled(const std::string& shown, const EditRecovery& settled) {
  return NewPathError("write", shown,
                      settled.Message() + "; nothing was written: read the file again");
}

// Settles a record that a cut-off write left for the file open at `fd`,
// locked: an error when that changed the file or kept a copy aside.
Status SettleEarlierWrite(int fd, const struct stat& st, const std::string& shown,
                          const EditJournal& journal) {
  auto settled = fs_internal::SettleEditOf(journal, fd, st);
  if (!settled) return std::unexpected(settled.error());
  if (!*settled) return Ok();
  using Outcome = EditRecovery::Outcome;
  const Outcome outcome = (*settled)->outcome;
  // The file held one content whole: what the caller read.
  if (outcome == Outcome::kUnchanged || outcome == Outcome::kFinished) return Ok();
  return std::unexpected(Settled(shown, **settled));
}

// Opens the regular file `name` for reading and writing and takes its lock,
// waiting a while for another writer; `st` describes it then.
Result<int> OpenLocked(int dirfd, const std::string& name, const std::string& shown,
                       struct stat& st) {
  const int fd = RetryEintr(
      [&] { return ::openat(dirfd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(NewPathError("open", shown, errno));
  auto fail = [&](Error err) -> Result<int> {
    ::close(fd);
    return std::unexpected(std::move(err));
  };
  if (::fstat(fd, &st) != 0) return fail(NewPathError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return fail(NewPathError("open", shown, "not a regular file"));
  if (fs_internal::LockWithin(fd, LOCK_EX) != 0) {
    return fail(NewPathError("write", shown, "another process is writing the file"));
  }
  // Taken after the lock: another writer may have changed it meanwhile.
  if (::fstat(fd, &st) != 0) return fail(NewPathError("stat", shown, errno));
  return fd;
}

// Puts `old` back as the whole content of the file open at `fd`; 0 or an
// errno. The bytes it had before fit where they were.
int PutBack(int fd, std::string_view old) {
  if (int e = fs_internal::WriteAllAt(fd, old, 0); e != 0) return e;
  if (RetryEintr([&] { return ::ftruncate(fd, static_cast<off_t>(old.size())); }) != 0) {
    return errno;
  }
  return RetryEintr([&] { return ::fsync(fd); }) == 0 ? 0 : errno;
}

// Rewrites the file in place and syncs it: it stays the same file with all
// it carries. Only for the files a replacement would change, as unlike one
// it is not whole at every moment:
// - the file is locked from before the first byte until it is synced, so a
//   second writer of this program waits (or gives up) rather than mixing;
// - the room for the new content is taken first (where the file system can
//   take it ahead), so a full disk fails before a byte is overwritten;
// - the old and the new content stay in the journal until the file is
//   synced, so a kill midway is put right later (RecoverEdits);
// - a failed write puts the old content back.
Status WriteInPlace(int dirfd, const std::string& dir, const std::string& name,
                    const std::string& shown, std::string_view data, const EditJournal& journal) {
  struct stat st {};
  auto opened = OpenLocked(dirfd, name, shown, st);
  if (!opened) return std::unexpected(opened.error());
  // Closed last: that drops the lock, once the record is gone.
  const ScopedFd file(*opened);
  const int fd = file.get();
  if (auto settled = SettleEarlierWrite(fd, st, shown, journal); !settled) return settled;
  auto old = fs_internal::ReadAllAt(fd, shown);
  if (!old) return std::unexpected(old.error());

  const off_t room = static_cast<off_t>(std::max(old->size(), data.size()));
  if (room > 0 && RetryEintr([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, room); }) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    // Where the file system cannot take room ahead, the write goes on: a
    // failure midway puts the old content back, as below.
    return std::unexpected(NewPathError("write", shown, errno));
  }

  std::optional<fs_internal::EditEntry> entry;
  if (!journal.dir.empty()) {
    auto begun =
        fs_internal::EditEntry::Begin(journal, {.path = path::Join(dir, name),
                                                .dev = static_cast<std::uint64_t>(st.st_dev),
                                                .ino = static_cast<std::uint64_t>(st.st_ino),
                                                .old_content = *old,
                                                .new_content = std::string(data)});
    if (!begun) {
      return std::unexpected(NewPathError(
          "write", shown,
          "cannot keep a copy before writing it in place: " + begun.error().Message()));
    }
    entry.emplace(std::move(*begun));
  }

  const std::size_t half = data.size() / 2;
  int e = fs_internal::WriteAllAt(fd, data.substr(0, half), 0);
  if (e == 0) {
    StopHalfwayForTests();
    e = fs_internal::WriteAllAt(fd, data.substr(half), static_cast<off_t>(half));
  }
  if (e == 0 && RetryEintr([&] { return ::ftruncate(fd, static_cast<off_t>(data.size())); }) != 0) {
    e = errno;
  }
  if (e == 0 && RetryEintr([&] { return ::fsync(fd); }) != 0) e = errno;
  if (e == 0) {
    if (entry) entry->Finish();
    return Ok();
  }
  const Error failed = NewPathError("write", shown, e);
  if (int back = PutBack(fd, *old); back != 0) {
    if (!entry) {
      return std::unexpected(Error::New(failed.Message() +
                                        "; putting the old content back failed too (" +
                                        ErrnoText(back) + "): the file may be torn"));
    }
    entry->Keep();
    return std::unexpected(Error::New(
        failed.Message() + "; putting the old content back failed too (" + ErrnoText(back) +
        "): it is kept in " + entry->Path() + " and put back on the next start"));
  }
  return std::unexpected(failed);
}

// SettleEarlierWrite for a file about to be replaced, when the journal holds
// a record of it; the file (described by `old`) is locked meanwhile.
Status SettleBeforeReplacing(int dirfd, const std::string& name, const std::string& shown,
                             const struct stat& old, const EditJournal& journal) {
  if (!fs_internal::HasEditRecord(journal, old)) return Ok();
  struct stat st {};
  auto opened = OpenLocked(dirfd, name, shown, st);
  if (!opened) return std::unexpected(opened.error());
  const ScopedFd file(*opened);
  return SettleEarlierWrite(file.get(), st, shown, journal);
}

// A new file cannot be made in the folder.
Error CannotCreate(const std::string& shown, const std::string& dir, int err) {
  if (err != EACCES) return NewPathError("open", shown, err);
  PathError payload;
  payload.op = "open";
  payload.path = shown;
  payload.err = err;
  return Error::WithPayload("open " + shown + ": folder " + dir + " is not writable",
                            std::move(payload));
}

}  // namespace

Status EditFileAt(int dirfd, const std::string& dir, const std::string& name,
                  const std::string& shown, std::string_view data, mode_t mode,
                  const EditJournal& journal) {
  // Left by a writer killed midway, they would stay for good. A sweep that
  // fails leaves them for the next write.
  const std::string names[] = {name};
  (void)fs_internal::RemoveStaleTempsAt(dirfd, dir, names);

  const fs_internal::ContentWriter write = [&](int fd) { return fs_internal::WriteAll(fd, data); };
  struct stat old {};
  if (RetryEintr([&] { return ::fstatat(dirfd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW); }) != 0) {
    if (errno != ENOENT) return std::unexpected(NewPathError("open", shown, errno));
    if (::faccessat(dirfd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
      return std::unexpected(CannotCreate(shown, dir, errno));
    }
    // Made as the shell makes a file; the kernel narrows the mode by the
    // umask too, but not on every older kernel for an unnamed file.
    const mode_t create = mode & ~CurrentUmask().value_or(0);
    return fs_internal::ReplaceAt(dirfd, dir, name, write, {.create_mode = create}, nullptr);
  }
  if (S_ISLNK(old.st_mode)) return std::unexpected(NewPathError("open", shown, ELOOP));
  if (!S_ISREG(old.st_mode)) {
    return std::unexpected(NewPathError("open", shown, "not a regular file"));
  }
  if (MustWriteInPlace(dirfd, old)) return WriteInPlace(dirfd, dir, name, shown, data, journal);
  // A record of an earlier write of this file, cut off: settled first, as
  // the caller may have read the file torn.
  if (auto settled = SettleBeforeReplacing(dirfd, name, shown, old, journal); !settled) {
    return settled;
  }

  std::optional<std::vector<Xattr>> xattrs;
  const int old_fd = RetryEintr([&] {
    return ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  });
  if (old_fd >= 0) {
    xattrs = ReadXattrs(old_fd);
    ::close(old_fd);
  }
  // What the file carries cannot be seen, so it cannot be carried.
  if (!xattrs) return WriteInPlace(dirfd, dir, name, shown, data, journal);
  fs_internal::ReplaceOptions options{
      .prepare = [&](int fd, const std::string& temp) { return Carry(fd, old, *xattrs, temp); }};
  auto replaced = fs_internal::ReplaceAt(dirfd, dir, name, write, options, nullptr);
  if (!replaced && Is(replaced.error(), ErrCannotCarry())) {
    return WriteInPlace(dirfd, dir, name, shown, data, journal);
  }
  return replaced;
}

}  // namespace nuvrel::base
