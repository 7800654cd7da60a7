/*
 * Tests the checking file system over a real tree that lies outside every scratch directory. A
 * SpyFS sits between the wrapper and the host file system: it counts each operation that touches
 * files and can run a hook between the wrapper's check and the base's use. Each test copies the
 * default policy, changes a few fields, wraps the spy with New, and checks two things: refused
 * calls carry the fixed refusal text and kind, and a refusal leaves the spy's count unchanged. The
 * swap tests use the hook to put a link in place of a directory after the check, once with openat2
 * and once with it forced off.
 */
#include "sdk/sandbox/internal/policyfs/fs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "base/fs/nofollow.h"
#include "base/fs/path_error.h"
#include "base/fs/test_fixture.h"
#include "base/text/path.h"
#include "sdk/sandbox/host/runtime.h"
#include "sdk/sandbox/internal/fsboundary/boundary.h"
#include "sdk/sandbox/internal/fsboundary/outside_scratch.h"
#include "sdk/sandbox/nofollow_fs.h"

namespace nuvrel::sdk::sandbox::internal::policyfs {
namespace {

using base::testing_fs::ScopedEnv;

// The exact text ExpectRefused compares against, so every refusal in these tests pins this
// wording.
const char kRefusal[] =
    "permission denied: Sandbox permission denied. Use a writable workspace path or request "
    "elevated permissions.";

// Passes every call on to the host file system, counting the operations that
// touch files and running `before_use` first: the moment between the check
// and the use.
class SpyFS final : public FileSystem, public NoFollowFileSystem {
 public:
  // The inner base is kept a second time as a NoFollowFileSystem, so that the Resolved overrides
  // below can forward to it.
  explicit SpyFS(std::shared_ptr<FileSystem> inner)
      : inner_(std::move(inner)),
        nofollow_(std::dynamic_pointer_cast<NoFollowFileSystem>(inner_)) {}

  // Counts one call and runs the hook before forwarding. A test can therefore change the tree
  // after the wrapper has checked a path but before the base acts on it. The return type is
  // whatever `f` returns.
  template <typename F>
  auto Use(F f) -> decltype(f()) {
    ++calls;
    if (before_use) before_use();
    return f();
  }

  // Tests read this before and after refused calls. An unchanged count shows that the refusal was
  // decided without the base being touched.
  int calls = 0;
  std::function<void()> before_use;

  // These two are passed straight through and are not counted, so `calls` measures only operations
  // on files.
  base::Result<std::string> Getwd() override { return inner_->Getwd(); }
  base::Result<std::string> UserHomeDir() override { return inner_->UserHomeDir(); }
  base::Result<std::vector<std::string>> Glob(const std::string& p) override {
    return Use([&] { return inner_->Glob(p); });
  }
  base::Result<std::unique_ptr<File>> Open(const std::string& p) override {
    return Use([&] { return inner_->Open(p); });
  }
  base::Result<std::vector<DirEntry>> ReadDir(const std::string& p) override {
    return Use([&] { return inner_->ReadDir(p); });
  }
  base::Result<std::string> ReadFile(const std::string& p) override {
    return Use([&] { return inner_->ReadFile(p); });
  }
  base::Result<base::FileInfo> Stat(const std::string& p) override {
    return Use([&] { return inner_->Stat(p); });
  }
  base::Status WalkDir(const std::string& root, const base::WalkFunc& fn) override {
    return Use([&] { return inner_->WalkDir(root, fn); });
  }
  base::Status WriteFile(const std::string& p, const std::string& data, mode_t perm) override {
    return Use([&] { return inner_->WriteFile(p, data, perm); });
  }
  // The no-follow variants are counted and hooked like the plain ones, so a swap also lands
  // between the check and a no-follow use.
  base::Result<std::unique_ptr<File>> OpenResolved(const std::string& r,
                                                   const std::string& n) override {
    return Use([&] { return nofollow_->OpenResolved(r, n); });
  }
  base::Result<std::vector<DirEntry>> ReadDirResolved(const std::string& r,
                                                      const std::string& n) override {
    return Use([&] { return nofollow_->ReadDirResolved(r, n); });
  }
  base::Result<std::string> ReadFileResolved(const std::string& r, const std::string& n) override {
    return Use([&] { return nofollow_->ReadFileResolved(r, n); });
  }
  base::Result<base::FileInfo> StatResolved(const std::string& r, const std::string& n) override {
    return Use([&] { return nofollow_->StatResolved(r, n); });
  }
  base::Status WriteFileResolved(const std::string& r, const std::string& n,
                                 const std::string& data, mode_t perm) override {
    return Use([&] { return nofollow_->WriteFileResolved(r, n, data, perm); });
  }

 private:
  std::shared_ptr<FileSystem> inner_;
  std::shared_ptr<NoFollowFileSystem> nofollow_;
};

// A tree outside every scratch directory.
class PolicyFSTest : public ::testing::Test {
 protected:
  // HOME is pointed at P("home") so that "~" paths resolve inside the tree. The test is skipped
  // when the tree lies in a scratch directory, because the default policy lets writes into scratch
  // directories (as the MkdirTemp case below shows), and the expected refusals outside the
  // workspace would then not hold.
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    home_.emplace("HOME", P("home"));
    if (root_.InScratch()) {
      GTEST_SKIP() << "the build tree " << root_.path() << " lies in a scratch directory";
    }
    // ws is the workspace, with a .git to protect. real/b and real/bc are siblings for the prefix
    // case, and ws/linked is a link to real.
    for (const char* d : {"ws/.git", "ws/src", "home/.cache", "outside", "real/b", "real/bc"}) {
      ASSERT_TRUE(base::MkdirAll(P(d), 0755));
    }
    ASSERT_TRUE(base::WriteFile(P("outside/secret"), "secret", 0644));
    ASSERT_TRUE(base::WriteFile(P("ws/.git/HEAD"), "ref", 0644));
    ASSERT_EQ(::symlink(P("real").c_str(), P("ws/linked").c_str()), 0);
    // The base's working directory is ws, so every relative path in these tests resolves under ws.
    spy_ = std::make_shared<SpyFS>(host::NewFileSystem(P("ws")));
  }

  std::string P(const std::string& rel) const { return root_.Join(rel); }
  // Captures the policy by value, so each check sees the same copy.
  // PolicyIsAskedAfreshForEveryCheck captures by reference instead.
  std::shared_ptr<FileSystem> Wrap(policy::Policy p) {
    return New(spy_, [p] { return p; });
  }
  static void ExpectRefused(const base::Error& err) {
    EXPECT_EQ(err.Message(), kRefusal);
    EXPECT_TRUE(base::IsPermission(err));
  }

  fsboundary::testing::OutsideScratchDir root_{"policyfs-test-"};
  std::optional<ScopedEnv> home_;
  std::shared_ptr<SpyFS> spy_;
};

// The default policy from an empty config and empty constraints. Tests copy it and change single
// fields.
const policy::Policy kDefault = policy::Default({}, {});

TEST_F(PolicyFSTest, DefaultPolicyWrites) {
  auto fs = Wrap(kDefault);
  struct Case {
    std::string path;
    bool allowed;
  };
  // A directory under the system temp directory stands for a scratch directory, which default
  // writes allow.
  auto tmp = base::MkdirTemp("", "policyfs-scratch-*");
  ASSERT_TRUE(tmp);
  // ".git" is refused both as the directory and below it, whatever the spelling. "~/.cache" is
  // writable while the rest of home is not. "wsx" starts with the text "ws" but is refused, so a
  // root covers whole path components only.
  const Case cases[] = {
      {P("ws/a.txt"), true},         {"rel.txt", true},  // against the base's working directory
      {P("ws/src/new.txt"), true},   {P("ws/.git"), false},
      {P("ws/.git/config"), false},  {".git/HEAD", false},
      {*tmp + "/scratch.txt", true}, {"~/.cache/tool.txt", true},
      {"~/notes.txt", false},        {P("outside/x"), false},
      {P("wsx/x"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Recorded per case, so that each refusal on its own is shown not to reach the base.
    const int before = spy_->calls;
    auto st = fs->WriteFile(c.path, "x", 0644);
    if (c.allowed) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      ExpectRefused(st.error());
      EXPECT_EQ(spy_->calls, before) << "a refusal never reaches the base";
    }
  }
  // The relative and "~" spellings landed where expected, and the refused writes left .git/HEAD as
  // it was.
  EXPECT_EQ(base::ReadFile(P("ws/rel.txt")).value_or(""), "x");
  EXPECT_EQ(base::ReadFile(P("home/.cache/tool.txt")).value_or(""), "x");
  EXPECT_EQ(base::ReadFile(P("ws/.git/HEAD")).value_or(""), "ref");
  EXPECT_TRUE(base::RemoveAll(*tmp));

  // Reads are not restricted without readable roots.
  EXPECT_EQ(fs->ReadFile(P("outside/secret")).value_or(""), "secret");
  // Reads are also unrestricted outside the tree, for example /etc.
  EXPECT_TRUE(fs->Stat("/etc"));
  EXPECT_EQ(fs->Getwd().value_or(""), P("ws"));
  EXPECT_EQ(fs->UserHomeDir().value_or(""), P("home"));
}

TEST_F(PolicyFSTest, ReadableRootsRestrictReads) {
  policy::Policy p = kDefault;
  // A relative readable root, resolved against the base's working directory, here ws/src.
  p.ReadableRoots = {"src"};
  auto fs = Wrap(p);
  ASSERT_TRUE(base::WriteFile(P("ws/src/a.go"), "package a", 0644));
  EXPECT_EQ(fs->ReadFile("src/a.go").value_or(""), "package a");
  // Within the writable root "." even though it is read-only for writes.
  EXPECT_EQ(fs->ReadFile(P("ws/.git/HEAD")).value_or(""), "ref");
  EXPECT_TRUE(fs->ReadDir(P("ws")));
  // "~/.cache" stays readable as a writable root of the default policy, even though it is not
  // among the readable roots.
  EXPECT_TRUE(fs->Stat("~/.cache"));

  // All six kinds of operation on `outside` are refused, and together they leave the count
  // unchanged.
  const int before = spy_->calls;
  ExpectRefused(fs->ReadFile(P("outside/secret")).error());
  ExpectRefused(fs->Open(P("outside/secret")).error());
  ExpectRefused(fs->Stat(P("outside")).error());
  ExpectRefused(fs->ReadDir(P("outside")).error());
  ExpectRefused(fs->WalkDir(P("outside"), [](auto&&...) { return base::Ok(); }).error());
  ExpectRefused(fs->Glob(P("outside/*")).error());
  // The literal directory above the wildcard is what is checked.
  ExpectRefused(fs->Glob(P("*/secret")).error());
  EXPECT_EQ(spy_->calls, before);
  // A glob whose literal directory lies within a readable root passes and returns its match.
  EXPECT_EQ(fs->Glob(P("ws/src/*.go")).value_or(std::vector<std::string>{}),
            std::vector<std::string>{P("ws/src/a.go")});
}

// The link ws/src/out leads to `outside`. The walk reports the link's entry but nothing beneath
// it, and the later read through the link is refused.
TEST_F(PolicyFSTest, WalkDirChecksOnlyItsRoot) {
  policy::Policy p = kDefault;
  p.ReadableRoots = {P("ws/src")};
  p.WritableRoots = {P("ws/src")};
  ASSERT_EQ(::symlink(P("outside").c_str(), P("ws/src/out").c_str()), 0);
  auto fs = Wrap(p);
  std::vector<std::string> seen;
  ASSERT_TRUE(fs->WalkDir(
      P("ws/src"),
      [&](const std::string& path, const base::DirEntry*, const base::Error&) -> base::Status {
        seen.push_back(path);
        return base::Ok();
      }));
  EXPECT_THAT(seen, ::testing::ElementsAre(P("ws/src"), P("ws/src/out")));
  // What the walk names is checked once it is opened.
  ExpectRefused(fs->ReadFile(P("ws/src/out/secret")).error());
  // A walk rooted at ws is refused, because ws is not within the readable root ws/src.
  ExpectRefused(fs->WalkDir(P("ws"), [](auto&&...) { return base::Ok(); }).error());
}

TEST_F(PolicyFSTest, WritableRootThroughALinkAndSiblingNames) {
  policy::Policy p = kDefault;
  // A relative root that goes through the link ws/linked, so it resolves to real/b.
  p.WritableRoots = {"linked/b"};
  auto fs = Wrap(p);
  // Both spellings of a file not created yet below the root.
  EXPECT_TRUE(fs->WriteFile(P("ws/linked/b/one.txt"), "1", 0644));
  EXPECT_TRUE(fs->WriteFile(P("real/b/two.txt"), "2", 0644));
  EXPECT_TRUE(fs->WriteFile("linked/b/three.txt", "3", 0644));
  EXPECT_EQ(base::ReadFile(P("real/b/one.txt")).value_or(""), "1");
  // The link is still a link after the writes through it, so writing never replaced it.
  EXPECT_EQ(base::Lstat(P("ws/linked"))->type, base::FileType::kSymlink);
  // A root ending in b does not contain its sibling bc.
  ExpectRefused(fs->WriteFile(P("real/bc/x"), "x", 0644).error());
  ExpectRefused(fs->WriteFile(P("ws/linked/bc/x"), "x", 0644).error());
}

TEST_F(PolicyFSTest, ARootInsideAnotherIsNotFollowedOutOfIt) {
  // Roots named inside the workspace that a command has since replaced by
  // links: what lies behind the links is outside every root.
  ASSERT_EQ(::symlink(P("outside").c_str(), P("ws/build").c_str()), 0);
  ASSERT_EQ(::symlink(P("outside").c_str(), P("ws/notes").c_str()), 0);
  policy::Policy p = kDefault;
  // "build" is a link to `outside`. The write into it is refused even though "." also covers it by
  // name.
  p.WritableRoots = {".", "build"};
  p.ReadableRoots = {"notes"};
  auto fs = Wrap(p);
  const base::Status wrote = fs->WriteFile("build/x", "x", 0644);
  ASSERT_FALSE(wrote);
  ExpectRefused(wrote.error());
  // Nothing was created behind the link.
  EXPECT_FALSE(base::Exists(P("outside/x")));
  for (const char* path : {"notes/secret", "build/secret"}) {
    const auto read = fs->ReadFile(path);
    ASSERT_FALSE(read) << path;
    ExpectRefused(read.error());
  }
  // The rest of the workspace stays writable under ".".
  EXPECT_TRUE(fs->WriteFile("src/kept.txt", "k", 0644));
}

TEST_F(PolicyFSTest, PolicyTypes) {
  policy::Policy read_only = kDefault;
  // A read-only policy refuses every write, even to "~/.cache", while reads stay unrestricted.
  read_only.Type = policy::kTypeReadOnly;
  auto ro = Wrap(read_only);
  ExpectRefused(ro->WriteFile(P("ws/a"), "x", 0644).error());
  ExpectRefused(ro->WriteFile("~/.cache/a", "x", 0644).error());
  EXPECT_TRUE(ro->ReadFile(P("ws/.git/HEAD")));

  // Both of these types ignore the writable and readable roots, .git included, even with
  // ReadableRoots set.
  for (const char* type : {policy::kTypeDangerFullAccess, policy::kTypeExternalSandbox}) {
    SCOPED_TRACE(type);
    policy::Policy p = kDefault;
    p.Type = type;
    p.ReadableRoots = {"src"};
    auto fs = Wrap(p);
    EXPECT_TRUE(fs->WriteFile(P("outside/free"), "x", 0644));
    EXPECT_TRUE(fs->WriteFile(P("ws/.git/free"), "x", 0644));
    EXPECT_TRUE(fs->ReadFile(P("outside/secret")));
  }
  // Without a policy function the base comes back unwrapped.
  EXPECT_EQ(New(spy_, nullptr), spy_);
}

TEST_F(PolicyFSTest, ProtectedPathsAreRefusedUnderEveryPolicy) {
  // The store inside the workspace, a credential file outside it, and a link
  // in the workspace that leads into the store.
  ASSERT_TRUE(base::MkdirAll(P("ws/.nuvrel/sessions"), 0700));
  ASSERT_TRUE(base::WriteFile(P("ws/.nuvrel/config.json"), "{}", 0600));
  ASSERT_TRUE(base::WriteFile(P("ws/.nuvrel/sessions/s1.json"), "{}", 0600));
  ASSERT_TRUE(base::WriteFile(P("outside/creds.json"), "c", 0600));
  ASSERT_TRUE(base::WriteFile(P("ws/src/a.txt"), "a", 0644));
  ASSERT_EQ(::symlink(P("ws/.nuvrel").c_str(), P("ws/src/store").c_str()), 0);
  // Protected paths hold under the full-access types too.
  for (const char* type :
       {policy::kTypeWorkspaceWrite, policy::kTypeDangerFullAccess, policy::kTypeExternalSandbox}) {
    SCOPED_TRACE(type);
    policy::Policy p = kDefault;
    p.Type = type;
    p.ProtectedPaths = {P("ws/.nuvrel"), P("outside/creds.json")};
    auto fs = Wrap(p);
    const int before = spy_->calls;
    // The store directory itself, a relative spelling, two spellings through the link src/store,
    // and a file outside the workspace.
    for (const std::string& path :
         {P("ws/.nuvrel"), std::string(".nuvrel/config.json"), P("ws/src/store/config.json"),
          P("ws/src/store/sessions/s1.json"), P("outside/creds.json")}) {
      SCOPED_TRACE(path);
      ExpectRefused(fs->ReadFile(path).error());
      ExpectRefused(fs->Stat(path).error());
      ExpectRefused(fs->WriteFile(path, "x", 0600).error());
    }
    ExpectRefused(fs->ReadDir(P("ws/.nuvrel/sessions")).error());
    ExpectRefused(fs->WriteFile(P("ws/.nuvrel/new.json"), "x", 0600).error());
    ExpectRefused(fs->Glob(P("ws/.nuvrel/*")).error());
    EXPECT_EQ(spy_->calls, before) << "a refusal never reaches the base";

    // A walk or a glob over the workspace passes over the store.
    std::vector<std::string> seen;
    ASSERT_TRUE(fs->WalkDir(
        P("ws/"), [&](const std::string& path, const base::DirEntry*, const base::Error&) {
          seen.push_back(path);
          return base::Ok();
        }));
    // The trailing slash of "ws/" is cleaned away in the reported root. The link src/store is
    // listed as an entry, but the store directory and its files are not listed at all.
    EXPECT_THAT(seen,
                ::testing::ElementsAre(P("ws"), P("ws/.git"), P("ws/.git/HEAD"), P("ws/linked"),
                                       P("ws/src"), P("ws/src/a.txt"), P("ws/src/store")));
    EXPECT_THAT(fs->Glob(P("ws/*/*")).value_or(std::vector<std::string>{}),
                ::testing::Not(::testing::Contains(P("ws/.nuvrel/config.json"))));
    // The fallback {"?"} makes a failed glob fail IsEmpty, so the glob has to succeed and match
    // nothing.
    EXPECT_THAT(fs->Glob(P("ws/src/*/config.json")).value_or(std::vector<std::string>{"?"}),
                ::testing::IsEmpty());
    EXPECT_EQ(fs->ReadFile(P("ws/src/a.txt")).value_or(""), "a");
  }
  // All three rounds of refused writes left the store's file untouched.
  EXPECT_EQ(base::ReadFile(P("ws/.nuvrel/config.json")).value_or(""), "{}");
}

TEST_F(PolicyFSTest, AWorktreesGitDirectoriesAreReadOnly) {
  ASSERT_TRUE(base::RemoveAll(P("ws/.git")));
  // A linked worktree: ws/.git is a file naming a gitdir under home/.cache/main, whose commondir
  // "../.." leads to main/.git.
  ASSERT_TRUE(base::MkdirAll(P("home/.cache/main/.git/worktrees/ws"), 0755));
  ASSERT_TRUE(base::WriteFile(P("home/.cache/main/.git/worktrees/ws/commondir"), "../..\n", 0644));
  ASSERT_TRUE(
      base::WriteFile(P("ws/.git"), "gitdir: ../home/.cache/main/.git/worktrees/ws\n", 0644));
  auto fs = Wrap(kDefault);
  // The common git directory and the worktree's own gitdir are refused even though home/.cache is
  // writable. Rewriting the .git file itself is refused too, while other files in main stay
  // writable.
  ExpectRefused(fs->WriteFile(P("home/.cache/main/.git/config"), "x", 0644).error());
  ExpectRefused(fs->WriteFile(P("home/.cache/main/.git/worktrees/ws/HEAD"), "x", 0644).error());
  ExpectRefused(fs->WriteFile(".git", "gitdir: /elsewhere", 0644).error());
  EXPECT_TRUE(fs->WriteFile(P("home/.cache/main/file"), "x", 0644));
}

TEST_F(PolicyFSTest, PolicyIsAskedAfreshForEveryCheck) {
  policy::Policy current = kDefault;
  // The lambda reads `current` by reference, so changing it between calls changes the outcome.
  // This shows that no policy is kept from an earlier check.
  auto fs = New(spy_, [&] { return current; });
  ExpectRefused(fs->WriteFile(P("outside/x"), "x", 0644).error());
  current.WritableRoots.push_back(P("outside"));
  EXPECT_TRUE(fs->WriteFile(P("outside/x"), "x", 0644));
}

TEST(GlobReadRootTest, LiteralDirectoriesAboveTheFirstWildcard) {
  auto base = host::NewFileSystem("/w");
  struct Case {
    const char* pattern;
    const char* want;
  };
  const Case cases[] = {
      {" ", ""},
      {"/*/x.go", "/"},
      {"*.go", "/w"},
      {"/a/b/*.go", "/a/b"},
      {"src/[ab]/c?/x", "/w/src"},
      {"/a//b/./c.go", "/a/b/c.go"},
      {"../up/*", "/up"},
  };
  for (const Case& c : cases) EXPECT_EQ(globReadRoot(c.pattern, *base), c.want) << c.pattern;
}

// A link swapped in between the check and the use: the write is refused and
// the file outside stays as it was, with openat2 and without.
class SwapTest : public PolicyFSTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Turns the fallback off again, so that later tests use openat2.
  void TearDown() override {
    base::nofollow_testing::ForceFallback(false);
    PolicyFSTest::TearDown();
  }
};

TEST_P(SwapTest, LinkSwappedInAfterTheCheckIsRefused) {
  base::nofollow_testing::ForceFallback(GetParam());
  auto fs = Wrap(kDefault);
  ASSERT_TRUE(base::WriteFile(P("ws/src/secret"), "mine", 0644));
  // After the check, ws/src is moved away and a link to `outside` takes its name, so the write
  // would land in outside/secret.
  spy_->before_use = [&] {
    ASSERT_TRUE(base::Rename(P("ws/src"), P("ws/src.old")));
    ASSERT_EQ(::symlink(P("outside").c_str(), P("ws/src").c_str()), 0);
  };
  auto st = fs->WriteFile(P("ws/src/secret"), "overwritten", 0644);
  ASSERT_FALSE(st);
  ExpectRefused(st.error());
  EXPECT_EQ(base::ReadFile(P("outside/secret")).value_or(""), "secret");
  // The file list shows that the refused write created nothing in `outside` either.
  EXPECT_EQ(base::testing_fs::Names(P("outside")), std::vector<std::string>{"secret"});

  // Reading under readable roots is refused the same way when the link is
  // swapped in again before the read.
  ASSERT_TRUE(base::Remove(P("ws/src")));
  ASSERT_TRUE(base::Rename(P("ws/src.old"), P("ws/src")));
  policy::Policy p = kDefault;
  // Readable roots make the read checked, so the read goes through the resolved path rather than
  // the path as given.
  p.ReadableRoots = {"."};
  auto reader = Wrap(p);
  auto read = reader->ReadFile(P("ws/src/secret"));
  ASSERT_FALSE(read);
  ExpectRefused(read.error());
}

// The parameter is passed to ForceFallback: true runs without openat2.
INSTANTIATE_TEST_SUITE_P(Openat2AndFallback, SwapTest, ::testing::Bool());

// The session's workspace, not the configuration's directory, is the base of
// "." and relative paths.
TEST_F(PolicyFSTest, SessionWorkspaceIsTheBase) {
  ASSERT_TRUE(base::MkdirAll(P("config-dir"), 0755));
  ASSERT_TRUE(base::MkdirAll(P("session/.git"), 0755));
  // The runtime is made for config-dir, while the file system it hands out is for the session's
  // workspace. The policy gets both, and it is the workspace it treats as "." for writes.
  auto runtime = host::New(P("config-dir"));
  ASSERT_TRUE(runtime) << runtime.error().Message();
  const Config config{.CWD = P("config-dir")};
  const Constraints constraints{.Workspace = P("session")};
  auto fs = New((*runtime)->FileSystemFor(constraints),
                [&] { return policy::Default(config, constraints); });
  EXPECT_EQ(fs->Getwd().value_or(""), P("session"));
  ASSERT_TRUE(fs->WriteFile("notes.md", "n", 0644));
  EXPECT_EQ(base::ReadFile(P("session/notes.md")).value_or(""), "n");
  ExpectRefused(fs->WriteFile(".git/config", "x", 0644).error());
  ExpectRefused(fs->WriteFile(P("config-dir/x"), "x", 0644).error());
  EXPECT_TRUE((*runtime)->Close());
}

}  // namespace
}  // namespace nuvrel::sdk::sandbox::internal::policyfs
