#include "base/proc/identity.h"

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "base/text/text.h"

namespace nuvrel::base {
namespace {

// The parts of /proc/<pid>/stat after the command name, which may hold
// spaces and parentheses of its own.
std::optional<std::vector<std::string>> ProcStatFields(const std::string& pid) {
  auto stat = ReadFile("/proc/" + pid + "/stat");
  if (!stat) return std::nullopt;
  const std::size_t paren = stat->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  return Fields(std::string_view(*stat).substr(paren + 1));
}

// Field 3 of stat is the state, field 22 the start time: the 1st and 20th
// after the command name.
constexpr std::size_t kStateField = 0;
constexpr std::size_t kStartField = 19;

std::string BootID() {
  return TrimSpace(ReadFile("/proc/sys/kernel/random/boot_id").value_or(""));
}

std::string PidNamespace() {
  char buf[64];
  const ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

struct identityParts {
  std::string pid, start, boot, ns;
};

std::optional<identityParts> DecodeIdentity(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = text.find(':', from);
    parts.emplace_back(text.substr(from, colon - from));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  // The namespace ("pid:[4026531836]") holds a colon of its own.
  if (parts.size() < 4) return std::nullopt;
  identityParts out{parts[0], parts[1], parts[2], parts[3]};
  for (std::size_t i = 4; i < parts.size(); ++i) out.ns += ":" + parts[i];
  if (out.pid.empty() || out.pid.find_first_not_of("0123456789") != std::string::npos ||
      out.start.empty() || out.boot.empty() || out.ns.empty()) {
    return std::nullopt;
  }
  return out;
}

const std::string& OwnBoot() {
  static const std::string boot = BootID();
  return boot;
}

// The namespace this process sees pids in, which its children share.
const std::string& OwnPidNamespace() {
  static const std::string ns = PidNamespace();
  return ns;
}

}  // namespace

std::string IdentityOf(pid_t pid) {
  const std::string id = std::to_string(pid);
  auto fields = ProcStatFields(id);
  if (!fields || fields->size() <= kStartField || OwnBoot().empty() || OwnPidNamespace().empty()) {
    return std::string();
  }
  return id + ":" + (*fields)[kStartField] + ":" + OwnBoot() + ":" + OwnPidNamespace();
}

const std::string& SelfIdentity() {
  static const std::string self = IdentityOf(::getpid());
  return self;
}

ProcessLiveness LivenessOf(std::string_view text) {
  auto id = DecodeIdentity(TrimSpace(text));
  if (!id) return ProcessLiveness::kUnknown;
  if (OwnBoot().empty() || OwnPidNamespace().empty()) return ProcessLiveness::kUnknown;
  if (id->boot != OwnBoot()) return ProcessLiveness::kGone;
  // Its pids mean other processes here.
  if (id->ns != OwnPidNamespace()) return ProcessLiveness::kUnknown;
  auto fields = ProcStatFields(id->pid);
  if (!fields) return ProcessLiveness::kGone;
  if (fields->size() <= kStartField) return ProcessLiveness::kUnknown;
  if ((*fields)[kStartField] != id->start) return ProcessLiveness::kGone;
  const std::string& state = (*fields)[kStateField];
  if (state == "Z" || state == "X" || state == "x") return ProcessLiveness::kGone;
  return ProcessLiveness::kAlive;
}

}  // namespace nuvrel::base
