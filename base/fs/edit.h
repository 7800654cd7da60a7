#pragma once
// Saving a user's file as a careful editor does: what the file carries
// besides its content (owner, group, ACL, extended attributes, other names)
// stays, and a new file is made as the shell makes one.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace nuvrel::base {

// Writes `data` as the whole content of the entry `name` of the directory
// open at `dirfd` (an O_PATH descriptor will do; `dir` names it), never
// following a link there; `shown` names the file in errors.
// - A new file is made with `mode` narrowed by the umask. A folder the
//   process may not write fails with "open <shown>: folder <dir> is not
//   writable" (EACCES).
// - An existing regular file is replaced whole, as WriteFileAtomicAt does,
//   by a new file that carries its owner and group, its permission bits (not
//   set-id bits, which the kernel clears on any write), its ACL and its
//   extended attributes (not a file capability, which a write drops too).
//   Where these cannot all be carried, where the file has more than one name,
//   or where the folder may not be written, it is rewritten in place instead,
//   which a crash midway can leave torn.
// - Copies of `name` that a killed writer left beside it go first (see
//   RemoveStaleTemps).
Status EditFileAt(int dirfd, const std::string& dir, const std::string& name,
                  const std::string& shown, std::string_view data, mode_t mode);

}  // namespace nuvrel::base
