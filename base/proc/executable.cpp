#include "base/proc/executable.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/fs/fs.h"
#include "base/fs/path_error.h"
#include "base/text/path.h"

namespace nuvrel::base {
namespace {

// Taken before main runs, so a later change of directory does not change
// what a relative start name means.
const std::string kStartDir = Getwd().value_or("");

}  // namespace

Result<std::string> Executable() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(NewPathError("readlink", "/proc/self/exe", errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string ResolveStartName(std::string_view argv0, std::string_view start_dir) {
  if (argv0.empty() || path::IsAbs(argv0) || argv0.find('/') == std::string_view::npos) {
    return std::string(argv0);
  }
  return path::Join(start_dir, argv0);
}

std::string StartName() {
  // The arguments are NUL-separated; the first one ends at the first NUL.
  auto cmdline = ReadFile("/proc/self/cmdline");
  if (!cmdline) return "";
  const std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
  return ResolveStartName(argv0, kStartDir);
}

}  // namespace nuvrel::base
