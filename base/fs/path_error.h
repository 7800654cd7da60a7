#pragma once
// Errors of file-system calls, shaped like Go's *PathError and *LinkError so
// that texts read "open /x/y: no such file or directory" and callers can ask
// what went wrong without parsing text.

#include <string>

#include "base/errors/errors.h"

namespace nuvrel::base {

// A failed operation on one path: text "<op> <path>: <cause>".
struct PathError : ErrorPayload {
  std::string op;
  std::string path;
  // The errno of the failure, or 0 when the cause is not a system error.
  int err = 0;
};

// A failed operation on two paths (rename): text "<op> <old> <new>: <cause>".
struct LinkError : ErrorPayload {
  std::string op;
  std::string old_path;
  std::string new_path;
  int err = 0;
};

// A failed system call not tied to a path: text "<syscall>: <cause>".
struct SyscallError : ErrorPayload {
  std::string syscall;
  int err = 0;
};

// A failure that is a bare errno, with no call or path to name: text
// "<cause>" ("permission denied"), like Go's syscall.Errno.
struct ErrnoError : ErrorPayload {
  int err = 0;
};

// The text of an errno as Go prints it: the C library's English message with
// its first letter lowered ("no such file or directory"), or "errno <n>".
std::string ErrnoText(int err);

Error NewPathError(std::string op, std::string path, int err);
// A PathError whose cause is not an errno; `cause` is its text.
Error NewPathError(std::string op, std::string path, const std::string& cause);
Error NewLinkError(std::string op, std::string old_path, std::string new_path, int err);
Error NewSyscallError(std::string syscall, int err);
Error NewErrnoError(int err);

// The errno of the first PathError, LinkError, SyscallError or ErrnoError in
// err's wrap chain, or 0.
int ErrnoOf(const Error& err);

// Classification through the whole wrap chain (like errors.Is with fs.ErrNotExist).
bool IsNotExist(const Error& err);    // ENOENT
bool IsExist(const Error& err);       // EEXIST, ENOTEMPTY
bool IsPermission(const Error& err);  // EACCES, EPERM

}  // namespace nuvrel::base
