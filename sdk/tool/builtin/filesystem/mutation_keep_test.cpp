// WRITE and PATCH of real files that carry more than their content (owner,
// group, ACL, extended attributes, a second name) and of the files they make,
// as root and as another user.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/proc/run.h"
#include "base/text/path.h"
#include "sdk/tool/builtin/filesystem/mutation.h"
#include "sdk/tool/builtin/filesystem/tool_test_util.h"

namespace nuvrel::sdk::tool::builtin::filesystem {
namespace {

using base::Json;
using base::testing_fs::Names;
using base::testing_fs::RunInChild;
using base::testing_fs::ScopedUmask;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr gid_t kUsers = 100;

// A command's standard output, or nullopt when it cannot run or fails.
std::optional<std::string> Command(std::vector<std::string> args) {
  base::SpawnOptions options;
  options.args = std::move(args);
  auto run = base::Run(base::Context(), options);
  if (!run || !run->status.success()) return std::nullopt;
  return run->stdout_data;
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::string XattrOf(const std::string& path, const char* name) {
  char buf[256];
  const ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? "<none>" : std::string(buf, static_cast<std::size_t>(n));
}

// The whole-file replacement uses named temporary files while it lives, as
// on a file system without unnamed ones.
class ScopedNamedTemps {
 public:
  explicit ScopedNamedTemps(bool on) { base::atomic_testing::ForceNamedTemp(on); }
  ~ScopedNamedTemps() { base::atomic_testing::ForceNamedTemp(false); }
  ScopedNamedTemps(const ScopedNamedTemps&) = delete;
  ScopedNamedTemps& operator=(const ScopedNamedTemps&) = delete;
};

// Drops this (forked) process to `uid` with `gid` as its only group.
bool BecomeUser(uid_t uid, gid_t gid) {
  return ::setgroups(1, &gid) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

class KeepTest : public testing::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    write_ = *NewWrite(runtime_);
    patch_ = *NewPatch(runtime_);
  }
  void TearDown() override {
    if (!attr_dir_.empty() && attr_dir_ != dir_) {
      EXPECT_TRUE(base::RemoveAll(attr_dir_));
    }
    ToolTest::TearDown();
  }

  // Puts "new\n" into the file at `path`, which holds "old\n": WRITE writes
  // it whole, PATCH replaces "old".
  base::Status Edit(bool patch, const std::string& path) {
    auto r = patch ? Run(*patch_, {{"path", path}, {"old", "old"}, {"new", "new"}})
                   : Run(*write_, {{"path", path}, {"content", "new\n"}});
    if (!r) return std::unexpected(r.error());
    return base::Ok();
  }

  // A folder of this test whose files take user.* attributes: the test's own
  // (tmpfs has them only since Linux 6.6), else one beside the test binary
  // on the build tree's disk. Empty when neither has them.
  std::string AttrDir() {
    if (!attr_dir_.empty()) return attr_dir_;
    for (const std::string& candidate : {dir_, std::string()}) {
      std::string dir = candidate;
      if (dir.empty()) {
        char exe[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
        if (n <= 0) return "";
        auto made = base::MkdirTemp(base::path::Dir(std::string(exe, static_cast<std::size_t>(n))),
                                    "keep-test-*");
        if (!made) return "";
        dir = *made;
      }
      const std::string probe = base::path::Join(dir, "probe");
      const bool takes = base::WriteFile(probe, "", 0600) &&
                         ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
      (void)base::Remove(probe);
      if (takes) return attr_dir_ = dir;
      if (dir != dir_) (void)base::RemoveAll(dir);
    }
    return "";
  }

  std::shared_ptr<WriteTool> write_;
  std::shared_ptr<PatchTool> patch_;
  std::string attr_dir_;
};

struct ToolRoute {
  bool patch;
  bool named;  // the replacement without unnamed files
  std::string Name() const {
    return std::string(patch ? "PATCH" : "WRITE") + (named ? " with named copies" : "");
  }
};
const ToolRoute kRoutes[] = {{false, false}, {true, false}, {false, true}, {true, true}};

TEST_F(KeepTest, OwnerGroupAttributesAndLinksStay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
  const std::string dir = AttrDir();
  if (dir.empty())
    GTEST_SKIP() << "neither the temporary folder nor the build tree takes user.* attributes";
  const std::string one = base::path::Join(dir, "one.txt");
  const std::string a = base::path::Join(dir, "a.txt");
  const std::string b = base::path::Join(dir, "b.txt");
  for (const ToolRoute& route : kRoutes) {
    SCOPED_TRACE(route.Name());
    ScopedNamedTemps named(route.named);
    // Someone else's file with an attribute, written by root.
    ASSERT_TRUE(base::WriteFile(one, "old\n", 0644));
    ASSERT_EQ(::chown(one.c_str(), kNobody, kUsers), 0);
    ASSERT_TRUE(base::Chmod(one, 0664));
    ASSERT_EQ(::setxattr(one.c_str(), "user.origin", "kept", 4, 0), 0);
    // Not on every file system (overlayfs keeps trusted.* to itself).
    const bool trusted = ::setxattr(one.c_str(), "trusted.origin", "root's", 6, 0) == 0;
    const ino_t one_ino = StatOf(one).st_ino;
    // One file under two names.
    ASSERT_TRUE(base::WriteFile(a, "old\n", 0644));
    ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);

    ASSERT_TRUE(Edit(route.patch, one));
    ASSERT_TRUE(Edit(route.patch, a));

    const struct stat st = StatOf(one);
    EXPECT_EQ(base::ReadFile(one).value_or(""), "new\n");
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kUsers);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(XattrOf(one, "user.origin"), "kept");
    if (trusted) {
      EXPECT_EQ(XattrOf(one, "trusted.origin"), "root's");
    }
    EXPECT_NE(st.st_ino, one_ino) << "a file with one name is still replaced whole";
    EXPECT_EQ(StatOf(a).st_ino, StatOf(b).st_ino) << "the two names split";
    EXPECT_EQ(base::ReadFile(b).value_or(""), "new\n");
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"a.txt", "b.txt", "one.txt"}));
    for (const std::string& path : {one, a, b}) ASSERT_TRUE(base::Remove(path));
  }
}

TEST_F(KeepTest, AclStaysAndNoGroupGains) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
  ASSERT_TRUE(base::Chmod(dir_, 0755));
  const std::string probe = P("probe");
  ASSERT_TRUE(base::WriteFile(probe, "", 0600));
  if (!Command({"setfacl", "-m", "u:65534:r", probe})) {
    GTEST_SKIP() << "no setfacl, or " << dir_ << " takes no ACL";
  }
  ASSERT_TRUE(base::Remove(probe));
  // The owner's ACL gives nobody write and the group read only; the mode's
  // group bits show the ACL's mask (rw-), not what the group may do.
  const std::string shared = P("shared.txt");
  // A file without an ACL in a folder whose default ACL would give nobody more.
  const std::string plain = P("inherit/plain.txt");
  ASSERT_TRUE(base::Mkdir(P("inherit"), 0755));
  for (const ToolRoute& route : kRoutes) {
    SCOPED_TRACE(route.Name());
    ScopedNamedTemps named(route.named);
    ASSERT_TRUE(base::WriteFile(shared, "old\n", 0644));
    ASSERT_EQ(::chown(shared.c_str(), kNobody, kUsers), 0);
    ASSERT_TRUE(Command({"setfacl", "-m", "u:65534:rw-,g::r--,o::r--", shared}));
    ASSERT_TRUE(base::WriteFile(plain, "old\n", 0640));
    ASSERT_TRUE(Command({"setfacl", "-d", "-m", "u:65534:rw-", P("inherit")}));
    const auto shared_acl = Command({"getfacl", "-n", shared});
    const auto plain_acl = Command({"getfacl", "-n", plain});
    ASSERT_TRUE(shared_acl && plain_acl);

    ASSERT_TRUE(Edit(route.patch, shared));
    ASSERT_TRUE(Edit(route.patch, plain));

    EXPECT_EQ(base::ReadFile(shared).value_or(""), "new\n");
    EXPECT_EQ(Command({"getfacl", "-n", shared}), shared_acl);
    EXPECT_EQ(Command({"getfacl", "-n", plain}), plain_acl);
    // A member of the file's group, and nobody in the folder with the default
    // ACL, may not write what they could not write before.
    EXPECT_EQ(RunInChild([&] {
                if (!BecomeUser(4242, kUsers)) return 20;
                const int fd = ::open(shared.c_str(), O_WRONLY | O_CLOEXEC);
                return fd < 0 && errno == EACCES ? 0 : 21;
              }),
              0);
    EXPECT_EQ(RunInChild([&] {
                if (!BecomeUser(kNobody, kNogroup)) return 20;
                const int fd = ::open(plain.c_str(), O_RDONLY | O_CLOEXEC);
                return fd < 0 && errno == EACCES ? 0 : 21;
              }),
              0);
    ASSERT_TRUE(base::Remove(shared));
    ASSERT_TRUE(base::Remove(plain));
    ASSERT_TRUE(Command({"setfacl", "-k", P("inherit")}));
  }
}

// What another user may write there, written in place where a replacement
// would change the file or cannot be made.
TEST_F(KeepTest, AnotherUserWritesInPlaceWhereAReplacementWouldChangeTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other users";
  ASSERT_TRUE(base::Chmod(dir_, 0755));
  struct Case {
    const char* name;
    mode_t dir_mode;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  const Case cases[] = {
      // Its group is not the writer's to give: a new file's group would gain.
      {"own file of a group it is not in", 0777, kNobody, kUsers, 0664},
      {"someone else's writable file", 0777, 0, 0, 0666},
      {"writable file in a folder it may not write", 0555, 0, 0, 0666},
  };
  for (const ToolRoute& route : kRoutes) {
    ScopedNamedTemps named(route.named);
    for (const Case& c : cases) {
      SCOPED_TRACE(route.Name() + ": " + c.name);
      const std::string folder = P("folder");
      const std::string notes = P("folder/notes.txt");
      ASSERT_TRUE(base::Mkdir(folder, 0755));
      ASSERT_TRUE(base::WriteFile(notes, "old\n", 0644));
      ASSERT_EQ(::chown(notes.c_str(), c.uid, c.gid), 0);
      ASSERT_TRUE(base::Chmod(notes, c.mode));
      ASSERT_TRUE(base::Chmod(folder, c.dir_mode));
      const ino_t ino = StatOf(notes).st_ino;

      const int code = RunInChild([&] {
        if (!BecomeUser(kNobody, kNogroup)) return 20;
        return Edit(route.patch, notes) ? 0 : 21;
      });
      EXPECT_EQ(code, 0);
      const struct stat st = StatOf(notes);
      EXPECT_EQ(base::ReadFile(notes).value_or(""), "new\n");
      EXPECT_EQ(st.st_ino, ino);
      EXPECT_EQ(st.st_uid, c.uid);
      EXPECT_EQ(st.st_gid, c.gid);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      EXPECT_EQ(Names(folder), std::vector<std::string>{"notes.txt"});
      ASSERT_TRUE(base::RemoveAll(folder));
    }
  }
}

TEST_F(KeepTest, ANewFileInAFolderThatMayNotBeWrittenNamesTheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write as another user";
  ASSERT_TRUE(base::Chmod(dir_, 0755));
  ASSERT_TRUE(base::Mkdir(P("locked"), 0555));
  for (const ToolRoute& route : kRoutes) {
    SCOPED_TRACE(route.Name());
    ScopedNamedTemps named(route.named);
    const std::string want =
        "open " + P("locked/new.txt") + ": folder " + P("locked") + " is not writable";
    const int code = RunInChild([&] {
      if (!BecomeUser(kNobody, kNogroup)) return 20;
      auto r = route.patch ? Run(*patch_, {{"path", "locked/new.txt"}, {"old", ""}, {"new", "x"}})
                           : Run(*write_, {{"path", "locked/new.txt"}, {"content", "x"}});
      if (r) return 21;
      return r.error().Message() == want ? 0 : 22;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(Names(P("locked")).empty());
  }
}

TEST_F(KeepTest, NewFilesHonourTheUmask) {
  struct Case {
    mode_t umask;
    mode_t want;
  };
  // The tool makes a file 0644, which the umask narrows and never widens.
  const Case cases[] = {{077, 0600}, {027, 0640}, {022, 0644}, {002, 0644}};
  for (const ToolRoute& route : kRoutes) {
    ScopedNamedTemps named(route.named);
    for (const Case& c : cases) {
      SCOPED_TRACE(route.Name() + " under umask " + std::to_string(c.umask));
      ScopedUmask mask(c.umask);
      auto r = route.patch ? Run(*patch_, {{"path", "new.txt"}, {"old", ""}, {"new", "x"}})
                           : Run(*write_, {{"path", "new.txt"}, {"content", "x"}});
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(StatOf(P("new.txt")).st_mode & 07777, c.want);
      ASSERT_TRUE(base::Remove(P("new.txt")));
    }
  }
}

TEST_F(KeepTest, AKilledWritersCopyGoesWithTheNextWriteOfThatFile) {
  ScopedNamedTemps named(true);
  // Another file's copy, and the user's files only named like a copy's, stay.
  const std::vector<std::string> kept = {
      ".notes.txt.tmp-a1B2c", ".notes.txt.tmp-abc123",
      ".notes.txt.tmp-abcdefgh23456777", base::atomic_testing::TempNameOf("other.txt"),
      "notes.txt"};
  for (const std::string& name : kept) ASSERT_TRUE(base::WriteFile(P(name), "keep", 0600));
  for (bool patch : {false, true}) {
    SCOPED_TRACE(patch ? "PATCH" : "WRITE");
    ASSERT_TRUE(base::WriteFile(P("notes.txt"), "old\n", 0600));
    // A file-size limit kills the writer in the middle of its copy.
    const int code = RunInChild([&] {
      signal(SIGXFSZ, SIG_DFL);
      const struct rlimit no_core { 0, 0 };
      const struct rlimit limit { 4096, 4096 };
      if (setrlimit(RLIMIT_CORE, &no_core) != 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
      (void)Run(*write_, {{"path", "notes.txt"}, {"content", std::string(64 * 1024, 'x')}});
      return 11;
    });
    ASSERT_EQ(code, -SIGXFSZ);
    std::vector<std::string> left;
    for (const std::string& name : Names(dir_)) {
      if (std::find(kept.begin(), kept.end(), name) == kept.end()) left.push_back(name);
    }
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(".notes.txt.tmp-")) << left[0];

    ASSERT_TRUE(Edit(patch, "notes.txt"));
    EXPECT_EQ(base::ReadFile(P("notes.txt")).value_or(""), "new\n");
    std::vector<std::string> want = kept;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names(dir_), want);
    for (const std::string& name : kept) {
      if (name != "notes.txt") {
        EXPECT_EQ(base::ReadFile(P(name)).value_or(""), "keep") << name;
      }
    }
  }
}

}  // namespace
}  // namespace nuvrel::sdk::tool::builtin::filesystem
