/*
 * Table-driven checks of SandboxPermissionDetail and IsSandboxPermissionDeniedText. The first
 * table varies route, backend and which of stderr, stdout and the error carry a marker, and fixes
 * the output's order and deduplication. The second table checks single texts for case-insensitive
 * substring matches.
 */
#include "sdk/sandbox/errors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nuvrel::sdk::sandbox {
namespace {

// Spelled out rather than taken from the header, so any change to the hint's wording breaks these
// tests on purpose.
const std::string kHint =
    "Sandbox permission denied. Use a writable workspace path or request elevated permissions.";

TEST(SandboxPermissionTest, DetailOnlyForSandboxedResultsThatReportADenial) {
  const std::string line = "touch: /etc/x: Operation not permitted";
  struct Case {
    const char* name;
    CommandResult result;
    const char* err;
    std::optional<std::string> want;
  };
  // In the first case stdout and stderr differ only in surrounding whitespace and so collapse to
  // one line after the hint.
  const Case cases[] = {
      {"same line on both streams is taken once",
       {.Stdout = line + "\n",
        .Stderr = " " + line,
        .ExitCode = 1,
        .Route = "sandbox",
        .Backend = "seatbelt"},
       "",
       kHint + "\n" + line},
      {"stderr, stdout, then the error, each once",
       {.Stdout = "out",
        .Stderr = "mkdir: Permission denied",
        .Route = "sandbox",
        .Backend = "bwrap"},
       "exit status 1",
       kHint + "\nmkdir: Permission denied\nout\nexit status 1"},
      {"the error alone can carry the marker",
       {.Route = "sandbox", .Backend = "bwrap"},
       "open /x: read-only file system",
       kHint + "\nopen /x: read-only file system"},
      {"route host", {.Stderr = line, .Route = "host", .Backend = "seatbelt"}, "", std::nullopt},
      {"backend host", {.Stderr = line, .Route = "sandbox", .Backend = "host"}, "", std::nullopt},
      {"backend empty", {.Stderr = line, .Route = "sandbox"}, "", std::nullopt},
      {"route in another case",
       {.Stderr = line, .Route = "Sandbox", .Backend = "bwrap"},
       "",
       std::nullopt},
      {"no marker anywhere",
       {.Stdout = "a", .Stderr = "b", .Route = "sandbox", .Backend = "bwrap"},
       "exit status 2",
       std::nullopt},
  };
  for (const Case& c : cases) {
    // An empty `err` string stands for no error at all, which exercises RawDetail's unset-error
    // branch.
    base::Error err = *c.err == '\0' ? base::Error() : base::Error::New(c.err);
    EXPECT_EQ(SandboxPermissionDetail(c.result, err), c.want) << c.name;
  }
}

TEST(SandboxPermissionTest, MarkersCountAnywhereInAnyCase) {
  struct Case {
    const char* text;
    bool want;
  };
  // Markers match as substrings after lowering, so capitals, surrounding words and "xEPERMx" all
  // count, while "permission granted" does not.
  const Case cases[] = {
      {"Read-Only File System", true},
      {"写入失败：只读文件系统", true},
      {"PERMISSION DENIED", true},
      {"operation not permitted", true},
      {"error: could not lock config file .git/config", true},
      {"fatal: cannot lock config file", true},
      {"unable to lock config file", true},
      {"错误：无法锁定配置文件", true},
      {"errno EACCES", true},
      {"xEPERMx", true},  // inside a longer word
      {"", false},
      {"  \n", false},
      {"no such file or directory", false},
      {"permission granted", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSandboxPermissionDeniedText(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace nuvrel::sdk::sandbox
