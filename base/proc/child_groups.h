#pragma once
// The process groups of this program's children end with the program, however
// it ends. Spawn records every child's group until the child is reaped; a
// terminating signal kills the recorded groups through the handlers of
// EndChildrenOnSignals, and a small watcher process (a shell in a session of
// its own) kills them once this program is gone, so SIGKILL and crashes leave
// nothing behind either. A whole group goes, not only the child: what a
// shell started in the background ends with it.

#include <sys/types.h>

#include <vector>

namespace nuvrel::base {

// Records a child's process group (Spawn calls it) and forgets it (reaping
// calls it, while the group id still belongs to the child).
void TrackChildGroup(pid_t pgid);
void UntrackChildGroup(pid_t pgid);

// The groups recorded now, in no fixed order.
std::vector<pid_t> TrackedChildGroups();

// Sends SIGKILL to every recorded group. Async-signal-safe.
void KillChildGroups();

// Installs handlers for the signals whose default action ends a program
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM and the rest, the
// real-time ones too; not those a fault raises) that kill every recorded
// group, and every child with what it left behind when this program is a
// subreaper (orphans.h), and then let the signal take the action it had
// before (the default: the program ends). Only signals whose default action
// stands are taken: one that is ignored, or handled by what was set up
// before, stays so. Starts the watcher at once, so even the first child is
// covered.
// Called once, early, by the program's entry point.
void EndChildrenOnSignals();

// Whether one of those signals has arrived, before its handler killed the
// groups: a child that ends from now on was ended by the program's exit.
bool ProgramEnding();

}  // namespace nuvrel::base
