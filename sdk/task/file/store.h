#pragma once
// Task entries on disk: per session an index of all its entries
// (`<session>.index.json`) and a blob file (`<session>.blobs.jsonl`) that holds
// the final standard output and error of finished tasks, so the index that is
// rewritten and listed often stays small.
//
// An upsert costs what it changes, not the number of the session's tasks.
// The blob file is only ever appended to (a later record of an id wins). A
// change to an index on disk is appended as one line to its journal,
// "<session>.index.log", and synced: the journal's first line names the
// index it extends (inode and size), every later line holds one stored entry.
// Every reader merges the journal into the index. A journal that names
// another index (the index was copied or restored, which gives it another
// inode, or a whole write took the journal in before it could go) is merged
// by its records' ids and times instead of their order: a record of another
// session is passed over, and one that is older and no stronger than the
// index's record of its task (Store::Upsert never lets an end be weakened)
// is left out; the next upsert writes the index whole and removes that
// journal. In both files a reader passes over a last line without its line
// feed (a writer died writing it; the next writer cuts it off) and any line
// that does not decode (the lines around it are read, and new ones follow it).
// The index is written whole again, and its journal removed, once the
// journal would outgrow half the index (so the bytes written over a session
// stay a few times what its files finally hold), and for every index a store
// journaled when the store is destroyed: at rest the index alone is complete.
//
// Files hold full command output, which often contains secrets: they are
// written 0600 in a 0700 root. An upsert holds an advisory lock on
// "<root>/.lock" from its first read to its last write, so processes sharing
// the root never lose each other's entries. It encodes only the entry (and
// the output) it stores: the rest of the files it last wrote the store keeps
// encoded, with the identity of the file versions they match, and reads a
// file again when another writer has changed it. Session and task ids must
// be plain file-name components; anything else is refused before the file
// system is touched.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/time/clock.h"
#include "sdk/session/session.h"
#include "sdk/task/task.h"

namespace nuvrel::sdk::task::file {

// Wrapped by the error of an id that cannot name a file ("", ".", "..", one
// holding '/' or a NUL byte, or a session id too long for its file names).
extern const base::Error ErrInvalidID;  // "sdk/task/file: invalid id"

class Store final : public task::Store, public task::SessionSummarizer {
 public:
  // Prefer NewStore, which also picks the default root. A null clock means
  // the system clock.
  Store(std::string root_dir, std::shared_ptr<base::Clock> clock);
  // Writes whole every index this store changed through its journal.
  ~Store() override;

  // The entry with this id from the first index file (in name order) that
  // holds it, with a finished task's final output put back into its result.
  // An index that cannot be read is passed over, so one damaged session does
  // not hide the tasks of the others.
  base::Result<Entry> Get(const base::Context& ctx, std::string_view task_id) override;
  // The entry with this id in the session's index alone.
  base::Result<Entry> GetInSession(const base::Context& ctx, const session::SessionRef& ref,
                                   std::string_view task_id) override;
  // The session's entries, newest update first, without their final output
  // (only the "stdout_blob"/"stderr_blob" ids). No index gives an empty list.
  base::Result<std::vector<Entry>> ListSession(const base::Context& ctx,
                                               const session::SessionRef& ref) override;
  // The session's summary from the index as read (each entry is decoded
  // once, when its file is read, and the store keeps what the summary needs
  // beside the entry's text). No index gives an empty summary.
  base::Result<SessionSummary> SummarizeSession(const base::Context& ctx,
                                                const session::SessionRef& ref) override;
  // Stores a copy of the entry. A finished task's final "stdout"/"stderr" text
  // moves into the blob file and its result keeps only the blob ids.
  base::Status Upsert(const base::Context& ctx, const std::optional<Entry>& entry) override;

  const std::string& RootDir() const { return root_dir_; }

 private:
  struct Kept;

  std::mutex mu_;  // every operation of this store runs alone
  std::string root_dir_;
  std::shared_ptr<base::Clock> clock_;
  std::unique_ptr<Kept> kept_;  // guarded by mu_
};

// A store on `root_dir` (trimmed; blank means "nuvrel-sdk-tasks" in $TMPDIR, or
// in /tmp when that is empty). A null clock means the system clock. Nothing is
// created until the first write.
std::shared_ptr<Store> NewStore(std::string_view root_dir,
                                std::shared_ptr<base::Clock> clock = nullptr);

}  // namespace nuvrel::sdk::task::file
