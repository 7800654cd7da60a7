#pragma once
// The journal of writes in place (see EditFileAt): while one runs, a record
// in the journal's folder holds the file's old content and its new one, so
// that a write cut off by a kill can be finished or undone later.
//
// A record is named after the file's device and inode ("<dev>-<ino>.edit"),
// so the next write of that file finds it at once. Its writer holds an flock
// on it until it removes it; one that nobody holds was left by a writer that
// ended midway. Lock order: the file, then its record.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/fs/edit.h"

namespace nuvrel::base::fs_internal {

// How a file's content stands to a write in place of `new_content` over
// `old_content`.
enum class EditState {
  kOld,    // untouched
  kNew,    // written whole
  kTorn,   // a mix of the two as a write (or putting back) cut off leaves it
  kOther,  // changed by someone else
};
EditState StateOf(std::string_view content, std::string_view old_content,
                  std::string_view new_content);

// One write in place, as its record keeps it.
struct EditRecord {
  std::string path{};  // the file, as it was written
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::string old_content{};
  std::string new_content{};
};
std::string EncodeEditRecord(const EditRecord& record);
Result<EditRecord> DecodeEditRecord(std::string_view data);

// The record of a write in place under way: in the journal and locked from
// Begin until Finish, or until its process ends.
class EditEntry {
 public:
  // Writes, syncs and locks the record of `record`'s write in the journal's
  // folder (made 0700 when missing); nothing of the file is touched.
  static Result<EditEntry> Begin(const EditJournal& journal, const EditRecord& record);

  EditEntry(EditEntry&& other) noexcept;
  EditEntry& operator=(EditEntry&&) = delete;
  EditEntry(const EditEntry&) = delete;
  ~EditEntry();

  // The write is over and the file whole: the record goes.
  void Finish();
  // The file could not be made whole: the record stays for a later
  // recovery (RecoverEdits), unlocked.
  void Keep();
  const std::string& Path() const { return path_; }

 private:
  EditEntry(int dirfd, int fd, std::string name, std::string path)
      : dirfd_(dirfd), fd_(fd), name_(std::move(name)), path_(std::move(path)) {}
  void Close();

  int dirfd_ = -1;
  int fd_ = -1;  // holds the record's lock
  std::string name_;
  std::string path_;
};

// Whether the journal holds a record of a write of the file `st` describes.
bool HasEditRecord(const EditJournal& journal, const struct stat& st);

// Settles a record that a cut-off write left for the file open for reading
// and writing at `fd` (`st` describes it), which the caller holds the lock of:
// nullopt when the journal has none for it, or its writer still holds it
// past a short wait (a recovery of another process looking at it).
Result<std::optional<EditRecovery>> SettleEditOf(const EditJournal& journal, int fd,
                                                 const struct stat& st);

// Writes all of `data` at `offset` of `fd`; 0 or the errno of the failure.
int WriteAllAt(int fd, std::string_view data, off_t offset);
// The whole content of the file open at `fd`, read from its start.
Result<std::string> ReadAllAt(int fd, const std::string& shown);

// Waits a short while for the flock `op` (LOCK_EX or LOCK_SH) of `fd`: 0 once
// held, or where the file system has no locks; EWOULDBLOCK while another
// holds it past the wait.
int LockWithin(int fd, int op);

}  // namespace nuvrel::base::fs_internal
