/*
 * Checks the fs.h layer against a real temporary directory from TempDirTest: each test builds
 * files, links, FIFOs and sockets with raw POSIX calls or the layer itself, then checks what Stat,
 * Lstat, ReadDir, the readers and writers report, down to exact error messages. Modes are checked
 * under a fixed umask and the environment-driven helpers under set variables, so results do not
 * depend on the machine's own settings.
 */
#include "base/fs/fs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fs/test_fixture.h"

namespace nuvrel::base {
namespace {

using testing_fs::Names;
using testing_fs::ScopedEnv;
using testing_fs::ScopedUmask;
using testing_fs::TempDirTest;

// Lstat, so a symlink yields its own mode; on failure it records a non-fatal failure and returns
// 0, which matches none of the nonzero modes the tests expect.
mode_t ModeOf(const std::string& path) {
  auto info = Lstat(path);
  EXPECT_TRUE(info) << info.error().Message();
  return info ? info->mode : 0;
}

TEST_F(TempDirTest, ReadDirSortsByBytesAndReportsTypes) {
  // Byte order differs from a locale's collation: upper case first, '_'
  // between the cases, and UTF-8 after ASCII.
  ASSERT_TRUE(WriteFile(P("a"), "", 0644));
  ASSERT_TRUE(Mkdir(P("B"), 0755));
  ASSERT_TRUE(WriteFile(P("_"), "", 0644));
  ASSERT_TRUE(WriteFile(P("\xc3\xa9"), "", 0644));
  ASSERT_EQ(symlink("B", P("z").c_str()), 0);
  ASSERT_EQ(mkfifo(P("Z").c_str(), 0600), 0);

  auto entries = ReadDir(dir_);
  ASSERT_TRUE(entries) << entries.error().Message();
  // Byte values give this order: 'B' 0x42, 'Z' 0x5A, '_' 0x5F, 'a' 0x61, 'z' 0x7A, then 0xC3 for
  // the UTF-8 'é'. The link "z" stays kSymlink, so entries are not followed.
  const std::vector<DirEntry> want = {
      {"B", FileType::kDir},     {"Z", FileType::kNamedPipe}, {"_", FileType::kRegular},
      {"a", FileType::kRegular}, {"z", FileType::kSymlink},   {"\xc3\xa9", FileType::kRegular},
  };
  EXPECT_EQ(*entries, want);

  // A fresh directory lists nothing, since "." and ".." are left out.
  auto empty = ReadDir(P("B"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(TempDirTest, StatLstatAndChtimes) {
  ASSERT_TRUE(WriteFile(P("f"), "hello", 0644));
  // Chmod keeps the setuid bit, which FileInfo::mode holds because it is st_mode & 07777.
  ASSERT_TRUE(Chmod(P("f"), 04751));
  ASSERT_EQ(symlink("f", P("link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", P("dangling").c_str()), 0);

  // Distinct nonzero nanoseconds show the nanosecond part survives Chtimes and Stat.
  const FileTime atime{1'600'000'000, 1};
  const FileTime mtime{1'700'000'000, 123'456'789};
  ASSERT_TRUE(Chtimes(P("f"), atime, mtime));

  auto st = Stat(P("link"));
  ASSERT_TRUE(st) << st.error().Message();
  // Stat follows the link for type, size and mode, but the name is still the base name of the path
  // given.
  EXPECT_EQ(st->name, "link");
  EXPECT_EQ(st->type, FileType::kRegular);
  EXPECT_EQ(st->size, 5);
  EXPECT_EQ(st->mode, 04751u);
  EXPECT_EQ(st->mtime, mtime);

  auto lst = Lstat(P("link"));
  ASSERT_TRUE(lst);
  EXPECT_EQ(lst->type, FileType::kSymlink);
  // The link's target is "f", one byte long.
  EXPECT_EQ(lst->size, 1) << "a symlink's size is its target's length";

  // A trailing slash still stats the directory itself.
  auto dir = Stat(dir_ + "/");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->IsDir());

  EXPECT_TRUE(Exists(P("f")));
  EXPECT_TRUE(Exists(P("link")));
  EXPECT_FALSE(Exists(P("dangling"))) << "Exists follows symlinks";
  // Lstat succeeds where Exists failed: the dangling link is there, only its target is not.
  EXPECT_TRUE(Lstat(P("dangling")));
  EXPECT_FALSE(Exists(P("missing")));
}

TEST_F(TempDirTest, StatReportsEveryFileTypeAndTheSpecialBits) {
  ASSERT_TRUE(WriteFile(P("f"), "", 0644));
  ASSERT_TRUE(Mkdir(P("d"), 0755));
  ASSERT_EQ(symlink("f", P("link").c_str()), 0);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // The zeroed address leaves a terminating NUL after the copied path, which is why the path must
  // be shorter than sun_path. Binding creates the socket file, which remains after the close.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = P("sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);

  struct Case {
    std::string path;
    FileType want;
  };
  std::vector<Case> cases = {
      {P("f"), FileType::kRegular},    {P("d"), FileType::kDir},
      {P("link"), FileType::kSymlink}, {P("fifo"), FileType::kNamedPipe},
      {P("sock"), FileType::kSocket},  {"/dev/null", FileType::kCharDevice},
  };
  // A block device only where the machine has one; ReadDir must name it so.
  if (auto dev = ReadDir("/dev")) {
    for (const DirEntry& e : *dev) {
      if (e.type == FileType::kBlockDevice) {
        cases.push_back({"/dev/" + e.name, FileType::kBlockDevice});
        break;
      }
    }
  }
  for (const Case& c : cases) {
    // Lstat, so "link" reports kSymlink rather than its target's type.
    auto info = Lstat(c.path);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->type, c.want) << c.path;
  }
  // An open descriptor describes itself; opening a FIFO without a writer
  // must not block, hence O_NONBLOCK.
  int fd = ::open(P("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto fifo = Fstat(fd, P("fifo"));
  ::close(fd);
  ASSERT_TRUE(fifo);
  EXPECT_EQ(fifo->type, FileType::kNamedPipe);
  EXPECT_EQ(fifo->name, "fifo");
  // The descriptor is closed by now, so Fstat fails and the message names the path passed in.
  auto closed = Fstat(fd, P("fifo"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "stat " + P("fifo") + ": bad file descriptor");
  // ReadDir must give the same types for the FIFO and the socket as Lstat does.
  auto entries = ReadDir(dir_);
  ASSERT_TRUE(entries);
  std::vector<std::pair<std::string, FileType>> listed;
  for (const DirEntry& e : *entries) listed.emplace_back(e.name, e.type);
  EXPECT_THAT(listed, ::testing::IsSupersetOf({std::pair{std::string("fifo"), FileType::kNamedPipe},
                                               std::pair{std::string("sock"), FileType::kSocket}}));

  // Chmod sets these bits exactly; 01777 is sticky alone, 06755 is setuid plus setgid.
  ASSERT_TRUE(Chmod(P("d"), 01777));
  ASSERT_TRUE(Chmod(P("f"), 06755));
  auto dir = Stat(P("d"));
  auto file = Stat(P("f"));
  ASSERT_TRUE(dir && file);
  EXPECT_TRUE(dir->IsSticky());
  EXPECT_FALSE(dir->IsSetuid() || dir->IsSetgid());
  EXPECT_EQ(dir->mode, 01777u);
  EXPECT_TRUE(file->IsSetuid() && file->IsSetgid());
  EXPECT_FALSE(file->IsSticky());
}

TEST_F(TempDirTest, FileOpensWithoutBlockingAndReads) {
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  auto fifo = File::OpenNonblocking(P("fifo"));  // no writer: would block a plain open
  ASSERT_TRUE(fifo) << fifo.error().Message();
  EXPECT_EQ((*fifo)->Stat().value_or(FileInfo{}).type, FileType::kNamedPipe);
  char buf[8];
  // value_or(99) makes a failed read show as 99 rather than passing as 0.
  EXPECT_EQ((*fifo)->Read(buf, sizeof buf).value_or(99), 0u) << "no writer: the end at once";

  ASSERT_TRUE(WriteFile(P("f"), "0123456789", 0644));
  auto file = File::OpenNonblocking(P("f"));
  ASSERT_TRUE(file);
  std::string got;
  // With an 8-byte buffer the 10 bytes come as 8, then 2, then 0 for the end.
  for (;;) {
    auto n = (*file)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ((*file)->Stat()->name, "f");
  ASSERT_TRUE((*file)->Close());
  auto again = (*file)->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "close " + P("f") + ": bad file descriptor");
  // After Close the descriptor is gone, so reading fails too.
  EXPECT_FALSE((*file)->Read(buf, sizeof buf));

  auto missing = File::OpenNonblocking(P("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST_F(TempDirTest, MkdirAllCreatesParentsWithMode) {
  // A zero umask makes the created modes exactly 0750 rather than narrowed.
  ScopedUmask mask(0);
  ASSERT_TRUE(Mkdir(P("have"), 0755));
  // A trailing slash is accepted.
  ASSERT_TRUE(MkdirAll(P("have/a/b/c/"), 0750));
  for (const char* made : {"have/a", "have/a/b", "have/a/b/c"}) {
    EXPECT_EQ(ModeOf(P(made)), 0750u) << made;
  }
  EXPECT_EQ(ModeOf(P("have")), 0755u) << "an existing parent is left alone";
  // Again, and through a symlink to a directory: both fine.
  ASSERT_TRUE(MkdirAll(P("have/a/b/c"), 0700));
  ASSERT_EQ(symlink("have", P("link").c_str()), 0);
  // Parts reached through the symlink are created under its target "have".
  ASSERT_TRUE(MkdirAll(P("link/a/new"), 0700));
  EXPECT_TRUE(Stat(P("have/a/new")).value_or(FileInfo{}).IsDir());
}

TEST_F(TempDirTest, EnsurePrivateDirSetsExactMode) {
  // The existing directory 0755 is narrowed to 0700 by the leaf chmod, which the umask does not
  // affect.
  ScopedUmask mask(022);
  ASSERT_TRUE(Mkdir(P("open"), 0755));
  ASSERT_TRUE(EnsurePrivateDir(P("open")));
  EXPECT_EQ(ModeOf(P("open")), 0700u);

  ScopedUmask wide(0);
  // Under a zero umask the missing parents x and x/y are also created 0700, the mode MkdirAll is
  // given.
  ASSERT_TRUE(EnsurePrivateDir(P("x/y/secrets")));
  EXPECT_EQ(ModeOf(P("x/y/secrets")), 0700u);
  EXPECT_EQ(ModeOf(P("x")), 0700u);
}

TEST_F(TempDirTest, WriteFileInPlace) {
  ScopedUmask mask(022);
  // A new file gets the mode narrowed by the umask.
  ASSERT_TRUE(WriteFile(P("new"), "long old content", 0666));
  EXPECT_EQ(ModeOf(P("new")), 0644u);
  // Rewriting truncates and keeps the file's existing mode.
  ASSERT_TRUE(Chmod(P("new"), 0600));
  // The content is shorter than before, so only truncation makes the read give "short"; the 0644
  // given is ignored because the existing file keeps 0600.
  ASSERT_TRUE(WriteFile(P("new"), "short", 0644));
  EXPECT_EQ(ReadFile(P("new")).value_or("?"), "short");
  EXPECT_EQ(ModeOf(P("new")), 0600u);
}

TEST_F(TempDirTest, ReadFileRoundTripsBytes) {
  std::string big;
  // 300,000 bytes following i*7 % 256 go through every byte value; the other cases cover an empty
  // file and an embedded NUL.
  for (int i = 0; i < 300'000; ++i) big.push_back(static_cast<char>(i * 7 % 256));
  const struct {
    const char* name;
    std::string data;
  } cases[] = {{"empty", ""}, {"nul", std::string("a\0b", 3)}, {"big", big}};
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFile(P(c.name), c.data, 0600));
    auto got = ReadFile(P(c.name));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.data) << c.name;

    // Read or mapped, the same bytes and the same description.
    FileInfo read_info, bytes_info;
    ASSERT_TRUE(ReadFile(P(c.name), read_info));
    auto bytes = ReadFileBytes(P(c.name), bytes_info);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    EXPECT_EQ(bytes->View(), c.data) << c.name;
    EXPECT_TRUE(SameFileVersion(bytes_info, read_info)) << c.name;
    // A mapping outlives the file's replacement, and moves with its holder.
    ASSERT_TRUE(WriteFileAtomic(P(c.name), "replaced", 0600));
    FileBytes moved = std::move(*bytes);
    EXPECT_EQ(moved.View(), c.data) << c.name;
  }
  FileInfo info;
  auto missing = ReadFileBytes(P("missing"), info);
  ASSERT_FALSE(missing);
  // A missing file fails ReadFileBytes with the very message ReadFile gives.
  EXPECT_EQ(missing.error().Message(), ReadFile(P("missing")).error().Message());
}

TEST_F(TempDirTest, RemoveAndRename) {
  ASSERT_TRUE(WriteFile(P("f"), "1", 0644));
  ASSERT_TRUE(WriteFile(P("g"), "2", 0644));
  // Renaming onto an existing file replaces it, so "g" now holds "1".
  ASSERT_TRUE(Rename(P("f"), P("g")));
  EXPECT_EQ(ReadFile(P("g")).value_or(""), "1");
  EXPECT_FALSE(Exists(P("f")));

  ASSERT_TRUE(Mkdir(P("d"), 0755));
  ASSERT_TRUE(Remove(P("d")));
  ASSERT_TRUE(Remove(P("g")));
  EXPECT_TRUE(Names(dir_).empty());
}

TEST_F(TempDirTest, RemoveAllNeverFollowsSymlinks) {
  // Outside the tree, reached only through symlinks.
  ASSERT_TRUE(MkdirAll(P("keep/sub"), 0755));
  ASSERT_TRUE(WriteFile(P("keep/sub/precious"), "x", 0644));

  ASSERT_TRUE(MkdirAll(P("tree/a/b/c"), 0755));
  ASSERT_TRUE(WriteFile(P("tree/a/f"), "", 0644));
  ASSERT_TRUE(WriteFile(P("tree/a/b/c/g"), "", 0644));
  // A symlink inside the tree points at "keep"; RemoveAll must remove the link and leave
  // "keep/sub/precious".
  ASSERT_EQ(symlink(P("keep").c_str(), P("tree/a/b/to_keep").c_str()), 0);
  ASSERT_TRUE(Mkdir(P("tree/empty"), 0755));
  ASSERT_EQ(symlink(P("keep").c_str(), P("link").c_str()), 0);

  ASSERT_TRUE(RemoveAll(P("tree")));
  EXPECT_FALSE(Lstat(P("tree")));
  // A trailing slash must not make it descend into the link's target.
  ASSERT_TRUE(RemoveAll(P("link") + "/"));
  EXPECT_FALSE(Lstat(P("link")));
  EXPECT_EQ(ReadFile(P("keep/sub/precious")).value_or(""), "x");

  // A missing path, a plain file and an empty path all succeed.
  EXPECT_TRUE(RemoveAll(P("missing")));
  EXPECT_TRUE(RemoveAll(P("keep/sub/precious")));
  EXPECT_FALSE(Exists(P("keep/sub/precious")));
  EXPECT_TRUE(RemoveAll(""));
}

TEST(EnvTest, HomeAndTempDir) {
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(HomeDir().value_or(""), "/home/someone");
  }
  // Both an empty value and the empty optional must give the same error, matched by identity
  // through Is.
  for (std::optional<std::string> unset :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv home("HOME", unset);
    auto h = HomeDir();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Message(), "$HOME is not defined");
    EXPECT_TRUE(Is(h.error(), ErrHomeNotDefined()));
  }
  {
    ScopedEnv tmp("TMPDIR", "/var/scratch");
    EXPECT_EQ(TempDir(), "/var/scratch");
  }
  {
    ScopedEnv tmp("TMPDIR", "");
    EXPECT_EQ(TempDir(), "/tmp");
  }
}

TEST_F(TempDirTest, MkdirTempNames) {
  ScopedUmask mask(022);
  // Only the last '*' is replaced, and with no '*' the number is appended; for "pre-*-suf" a name
  // such as "pre-123-suf" leaves the middle "123".
  const struct {
    const char* pattern;
    std::string prefix, suffix;
  } cases[] = {
      {"pre-*-suf", "pre-", "-suf"},
      {"plain", "plain", ""},
      {"a*b*c", "a*b", "c"},  // only the last '*' is replaced
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto made = MkdirTemp(dir_, c.pattern);
    ASSERT_TRUE(made) << made.error().Message();
    ASSERT_EQ(base::path::Dir(*made), dir_);
    std::string name = base::path::Base(*made);
    ASSERT_TRUE(name.starts_with(c.prefix) && name.ends_with(c.suffix)) << name;
    std::string middle =
        name.substr(c.prefix.size(), name.size() - c.prefix.size() - c.suffix.size());
    // The middle is the random number: never empty and digits only.
    ASSERT_FALSE(middle.empty());
    EXPECT_EQ(middle.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_EQ(ModeOf(*made), 0700u);
  }
  // The same pattern twice must give two different directories.
  auto one = MkdirTemp(dir_, "same");
  auto two = MkdirTemp(dir_, "same");
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);

  {
    // An empty dir means TempDir().
    ScopedEnv tmp("TMPDIR", dir_ + "/");
    auto made = MkdirTemp("", "in-tmp-*");
    ASSERT_TRUE(made) << made.error().Message();
    EXPECT_TRUE(made->starts_with(dir_ + "/in-tmp-")) << *made;
  }

  // A pattern holding '/' is rejected with its own message.
  auto bad = MkdirTemp(dir_, "a/b*");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "mkdirtemp a/b*: pattern contains path separator");
  auto missing = MkdirTemp(P("missing"), "x*");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  // A missing parent directory is reported as a stat error that still counts as not-exist.
  EXPECT_EQ(missing.error().Message(), "stat " + P("missing") + ": no such file or directory");
}

// Changes the working directory until destruction.
class ScopedChdir {
 public:
  // The old directory is opened before moving so the destructor can return by descriptor; ok_ is
  // false if either step fails.
  explicit ScopedChdir(const std::string& to) : old_(open(".", O_RDONLY | O_DIRECTORY)) {
    ok_ = old_ >= 0 && chdir(to.c_str()) == 0;
  }
  ~ScopedChdir() {
    // Restores only when the old directory could be opened.
    if (old_ >= 0) {
      EXPECT_EQ(fchdir(old_), 0);
      close(old_);
    }
  }
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;
  bool ok() const { return ok_; }

 private:
  int old_;
  bool ok_ = false;
};

TEST_F(TempDirTest, GetwdPrefersMatchingPwd) {
  ASSERT_TRUE(Mkdir(P("real"), 0755));
  ASSERT_EQ(symlink("real", P("alias").c_str()), 0);
  ScopedChdir cd(P("real"));
  ASSERT_TRUE(cd.ok());

  auto real = ReadDir(".");  // sanity: we are in the new directory
  ASSERT_TRUE(real && real->empty());
  {
    // $PWD names the alias, a symlink to this same directory, so Getwd keeps it as given.
    ScopedEnv pwd("PWD", P("alias"));
    EXPECT_EQ(Getwd().value_or(""), P("alias")) << "a $PWD naming this directory is kept";
  }
  // Another directory, a relative path and an unset $PWD must all fall back to the kernel's
  // working directory.
  for (std::optional<std::string> other :
       {std::optional<std::string>(dir_), std::optional<std::string>("relative"),
        std::optional<std::string>()}) {
    ScopedEnv pwd("PWD", other);
    auto wd = Getwd();
    ASSERT_TRUE(wd) << wd.error().Message();
    // The kernel's answer: the real path, whatever the temp dir's own links.
    char* cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    EXPECT_EQ(*wd, std::string(cwd));
    free(cwd);
    // The real directory's name, not "alias".
    EXPECT_EQ(base::path::Base(*wd), "real");
  }
}

}  // namespace
}  // namespace nuvrel::base
