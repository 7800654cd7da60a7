/*
 * Tests FileLock with real lock files. A held lock blocks another open file of the same path, in
 * another thread or another process, and TryAcquire reports a busy lock as nullopt instead of
 * waiting. Moves carry the descriptor and release whatever they overwrite, and CreateHeld files
 * survive RemoveUnheldFiles only while their holder lives. LockedElsewhere probes from outside
 * with a fresh open file and a non-blocking flock, so its answer does not come from the FileLock
 * under test.
 */
#include "base/fs/file_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fs.h"
#include "base/fs/path_error.h"
#include "base/fs/test_fixture.h"

namespace nuvrel::base {
namespace {

using testing_fs::Names;
using testing_fs::ScopedUmask;
using testing_fs::TempDirTest;

// Whether another open file description currently holds the lock at `path`;
// probes without waiting.
bool LockedElsewhere(const std::string& path) {
  // No O_CREAT: a missing file reports free rather than being created by the probe.
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // A new open file description conflicts with any other holder, even one in this process; only
  // EWOULDBLOCK counts as busy, so any other flock failure reads as free.
  bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return busy;
}

TEST_F(TempDirTest, FileLockExcludesASecondHolder) {
  const std::string path = P("store.lock");
  auto first = FileLock::Acquire(path);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Held());
  EXPECT_TRUE(LockedElsewhere(path));

  std::atomic<bool> acquired{false};
  std::thread second([&] {
    auto lock = FileLock::Acquire(path);  // a new open file: waits for the first
    EXPECT_TRUE(lock) << lock.error().Message();
    acquired = true;
  });
  // The pause gives the thread time to reach flock and block there while the first lock is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(acquired) << "the second holder got in while the first held the lock";
  first->Release();
  EXPECT_FALSE(first->Held());
  second.join();
  EXPECT_TRUE(acquired);
  EXPECT_FALSE(LockedElsewhere(path)) << "the second lock was not released at destruction";
}

TEST_F(TempDirTest, TryAcquireDoesNotWait) {
  const std::string path = P("store.lock");
  auto first = FileLock::TryAcquire(path);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(LockedElsewhere(path));

  // Another open file of the same path finds the lock held, which is a successful result holding
  // nullopt, not an error.
  auto busy = FileLock::TryAcquire(path);
  ASSERT_TRUE(busy) << busy.error().Message();
  EXPECT_FALSE(busy->has_value());

  (*first)->Release();
  auto free = FileLock::TryAcquire(path);
  ASSERT_TRUE(free && free->has_value());

  // A missing parent directory fails at open, an error kept apart from a busy lock.
  auto missing_dir = FileLock::TryAcquire(P("no/such/dir.lock"));
  EXPECT_FALSE(missing_dir);
}

TEST_F(TempDirTest, FileLockMovesAndCreatesPrivateFile) {
  // Umask 022 leaves 0600 untouched, so any mode other than 0600 would come from the open call
  // itself.
  ScopedUmask mask(022);
  const std::string path = P("new.lock");
  {
    auto lock = FileLock::Acquire(path);
    ASSERT_TRUE(lock);
    EXPECT_EQ(Stat(path).value_or(FileInfo{}).mode, 0600u);
    // The move leaves the source with descriptor -1, so only moved unlocks at the end of the
    // scope.
    FileLock moved = std::move(*lock);
    EXPECT_FALSE(lock->Held());
    EXPECT_TRUE(moved.Held());
    EXPECT_EQ(moved.Path(), path);
    EXPECT_TRUE(LockedElsewhere(path));

    // Assigning over a held lock releases the old one first.
    auto other = FileLock::Acquire(P("other.lock"));
    ASSERT_TRUE(other);
    // Move assignment releases new.lock before taking over other.lock's descriptor.
    moved = std::move(*other);
    EXPECT_FALSE(LockedElsewhere(path));
    EXPECT_TRUE(LockedElsewhere(P("other.lock")));
  }
  // Leaving the scope destroyed moved, which by then owned other.lock.
  EXPECT_FALSE(LockedElsewhere(P("other.lock")));

  auto missing = FileLock::Acquire(P("missing/x.lock"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(),
            "open " + P("missing/x.lock") + ": no such file or directory");
}

// Several processes incrementing one counter file: with the lock around each
// read-modify-write, no increment is lost.
TEST_F(TempDirTest, FileLockSerialisesProcesses) {
  const std::string lock_path = P("counter.lock");
  const std::string counter = P("counter");
  ASSERT_TRUE(WriteFileAtomic(counter, "0", 0600));
  // 4 processes of 40 rounds each: the counter reads 160 only if no read-modify-write overlapped
  // another.
  constexpr int kProcs = 4;
  constexpr int kRounds = 40;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        // The lock is taken on a separate file because WriteFileAtomic puts a new inode under
        // counter, which would take a lock on counter with it; each round's lock is released by
        // its destructor.
        auto lock = FileLock::Acquire(lock_path);
        // Distinct exit codes tell which step failed in the child.
        if (!lock) _exit(2);
        auto text = ReadFile(counter);
        if (!text) _exit(3);
        if (!WriteFileAtomic(counter, std::to_string(std::stoi(*text) + 1), 0600)) _exit(4);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(ReadFile(counter).value_or(""), std::to_string(kProcs * kRounds));
}

// A file made held is left by a sweep of unheld files while its holder
// lives, and taken once the holder is gone, even by SIGKILL; a name that is
// taken is refused.
TEST_F(TempDirTest, AFileMadeHeldOutlivesSweepsWhileItsHolderLives) {
  // Only names starting with claim- are sweep candidates, so other survives every sweep.
  const auto mine = [](std::string_view name) { return name.starts_with("claim-"); };
  auto held = FileLock::CreateHeld(P("claim-live"));
  ASSERT_TRUE(held) << held.error().Message();
  // The second CreateHeld opens with O_EXCL, so the existing name gives EEXIST.
  auto again = FileLock::CreateHeld(P("claim-live"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsExist(again.error())) << again.error().Message();
  EXPECT_EQ(Stat(P("claim-live")).value_or(FileInfo{}).mode & 0777, 0600u);

  // The pipe makes the parent wait until the child has created and locked its file before the
  // sweep runs.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto kept = FileLock::CreateHeld(P("claim-killed"));
    (void)!write(ready[1], kept ? "y" : "n", 1);
    // pause keeps the child, and with it the lock, alive until SIGKILL.
    pause();
    _exit(0);
  }
  close(ready[1]);
  char said = 0;
  ASSERT_EQ(read(ready[0], &said, 1), 1);
  close(ready[0]);
  EXPECT_EQ(said, 'y');
  ASSERT_TRUE(WriteFile(P("claim-unheld"), "", 0600));
  ASSERT_TRUE(WriteFile(P("other"), "", 0600));
  // claim-unheld has no holder and is removed; claim-live and claim-killed are held and stay.
  ASSERT_TRUE(RemoveUnheldFiles(dir_, mine));
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"claim-killed", "claim-live", "other"}));

  // SIGKILL gives the child no chance to release, yet the flock goes once the kernel closes the
  // dead child's descriptors.
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(RemoveUnheldFiles(dir_, mine));
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"claim-live", "other"}));
  // Releasing claim-live unlocks it, so the next sweep removes it.
  held->Release();
  ASSERT_TRUE(RemoveUnheldFiles(dir_, mine));
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"other"});
  // A missing directory is no error: RemoveUnheldFiles returns Ok on ENOENT.
  EXPECT_TRUE(RemoveUnheldFiles(P("missing"), mine));
}

}  // namespace
}  // namespace nuvrel::base
