#include "base/proc/look_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fs/path_error.h"
#include "base/strfmt/strfmt.h"
#include "base/text/path.h"

namespace nuvrel::base {

const Error ErrExecNotFound = Error::New("executable file not found in $PATH");
const Error ErrExecDot = Error::New("cannot run executable found relative to current directory");

namespace {

// A bare errno as Go's lookup reports it ("permission denied"); the payload
// keeps the number for ErrnoOf/IsPermission.
Error ErrnoError(const char* syscall, int err) {
  SyscallError payload;
  payload.syscall = syscall;
  payload.err = err;
  return Error::WithPayload(ErrnoText(err), std::move(payload));
}

Error FindExecutable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return NewPathError("stat", file, errno);
  if (S_ISDIR(st.st_mode)) return ErrnoError("stat", EISDIR);
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return Error();
  int err = errno;
  // Some sandboxes refuse the access check itself; fall back to the mode bits.
  if (err != ENOSYS && err != EPERM) return ErrnoError("faccessat", err);
  if ((st.st_mode & 0111) != 0) return Error();
  return ErrnoError("faccessat", EACCES);
}

Error LookupError(std::string_view program, const Error& cause) {
  ExecError payload;
  payload.name = std::string(program);
  return Error::WithPayload("exec: " + Quote(program) + ": " + cause.Message(),
                            std::move(payload), {cause});
}

}  // namespace

Result<std::string> LookPath(std::string_view program) {
  std::string file(program);
  if (file.find('/') != std::string::npos) {
    if (Error err = FindExecutable(file)) return std::unexpected(LookupError(program, err));
    return file;
  }
  if (file.empty()) return std::unexpected(LookupError(program, ErrExecNotFound));
  const char* path_env = std::getenv("PATH");
  std::string_view path_list = path_env ? path_env : "";
  // An unset or empty $PATH has no entries; otherwise every element counts,
  // and an empty one (even a trailing colon) means the working directory, as
  // in the shell.
  size_t start = 0;
  while (!path_list.empty()) {
    size_t colon = path_list.find(':', start);
    std::string_view dir =
        path_list.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = path::Join(dir, file);
    if (!FindExecutable(candidate)) {
      if (candidate.front() != '/') return std::unexpected(LookupError(program, ErrExecDot));
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::unexpected(LookupError(program, ErrExecNotFound));
}

}  // namespace nuvrel::base
