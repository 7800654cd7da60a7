#pragma once
// File-system calls on POSIX paths. Failures come back as PathError/LinkError
// values (see path_error.h); nothing throws. Whole-file replacement goes
// through WriteFileAtomic so a crash never leaves a torn document.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/errors/errors.h"
#include "base/fs/path_error.h"

namespace nuvrel::base {

// What kind of file a path names. kOther is a type this system does not know.
enum class FileType {
  kRegular,
  kDir,
  kSymlink,
  kNamedPipe,
  kSocket,
  kBlockDevice,
  kCharDevice,
  kOther,
};

// A point in time as seconds and nanoseconds since the Unix epoch.
struct FileTime {
  int64_t sec = 0;
  int64_t nsec = 0;  // 0 .. 999'999'999
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

struct FileInfo {
  std::string name;  // base name of the path given to Stat/Lstat
  int64_t size = 0;
  mode_t mode = 0;  // permission bits plus setuid/setgid/sticky (st_mode & 07777)
  FileType type = FileType::kOther;
  FileTime mtime;
  uint64_t dev = 0;  // device and inode: which file this is
  uint64_t ino = 0;
  bool IsDir() const { return type == FileType::kDir; }
  bool IsRegular() const { return type == FileType::kRegular; }
  bool IsSetuid() const { return (mode & S_ISUID) != 0; }
  bool IsSetgid() const { return (mode & S_ISGID) != 0; }
  bool IsSticky() const { return (mode & S_ISVTX) != 0; }
};

// Whether two infos describe the same version of one file: the same device,
// inode, size and modification time. A file replaced through WriteFileAtomic
// is a new inode; one rewritten in place has a new time (and mostly a new size).
bool SameFileVersion(const FileInfo& a, const FileInfo& b);

struct DirEntry {
  std::string name;
  FileType type = FileType::kOther;
  bool IsDir() const { return type == FileType::kDir; }
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

Result<FileInfo> Stat(const std::string& path);
// Like Stat, but a symlink describes itself rather than its target.
Result<FileInfo> Lstat(const std::string& path);
// The information of an open descriptor; `path` names it (its base name
// becomes FileInfo::name, and errors read "stat <path>: ...").
Result<FileInfo> Fstat(int fd, const std::string& path);
// Lstat of the entry `name` of the directory open at `dirfd`; `path` names it.
Result<FileInfo> Fstatat(int dirfd, const std::string& name, const std::string& path);
// Whether Stat succeeds (a dangling symlink does not exist).
bool Exists(const std::string& path);

// Modes given to Mkdir/MkdirAll/WriteFile are narrowed by the umask.
Status Mkdir(const std::string& path, mode_t mode);
// Creates `path` and any missing parents with `mode`. An existing directory
// is fine; an existing non-directory is an error.
Status MkdirAll(const std::string& path, mode_t mode);
// Sets the exact mode, whatever the umask.
Status Chmod(const std::string& path, mode_t mode);
// MkdirAll with 0700, then the leaf chmod-ed to exactly 0700 (for secrets).
Status EnsurePrivateDir(const std::string& path);

Result<std::string> ReadFile(const std::string& path);
// ReadFile that also describes the file the bytes were read from (taken from
// the open file, so a replacement meanwhile cannot mix two versions).
Result<std::string> ReadFile(const std::string& path, FileInfo& info);

// The bytes of a file, held for reading. A large regular file is mapped from
// the page cache rather than copied into fresh memory, which costs a fault
// and a zeroed page for every 4 KB (dear in a virtual machine). A mapping
// shows the version of the file that was opened, but reading a page past an
// end another process cut short in place faults this one: map only files
// that are replaced by renaming a new copy over them, and hold the bytes only
// while reading them.
class FileBytes {
 public:
  FileBytes() = default;
  explicit FileBytes(std::string owned) : owned_(std::move(owned)) {}
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();

  std::string_view View() const {
    return map_ != nullptr ? std::string_view(static_cast<const char*>(map_), size_) : owned_;
  }

 private:
  friend Result<FileBytes> ReadFileBytes(const std::string& path, FileInfo& info);
  std::string owned_;
  void* map_ = nullptr;
  std::size_t size_ = 0;
};

// ReadFile(path, info), mapping the file when it is large (see FileBytes).
Result<FileBytes> ReadFileBytes(const std::string& path, FileInfo& info);

// A file opened for reading that never blocks its opener: a FIFO without a
// writer or a device opens at once and stays non-blocking (a read answers at
// once, with EAGAIN when nothing is there); regular files and directories
// read as usual. Check Stat() before reading what may not be a regular file.
class File {
 public:
  static Result<std::unique_ptr<File>> OpenNonblocking(const std::string& path);
  // The same without following any symbolic link on the absolute, clean
  // `path` (see OpenNoFollow); `name` names the file in errors and Stat().
  static Result<std::unique_ptr<File>> OpenNonblockingNoFollow(const std::string& path,
                                                               const std::string& name);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Up to `n` bytes; 0 at the end.
  Result<size_t> Read(char* buf, size_t n);
  Result<FileInfo> Stat() const;
  // A second Close fails with "close <path>: bad file descriptor".
  Status Close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  static Result<std::unique_ptr<File>> FromNonblocking(int fd, const std::string& path);
  int fd_;
  std::string path_;
};
// Writes in place: creates (with `mode`) or truncates, then writes.
Status WriteFile(const std::string& path, const std::string& data, mode_t mode);
// Replaces `path` whole: writes a new file in its directory, sets exactly
// `mode`, syncs, puts it in place of `path` and syncs the directory. Readers
// and crashes see either the old or the new content. The new file has no
// name while it is written (O_TMPFILE): a process killed meanwhile leaves
// nothing behind. It is linked in as `path` when there is none, else under a
// temporary name ".<base>.tmp-<token>" that is at once renamed over `path`
// (the token marks the copy as this program's: see RemoveStaleTemps).
// Where the file system has no unnamed files, the temporary file is made
// under that name and written there. On failure the temporary file is
// removed. A symlink at `path` is replaced, not followed.
Status WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode);
// The same for content given in pieces, written one after the other, so a
// caller keeping a large document in parts need not join them first. On
// success `written`, when given, describes the file now at `path`.
Status WriteFileAtomic(const std::string& path, std::span<const std::string_view> pieces,
                       mode_t mode, FileInfo* written = nullptr);
// A run of bytes of a file open for reading, copied by the kernel into a
// file being written, so that a large stretch kept on disk need not pass
// through memory. A source shorter than the run fails the write (EIO).
struct FileRun {
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
};
using WritePiece = std::variant<std::string_view, FileRun>;
// WriteFileAtomic of pieces that are text or runs of other files.
Status WriteFileAtomic(const std::string& path, std::span<const WritePiece> pieces, mode_t mode,
                       FileInfo* written = nullptr);
// WriteFileAtomic of the entry `name` in the directory open at `dirfd` (an
// O_PATH descriptor will do), which `dir` names in errors: the temporary file
// is made, and renamed, in that very directory whatever its path leads to by
// now; neither follows a symbolic link.
Status WriteFileAtomicAt(int dirfd, const std::string& dir, const std::string& name,
                         const std::string& data, mode_t mode);

// Removes the temporary files of WriteFileAtomic that a killed process left
// in the directory `dir` beside its entries `names` (see WriteFileAtomic for
// when one can stay): only regular files of this user named exactly as the
// writer names them, with a token whose check symbols only the writer's
// digest of the target's name gives (a file someone named "x.txt.tmp-abc123"
// stays), and only those no writer is still writing (a writer holds an flock
// on its copy until it is renamed). A missing directory holds none.
Status RemoveStaleTemps(const std::string& dir, std::span<const std::string> names);
// Whether `entry` is a name the replacement of the entry `name` gives its
// temporary copy (what RemoveStaleTemps looks for).
bool IsTempNameOf(std::string_view entry, const std::string& name);

using NameMatch = std::function<bool(std::string_view name)>;
// Removes the regular files of this user in the directory `dir` whose names
// `match` accepts and that no open file holds an flock on: files whose
// holder (a writer of a copy, the issuer of a claim) is gone, since its lock
// went with it. A missing directory holds none.
Status RemoveUnheldFiles(const std::string& dir, const NameMatch& match);

namespace atomic_testing {
// Makes the whole-file replacement use a named temporary file, as on a file
// system without unnamed ones.
void ForceNamedTemp(bool on);
// A name the replacement of the entry `name` could give its temporary copy.
std::string TempNameOf(const std::string& name);
}  // namespace atomic_testing

// The entries of a directory (without "." and ".."), sorted by name in byte order.
Result<std::vector<DirEntry>> ReadDir(const std::string& path);
// The same for the directory open at `dirfd` (an O_PATH descriptor will do),
// which `path` names in errors; `dirfd` stays open.
Result<std::vector<DirEntry>> ReadDirAt(int dirfd, const std::string& path);
// The same for the directory open for reading at `fd`, read from where its
// offset stands (a fresh descriptor: from the start); `fd` stays open. With
// `regular_files` false they are left out: for a walk that looks only at
// folders and links, among thousands of files.
Result<std::vector<DirEntry>> ReadDirFd(int fd, const std::string& path, bool regular_files = true);

// Removes a file or an empty directory.
Status Remove(const std::string& path);
// Removes `path` and everything below it, never following symlinks. A missing
// path is not an error.
Status RemoveAll(const std::string& path);
Status Rename(const std::string& from, const std::string& to);
// Sets access and modification times with nanosecond precision.
Status Chtimes(const std::string& path, FileTime atime, FileTime mtime);

// $HOME, or ErrHomeNotDefined() when it is empty.
Result<std::string> HomeDir();
// The error of HomeDir without a home directory ("$HOME is not defined"),
// compared by identity, so callers can treat "no home" apart from other errors.
const Error& ErrHomeNotDefined();
// $TMPDIR, or "/tmp" when it is empty.
std::string TempDir();
// Creates a new directory (mode 0700) in `dir` (TempDir() when empty) named
// after `pattern`: its last '*' is replaced by a random number, or the number
// is appended when there is no '*'. Returns the new directory's path.
Result<std::string> MkdirTemp(const std::string& dir, const std::string& pattern);
// The working directory; $PWD when it names the same directory (so symlinked
// paths stay as the user typed them).
Result<std::string> Getwd();

}  // namespace nuvrel::base
