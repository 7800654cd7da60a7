#pragma once
// Saving a user's file as a careful editor does: what the file carries
// besides its content (owner, group, ACL, extended attributes, other names)
// stays, and a new file is made as the shell makes one.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace nuvrel::base {

// Where writes in place keep what it takes to put right one that is cut off
// (a kill, a failed disk): a folder of the program's own, made mode 0700,
// holding each write's old and new content (mode 0600) while it runs.
struct EditJournal {
  // Empty: no copy is kept, and a kill midway leaves the file torn.
  std::string dir{};
  // Whether a recovery may write a user's file back. Where others may have
  // planted records in `dir`, it only keeps the old content aside.
  bool may_restore = true;

  friend bool operator==(const EditJournal&, const EditJournal&) = default;
};

// What the recovery of one write in place that was cut off did.
struct EditRecovery {
  enum class Outcome {
    kUnchanged,  // the write had not begun: nothing to say
    kFinished,   // the file held the new content whole already
    kUndone,     // the torn file is back as it was before the write
    kKept,       // the file is left as it is; `copy` holds its content from before the write
    kFailed,     // nothing could be done (`error`); the record stays for the next try
  };
  Outcome outcome = Outcome::kUnchanged;
  std::string path{};   // the file written
  std::string copy{};   // kKept: where its content from before that write is
  std::string error{};  // kKept: why it was left; kFailed: what failed
  // One line for the user; empty for kUnchanged.
  std::string Message() const;
};

// Writes `data` as the whole content of the entry `name` of the directory
// open at `dirfd` (an O_PATH descriptor will do; `dir`, absolute, names it),
// never following a link there; `shown` names the file in errors.
// - A new file is made with `mode` narrowed by the umask. A folder the
//   process may not write fails with "open <shown>: folder <dir> is not
//   writable" (EACCES).
// - An existing regular file is replaced whole, as WriteFileAtomicAt does,
//   by a new file that carries its owner and group, its permission bits (not
//   set-id bits, which the kernel clears on any write), its ACL and its
//   extended attributes (not a file capability, which a write drops too).
// - Where these cannot all be carried, where the file has more than one name,
//   or where the folder may not be written, it is rewritten in place instead:
//   under an exclusive flock (a second writer waits a few seconds, then
//   fails), with the room for the new content taken first, and with the old
//   and new content kept in `journal` until the file is synced. A failed write
//   puts the old content back; one cut off by a kill is put right by
//   RecoverEdits or by the next write of that file, which then fails once,
//   saying what was done, so that its caller reads the file again.
// - Copies of `name` that a killed writer left beside it go first (see
//   RemoveStaleTemps).
Status EditFileAt(int dirfd, const std::string& dir, const std::string& name,
                  const std::string& shown, std::string_view data, mode_t mode,
                  const EditJournal& journal = {});

// Puts right each write in place that a process ended midway left in
// `journal`: a torn file gets its old content back (new content already
// whole stays), and a file changed by someone else since is never touched:
// its old content is kept in the journal's "kept" folder instead. Writes
// still under way in other processes are left to them. A missing folder
// holds none.
Result<std::vector<EditRecovery>> RecoverEdits(const EditJournal& journal);

}  // namespace nuvrel::base
