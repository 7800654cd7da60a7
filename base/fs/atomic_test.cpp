// Whole-file replacement: exact modes, nothing left behind, and the old or
// the new document only, whatever fails or kills the writer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"

namespace nuvrel::base {
namespace {

using testing_fs::Names;
using testing_fs::RunInChild;
using testing_fs::ScopedUmask;
using testing_fs::TempDirTest;

TEST_F(TempDirTest, AtomicReplaceSetsExactModeAndLeavesNoTemp) {
  ScopedUmask mask(022);
  const mode_t modes[] = {0600, 0644, 0640, 0666};
  for (mode_t mode : modes) {
    SCOPED_TRACE(mode);
    const std::string target = P("doc.json");
    // First the create, then a replace of a file that had another mode.
    ASSERT_TRUE(WriteFileAtomic(target, "first", mode));
    EXPECT_EQ(Stat(target).value_or(FileInfo{}).mode, mode);
    ASSERT_TRUE(Chmod(target, 0755));
    ASSERT_TRUE(WriteFileAtomic(target, "second", mode));
    EXPECT_EQ(Stat(target).value_or(FileInfo{}).mode, mode);
    EXPECT_EQ(ReadFile(target).value_or(""), "second");
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"doc.json"});
    ASSERT_TRUE(Remove(target));
  }
}

TEST_F(TempDirTest, AtomicReplaceInPiecesDescribesTheNewFile) {
  const std::string target = P("doc.json");
  ASSERT_TRUE(WriteFile(target, "old", 0600));
  FileInfo old_read;
  ASSERT_EQ(ReadFile(target, old_read).value_or(""), "old");
  EXPECT_TRUE(SameFileVersion(old_read, Stat(target).value_or(FileInfo{})));

  const std::string_view pieces[] = {"{", "", "\"a\": 1", "}\n"};
  FileInfo written;
  ASSERT_TRUE(WriteFileAtomic(target, pieces, 0640, &written));
  FileInfo read;
  EXPECT_EQ(ReadFile(target, read).value_or(""), "{\"a\": 1}\n");
  EXPECT_EQ(written.size, 9);
  EXPECT_EQ(written.mode, 0640u);
  EXPECT_EQ(written.name, "doc.json");
  EXPECT_TRUE(SameFileVersion(written, read));
  EXPECT_FALSE(SameFileVersion(written, old_read)) << "a replacement is another file";

  // More pieces than one system call takes, some empty.
  std::vector<std::string> texts;
  std::string joined;
  for (int i = 0; i < 3000; ++i) {
    texts.push_back(i % 7 == 0 ? "" : std::string(static_cast<std::size_t>(i % 13), 'a' + i % 26));
    joined += texts.back();
  }
  const std::vector<std::string_view> many(texts.begin(), texts.end());
  ASSERT_TRUE(WriteFileAtomic(P("many"), many, 0600));
  EXPECT_EQ(ReadFile(P("many")).value_or(""), joined);

  // Rewritten in place with the same size, the file differs by its time.
  ASSERT_TRUE(WriteFile(target, "{\"b\": 2}\n", 0640));
  ASSERT_TRUE(Chtimes(target, FileTime{1, 0}, FileTime{written.mtime.sec + 5, 0}));
  EXPECT_FALSE(SameFileVersion(written, Stat(target).value_or(FileInfo{})));
  EXPECT_FALSE(ReadFile(P("missing"), read));
}

TEST_F(TempDirTest, AtomicReplaceCopiesRunsOfOtherFiles) {
  // A source larger than one copy buffer, with every byte telling its place.
  std::string source;
  for (int i = 0; i < 300'000; ++i) source += static_cast<char>('a' + (i * 7) % 26);
  ASSERT_TRUE(WriteFile(P("source"), source, 0600));
  const int fd = ::open(P("source").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* name;
    std::vector<WritePiece> pieces;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"run alone", {FileRun{fd, 0, 300'000}}, source},
      {"runs between texts",
       {std::string_view("<"), FileRun{fd, 5, 3}, std::string_view("|"),
        FileRun{fd, 200'000, 70'001}, std::string_view(">")},
       "<" + source.substr(5, 3) + "|" + source.substr(200'000, 70'001) + ">"},
      {"empty run and the same bytes twice",
       {FileRun{fd, 9, 0}, FileRun{fd, 10, 4}, FileRun{fd, 10, 4}},
       source.substr(10, 4) + source.substr(10, 4)},
  };
  for (const Case& c : cases) {
    FileInfo written;
    ASSERT_TRUE(WriteFileAtomic(P("doc"), c.pieces, 0600, &written)) << c.name;
    FileInfo read;
    EXPECT_EQ(ReadFile(P("doc"), read).value_or("?"), c.want) << c.name;
    EXPECT_TRUE(SameFileVersion(written, read)) << c.name;
  }

  // A run past the source's end fails the write and keeps the old document.
  const std::vector<WritePiece> past = {std::string_view("x"), FileRun{fd, 299'990, 11}};
  auto st = WriteFileAtomic(P("doc"), past, 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrnoOf(st.error()), EIO);
  EXPECT_EQ(ReadFile(P("doc")).value_or("?"), source.substr(10, 4) + source.substr(10, 4));
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"doc", "source"}));
  ::close(fd);
}

TEST_F(TempDirTest, AtomicReplaceOfLongNameAndSymlink) {
  // A name near the limit still leaves room for the temporary's decorations.
  const std::string long_name(250, 'n');
  ASSERT_TRUE(WriteFileAtomic(P(long_name), "x", 0600));
  EXPECT_EQ(ReadFile(P(long_name)).value_or(""), "x");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{long_name});
  ASSERT_TRUE(Remove(P(long_name)));

  // A symlink at the target is replaced by the file; its target is untouched.
  ASSERT_TRUE(WriteFile(P("real"), "real", 0644));
  ASSERT_EQ(symlink("real", P("link").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(P("link"), "new", 0600));
  EXPECT_EQ(Lstat(P("link")).value_or(FileInfo{}).type, FileType::kRegular);
  EXPECT_EQ(ReadFile(P("real")).value_or(""), "real");
}

TEST_F(TempDirTest, AtomicReplaceAtStaysInTheOpenedDirectory) {
  ASSERT_TRUE(MkdirAll(P("dir"), 0755));
  ASSERT_TRUE(MkdirAll(P("elsewhere"), 0755));
  const int dfd = ::open(P("dir").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dfd, 0);
  // The directory's path now leads somewhere else; the write does not follow it.
  ASSERT_TRUE(Rename(P("dir"), P("moved")));
  ASSERT_EQ(symlink(P("elsewhere").c_str(), P("dir").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomicAt(dfd, P("dir"), "doc", "new", 0640));
  ::close(dfd);
  EXPECT_EQ(ReadFile(P("moved/doc")).value_or(""), "new");
  EXPECT_EQ(Stat(P("moved/doc")).value_or(FileInfo{}).mode, 0640u);
  EXPECT_EQ(Names(P("moved")), std::vector<std::string>{"doc"});
  EXPECT_TRUE(Names(P("elsewhere")).empty());
}

TEST_F(TempDirTest, AtomicReplaceFailureKeepsOldContentAndNoTemp) {
  // Failures that hold even for root.
  ASSERT_TRUE(WriteFile(P("file"), "old", 0600));
  ASSERT_TRUE(MkdirAll(P("dir_in_the_way/child"), 0755));
  const struct {
    const char* name;
    std::string target;
    std::string want_prefix;
  } cases[] = {
      {"directory at target", P("dir_in_the_way"), "rename " + P(".dir_in_the_way.tmp-")},
      {"missing parent", P("missing/doc"),
       "open " + P("missing/.doc.tmp-XXXXXXXXXXXXXXXX") + ": no such"},
      {"file as parent", P("file/doc"),
       "open " + P("file/.doc.tmp-XXXXXXXXXXXXXXXX") + ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = WriteFileAtomic(c.target, "new", 0600);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.want_prefix)) << st.error().Message();
    EXPECT_EQ(Names(dir_), (std::vector<std::string>{"dir_in_the_way", "file"}));
  }
  EXPECT_EQ(Names(P("dir_in_the_way")), std::vector<std::string>{"child"});
  EXPECT_EQ(ReadFile(P("file")).value_or(""), "old");
}

TEST_F(TempDirTest, AtomicReplaceWriteFailureKeepsOldContentAndNoCopy) {
  // A file-size limit makes the write itself fail, even for root; with the
  // signal it sends left to kill, the writer dies in the middle of the write
  // (`ulimit -f`). Either way the old document stays, and nothing beside it.
  const std::string target = P("doc");
  ASSERT_TRUE(WriteFileAtomic(target, "old", 0644));
  const int dfd = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dfd, 0);
  const std::string big(64 * 1024, 'x');
  const struct {
    const char* name;
    bool killed;
    std::function<Status()> write;
  } cases[] = {
      {"failed write", false, [&] { return WriteFileAtomic(target, big, 0600); }},
      {"killed writer", true, [&] { return WriteFileAtomic(target, big, 0600); }},
      {"failed write in an open directory", false,
       [&] { return WriteFileAtomicAt(dfd, dir_, "doc", big, 0600); }},
      {"killed writer in an open directory", true,
       [&] { return WriteFileAtomicAt(dfd, dir_, "doc", big, 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int code = RunInChild([&] {
      signal(SIGXFSZ, c.killed ? SIG_DFL : SIG_IGN);
      struct rlimit no_core {
        0, 0
      };
      struct rlimit limit {
        4096, 4096
      };
      if (setrlimit(RLIMIT_CORE, &no_core) != 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
      auto st = c.write();
      if (st) return 11;
      if (ErrnoOf(st.error()) != EFBIG) return 12;
      if (!st.error().Message().starts_with("write " + dir_ + "/.doc.tmp-")) return 13;
      return 0;
    });
    EXPECT_EQ(code, c.killed ? -SIGXFSZ : 0);
    EXPECT_EQ(ReadFile(target).value_or(""), "old");
    EXPECT_EQ(Stat(target).value_or(FileInfo{}).mode, 0644u);
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"doc"});
  }
  ::close(dfd);
}

// Only copies the writer named are swept: a file named like one by someone
// else (a user's ".doc.json.tmp-a1B2c3", a token whose check symbols do not
// match, another entry's token) stays.
TEST_F(TempDirTest, StaleTempsOfTheNamedEntriesAreRemoved) {
  const std::string long_name(250, 'n');
  const std::string mine = atomic_testing::TempNameOf("doc.json");
  const std::string token = mine.substr(mine.size() - 16);
  const std::string other = atomic_testing::TempNameOf("other.json");
  std::string wrong_check = mine;
  wrong_check.back() = wrong_check.back() == 'a' ? 'b' : 'a';
  const struct {
    std::string name;
    bool removed;
  } cases[] = {
      {"doc.json", false},
      {mine, true},
      {atomic_testing::TempNameOf("doc.json.journal"), true},
      // Cut as the writer cuts a long name to leave room for its decorations.
      {atomic_testing::TempNameOf(long_name), true},
      {".doc.json.tmp-a1B2c3", false},
      {".doc.json.tmp-abc123", false},
      {wrong_check, false},
      {".doc.json.tmp-" + other.substr(other.size() - 16), false},
      {".doc.json.tmp-" + token + "a", false},
      {".doc.json.tmp-" + token.substr(1), false},
      {mine.substr(1), false},
      {other, false},
  };
  for (const auto& c : cases) ASSERT_TRUE(WriteFile(P(c.name), "keep", 0600)) << c.name;
  ASSERT_TRUE(Mkdir(P(atomic_testing::TempNameOf("doc.json")), 0700));
  const std::vector<std::string> names = {"doc.json", "doc.json.journal", long_name};
  ASSERT_TRUE(RemoveStaleTemps(dir_, names));
  for (const auto& c : cases) {
    EXPECT_EQ(!Exists(P(c.name)), c.removed) << c.name;
    if (!c.removed) {
      EXPECT_EQ(ReadFile(P(c.name)).value_or(""), "keep") << c.name;
    }
  }
  EXPECT_EQ(Names(dir_).size(), std::size(cases) - 3 + 1) << "the directory stays";
  EXPECT_TRUE(RemoveStaleTemps(P("missing"), names));
}

TEST_F(TempDirTest, StaleTempsOfOtherUsersAndOfLiveWritersStay) {
  // A copy still being written: its writer holds the lock.
  const std::string live = atomic_testing::TempNameOf("doc");
  ASSERT_TRUE(WriteFile(P(live), "partial", 0600));
  const int held = ::open(P(live).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::vector<std::string> want = {live, "doc"};
  ASSERT_TRUE(WriteFile(P("doc"), "doc", 0600));
  if (::geteuid() == 0) {
    const std::string others = atomic_testing::TempNameOf("doc");
    ASSERT_TRUE(WriteFile(P(others), "partial", 0600));
    ASSERT_EQ(::chown(P(others).c_str(), 65534, 65534), 0);
    want.push_back(others);
    std::sort(want.begin(), want.end());
  }
  const std::vector<std::string> names = {"doc"};
  ASSERT_TRUE(RemoveStaleTemps(dir_, names));
  EXPECT_EQ(Names(dir_), want);
  // Its writer gone, the copy is stale.
  ::close(held);
  ASSERT_TRUE(RemoveStaleTemps(dir_, names));
  want.erase(std::find(want.begin(), want.end(), live));
  EXPECT_EQ(Names(dir_), want);
}

TEST_F(TempDirTest, SweepsNeverTakeACopyBeingWritten) {
  // Writers through named copies, swept all the while: no write loses its copy.
  atomic_testing::ForceNamedTemp(true);
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    const std::vector<std::string> names = {"doc"};
    while (!done.load()) (void)RemoveStaleTemps(dir_, names);
  });
  // Large enough that a copy is there for a while.
  const std::string content(1 << 20, 'x');
  std::string failed;
  for (int i = 0; i < 50 && failed.empty(); ++i) {
    if (auto st = WriteFileAtomic(P("doc"), content, 0600); !st) failed = st.error().Message();
  }
  done.store(true);
  sweeper.join();
  atomic_testing::ForceNamedTemp(false);
  EXPECT_EQ(failed, "");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"doc"});
}

TEST_F(TempDirTest, KilledWriterNeverTearsTheDocument) {
  const std::string target = P("session.json");
  // Distinct sizes and bytes, so any mix or truncation is visible.
  const std::string a = "{" + std::string(3 << 20, 'a') + "}";
  const std::string b = "[" + std::string(2 << 20, 'b') + "]";
  ASSERT_TRUE(WriteFileAtomic(target, a, 0600));

  const int delays_ms[] = {3, 17, 41, 73, 120};
  for (int delay : delays_ms) {
    SCOPED_TRACE(delay);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) {
        if (!WriteFileAtomic(target, i % 2 == 0 ? b : a, 0600)) _exit(2);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;

    auto got = ReadFile(target);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got == a || *got == b) << "torn document of " << got->size() << " bytes";
    EXPECT_EQ(Stat(target).value_or(FileInfo{}).mode, 0600u);
    // The new content has a name only once it is whole, for the instant
    // between linking it in under a temporary name and the rename.
    for (const std::string& name : Names(dir_)) {
      if (name == "session.json") continue;
      auto left = ReadFile(P(name));
      EXPECT_TRUE(left && (*left == a || *left == b))
          << name << " left with " << (left ? left->size() : 0) << " bytes";
      ASSERT_TRUE(Remove(P(name)));
    }
  }
}

}  // namespace
}  // namespace nuvrel::base
