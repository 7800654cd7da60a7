/*
 * Tests for the policy functions. Default is checked as a table of configuration and constraint
 * pairs against whole expected policies, each built by copying one workspace_write base and
 * changing a few fields. The path helpers run in a fixture that builds a real temporary tree
 * holding a symbolic link, so that cleaned and link-free forms can be told apart. HOME and TMPDIR
 * are set within scopes, so the scratch roots come out predictable.
 */
#include "sdk/sandbox/internal/policy/policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"
#include "base/testing/temp_dir.h"
#include "base/text/text.h"

namespace nuvrel::sdk::sandbox::internal::policy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Strings = std::vector<std::string>;

TEST(DefaultTest, PolicyOfOneCall) {
  const Config configured_write{.WritableRoots = {"/w"}};
  const PathRule rw{.Path = " /extra ", .Access = kPathAccessReadWrite};
  const PathRule ro{.Path = "/ref", .Access = kPathAccessReadOnly};
  struct Case {
    const char* name;
    Config config;
    Constraints constraints;
    Policy want;
  };
  const Policy base{
      .Type = kTypeWorkspaceWrite, .WritableRoots = {"."}, .ReadOnlySubpaths = {".git"}};
  // Each expected policy starts from a fresh copy of the base, and `change` edits only the fields
  // in which the case differs.
  auto with = [&](auto change) {
    Policy p = base;
    change(p);
    return p;
  };
  // In "full access" the network is granted although the constraints say disabled, the readable
  // roots and the rule are dropped, and " /s " folds into "/s". "Enabled" with a capital letter
  // does not count as an explicit grant, so that case keeps the network closed.
  const Case cases[] = {
      {"empty", {}, {}, base},
      // The network is opened only by an explicit grant.
      {"network enabled", {}, {.Network = "enabled"}, with([](Policy& p) {
         p.NetworkAccess = true;
       })},
      {"network disabled", {}, {.Network = "disabled"}, base},
      {"network inherit", {}, {.Network = "inherit"}, base},
      {"network Enabled", {}, {.Network = "Enabled"}, base},
      {"full access",
       {.ReadableRoots = {"/r"}, .ProtectedPaths = {"/s", " /s "}},
       {.Permission = "danger_full_access", .Network = "disabled", .PathRules = {rw}},
       {.Type = kTypeDangerFullAccess, .NetworkAccess = true, .ProtectedPaths = {"/s"}}},
      {"protected paths", {.ProtectedPaths = {"/s"}}, {}, with([](Policy& p) {
         p.ProtectedPaths = {"/s"};
       })},
      {"read_only permission", {}, {.Permission = "read_only"}, base},
      {"external_sandbox permission", {}, {.Permission = "external_sandbox"}, base},
      {"rule after a configured root", configured_write, {.PathRules = {rw}}, with([](Policy& p) {
         // The configured "/w" takes the place of the default ".", and the rule's " /extra " is
         // appended after it, trimmed.
         p.WritableRoots = {"/w", "/extra"};
       })},
      {"rule after the default root", {}, {.PathRules = {rw}}, with([](Policy& p) {
         // With no configured writable roots the default "." stays first and the rule's root
         // follows it.
         p.WritableRoots = {".", "/extra"};
       })},
      // A read rule widens reads the configuration scopes; it never turns
      // scoping on, which would hide everything it does not name.
      {"read rule, reads unscoped", {}, {.PathRules = {ro}}, base},
      {"read rule, reads scoped",
       {.ReadableRoots = {"/r"}},
       {.PathRules = {ro}},
       with([](Policy& p) {
         // The read-only rule is appended after the configured readable root, since reads are
         // already scoped.
         p.ReadableRoots = {"/r", "/ref"};
       })},
      {"read rule, only blank readable roots", {.ReadableRoots = {" "}}, {.PathRules = {ro}}, base},
      {"ignored rules",
       {},
       {.PathRules = {{.Path = "/x", .Access = "READ_ONLY"},
                      {.Path = "  ", .Access = kPathAccessReadWrite},
                      {.Path = "/y", .Access = "write"}}},
       base},
      {"lists normalised",
       {.ReadableRoots = {" /a ", "", "/a", "/b"}, .ReadOnlySubpaths = {".git", " .git", "x"}},
       {.PathRules = {{.Path = "/b", .Access = kPathAccessReadOnly}}},
       with([](Policy& p) {
         // The blank entry is dropped, and " /a " trims to a repeat of "/a". The rule's "/b" is
         // already listed, so it is not added again; the first occurrence keeps its place.
         p.ReadableRoots = {"/a", "/b"};
         p.ReadOnlySubpaths = {".git", "x"};
       })},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Default(c.config, c.constraints), c.want) << c.name;
  }
}

// The rule adds a writable root to the result, but the caller's configuration must still hold only
// "/w".
TEST(DefaultTest, LeavesItsArgumentsAlone) {
  const Config config{.WritableRoots = {"/w"}};
  const Constraints constraints{.PathRules = {{.Path = "/x", .Access = kPathAccessReadWrite}}};
  (void)Default(config, constraints);
  EXPECT_THAT(config.WritableRoots, ElementsAre("/w"));
}

TEST(HasExplicitReadableRootsTest, BlankEntriesDoNotCount) {
  EXPECT_FALSE(HasExplicitReadableRoots({}));
  EXPECT_FALSE(HasExplicitReadableRoots({.ReadableRoots = {" ", ""}}));
  // "." counts as an explicit root: only blank entries are ignored.
  EXPECT_TRUE(HasExplicitReadableRoots({.ReadableRoots = {" ", "."}}));
}

TEST(ResolveSandboxPathTest, Cases) {
  struct Case {
    const char* wd;
    const char* path;
    const char* want;
  };
  // Worked cases: "/w" with "../x" cleans to "/x", and a relative path with a blank or space-only
  // working directory gives "".
  const Case cases[] = {
      {"/w", " ", ""},           {"/w", "/a//b/../c/", "/a/c"}, {"", "/a", "/a"}, {"/w", ".", "/w"},
      {"/w", ".git", "/w/.git"}, {"/w", "../x", "/x"},          {" ", "rel", ""}, {"", "rel", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveSandboxPath(c.wd, c.path), c.want) << c.wd << " " << c.path;
  }
}

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char real[PATH_MAX];
    // root_ is resolved first, so the expected paths built from it match the link-free forms that
    // the functions return.
    ASSERT_NE(::realpath(tmp_.path().c_str(), real), nullptr);
    root_ = real;
    ASSERT_TRUE(base::MkdirAll(P("real/ws"), 0755));
    ASSERT_TRUE(base::MkdirAll(P("home/.cache"), 0755));
    ASSERT_TRUE(base::MkdirAll(P("tmp"), 0755));
    // "link" points at "real", so "link/ws" and "real/ws" are the two forms of one directory.
    ASSERT_EQ(::symlink(P("real").c_str(), P("link").c_str()), 0);
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }

  base::testkit::TempDir tmp_;
  std::string root_;
};

TEST_F(PathsTest, SandboxPathVariants) {
  EXPECT_THAT(SandboxPathVariants(""), IsEmpty());
  EXPECT_THAT(SandboxPathVariants(" . "), IsEmpty());
  // A path that does not exist cannot be resolved, so only its cleaned form comes back.
  EXPECT_THAT(SandboxPathVariants(P("missing//x/")), ElementsAre(P("missing/x")));
  EXPECT_THAT(SandboxPathVariants(P("real/ws")), ElementsAre(P("real/ws")));
  // The path is trimmed and its trailing slash cleaned away; the link form comes before its
  // resolved form.
  EXPECT_THAT(SandboxPathVariants(" " + P("link/ws") + "/ "),
              ElementsAre(P("link/ws"), P("real/ws")));
}

TEST_F(PathsTest, ScratchReadableRoots) {
  base::testing_fs::ScopedEnv home("HOME", P("home"));
  {
    // The padded TMPDIR must be trimmed and then given in both of its forms.
    base::testing_fs::ScopedEnv tmpdir("TMPDIR", " " + P("link") + " ");
    // TMPDIR in both forms; the home's two cache directories whether they
    // exist or not.
    EXPECT_THAT(
        ScratchReadableRoots(),
        ::testing::IsSupersetOf(Strings{"/tmp", "/var/tmp", "/private/tmp", P("link"), P("real"),
                                        P("home/.cache"), P("home/Library/Caches")}));
  }
  {
    // With TMPDIR unset and HOME empty, "/tmp" still appears exactly once, and no home cache
    // directory is listed.
    base::testing_fs::ScopedEnv tmpdir("TMPDIR", std::nullopt);
    base::testing_fs::ScopedEnv no_home("HOME", "");
    const Strings roots = ScratchReadableRoots();
    EXPECT_EQ(std::count(roots.begin(), roots.end(), "/tmp"), 1);
    for (const std::string& r : roots) EXPECT_EQ(r.find(".cache"), std::string::npos) << r;
  }
}

TEST(PlatformReadableRootsTest, Tables) {
  const Strings darwin = PlatformReadableRoots(" Darwin ");
  const Strings linux = PlatformReadableRoots("linux");
  EXPECT_EQ(darwin.front(), "/System");
  EXPECT_THAT(darwin, ::testing::IsSupersetOf(
                          {"/Applications", "/private/etc", "/private/var/db/timezone", "/dev"}));
  EXPECT_THAT(darwin, ::testing::Not(::testing::Contains("/proc")));
  // Any name other than darwin gets the Linux table.
  EXPECT_EQ(PlatformReadableRoots("freebsd"), linux);
  EXPECT_THAT(linux, ::testing::IsSupersetOf({"/bin", "/usr", "/lib", "/lib64", "/etc", "/dev",
                                              "/proc", "/sys", "/run", "/var", "/opt"}));
  // A system directory reached through a link (merged /usr) comes with its target.
  if (auto info = base::Lstat("/bin"); info && info->type == base::FileType::kSymlink) {
    // The link's target must come directly after the link itself; this is checked only on hosts
    // where /bin is a link.
    auto bin = std::find(linux.begin(), linux.end(), "/bin");
    ASSERT_NE(bin + 1, linux.end());
    EXPECT_EQ(*(bin + 1), "/usr/bin");
  }
}

TEST_F(PathsTest, ShellReadableRoots) {
  base::testing_fs::ScopedEnv home("HOME", P("home"));
  base::testing_fs::ScopedEnv tmpdir("TMPDIR", P("tmp"));
  // Writable roots alone do not restrict reads, so the result is empty.
  EXPECT_THAT(ShellReadableRoots("/w", Policy{.WritableRoots = {"."}}), IsEmpty());

  const Policy policy{.Type = kTypeWorkspaceWrite,
                      .ReadableRoots = {"ws", "missing"},
                      .WritableRoots = {P("link/ws"), "."}};
  // Relative roots resolve against the link, so "ws" yields both link/ws and real/ws. "missing"
  // and the unmade home/Library/Caches are left out because only existing directories are kept.
  const Strings roots = ShellReadableRoots(P("link"), policy);
  // Both forms of the roots reached through the link, the working directory
  // itself through ".", then scratch and system directories that exist.
  EXPECT_THAT(roots,
              ::testing::IsSupersetOf(Strings{P("link/ws"), P("real/ws"), P("link"), P("real"),
                                              P("tmp"), P("home/.cache"), "/tmp", "/usr", "/etc"}));
  EXPECT_THAT(roots, ::testing::Not(::testing::Contains(P("link/missing"))));
  EXPECT_THAT(roots, ::testing::Not(::testing::Contains(P("home/Library/Caches"))));
  EXPECT_THAT(roots, ::testing::Not(::testing::Contains("/System")));
  // The policy's own roots are listed before the scratch directories.
  EXPECT_LT(std::find(roots.begin(), roots.end(), P("link/ws")),
            std::find(roots.begin(), roots.end(), "/tmp"));
  for (const std::string& r : roots) EXPECT_TRUE(base::Exists(r)) << r;
  EXPECT_EQ(roots, base::NormalizeNames(roots));
}

}  // namespace
}  // namespace nuvrel::sdk::sandbox::internal::policy
