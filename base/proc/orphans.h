#pragma once
// What a child leaves running when it ends (`setsid server &`, a `nohup` job,
// a daemon that forks twice) ends with this program too. Such a process
// leaves its child's process group or outlives the child that leads it, so
// killing the recorded groups (child_groups.h) misses it. OrphanReaper makes
// this program the subreaper of its descendants: an orphan becomes its child
// instead of init's. A thread reaps the orphans that exit, so none lingers as
// a zombie, and whatever still runs is killed when the reaper goes (the
// program's normal end) or on a terminating signal (EndChildrenOnSignals).
//
// Children this program spawns are registered (Spawn does it), and the
// reaper leaves them to their owners: it never takes the exit status a
// Process waits for.
//
// What this program starts for the user (SpawnOptions::for_user: a
// clipboard server, a browser) is not ended: such a child and everything it
// starts carry a mark in their environment (inherited across fork and exec,
// so a daemon that leaves its session keeps it) that the ending spares.

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace nuvrel::base {

class OrphanReaper {
 public:
  // Makes this program a subreaper and starts the reaping thread. Blocks
  // SIGCHLD in the calling thread, and so in every thread started after it
  // (children get an empty mask back): the reaping thread waits for it. Made
  // once, first thing in the program's entry point, before any thread.
  // Without subreaper support it does nothing.
  OrphanReaper();
  // Ends the orphans (EndOrphans), then stops and joins the thread.
  ~OrphanReaper();
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;

 private:
  void Run();

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Kills every child of this program that it did not spawn itself, and what
// each leaves behind in turn, but for what runs for the user, until none runs (or a few seconds pass), and
// reaps them. Does nothing unless an OrphanReaper made this program a
// subreaper.
void EndOrphans();

namespace proc_internal {

// Held from before a child is spawned until it is registered, so that the
// reaper never takes the exit status of a child that is not yet known.
std::unique_lock<std::mutex> LockSpawning();
// Records a spawned child (LockSpawning held); forgotten once its owner has
// reaped it. A pid registered twice (reused) is forgotten once per record.
void RegisterChild(pid_t pid);
void ForgetChild(pid_t pid);

// The environment variable, and its value for this program (made on the
// first call), that marks what runs for the user.
std::pair<std::string, std::string> UserMark();

// For the handler of a terminating signal: kills every child but `spare`
// (the watcher) and what runs for the user, and what each leaves behind,
// until every one has exited.
// Async-signal-safe; does nothing unless this program is a subreaper.
void KillChildrenOnSignal(pid_t spare);

}  // namespace proc_internal
}  // namespace nuvrel::base
