/*
 * Checks that Executable returns an absolute path to a regular file named after the test binary,
 * that StartName names the same file, and that ResolveStartName joins only relative names that
 * hold a slash to the start directory.
 */
#include "base/proc/executable.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fs/fs.h"
#include "base/text/path.h"

namespace nuvrel::base {
namespace {

TEST(ExecutableTest, PathOfTheRunningProgram) {
  auto exe = Executable();
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_TRUE(path::IsAbs(*exe)) << *exe;
  EXPECT_EQ(path::Base(*exe), "nuvrel_base_proc_proc");
  EXPECT_TRUE(Stat(*exe).value_or(FileInfo{}).IsRegular());

  // However the test was started, the start name names the same file.
  const std::string start = StartName();
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(path::Base(start), "nuvrel_base_proc_proc");
}

TEST(ExecutableTest, ResolveStartName) {
  const struct {
    std::string argv0, want;
  } cases[] = {
      {"/usr/bin/nuvrel", "/usr/bin/nuvrel"},
      {"./bin/nuvrel", "/start/bin/nuvrel"},
      {"../nuvrel", "/nuvrel"},
      {"nuvrel", "nuvrel"},
      {"", ""},
  };
  // The expected "/nuvrel" for "../nuvrel" shows the join collapses ".." against "/start".
  for (const auto& c : cases) EXPECT_EQ(ResolveStartName(c.argv0, "/start"), c.want) << c.argv0;
}

}  // namespace
}  // namespace nuvrel::base
