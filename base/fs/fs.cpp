#include "base/fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>

#include "base/crypto/sha256.h"
#include "base/fs/nofollow.h"
#include "base/fs/replace_internal.h"
#include "base/memory/prefault.h"
#include "base/text/path.h"

namespace nuvrel::base {

namespace fs_internal {

int WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = RetryEintr([&] { return ::write(fd, data.data() + done, data.size() - done); });
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace fs_internal

namespace {

using fs_internal::ContentWriter;
using fs_internal::ReplaceOptions;
using fs_internal::RetryEintr;
using fs_internal::WriteAll;

FileType TypeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDir;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  if (S_ISFIFO(mode)) return FileType::kNamedPipe;
  if (S_ISSOCK(mode)) return FileType::kSocket;
  if (S_ISBLK(mode)) return FileType::kBlockDevice;
  if (S_ISCHR(mode)) return FileType::kCharDevice;
  return FileType::kOther;
}

// The type a directory listing gives an entry; kOther for DT_UNKNOWN, whose
// type only a look at the entry tells.
FileType TypeOfListed(unsigned char d_type) {
  switch (d_type) {
    case DT_REG:
      return FileType::kRegular;
    case DT_DIR:
      return FileType::kDir;
    case DT_LNK:
      return FileType::kSymlink;
    case DT_FIFO:
      return FileType::kNamedPipe;
    case DT_SOCK:
      return FileType::kSocket;
    case DT_BLK:
      return FileType::kBlockDevice;
    case DT_CHR:
      return FileType::kCharDevice;
    default:
      return FileType::kOther;
  }
}

FileInfo InfoOf(const std::string& path, const struct stat& st) {
  FileInfo info;
  info.name = base::path::Base(path);
  info.size = static_cast<int64_t>(st.st_size);
  info.mode = st.st_mode & 07777;
  info.type = TypeOfMode(st.st_mode);
  info.mtime =
      FileTime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
  info.dev = static_cast<uint64_t>(st.st_dev);
  info.ino = static_cast<uint64_t>(st.st_ino);
  return info;
}

// Writes all pieces one after the other, as few system calls as writev
// allows; returns 0 or the errno of the failed write.
int WriteAllPieces(int fd, std::span<const std::string_view> pieces) {
  constexpr std::size_t kMaxBatch = 1024;  // IOV_MAX on Linux
  std::vector<struct iovec> batch;
  std::size_t next = 0;  // first piece not yet in a batch
  std::size_t skip = 0;  // bytes of pieces[next] already written
  while (next < pieces.size()) {
    batch.clear();
    for (std::size_t i = next; i < pieces.size() && batch.size() < kMaxBatch; ++i) {
      const std::string_view piece = i == next ? pieces[i].substr(skip) : pieces[i];
      if (piece.empty()) continue;
      batch.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    if (batch.empty()) return 0;
    ssize_t n =
        RetryEintr([&] { return ::writev(fd, batch.data(), static_cast<int>(batch.size())); });
    if (n < 0) return errno;
    if (n == 0) return EIO;
    // Move past what was written; a partial write resumes inside a piece.
    auto left = static_cast<std::size_t>(n);
    while (next < pieces.size() && left >= pieces[next].size() - skip) {
      left -= pieces[next].size() - skip;
      skip = 0;
      ++next;
    }
    skip += left;
  }
  return 0;
}

// Copies `run` to the end of what `fd` holds; returns 0 or an errno. The
// kernel copies where it can, else the bytes pass through a small buffer.
int CopyRun(int fd, const FileRun& run) {
  if (run.length < 0 || run.offset < 0) return EINVAL;
  loff_t from = run.offset;
  int64_t left = run.length;
  bool in_kernel = true;
  std::vector<char> buf;
  while (left > 0) {
    const auto want = static_cast<size_t>(std::min<int64_t>(left, int64_t{1} << 30));
    ssize_t n = -1;
    if (in_kernel) {
      n = RetryEintr([&] { return ::copy_file_range(run.fd, &from, fd, nullptr, want, 0); });
      // File systems and kernels that cannot copy between these files.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        in_kernel = false;
        continue;
      }
    } else {
      if (buf.empty()) buf.resize(64 * 1024);
      const size_t chunk = std::min(want, buf.size());
      n = RetryEintr([&] { return ::pread(run.fd, buf.data(), chunk, from); });
      if (n > 0) {
        if (int e = WriteAll(fd, std::string_view(buf.data(), static_cast<size_t>(n))); e != 0)
          return e;
        from += n;
      }
    }
    if (n < 0) return errno;
    if (n == 0) return EIO;  // the source ends before the run does
    left -= n;
  }
  return 0;
}

// Writes text pieces and file runs one after the other.
int WriteAllMixed(int fd, std::span<const WritePiece> pieces) {
  std::vector<std::string_view> texts;
  for (const WritePiece& piece : pieces) {
    if (const auto* text = std::get_if<std::string_view>(&piece)) {
      texts.push_back(*text);
      continue;
    }
    if (int e = WriteAllPieces(fd, texts); e != 0) return e;
    texts.clear();
    if (int e = CopyRun(fd, std::get<FileRun>(piece)); e != 0) return e;
  }
  return WriteAllPieces(fd, texts);
}

// A random number for temporary names; uniqueness is enforced by O_EXCL, so
// the fallback only has to differ between calls.
uint32_t RandomNumber() {
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v)) return v;
  static std::atomic<uint32_t> counter{0};
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint32_t>(ts.tv_nsec) ^ (static_cast<uint32_t>(getpid()) << 16) ^
         (counter.fetch_add(1) * 2654435761u);
}

// Path of `name` inside `dir` without cleaning (as Go's joinPath).
std::string JoinRaw(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// A copy's name is ".<name>.tmp-" and a token: kTokenRandom random symbols
// of kTokenAlphabet, then kTokenCheck symbols of a digest of the target's
// name and those random ones. The sweep of stale copies removes only names
// whose token checks out: a file a person or another program named like a
// copy ("x.txt.tmp-abc123") does not, but by a chance of one in 2^40. A mark
// in the name goes wherever the file goes, on every file system and through
// every copy or backup, where an extended attribute would not; and a killed
// writer's copy is known at once, with no age to wait out.
constexpr std::string_view kTempInfix = ".tmp-";
constexpr std::string_view kTokenAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
constexpr size_t kTokenRandom = 8;  // 40 bits; O_EXCL keeps names apart anyway
constexpr size_t kTokenCheck = 8;   // 40 bits of the digest
constexpr size_t kTokenSize = kTokenRandom + kTokenCheck;

// ".<name>.tmp-", the name cut so that the whole copy's name stays within NAME_MAX.
std::string TempPrefix(std::string name) {
  constexpr size_t kExtra = sizeof(".") - 1 + kTempInfix.size() + kTokenSize;
  if (name.size() > NAME_MAX - kExtra) name.resize(NAME_MAX - kExtra);
  return "." + name + std::string(kTempInfix);
}

// "<dir>/.<name>.tmp-XXXX...", the copy's name as errors show it.
std::string TempPattern(const std::string& dir, const std::string& name) {
  return JoinRaw(dir, TempPrefix(name) + std::string(kTokenSize, 'X'));
}

// The check symbols of a copy of `name` whose token starts with `random`.
std::string TokenCheck(std::string_view name, std::string_view random) {
  std::string keyed = "nuvrel temporary copy\n";
  keyed.append(name).push_back('\n');
  keyed.append(random);
  const std::string digest = Sha256(keyed);
  uint64_t bits = 0;
  for (size_t i = 0; i < 5; ++i) bits = (bits << 8) | static_cast<unsigned char>(digest[i]);
  std::string out(kTokenCheck, 'a');
  for (char& c : out) {
    c = kTokenAlphabet[bits & 31];
    bits >>= 5;
  }
  return out;
}

// A new name for a copy of `name` (see kTempInfix).
std::string TempName(const std::string& name) {
  uint64_t v = (uint64_t{RandomNumber()} << 32) | RandomNumber();
  std::string random(kTokenRandom, 'a');
  for (char& c : random) {
    c = kTokenAlphabet[v & 31];
    v >>= 5;
  }
  return TempPrefix(name) + random + TokenCheck(name, random);
}

// Whether `entry` is the name of a copy of `name` that this program made.
bool IsTempOf(std::string_view entry, const std::string& name) {
  const std::string prefix = TempPrefix(name);
  if (entry.size() != prefix.size() + kTokenSize || !entry.starts_with(prefix)) return false;
  const std::string_view token = entry.substr(prefix.size());
  if (token.find_first_not_of(kTokenAlphabet) != std::string_view::npos) return false;
  return token.substr(kTokenRandom) == TokenCheck(name, token.substr(0, kTokenRandom));
}

// Removes the entry `name` of the directory open at `parent` (AT_FDCWD for a
// path) and everything below it. `shown` is the path used in errors. Keeps the
// first error in `first` and goes on with the rest.
void RemoveAllAt(int parent, const std::string& name, const std::string& shown, Error& first) {
  auto note = [&](Error e) {
    if (!first) first = std::move(e);
  };
  if (unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return;
  const int unlink_errno = errno;
  if (unlink_errno != EISDIR && unlink_errno != EPERM) {
    note(NewPathError("unlinkat", shown, unlink_errno));
    return;
  }
  int fd = RetryEintr([&] {
    return openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
  if (fd < 0) {
    if (errno == ENOENT) return;
    // Not a directory after all (EPERM on a file we may not unlink).
    if (errno == ENOTDIR || errno == ELOOP) {
      note(NewPathError("unlinkat", shown, unlink_errno));
    } else {
      note(NewPathError("open", shown, errno));
    }
    return;
  }
  // Read all names first, then remove, so the directory stream is not
  // disturbed by the removals.
  std::vector<std::string> names;
  int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* d = dup_fd < 0 ? nullptr : fdopendir(dup_fd);
  if (d == nullptr) {
    note(NewPathError("open", shown, errno));
    if (dup_fd >= 0) ::close(dup_fd);
  } else {
    for (;;) {
      errno = 0;
      struct dirent* ent = readdir(d);
      if (ent == nullptr) {
        if (errno != 0) note(NewPathError("readdirent", shown, errno));
        break;
      }
      std::string child = ent->d_name;
      if (child == "." || child == "..") continue;
      names.push_back(std::move(child));
    }
    closedir(d);
  }
  for (const std::string& child : names) RemoveAllAt(fd, child, JoinRaw(shown, child), first);
  ::close(fd);
  if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    note(NewPathError("unlinkat", shown, errno));
  }
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (RetryEintr([&] { return ::stat(path.c_str(), &st); }) != 0) {
    return std::unexpected(NewPathError("stat", path, errno));
  }
  return InfoOf(path, st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (RetryEintr([&] { return ::lstat(path.c_str(), &st); }) != 0) {
    return std::unexpected(NewPathError("lstat", path, errno));
  }
  return InfoOf(path, st);
}

Result<FileInfo> Fstat(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(NewPathError("stat", path, errno));
  return InfoOf(path, st);
}

bool Exists(const std::string& path) {
  return Stat(path).has_value();
}

Status Mkdir(const std::string& path, mode_t mode) {
  if (RetryEintr([&] { return ::mkdir(path.c_str(), mode); }) != 0) {
    return std::unexpected(NewPathError("mkdir", path, errno));
  }
  return Ok();
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (auto info = Stat(path)) {
    if (info->IsDir()) return Ok();
    return std::unexpected(NewPathError("mkdir", path, ENOTDIR));
  }
  // Make the parent first, then this element.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (auto st = MkdirAll(path.substr(0, j - 1), mode); !st) return st;
  }
  if (auto st = Mkdir(path, mode); !st) {
    // Someone else may have made it meanwhile.
    if (auto info = Lstat(path); info && info->IsDir()) return Ok();
    return st;
  }
  return Ok();
}

Status Chmod(const std::string& path, mode_t mode) {
  if (RetryEintr([&] { return ::chmod(path.c_str(), mode); }) != 0) {
    return std::unexpected(NewPathError("chmod", path, errno));
  }
  return Ok();
}

Status EnsurePrivateDir(const std::string& path) {
  if (auto st = MkdirAll(path, 0700); !st) return st;
  return Chmod(path, 0700);
}

bool SameFileVersion(const FileInfo& a, const FileInfo& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime == b.mtime;
}

Result<std::string> ReadFile(const std::string& path) {
  FileInfo info;
  return ReadFile(path, info);
}

namespace {

// Opens `path` for reading and describes it; the caller closes the descriptor.
Result<int> OpenForRead(const std::string& path, FileInfo& info, struct stat& st) {
  int fd = RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(NewPathError("open", path, errno));
  if (fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(NewPathError("stat", path, e));
  }
  info = InfoOf(path, st);
  return fd;
}

// Reads the open file to its end, and closes it.
Result<std::string> ReadToEnd(int fd, const std::string& path, const struct stat& st) {
  std::string data;
  if (S_ISREG(st.st_mode) && st.st_size > 0)
    ReservePrefaulted(data, static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = RetryEintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(NewPathError("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Smaller files are read: their few pages mostly come from reused heap.
constexpr off_t kMapMinBytes = off_t{128} << 10;

}  // namespace

Result<std::string> ReadFile(const std::string& path, FileInfo& info) {
  struct stat st {};
  auto fd = OpenForRead(path, info, st);
  if (!fd) return std::unexpected(fd.error());
  return ReadToEnd(*fd, path, st);
}

FileBytes::FileBytes(FileBytes&& other) noexcept
    : owned_(std::move(other.owned_)),
      map_(std::exchange(other.map_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  if (this != &other) {
    if (map_ != nullptr) ::munmap(map_, size_);
    owned_ = std::move(other.owned_);
    map_ = std::exchange(other.map_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

FileBytes::~FileBytes() {
  if (map_ != nullptr) ::munmap(map_, size_);
}

Result<FileBytes> ReadFileBytes(const std::string& path, FileInfo& info) {
  struct stat st {};
  auto fd = OpenForRead(path, info, st);
  if (!fd) return std::unexpected(fd.error());
  if (S_ISREG(st.st_mode) && st.st_size >= kMapMinBytes) {
    const auto size = static_cast<std::size_t>(st.st_size);
    // Populated at once: the caller reads it all.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, *fd, 0);
    if (map != MAP_FAILED) {
      ::close(*fd);
      FileBytes bytes;
      bytes.map_ = map;
      bytes.size_ = size;
      return bytes;
    }
    // Not mappable (some file systems): read as any other.
  }
  auto data = ReadToEnd(*fd, path, st);
  if (!data) return std::unexpected(data.error());
  return FileBytes(std::move(*data));
}

Result<std::unique_ptr<File>> File::OpenNonblocking(const std::string& path) {
  int fd = RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(NewPathError("open", path, errno));
  return FromNonblocking(fd, path);
}

Result<std::unique_ptr<File>> File::OpenNonblockingNoFollow(const std::string& path,
                                                            const std::string& name) {
  auto fd = OpenNoFollow(path, O_RDONLY | O_NONBLOCK, name);
  if (!fd) return std::unexpected(fd.error());
  return FromNonblocking(*fd, name);
}

// The descriptor keeps O_NONBLOCK: regular files and directories read the
// same with it, and leaving it saves two system calls per file on the path of
// a search through thousands of them.
Result<std::unique_ptr<File>> File::FromNonblocking(int fd, const std::string& path) {
  return std::unique_ptr<File>(new File(fd, path));
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> File::Read(char* buf, size_t n) {
  if (fd_ < 0) return std::unexpected(NewPathError("read", path_, EBADF));
  ssize_t r = RetryEintr([&] { return ::read(fd_, buf, n); });
  if (r < 0) return std::unexpected(NewPathError("read", path_, errno));
  return static_cast<size_t>(r);
}

Result<FileInfo> File::Stat() const {
  if (fd_ < 0) return std::unexpected(NewPathError("stat", path_, EBADF));
  return Fstat(fd_, path_);
}

Status File::Close() {
  if (fd_ < 0) return std::unexpected(NewPathError("close", path_, EBADF));
  const int fd = std::exchange(fd_, -1);
  // After EINTR the descriptor is gone on Linux: nothing to retry.
  if (::close(fd) != 0 && errno != EINTR)
    return std::unexpected(NewPathError("close", path_, errno));
  return Ok();
}

Status WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = RetryEintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode); });
  if (fd < 0) return std::unexpected(NewPathError("open", path, errno));
  if (int e = WriteAll(fd, data); e != 0) {
    ::close(fd);
    return std::unexpected(NewPathError("write", path, e));
  }
  if (::close(fd) != 0) return std::unexpected(NewPathError("close", path, errno));
  return Ok();
}

namespace {
// Forced by tests: the replacement never makes an unnamed file, as on a file
// system without them.
std::atomic<bool> force_named_temp{false};

Status ReplaceAtPath(const std::string& path, const ContentWriter& write, mode_t mode,
                     FileInfo* written);
}  // namespace

namespace atomic_testing {
void ForceNamedTemp(bool on) {
  force_named_temp.store(on);
}
std::string TempNameOf(const std::string& name) {
  return TempName(name);
}
}  // namespace atomic_testing

Status WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  const std::string_view piece = data;
  return WriteFileAtomic(path, std::span(&piece, 1), mode);
}

Status WriteFileAtomic(const std::string& path, std::span<const std::string_view> pieces,
                       mode_t mode, FileInfo* written) {
  return ReplaceAtPath(
      path, [&](int fd) { return WriteAllPieces(fd, pieces); }, mode, written);
}

Status WriteFileAtomic(const std::string& path, std::span<const WritePiece> pieces, mode_t mode,
                       FileInfo* written) {
  return ReplaceAtPath(
      path, [&](int fd) { return WriteAllMixed(fd, pieces); }, mode, written);
}

Status WriteFileAtomicAt(int dirfd, const std::string& dir, const std::string& name,
                         const std::string& data, mode_t mode) {
  return fs_internal::ReplaceAt(
      dirfd, dir, name, [&](int fd) { return WriteAll(fd, data); },
      ReplaceOptions{.exact_mode = mode}, nullptr);
}

namespace {

Status ReplaceAtPath(const std::string& path, const ContentWriter& write, mode_t mode,
                     FileInfo* written) {
  const std::string dir = base::path::Dir(path);
  const std::string name = base::path::Base(path);
  int dfd = RetryEintr([&] { return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  // Named like the temporary file that could not be made there.
  if (dfd < 0) return std::unexpected(NewPathError("open", TempPattern(dir, name), errno));
  Status st =
      fs_internal::ReplaceAt(dfd, dir, name, write, ReplaceOptions{.exact_mode = mode}, written);
  ::close(dfd);
  return st;
}

// Makes a rename (or link) in the directory open at `dirfd` durable.
Status SyncDir(int dirfd, const std::string& dir) {
  int sync_fd =
      RetryEintr([&] { return ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (sync_fd < 0) return std::unexpected(NewPathError("open", dir, errno));
  int synced = RetryEintr([&] { return ::fsync(sync_fd); });
  int sync_errno = errno;
  ::close(sync_fd);
  // Some file systems cannot sync a directory; the data is already in place.
  if (synced != 0 && sync_errno != EINVAL) {
    return std::unexpected(NewPathError("sync", dir, sync_errno));
  }
  return Ok();
}

// Marks the new file open at `fd` as being written: a sweep of stale copies
// (RemoveStaleTemps) leaves a copy alone while its writer holds this lock,
// which goes with the writer however it ends. False only when a sweep holds
// it. Advisory: where the file system has no locks, the write goes on without.
bool HoldWhileWriting(int fd) {
  return RetryEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0 || errno != EWOULDBLOCK;
}

// Writes the content into `fd`, sets its mode as `options` say, runs their
// preparation and syncs; `st`, when given, describes the file then. `shown`
// names the file in errors.
Status FillTemp(int fd, const std::string& shown, const ContentWriter& write,
                const ReplaceOptions& options, struct stat* st) {
  if (int e = write(fd); e != 0) return std::unexpected(NewPathError("write", shown, e));
  if (options.exact_mode && RetryEintr([&] { return ::fchmod(fd, *options.exact_mode); }) != 0) {
    return std::unexpected(NewPathError("chmod", shown, errno));
  }
  if (options.prepare) {
    if (auto prepared = options.prepare(fd, shown); !prepared) return prepared;
  }
  if (RetryEintr([&] { return ::fsync(fd); }) != 0) {
    return std::unexpected(NewPathError("sync", shown, errno));
  }
  if (st != nullptr && ::fstat(fd, st) != 0) {
    return std::unexpected(NewPathError("stat", shown, errno));
  }
  return Ok();
}

// Gives the file without a name open at `fd` the name `name` in the directory
// open at `dirfd`; 0 or an errno (EEXIST when the name is taken).
int LinkUnnamed(int fd, int dirfd, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (RetryEintr([&] {
        return ::linkat(AT_FDCWD, self.c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW);
      }) == 0) {
    return 0;
  }
  if (errno != ENOENT) return errno;
  // No /proc: this form works for a process allowed to search any directory.
  if (RetryEintr([&] { return ::linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH); }) == 0) {
    return 0;
  }
  return errno;
}

// The replacement through a file that has no name until its content is
// complete and synced, so that a process killed while it writes leaves
// nothing behind. A new entry is that file linked in; an existing one is
// replaced by linking the file under a temporary name and renaming that over
// the entry, the only moment a copy is named. Nullopt when unnamed files
// cannot be made or linked here (file systems without them, old kernels, no
// /proc): the named form is used instead.
std::optional<Status> ReplaceUnnamed(int dirfd, const std::string& dir, const std::string& name,
                                     const ContentWriter& write, const ReplaceOptions& options,
                                     FileInfo* written) {
  if (force_named_temp.load()) return std::nullopt;
  const int fd = RetryEintr(
      [&] { return ::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, options.create_mode); });
  if (fd < 0) return std::nullopt;
  // Held from now, so the instant it is named below no sweep takes it; no
  // sweep can hold a file without a name.
  (void)HoldWhileWriting(fd);
  const std::string pattern = TempPattern(dir, name);
  struct stat st {};
  if (auto filled = FillTemp(fd, pattern, write, options, written != nullptr ? &st : nullptr);
      !filled) {
    ::close(fd);
    return filled;
  }
  int linked = LinkUnnamed(fd, dirfd, name);
  if (linked == EEXIST) {
    std::string tmp_name;
    for (int attempt = 0; attempt < 100 && linked == EEXIST; ++attempt) {
      tmp_name = TempName(name);
      linked = LinkUnnamed(fd, dirfd, tmp_name);
    }
    if (linked == 0 &&
        RetryEintr([&] { return ::renameat(dirfd, tmp_name.c_str(), dirfd, name.c_str()); }) != 0) {
      const int e = errno;
      ::unlinkat(dirfd, tmp_name.c_str(), 0);
      ::close(fd);
      return std::unexpected(NewLinkError("rename", JoinRaw(dir, tmp_name), JoinRaw(dir, name), e));
    }
  }
  // Synced before: closing has nothing more to report.
  ::close(fd);
  if (linked != 0) return std::nullopt;
  if (auto synced = SyncDir(dirfd, dir); !synced) return synced;
  if (written != nullptr) *written = InfoOf(JoinRaw(dir, name), st);
  return Ok();
}

// Makes a temporary file ".<name>.tmp-<token>" (TempName) in the directory open at
// `dirfd`, held while it is written (HoldWhileWriting); its descriptor, or -1
// with errno. `tmp_name` takes its name.
int MakeNamedTemp(int dirfd, const std::string& name, mode_t mode, std::string& tmp_name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp_name = TempName(name);
    const int fd = RetryEintr([&] {
      return ::openat(dirfd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode);
    });
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // A sweep that took the copy first removes it, or has: take another name.
    struct stat st {};
    if (!HoldWhileWriting(fd) || (::fstat(fd, &st) == 0 && st.st_nlink == 0)) {
      ::close(fd);
      continue;
    }
    return fd;
  }
  errno = EEXIST;
  return -1;
}

// The replacement through a temporary file ".<name>.tmp-<token>" written in
// the directory and renamed over the entry.
Status ReplaceNamed(int dirfd, const std::string& dir, const std::string& name,
                    const ContentWriter& write, const ReplaceOptions& options, FileInfo* written) {
  std::string tmp_name;
  int fd = MakeNamedTemp(dirfd, name, options.create_mode, tmp_name);
  if (fd < 0) return std::unexpected(NewPathError("open", TempPattern(dir, name), errno));
  const std::string tmp = JoinRaw(dir, tmp_name);

  auto fail = [&](Error err) -> Status {
    ::unlinkat(dirfd, tmp_name.c_str(), 0);
    ::close(fd);
    return std::unexpected(std::move(err));
  };
  // Described before the rename: afterwards another writer may already have
  // replaced it.
  struct stat st {};
  if (auto filled = FillTemp(fd, tmp, write, options, written != nullptr ? &st : nullptr);
      !filled) {
    return fail(filled.error());
  }
  // Renamed while still held, so no sweep takes the finished copy.
  if (RetryEintr([&] { return ::renameat(dirfd, tmp_name.c_str(), dirfd, name.c_str()); }) != 0) {
    return fail(NewLinkError("rename", tmp, JoinRaw(dir, name), errno));
  }
  // Synced before: closing has nothing more to report.
  ::close(fd);
  if (auto synced = SyncDir(dirfd, dir); !synced) return synced;
  if (written != nullptr) *written = InfoOf(JoinRaw(dir, name), st);
  return Ok();
}

}  // namespace

namespace fs_internal {

Status ReplaceAt(int dirfd, const std::string& dir, const std::string& name,
                 const ContentWriter& write, const ReplaceOptions& options, FileInfo* written) {
  if (auto done = ReplaceUnnamed(dirfd, dir, name, write, options, written)) return *done;
  return ReplaceNamed(dirfd, dir, name, write, options, written);
}

}  // namespace fs_internal

Result<FileInfo> Fstatat(int dirfd, const std::string& name, const std::string& path) {
  struct stat st {};
  if (RetryEintr([&] { return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return std::unexpected(NewPathError("lstat", path, errno));
  }
  return InfoOf(path, st);
}

namespace {

// Removes the entry `entry` of the directory open at `dirfd` if it is a stale
// copy: a regular file of this user that no writer holds. 0 when it is
// removed or is none of these, else the errno of the removal.
int RemoveIfStale(int dirfd, const std::string& entry) {
  const int fd = RetryEintr([&] {
    return ::openat(dirfd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  });
  if (fd < 0) return errno == ENOENT || errno == ELOOP ? 0 : errno;
  int result = 0;
  struct stat held {};
  struct stat named {};
  // Taking the lock shows that its writer is gone; it is held until the
  // removal, so no writer takes the copy meanwhile. The entry must still be
  // that file.
  if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
      RetryEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0 &&
      ::fstatat(dirfd, entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
      ::unlinkat(dirfd, entry.c_str(), 0) != 0 && errno != ENOENT) {
    result = errno;
  }
  ::close(fd);
  return result;
}

}  // namespace

Status RemoveStaleTemps(const std::string& dir, std::span<const std::string> names) {
  return RemoveUnheldFiles(dir, [&](std::string_view entry) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return IsTempOf(entry, name); });
  });
}

Status fs_internal::RemoveStaleTempsAt(int dirfd, const std::string& dir,
                                       std::span<const std::string> names) {
  return RemoveUnheldAt(dirfd, dir, [&](std::string_view entry) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return IsTempOf(entry, name); });
  });
}

bool IsTempNameOf(std::string_view entry, const std::string& name) {
  return IsTempOf(entry, name);
}

Status RemoveUnheldFiles(const std::string& dir, const NameMatch& match) {
  int fd = RetryEintr([&] { return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    return std::unexpected(NewPathError("open", dir, errno));
  }
  Status removed = fs_internal::RemoveUnheldAt(fd, dir, match);
  ::close(fd);
  return removed;
}

Status fs_internal::RemoveUnheldAt(int dirfd, const std::string& dir, const NameMatch& match) {
  auto entries = ReadDirAt(dirfd, dir);
  if (!entries) return std::unexpected(entries.error());
  Status removed = Ok();
  for (const DirEntry& entry : *entries) {
    if (entry.type != FileType::kRegular || !match(entry.name)) continue;
    if (int e = RemoveIfStale(dirfd, entry.name); e != 0 && removed) {
      removed = std::unexpected(NewPathError("remove", JoinRaw(dir, entry.name), e));
    }
  }
  return removed;
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  int fd = RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(NewPathError("open", path, errno));
  auto entries = ReadDirFd(fd, path);
  ::close(fd);
  return entries;
}

Result<std::vector<DirEntry>> ReadDirAt(int dirfd, const std::string& path) {
  int fd = RetryEintr([&] { return ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(NewPathError("open", path, errno));
  auto entries = ReadDirFd(fd, path);
  ::close(fd);
  return entries;
}

Result<std::vector<DirEntry>> ReadDirFd(int fd, const std::string& path, bool regular_files) {
  // The kernel's listing read straight into one buffer: a DIR stream would
  // look at the descriptor three more times first, and a walk over thousands
  // of folders pays that for each.
  constexpr std::size_t kListingBytes = 32 * 1024;
  const std::unique_ptr<char[]> buf(new char[kListingBytes]);
  std::vector<DirEntry> entries;
  Error failure;
  for (;;) {
    const ssize_t n = RetryEintr([&] { return ::getdents64(fd, buf.get(), kListingBytes); });
    if (n < 0) failure = NewPathError("readdirent", path, errno);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n && !failure;) {
      struct dirent64 ent {};
      std::memcpy(&ent, buf.get() + at, offsetof(struct dirent64, d_name));
      const char* name = buf.get() + at + offsetof(struct dirent64, d_name);
      at += ent.d_reclen;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      FileType type = TypeOfListed(ent.d_type);
      if (ent.d_type == DT_UNKNOWN) {
        struct stat st {};
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          // Removed since it was listed: it is no longer an entry.
          if (errno != ENOENT) failure = NewPathError("lstat", JoinRaw(path, name), errno);
          continue;
        }
        type = TypeOfMode(st.st_mode);
      }
      if (type == FileType::kRegular && !regular_files) continue;
      entries.push_back(DirEntry{name, type});
    }
    if (failure) break;
  }
  if (failure) return std::unexpected(failure);
  // std::string orders by unsigned bytes, independent of the locale.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Status Remove(const std::string& path) {
  if (RetryEintr([&] { return ::unlink(path.c_str()); }) == 0) return Ok();
  int unlink_errno = errno;
  if (RetryEintr([&] { return ::rmdir(path.c_str()); }) == 0) return Ok();
  int rmdir_errno = errno;
  // rmdir of a file says ENOTDIR, so then unlink's error is the real one;
  // otherwise the path is a directory and rmdir's error tells why.
  return std::unexpected(
      NewPathError("remove", path, rmdir_errno == ENOTDIR ? unlink_errno : rmdir_errno));
}

Status RemoveAll(const std::string& path) {
  if (path.empty()) return Ok();
  if (path == "." || (path.size() >= 2 && path.ends_with("/."))) {
    return std::unexpected(NewPathError("RemoveAll", path, EINVAL));
  }
  // Without trailing slashes, so a symlink to a directory is removed itself
  // rather than resolved.
  std::string target = path;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  Error first;
  RemoveAllAt(AT_FDCWD, target, path, first);
  if (first) return std::unexpected(first);
  return Ok();
}

Status Rename(const std::string& from, const std::string& to) {
  if (RetryEintr([&] { return ::rename(from.c_str(), to.c_str()); }) != 0) {
    return std::unexpected(NewLinkError("rename", from, to, errno));
  }
  return Ok();
}

Status Chtimes(const std::string& path, FileTime atime, FileTime mtime) {
  struct timespec ts[2] = {};
  ts[0].tv_sec = static_cast<time_t>(atime.sec);
  ts[0].tv_nsec = static_cast<long>(atime.nsec);
  ts[1].tv_sec = static_cast<time_t>(mtime.sec);
  ts[1].tv_nsec = static_cast<long>(mtime.nsec);
  if (RetryEintr([&] { return ::utimensat(AT_FDCWD, path.c_str(), ts, 0); }) != 0) {
    return std::unexpected(NewPathError("chtimes", path, errno));
  }
  return Ok();
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::unexpected(ErrHomeNotDefined());
  return std::string(home);
}

const Error& ErrHomeNotDefined() {
  static const Error kErr = Error::New("$HOME is not defined");
  return kErr;
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

Result<std::string> MkdirTemp(const std::string& dir_in, const std::string& pattern) {
  const std::string dir = dir_in.empty() ? TempDir() : dir_in;
  if (pattern.find('/') != std::string::npos) {
    return std::unexpected(NewPathError("mkdirtemp", pattern, "pattern contains path separator"));
  }
  std::string prefix = pattern;
  std::string suffix;
  if (size_t star = pattern.rfind('*'); star != std::string::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  const std::string head = JoinRaw(dir, prefix);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = head + std::to_string(RandomNumber()) + suffix;
    auto made = Mkdir(name, 0700);
    if (made) return name;
    if (IsExist(made.error())) continue;
    if (IsNotExist(made.error())) {
      // Say the directory itself is missing rather than the new name.
      if (auto st = Stat(dir); !st && IsNotExist(st.error())) return std::unexpected(st.error());
    }
    return std::unexpected(made.error());
  }
  return std::unexpected(NewPathError("mkdirtemp", head + "*" + suffix, EEXIST));
}

Result<std::string> Getwd() {
  struct stat dot {};
  if (::stat(".", &dot) != 0) return std::unexpected(NewPathError("stat", ".", errno));
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat named {};
    if (::stat(pwd, &named) == 0 && named.st_dev == dot.st_dev && named.st_ino == dot.st_ino) {
      return std::string(pwd);
    }
  }
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return std::unexpected(NewSyscallError("getwd", errno));
  std::string out = cwd;
  std::free(cwd);
  return out;
}

}  // namespace nuvrel::base
