#pragma once
// A process named so that a reused pid does not pass for it: its pid, its
// start time since boot (from /proc/<pid>/stat), the boot and the pid
// namespace it was seen in. A record that says which process runs a task
// holds it, so that another process can tell whether that one is gone.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace nuvrel::base {

// The identity of the process `pid` as it runs now,
// "<pid>:<start ticks>:<boot id>:<pid namespace>"; empty when /proc cannot
// tell (no such process).
std::string IdentityOf(pid_t pid);
// This process's identity, read once.
const std::string& SelfIdentity();

enum class ProcessLiveness {
  kAlive,    // that very process still runs (a zombie counts as ended)
  kGone,     // it ended, or the machine was restarted since
  kUnknown,  // no identity, one that does not decode, or one of another pid namespace
};

// Whether the process `identity` names still runs, as seen from here.
ProcessLiveness LivenessOf(std::string_view identity);

}  // namespace nuvrel::base
