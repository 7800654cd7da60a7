#pragma once
// An exclusive advisory lock on a lock file, held for the object's lifetime,
// so processes sharing a store serialise their read-modify-write cycles.
// Lock a dedicated file ("<store>/.lock"), never a document that is replaced
// with WriteFileAtomic: the rename swaps the file, and with it the lock.

#include <optional>
#include <string>

#include "base/errors/errors.h"

namespace nuvrel::base {

class FileLock {
 public:
  // Opens `path` (creating it with mode 0600 if missing) and waits until this
  // open file holds the exclusive flock. Locks belong to the open file, so a
  // second Acquire of the same path waits even within one process.
  static Result<FileLock> Acquire(const std::string& path);
  // The same without waiting: nullopt while another open file holds the
  // lock, so a caller can wait in slices that honour its own deadline.
  static Result<std::optional<FileLock>> TryAcquire(const std::string& path);
  // Creates `path` (mode 0600), which must not exist yet, and holds its lock
  // from the start, so that RemoveUnheldFiles leaves the file alone while
  // its holder lives (a holder that dies, even by SIGKILL, drops the lock).
  // Fails with EEXIST (IsExist) when the name is taken, and when a sweep
  // took the new file before it was held: try another name. Where the file
  // system has no locks the file is made all the same, and no sweep takes it.
  static Result<FileLock> CreateHeld(const std::string& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Unlocks and closes the file now; later calls do nothing.
  void Release();
  bool Held() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

 private:
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

}  // namespace nuvrel::base
