/*
 * Builds errors whose message is "<op> <path>: <cause>" (or the link, syscall and bare forms) and
 * attaches a typed payload holding the parts. Errno questions are then answered by searching a
 * wrapped chain for the first such payload.
 */
#include "base/fs/path_error.h"

#include <cerrno>
#include <cstring>

namespace nuvrel::base {

// Zero, negative and unknown numbers all give "errno <n>": for 99999 strerrordesc_np has no text
// and returns null.
std::string ErrnoText(int err) {
  // strerrordesc_np is locale independent, unlike strerror.
  const char* desc = err > 0 ? strerrordesc_np(err) : nullptr;
  if (desc == nullptr) return "errno " + std::to_string(err);
  std::string text = desc;
  // Go lowers the first letter only when the second is lower case, so
  // acronyms such as "RFS specific error" keep theirs.
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error NewPathError(std::string op, std::string path, int err) {
  // The text is built before op and path are moved into the payload, which leaves those strings
  // empty afterwards.
  std::string text = op + " " + path + ": " + ErrnoText(err);
  PathError payload;
  payload.op = std::move(op);
  payload.path = std::move(path);
  payload.err = err;
  return Error::WithPayload(std::move(text), std::move(payload));
}

// err stays 0 here, so ErrnoOf reports 0 and no Is* classification matches such an error.
Error NewPathError(std::string op, std::string path, const std::string& cause) {
  std::string text = op + " " + path + ": " + cause;
  PathError payload;
  payload.op = std::move(op);
  payload.path = std::move(path);
  return Error::WithPayload(std::move(text), std::move(payload));
}

Error NewLinkError(std::string op, std::string old_path, std::string new_path, int err) {
  std::string text = op + " " + old_path + " " + new_path + ": " + ErrnoText(err);
  LinkError payload;
  payload.op = std::move(op);
  payload.old_path = std::move(old_path);
  payload.new_path = std::move(new_path);
  payload.err = err;
  return Error::WithPayload(std::move(text), std::move(payload));
}

Error NewSyscallError(std::string syscall, int err) {
  std::string text = syscall + ": " + ErrnoText(err);
  SyscallError payload;
  payload.syscall = std::move(syscall);
  payload.err = err;
  return Error::WithPayload(std::move(text), std::move(payload));
}

Error NewErrnoError(int err) {
  ErrnoError payload;
  payload.err = err;
  return Error::WithPayload(ErrnoText(err), std::move(payload));
}

// Stops at the first payload of the four kinds, even one whose err is 0; chains with none of them,
// and the empty Error, give 0.
int ErrnoOf(const Error& err) {
  int found = 0;
  Walk(err, [&](const Error& e) {
    const ErrorPayload* p = e.Payload();
    if (const auto* pe = dynamic_cast<const PathError*>(p)) {
      found = pe->err;
      return true;
    }
    if (const auto* le = dynamic_cast<const LinkError*>(p)) {
      found = le->err;
      return true;
    }
    if (const auto* se = dynamic_cast<const SyscallError*>(p)) {
      found = se->err;
      return true;
    }
    if (const auto* ee = dynamic_cast<const ErrnoError*>(p)) {
      found = ee->err;
      return true;
    }
    return false;
  });
  return found;
}

bool IsNotExist(const Error& err) {
  return ErrnoOf(err) == ENOENT;
}

bool IsExist(const Error& err) {
  int e = ErrnoOf(err);
  // ENOTEMPTY counts as existing, so removing a non-empty directory reads as IsExist.
  return e == EEXIST || e == ENOTEMPTY;
}

bool IsPermission(const Error& err) {
  int e = ErrnoOf(err);
  return e == EACCES || e == EPERM;
}

}  // namespace nuvrel::base
