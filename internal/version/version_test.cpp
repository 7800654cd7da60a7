#include "internal/version/version.h"

#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"

namespace nuvrel::internal::version {
namespace {

Sources Make(std::optional<std::string> env, std::string build, std::string module,
             std::optional<std::string> wd) {
  Sources s;
  s.getenv = [env](const std::string& name) {
    return name == "NUVREL_VERSION" ? env : std::nullopt;
  };
  s.build_version = std::move(build);
  s.module_version = std::move(module);
  s.getwd = [wd] { return wd; };
  return s;
}

TEST(VersionTest, SourcesInOrder) {
  base::testkit::TempDir tmp;
  const std::string root = tmp.path();
  const std::string deep = tmp.Join("a/b");
  ASSERT_TRUE(base::MkdirAll(deep, 0755));
  ASSERT_TRUE(base::WriteFile(tmp.Join("VERSION"), "\n  \n 3.4.5 \nignored\n", 0644));

  struct Case {
    const char* name;
    Sources sources;
    std::string want;
  };
  const Case cases[] = {
      {"environment first", Make(" 9.9.9 ", "1.0.0", "v2.0.0", deep), "9.9.9"},
      {"blank environment ignored", Make("  ", "1.0.0", "v2.0.0", deep), "1.0.0"},
      {"build version next", Make(std::nullopt, " 1.0.0 ", "v2.0.0", deep), "1.0.0"},
      {"placeholder build version", Make(std::nullopt, "dev", "v2.0.0", deep), "v2.0.0"},
      {"devel build version", Make(std::nullopt, "(devel)", "v2.0.0", deep), "v2.0.0"},
      {"placeholder module version", Make(std::nullopt, "", "(devel)", deep), "3.4.5"},
      {"VERSION in a parent", Make(std::nullopt, "", "", deep), "3.4.5"},
      {"no working directory", Make(std::nullopt, "", "", std::nullopt), "dev"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StringFrom(c.sources), c.want) << c.name;
  }
}

TEST(VersionTest, BlankVersionFileEndsTheSearch) {
  base::testkit::TempDir tmp;
  ASSERT_TRUE(base::MkdirAll(tmp.Join("inner"), 0755));
  ASSERT_TRUE(base::WriteFile(tmp.Join("VERSION"), "1.2.3\n", 0644));
  ASSERT_TRUE(base::WriteFile(tmp.Join("inner/VERSION"), " \n\n", 0644));
  EXPECT_EQ(StringFrom(Make(std::nullopt, "", "", tmp.Join("inner"))), "dev");
  EXPECT_EQ(StringFrom(Make(std::nullopt, "", "", tmp.path())), "1.2.3");
}

TEST(VersionTest, RealSourcesNeverEmpty) { EXPECT_FALSE(String().empty()); }

}  // namespace
}  // namespace nuvrel::internal::version
