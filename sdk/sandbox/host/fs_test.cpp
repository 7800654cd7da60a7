/*
 * Exercises the host file system through its interfaces on a per-test temporary directory. It
 * covers modes under a fixed umask, replacement that survives a failed write, refusal of read-only
 * files, writes through symbolic links and refusal of special files. It also covers opening a FIFO
 * without blocking, listing, globbing and walking, and the resolved operations that fail with
 * ELOOP instead of following a link. Tests that change resource limits or user identity do so in a
 * child process, leaving the test runner untouched.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "base/fs/path_error.h"
#include "base/fs/test_fixture.h"
#include "base/text/path.h"
#include "sdk/sandbox/host/runtime.h"
#include "sdk/sandbox/nofollow_fs.h"

namespace nuvrel::sdk::sandbox::host {
namespace {

using base::testing_fs::Names;
using base::testing_fs::RunInChild;

// Each test gets a file system whose working directory is the fixture's temporary directory.
class HostFSTest : public base::testing_fs::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs_ = NewFileSystem(dir_);
  }
  // Uses Lstat, so a link reports its own mode; a missing path yields a default FileInfo's mode
  // rather than failing.
  mode_t ModeOf(const std::string& path) const {
    return base::Lstat(path).value_or(base::FileInfo{}).mode;
  }

  std::shared_ptr<FileSystem> fs_;
};

TEST_F(HostFSTest, WriteFileModes) {
  // A fixed umask makes new modes predictable: perm 0 becomes 0644 & ~022 = 0644, and 0600 stays
  // 0600; the old mask is restored before the checks.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(fs_->WriteFile(P("zero"), "a", 0));
  ASSERT_TRUE(fs_->WriteFile(P("private"), "b", 0600));
  ::umask(old_mask);
  EXPECT_EQ(ModeOf(P("zero")), 0644u);
  EXPECT_EQ(ModeOf(P("private")), 0600u);

  // An existing file keeps its bits; set-id bits are not carried over.
  ASSERT_TRUE(base::Chmod(P("zero"), 0640));
  // The requested 0600 is ignored for an existing file, which keeps the 0640 it already had.
  ASSERT_TRUE(fs_->WriteFile(P("zero"), "new", 0600));
  EXPECT_EQ(ModeOf(P("zero")), 0640u);
  EXPECT_EQ(base::ReadFile(P("zero")).value_or(""), "new");
  // With 04755 set, a rewrite leaves 0755: the set-user-id bit is cleared.
  ASSERT_TRUE(base::Chmod(P("private"), 04755));
  ASSERT_TRUE(fs_->WriteFile(P("private"), "c", 0));
  EXPECT_EQ(ModeOf(P("private")), 0755u);
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"private", "zero"}))
      << "no temporary file is left";
}

TEST_F(HostFSTest, FailedWriteLeavesTheOldFileWhole) {
  ASSERT_TRUE(base::WriteFile(P("doc"), "original", 0640));
  int code = RunInChild([&] {
    // With SIGXFSZ ignored, exceeding the size limit makes the write fail with EFBIG instead of
    // killing the child.
    signal(SIGXFSZ, SIG_IGN);
    // A 4096-byte limit against a 64 KiB write guarantees the write fails partway; return codes
    // 10, 11 and 12 tell which step went wrong.
    struct rlimit limit {
      4096, 4096
    };
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    auto st = fs_->WriteFile(P("doc"), std::string(64 * 1024, 'x'), 0600);
    if (st) return 11;
    return base::ErrnoOf(st.error()) == EFBIG ? 0 : 12;
  });
  EXPECT_EQ(code, 0);
  // Content, mode and directory listing are all unchanged, so the partial data went to a temporary
  // file that was removed.
  EXPECT_EQ(base::ReadFile(P("doc")).value_or(""), "original");
  EXPECT_EQ(ModeOf(P("doc")), 0640u);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"doc"});
}

// Replacing by rename needs only the directory's write bit; a file the
// caller could not open for writing stays as it is all the same.
TEST_F(HostFSTest, ReadOnlyFilesAreRefused) {
  struct Case {
    mode_t mode;
    bool writable;
  };
  // As root every permission check passes: the owner's write bit decides.
  const Case as_root[] = {{0444, false}, {0400, false}, {0044, false}, {0644, true}, {0200, true}};
  // Unprivileged, the bits that apply to the caller decide: a file owned by
  // someone else with only the group or others write bit set.
  const Case as_other[] = {{0444, false}, {0644, false}, {0646, true}};
  // A refusal must look like a failed open: errno EACCES and a message ending in the
  // permission-denied text.
  auto refused = [](const base::Status& st) {
    return !st && st.error().Message().ends_with(": permission denied") &&
           base::ErrnoOf(st.error()) == EACCES;
  };
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files the caller does not own";
  for (const Case& c : as_root) {
    ASSERT_TRUE(base::WriteFile(P("f"), "old", 0644));
    ASSERT_TRUE(base::Chmod(P("f"), c.mode));
    const base::Status st = fs_->WriteFile(P("f"), "new", 0644);
    EXPECT_EQ(static_cast<bool>(st), c.writable) << std::oct << c.mode;
    if (!c.writable) {
      EXPECT_TRUE(refused(st)) << st.error().Message();
    }
    EXPECT_EQ(base::ReadFile(P("f")).value_or(""), c.writable ? "new" : "old");
    ASSERT_TRUE(base::Remove(P("f")));
  }
  // Someone else's file, in a directory everyone may write, written by an
  // unprivileged caller (root drops to nobody in a child).
  ASSERT_TRUE(base::Chmod(dir_, 0777));
  for (const Case& c : as_other) {
    ASSERT_TRUE(base::WriteFile(P("g"), "old", 0644));
    ASSERT_TRUE(base::Chmod(P("g"), c.mode));
    const int code = RunInChild([&] {
      // The group is dropped first, because after setuid an unprivileged process could no longer
      // call setgid.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 20;
      const base::Status st = fs_->WriteFile(P("g"), "new", 0644);
      if (c.writable) return st ? 0 : 21;
      return refused(st) ? 0 : 22;
    });
    EXPECT_EQ(code, 0) << std::oct << c.mode;
    EXPECT_EQ(base::ReadFile(P("g")).value_or(""), c.writable ? "new" : "old")
        << std::oct << c.mode;
    ASSERT_TRUE(base::Remove(P("g")));
  }
}

TEST_F(HostFSTest, LinksAreWrittenThroughAndSpecialFilesRefused) {
  ASSERT_TRUE(base::Mkdir(P("d"), 0755));
  ASSERT_TRUE(base::WriteFile(P("d/target"), "old", 0600));
  ASSERT_EQ(symlink("d/target", P("link").c_str()), 0);
  ASSERT_EQ(symlink("link", P("chain").c_str()), 0);
  ASSERT_EQ(symlink("d/new", P("dangling").c_str()), 0);

  // "chain" leads to "link" and then to d/target, so the write lands there; the target keeps its
  // 0600 and both links remain links.
  ASSERT_TRUE(fs_->WriteFile(P("chain"), "through", 0644));
  EXPECT_EQ(base::ReadFile(P("d/target")).value_or(""), "through");
  EXPECT_EQ(ModeOf(P("d/target")), 0600u);
  EXPECT_EQ(base::Lstat(P("link"))->type, base::FileType::kSymlink);
  EXPECT_EQ(base::Lstat(P("chain"))->type, base::FileType::kSymlink);

  // A dangling link's target need not exist: the write creates d/new and leaves "dangling" a link.
  ASSERT_TRUE(fs_->WriteFile(P("dangling"), "made", 0));
  EXPECT_EQ(base::ReadFile(P("d/new")).value_or(""), "made");
  EXPECT_EQ(base::Lstat(P("dangling"))->type, base::FileType::kSymlink);

  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string want;
  };
  // Every message names the path as given, after "open". The FIFO is refused, not replaced. The
  // missing parent and a regular file used as a directory fail with the system's own errors.
  const Case cases[] = {
      {P("fifo"), "open " + P("fifo") + ": not a regular file"},
      {P("d"), "open " + P("d") + ": is a directory"},
      {P("missing/x"), "open " + P("missing/x") + ": no such file or directory"},
      {P("d/target/x"), "open " + P("d/target/x") + ": not a directory"},
  };
  for (const Case& c : cases) {
    auto st = fs_->WriteFile(c.path, "x", 0644);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  EXPECT_EQ(base::Lstat(P("fifo"))->type, base::FileType::kNamedPipe) << "never replaced";
}

TEST_F(HostFSTest, OpenAndReadFileNeverBlockOnAFifo) {
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  // The open is non-blocking, so it returns at once even though no writer holds the FIFO.
  auto fifo = fs_->Open(P("fifo"));
  ASSERT_TRUE(fifo) << fifo.error().Message();
  auto info = (*fifo)->Stat();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, base::FileType::kNamedPipe);
  char buf[16];
  auto n = (*fifo)->Read(buf, sizeof buf);  // no writer: end of file at once
  EXPECT_TRUE(!n || *n == 0);
  EXPECT_TRUE((*fifo)->Close());
  // A second Close reports an error instead of succeeding silently.
  EXPECT_FALSE((*fifo)->Close());

  auto read = fs_->ReadFile(P("fifo"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "read " + P("fifo") + ": not a regular file");
  // /dev/zero is a device, so ReadFile refuses it rather than reading forever.
  EXPECT_FALSE(fs_->ReadFile("/dev/zero")) << "a device could be read forever";

  ASSERT_TRUE(base::WriteFile(P("f"), "content", 0644));
  EXPECT_EQ(fs_->ReadFile(P("f")).value_or(""), "content");
  auto file = fs_->Open(P("f"));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->Read(buf, sizeof buf).value_or(0), 7u);
  EXPECT_EQ((*file)->Stat()->size, 7);
  // A directory passes the type check, but reading it fails with "read …: is a directory", unlike
  // Open's "open" prefix.
  auto dir = fs_->ReadFile(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "read " + dir_ + ": is a directory");
  auto missing = fs_->Open(P("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + P("none") + ": no such file or directory");
}

TEST_F(HostFSTest, ListingWalkingAndTheRest) {
  ASSERT_TRUE(base::Mkdir(P("sub"), 0755));
  // Mode 01777 sets the sticky bit, checked below through the listed entry's information.
  ASSERT_TRUE(base::Chmod(P("sub"), 01777));
  ASSERT_TRUE(base::WriteFile(P("b.go"), "12345", 0644));
  ASSERT_TRUE(base::WriteFile(P("sub/c.go"), "", 0644));
  ASSERT_EQ(symlink("b.go", P("a-link").c_str()), 0);

  auto entries = fs_->ReadDir(dir_);
  ASSERT_TRUE(entries);
  // The three entries come back sorted by name: a-link, b.go, sub.
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].Name, "a-link");
  EXPECT_EQ((*entries)[0].Info.type, base::FileType::kSymlink) << "a link describes itself";
  EXPECT_EQ((*entries)[1].Name, "b.go");
  EXPECT_EQ((*entries)[1].Info.size, 5);
  EXPECT_EQ((*entries)[1].Info.mode, 0644u);
  EXPECT_TRUE((*entries)[2].IsDir());
  EXPECT_TRUE((*entries)[2].Info.IsSticky());

  EXPECT_EQ(fs_->Glob(P("*.go")).value_or(std::vector<std::string>{}),
            std::vector<std::string>{P("b.go")});
  // A lone "[" is a malformed pattern, and Glob reports it as an error rather than matching
  // nothing.
  EXPECT_FALSE(fs_->Glob(P("[")));
  EXPECT_EQ(fs_->Stat(P("a-link"))->type, base::FileType::kRegular) << "Stat follows links";

  std::vector<std::string> walked;
  ASSERT_TRUE(fs_->WalkDir(
      dir_,
      [&](const std::string& path, const base::DirEntry*, const base::Error&) -> base::Status {
        walked.push_back(path);
        // Returning SkipDir for "sub" prunes it, so sub/c.go never appears in the walk.
        if (path == P("sub")) return std::unexpected(base::SkipDir());
        return base::Ok();
      }));
  EXPECT_EQ(walked, (std::vector<std::string>{dir_, P("a-link"), P("b.go"), P("sub")}));

  EXPECT_EQ(fs_->Getwd().value_or(""), dir_);
  EXPECT_EQ(fs_->UserHomeDir().value_or(""), base::HomeDir().value_or("?"));
}

// The operations of the policy-checked file system act on a resolved path and
// fail rather than follow a link found on it.
TEST_F(HostFSTest, ResolvedOperationsNeverFollowALink) {
  char real[PATH_MAX];
  // Resolved operations expect a link-free path, and the temporary directory may itself be reached
  // through a link.
  ASSERT_NE(::realpath(dir_.c_str(), real), nullptr);
  const std::string root = real;
  auto R = [&](const std::string& rel) { return root + "/" + rel; };
  auto nofollow = std::dynamic_pointer_cast<NoFollowFileSystem>(fs_);
  ASSERT_NE(nofollow, nullptr);
  ASSERT_TRUE(base::MkdirAll(R("d/sub"), 0755));
  ASSERT_TRUE(base::WriteFile(R("d/f"), "data", 0640));
  ASSERT_EQ(symlink(R("d").c_str(), R("dlink").c_str()), 0);
  ASSERT_EQ(symlink("f", R("d/flink").c_str()), 0);

  EXPECT_EQ(nofollow->ReadFileResolved(R("d/f"), "shown").value_or(""), "data");
  auto info = nofollow->StatResolved(R("d/f"), "/given/name.txt");
  ASSERT_TRUE(info);
  // The reported name is the last element of the given name, not of the resolved path.
  EXPECT_EQ(info->name, "name.txt");
  EXPECT_EQ(info->size, 4);
  auto entries = nofollow->ReadDirResolved(R("d"), "shown");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  // Sorted as f, flink, sub, so index 1 is the link, described as a link.
  EXPECT_EQ((*entries)[1].Info.type, base::FileType::kSymlink);
  auto file = nofollow->OpenResolved(R("d/f"), "shown");
  ASSERT_TRUE(file);
  EXPECT_TRUE((*file)->Close());
  ASSERT_TRUE(nofollow->WriteFileResolved(R("d/f"), "shown", "new", 0600));
  EXPECT_EQ(base::ReadFile(R("d/f")).value_or(""), "new");
  EXPECT_EQ(ModeOf(R("d/f")), 0640u) << "the existing mode is kept";
  // Zero permissions give a new file 0644, as with WriteFile.
  ASSERT_TRUE(nofollow->WriteFileResolved(R("d/sub/created"), "shown", "c", 0));
  EXPECT_EQ(ModeOf(R("d/sub/created")), 0644u);

  // One path has a link among its directories, the other ends in one; both must fail with ELOOP,
  // naming only the given name.
  for (const std::string& path : {R("dlink/f"), R("d/flink")}) {
    SCOPED_TRACE(path);
    auto expectLoop = [&](const base::Error& err) {
      EXPECT_EQ(base::ErrnoOf(err), ELOOP) << err.Message();
      EXPECT_TRUE(err.Message().starts_with("open shown: ")) << err.Message();
    };
    expectLoop(nofollow->ReadFileResolved(path, "shown").error());
    expectLoop(nofollow->StatResolved(path, "shown").error());
    expectLoop(nofollow->OpenResolved(path, "shown").error());
    expectLoop(nofollow->WriteFileResolved(path, "shown", "x", 0644).error());
  }
  EXPECT_EQ(base::ErrnoOf(nofollow->ReadDirResolved(R("dlink"), "shown").error()), ELOOP);
  // Even creating a new file fails when its directory is reached through a link.
  EXPECT_EQ(base::ErrnoOf(nofollow->WriteFileResolved(R("dlink/new"), "shown", "x", 0).error()),
            ELOOP);
  // After all the refusals the file is untouched, the link is still a link and nothing was created
  // behind it.
  EXPECT_EQ(base::ReadFile(R("d/f")).value_or(""), "new") << "nothing written through a link";
  EXPECT_EQ(base::Lstat(R("d/flink"))->type, base::FileType::kSymlink);
  EXPECT_FALSE(base::Exists(R("d/new")));
}

}  // namespace
}  // namespace nuvrel::sdk::sandbox::host
