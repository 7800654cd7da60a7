#include "base/fs/edit_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "base/fs/fs.h"
#include "base/fs/path_error.h"
#include "base/fs/replace_internal.h"
#include "base/fs/scoped_fd.h"
#include "base/text/path.h"

namespace nuvrel::base {

std::string EditRecovery::Message() const {
  switch (outcome) {
    case Outcome::kUnchanged:
      return "";
    case Outcome::kFinished:
      return "a write of " + path + " was cut off after its last byte; the file holds it whole";
    case Outcome::kUndone:
      return "a write of " + path + " was cut off; the file is back as it was before it";
    case Outcome::kKept:
      return "a write of " + path + " was cut off, and " + error +
             ": the file is left as it is; its content from before that write is in " + copy;
    case Outcome::kFailed:
      return "a write of " + path + " was cut off and could not be put right: " + error;
  }
  return "";
}

namespace fs_internal {
namespace {

constexpr std::string_view kMagic = "nuvrel in-place write 1\n";
constexpr std::string_view kRecordSuffix = ".edit";
// How long a writer waits for another one to finish with the same file.
constexpr auto kLockWait = std::chrono::seconds(10);

std::string RecordName(std::uint64_t dev, std::uint64_t ino) {
  return std::to_string(dev) + "-" + std::to_string(ino) + std::string(kRecordSuffix);
}

bool ParseNumber(std::string_view& text, char end, std::uint64_t& out) {
  out = 0;
  std::size_t at = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    if (out > (UINT64_MAX - 9) / 10) return false;
    out = out * 10 + static_cast<std::uint64_t>(text[at] - '0');
  }
  if (at == 0 || at >= text.size() || text[at] != end) return false;
  text.remove_prefix(at + 1);
  return true;
}

// What a record holds before the two contents: its mark, the file's device
// and inode, the sizes of the path and the contents, then the path.
std::string RecordHead(const EditRecord& record) {
  return std::string(kMagic) + std::to_string(record.dev) + " " + std::to_string(record.ino) + " " +
         std::to_string(record.path.size()) + " " + std::to_string(record.old_content.size()) +
         " " + std::to_string(record.new_content.size()) + "\n" + record.path;
}

// A name for the old content of `path` in the folder open at `dirfd`, not
// yet taken there.
std::string FreeKeptName(int dirfd, const std::string& path) {
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  struct tm utc {};
  if (::gmtime_r(&now, &utc) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  }
  const std::string base = path::Base(path) + "." + stamp;
  std::string name = base;
  struct stat st {};
  for (int n = 1; ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0; ++n) {
    name = base + "-" + std::to_string(n);
  }
  return name;
}

// The journal's folder, open for reading; -1 with errno when it cannot be.
int OpenJournal(const EditJournal& journal) {
  return RetryEintr(
      [&] { return ::open(journal.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
}

// The record `name` of the journal open at `dirfd`, open and locked: nullopt
// when it is gone or another holds it.
std::optional<int> LockRecord(int dirfd, const std::string& name, bool wait) {
  const int fd = RetryEintr([&] {
    return ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  });
  if (fd < 0) return std::nullopt;
  const int locked = wait ? LockWithin(fd, LOCK_EX)
                          : (RetryEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0
                                 ? 0
                                 : (errno == EWOULDBLOCK ? EWOULDBLOCK : 0));
  struct stat held {};
  struct stat named {};
  // Its writer may have finished and removed it meanwhile.
  if (locked != 0 || ::fstat(fd, &held) != 0 ||
      ::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      held.st_ino != named.st_ino || held.st_dev != named.st_dev || !S_ISREG(held.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

// What a settled record leaves to say, its record removed.
EditRecovery Settled(int dirfd, const std::string& name, EditRecovery out) {
  ::unlinkat(dirfd, name.c_str(), 0);
  return out;
}

// The journal's "kept" folder, made when missing and open (O_PATH) at the
// returned descriptor.
Result<int> OpenKept(const EditJournal& journal) {
  const std::string kept_dir = path::Join(journal.dir, "kept");
  if (auto made = EnsurePrivateDir(kept_dir); !made) return std::unexpected(made.error());
  const int fd = RetryEintr(
      [&] { return ::open(kept_dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(NewPathError("open", kept_dir, errno));
  return fd;
}

// Keeps `old_content` of the file `path` aside in the journal's "kept"
// folder and removes its record `name`; `why` says why the file is left.
EditRecovery KeepAside(const EditJournal& journal, int dirfd, const std::string& name,
                       const std::string& path, std::string_view old_content,
                       const std::string& why) {
  EditRecovery out{.outcome = EditRecovery::Outcome::kKept, .path = path, .error = why};
  const std::string kept_dir = path::Join(journal.dir, "kept");
  auto fail = [&](const Error& err) {
    return EditRecovery{
        .outcome = EditRecovery::Outcome::kFailed,
        .path = path,
        .error = err.Message() + "; its record stays in " + path::Join(journal.dir, name)};
  };
  auto kept_fd = OpenKept(journal);
  if (!kept_fd) return fail(kept_fd.error());
  ScopedFd kept(*kept_fd);
  const std::string copy = FreeKeptName(kept.get(), path);
  auto written = ReplaceAt(
      kept.get(), kept_dir, copy, [&](int fd) { return WriteAll(fd, old_content); },
      {.create_mode = 0600, .exact_mode = 0600}, nullptr);
  if (!written) return fail(written.error());
  out.copy = path::Join(kept_dir, copy);
  return Settled(dirfd, name, std::move(out));
}

// Moves the record `name` of the journal open at `dirfd`, which cannot be
// read, into the "kept" folder as it is.
EditRecovery KeepUnreadable(const EditJournal& journal, int dirfd, const std::string& name,
                            const Error& err) {
  const std::string shown = path::Join(journal.dir, name);
  const std::string kept_dir = path::Join(journal.dir, "kept");
  auto fail = [&](const Error& cause) {
    return EditRecovery{.outcome = EditRecovery::Outcome::kFailed,
                        .path = shown,
                        .error = err.Message() + ", and " + cause.Message()};
  };
  auto kept_fd = OpenKept(journal);
  if (!kept_fd) return fail(kept_fd.error());
  ScopedFd kept(*kept_fd);
  const std::string copy = FreeKeptName(kept.get(), name);
  if (::renameat(dirfd, name.c_str(), kept.get(), copy.c_str()) != 0) {
    return fail(NewLinkError("rename", shown, path::Join(kept_dir, copy), errno));
  }
  return {.outcome = EditRecovery::Outcome::kKept,
          .path = shown,
          .copy = path::Join(kept_dir, copy),
          .error = "its record cannot be read (" + err.Message() + ")"};
}

// Settles the record `name` (read as `record`) of the journal open at
// `dirfd`, whose file is open for reading and writing at `fd` and locked.
EditRecovery Settle(const EditJournal& journal, int dirfd, const std::string& name,
                    const EditRecord& record, int fd) {
  using Outcome = EditRecovery::Outcome;
  auto content = ReadAllAt(fd, record.path);
  if (!content) {
    return {.outcome = Outcome::kFailed, .path = record.path, .error = content.error().Message()};
  }
  switch (StateOf(*content, record.old_content, record.new_content)) {
    case EditState::kOld:
      return Settled(dirfd, name, {.outcome = Outcome::kUnchanged, .path = record.path});
    case EditState::kNew:
      return Settled(dirfd, name, {.outcome = Outcome::kFinished, .path = record.path});
    case EditState::kOther:
      return KeepAside(journal, dirfd, name, record.path, record.old_content,
                       "the file has changed since");
    case EditState::kTorn:
      break;
  }
  if (!journal.may_restore) {
    return KeepAside(journal, dirfd, name, record.path, record.old_content,
                     "its record may not be trusted (others may write the store)");
  }
  int e = WriteAllAt(fd, record.old_content, 0);
  if (e == 0 && RetryEintr([&] {
                  return ::ftruncate(fd, static_cast<off_t>(record.old_content.size()));
                }) != 0) {
    e = errno;
  }
  if (e == 0 && RetryEintr([&] { return ::fsync(fd); }) != 0) e = errno;
  if (e != 0) {
    return {.outcome = Outcome::kFailed,
            .path = record.path,
            .error = NewPathError("write", record.path, e).Message() + "; its record stays in " +
                     path::Join(journal.dir, name)};
  }
  return Settled(dirfd, name, {.outcome = Outcome::kUndone, .path = record.path});
}

// Reads the record open at `fd`.
Result<EditRecord> ReadRecord(int fd, const std::string& shown) {
  auto data = ReadAllAt(fd, shown);
  if (!data) return std::unexpected(data.error());
  return DecodeEditRecord(*data);
}

}  // namespace

EditState StateOf(std::string_view content, std::string_view old_content,
                  std::string_view new_content) {
  if (content == new_content) return EditState::kNew;
  if (content == old_content) return EditState::kOld;
  // A write puts the new bytes over the old ones from the start, then cuts
  // the file to their length; putting the old ones back does the same.
  // Whatever moment ends either, each byte is the old or the new one at its
  // place, and the length lies between the two.
  const std::size_t lo = std::min(old_content.size(), new_content.size());
  const std::size_t hi = std::max(old_content.size(), new_content.size());
  if (content.size() < lo || content.size() > hi) return EditState::kOther;
  for (std::size_t i = 0; i < content.size(); ++i) {
    const bool from_old = i < old_content.size() && content[i] == old_content[i];
    const bool from_new = i < new_content.size() && content[i] == new_content[i];
    if (!from_old && !from_new) return EditState::kOther;
  }
  return EditState::kTorn;
}

std::string EncodeEditRecord(const EditRecord& record) {
  std::string out = RecordHead(record);
  out.reserve(out.size() + record.old_content.size() + record.new_content.size());
  out += record.old_content;
  out += record.new_content;
  return out;
}

Result<EditRecord> DecodeEditRecord(std::string_view data) {
  const Error bad = Error::New("not a record of a write in place");
  if (!data.starts_with(kMagic)) return std::unexpected(bad);
  data.remove_prefix(kMagic.size());
  EditRecord out;
  std::uint64_t sizes[3] = {};
  if (!ParseNumber(data, ' ', out.dev) || !ParseNumber(data, ' ', out.ino) ||
      !ParseNumber(data, ' ', sizes[0]) || !ParseNumber(data, ' ', sizes[1]) ||
      !ParseNumber(data, '\n', sizes[2])) {
    return std::unexpected(bad);
  }
  if (sizes[0] > data.size() || sizes[1] > data.size() - sizes[0] ||
      sizes[2] != data.size() - sizes[0] - sizes[1]) {
    return std::unexpected(bad);
  }
  out.path = std::string(data.substr(0, sizes[0]));
  out.old_content = std::string(data.substr(sizes[0], sizes[1]));
  out.new_content = std::string(data.substr(sizes[0] + sizes[1]));
  return out;
}

int WriteAllAt(int fd, std::string_view data, off_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = RetryEintr([&] {
      return ::pwrite(fd, data.data() + done, data.size() - done,
                      offset + static_cast<off_t>(done));
    });
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

Result<std::string> ReadAllAt(int fd, const std::string& shown) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n =
        RetryEintr([&] { return ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size())); });
    if (n < 0) return std::unexpected(NewPathError("read", shown, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

int LockWithin(int fd, int op) {
  const auto until = std::chrono::steady_clock::now() + kLockWait;
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    if (RetryEintr([&] { return ::flock(fd, op | LOCK_NB); }) == 0) return 0;
    // Advisory: where the file system has no locks, the write goes on without.
    if (errno != EWOULDBLOCK) return 0;
    if (std::chrono::steady_clock::now() >= until) return EWOULDBLOCK;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

Result<EditEntry> EditEntry::Begin(const EditJournal& journal, const EditRecord& record) {
  if (auto made = EnsurePrivateDir(journal.dir); !made) return std::unexpected(made.error());
  const int dirfd = RetryEintr(
      [&] { return ::open(journal.dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (dirfd < 0) return std::unexpected(NewPathError("open", journal.dir, errno));
  const std::string name = RecordName(record.dev, record.ino);
  // The contents are written from where they are, not copied into one text.
  const std::string head = RecordHead(record);
  int held = -1;
  auto written = ReplaceAt(
      dirfd, journal.dir, name,
      [&](int fd) {
        for (std::string_view piece : {std::string_view(head), std::string_view(record.old_content),
                                       std::string_view(record.new_content)}) {
          if (int e = WriteAll(fd, piece); e != 0) return e;
        }
        return 0;
      },
      {.create_mode = 0600,
       .exact_mode = 0600,
       // The lock goes with the open file, which this second descriptor
       // keeps open once the record is in place.
       .prepare = [&](int fd, const std::string& shown) -> Status {
         held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
         if (held < 0) return std::unexpected(NewPathError("dup", shown, errno));
         (void)RetryEintr([&] { return ::flock(held, LOCK_EX | LOCK_NB); });
         return Ok();
       }},
      nullptr);
  if (!written) {
    if (held >= 0) ::close(held);
    ::close(dirfd);
    return std::unexpected(written.error());
  }
  return EditEntry(dirfd, held, name, path::Join(journal.dir, name));
}

EditEntry::EditEntry(EditEntry&& other) noexcept
    : dirfd_(std::exchange(other.dirfd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)) {}

EditEntry::~EditEntry() {
  // Neither finished nor kept: the write failed with the file whole.
  if (fd_ >= 0) Finish();
}

void EditEntry::Finish() {
  if (fd_ < 0) return;
  // Removed while still held, so no recovery ever finds it unheld.
  ::unlinkat(dirfd_, name_.c_str(), 0);
  Close();
}

void EditEntry::Keep() {
  Close();
}

void EditEntry::Close() {
  if (fd_ >= 0) ::close(fd_);
  if (dirfd_ >= 0) ::close(dirfd_);
  fd_ = -1;
  dirfd_ = -1;
}

bool HasEditRecord(const EditJournal& journal, const struct stat& st) {
  if (journal.dir.empty()) return false;
  struct stat record {};
  const std::string name =
      RecordName(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  return ::lstat(path::Join(journal.dir, name).c_str(), &record) == 0;
}

Result<std::optional<EditRecovery>> SettleEditOf(const EditJournal& journal, int fd,
                                                 const struct stat& st) {
  if (journal.dir.empty()) return std::nullopt;
  const int opened = OpenJournal(journal);
  if (opened < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(NewPathError("open", journal.dir, errno));
  }
  ScopedFd dir(opened);
  const std::string name =
      RecordName(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  auto locked = LockRecord(dir.get(), name, /*wait=*/true);
  if (!locked) return std::nullopt;
  ScopedFd record_fd(*locked);
  const std::string shown = path::Join(journal.dir, name);
  auto record = ReadRecord(record_fd.get(), shown);
  if (!record) return KeepUnreadable(journal, dir.get(), name, record.error());
  return Settle(journal, dir.get(), name, *record, fd);
}

}  // namespace fs_internal

Result<std::vector<EditRecovery>> RecoverEdits(const EditJournal& journal) {
  using namespace fs_internal;
  std::vector<EditRecovery> out;
  if (journal.dir.empty()) return out;
  const int opened = OpenJournal(journal);
  if (opened < 0) {
    if (errno == ENOENT) return out;
    return std::unexpected(NewPathError("open", journal.dir, errno));
  }
  ScopedFd dir(opened);
  auto entries = ReadDirAt(dir.get(), journal.dir);
  if (!entries) return std::unexpected(entries.error());
  // The named copies of records whose writers were killed before they put
  // them in place.
  std::vector<std::string> records;
  for (const DirEntry& entry : *entries) {
    const std::size_t tmp = entry.name.find(".tmp-");
    if (entry.name.starts_with(".") && tmp != std::string::npos) {
      records.push_back(entry.name.substr(1, tmp - 1));
    }
  }
  (void)RemoveStaleTempsAt(dir.get(), journal.dir, records);

  for (const DirEntry& entry : *entries) {
    if (entry.type != FileType::kRegular || !entry.name.ends_with(kRecordSuffix)) continue;
    // A writer still at work holds its record.
    auto locked = LockRecord(dir.get(), entry.name, /*wait=*/false);
    if (!locked) continue;
    ScopedFd record_fd(*locked);
    const std::string shown = path::Join(journal.dir, entry.name);
    auto record = ReadRecord(record_fd.get(), shown);
    if (!record) {
      out.push_back(KeepUnreadable(journal, dir.get(), entry.name, record.error()));
      continue;
    }
    // Looked at before it is opened: a record may name a device or a pipe,
    // which an open alone could set off.
    struct stat named {};
    if (::lstat(record->path.c_str(), &named) == 0 &&
        (!S_ISREG(named.st_mode) || static_cast<std::uint64_t>(named.st_dev) != record->dev ||
         static_cast<std::uint64_t>(named.st_ino) != record->ino)) {
      out.push_back(KeepAside(journal, dir.get(), entry.name, record->path, record->old_content,
                              "another file has its name now"));
      continue;
    }
    const int file = RetryEintr(
        [&] { return ::open(record->path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
    if (file < 0) {
      out.push_back(KeepAside(journal, dir.get(), entry.name, record->path, record->old_content,
                              "the file cannot be opened (" + ErrnoText(errno) + ")"));
      continue;
    }
    ScopedFd file_fd(file);
    struct stat st {};
    if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_dev) != record->dev ||
        static_cast<std::uint64_t>(st.st_ino) != record->ino) {
      out.push_back(KeepAside(journal, dir.get(), entry.name, record->path, record->old_content,
                              "another file has its name now"));
      continue;
    }
    // Another writer of that file settles the record itself.
    if (RetryEintr([&] { return ::flock(file, LOCK_EX | LOCK_NB); }) != 0 && errno == EWOULDBLOCK) {
      continue;
    }
    out.push_back(Settle(journal, dir.get(), entry.name, *record, file));
  }
  return out;
}

}  // namespace nuvrel::base
