#pragma once
// Sessions on disk: one JSON document per session (kind "nuvrel.sdk.session",
// version 1, two-space indentation, final newline; files 0600 in directories
// 0700), written whole through a temporary file that replaces it in one step.
//
// A change costs what it changes, not the length of the session. The store
// keeps the documents it recently read or wrote, decoded and in their encoded
// parts, with the identity of the file they match (device, inode, size,
// modification time). A change to a document on disk is appended as one line
// to its journal, "<document>.journal" (see journal.h), and synced: the
// journal's first line names the document it extends (its size, number of
// events, session id and a fingerprint of its bytes), every later line holds
// one change (a new event, a new state, the new header or only its new update
// time). Every reader of the store reads the document and then its journal,
// and passes over a journal that names another document (one whose changes a
// whole write took in before the journal could go, or one of another session
// that a copy or a restore put beside it) and a last line without its line
// feed (a writer died writing it; the next writer cuts it off). The document is written whole
// again, and the journal removed, once the journal would outgrow half the
// document (so the bytes written over a session stay a few times what it
// finally holds), and for every document a store changed when the store is
// closed: at rest the document alone is complete, as a reader of one file
// expects. A process killed at any moment loses at most the change it was
// storing.
//
// Every operation but List runs under the store's lock. Operations that
// change a document also hold an advisory lock on "<root>/.lock" from their
// read to the end of their write, so that processes sharing a root (the ACP
// server and the terminal UI, say) never lose each other's changes. Readers
// take no lock on the root: the document is only ever replaced whole, the
// journal only grows (a new one replaces the old one whole), and a reader
// that finds the document replaced while it read the journal reads both
// again. A kept document is brought up to date by reading only the lines
// its journal gained. List reads only the session headers, which lead each
// document, and the header changes in the journal.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/fs/file_cache.h"
#include "base/fs/file_lock.h"
#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/time/clock.h"
#include "sdk/session/child_claim.h"
#include "sdk/session/lock.h"
#include "sdk/session/service.h"
#include "sdk/session/session.h"

namespace nuvrel::sdk::session::file {

// Gives an id; a blank result means "use the built-in rule".
using IDGenerator = std::function<std::string()>;

class Store {
 public:
  // `root_dir` is trimmed; blank means "nuvrel-sdk-sessions" in $TMPDIR (or
  // /tmp). Absent generators use the built-in ids ("s-" and 12 base32
  // characters; "event-<n>"); an absent clock is the system clock. Nothing is
  // created on disk before the first write.
  explicit Store(std::string root_dir, IDGenerator session_id_generator = nullptr,
                 IDGenerator event_id_generator = nullptr,
                 std::shared_ptr<base::Clock> clock = nullptr);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Writes whole every document this store changed through its journal.
  ~Store();

  const std::string& RootDir() const { return root_dir_; }

  // Opens the session with the preferred (or a new) id in the request's
  // workspace, or creates and writes it.
  base::Result<Session> GetOrCreate(const base::Context& ctx, const StartSessionRequest& request);
  base::Result<Session> Get(const base::Context& ctx, const SessionRef& ref);
  // Every readable document under the root, from the head of each file;
  // files that cannot be read as a session document are passed over.
  base::Result<SessionList> List(const base::Context& ctx, const ListSessionsRequest& request);
  // A null event is ErrInvalidEvent.
  base::Result<Event> AppendEvent(const base::Context& ctx, const SessionRef& ref,
                                  const Event* event);
  base::Result<std::vector<Event>> Events(const base::Context& ctx, const EventsRequest& request);
  // The same events, shared rather than copied: a document kept since it was
  // last read or written hands out the events it holds.
  base::Result<std::vector<SharedEvent>> SharedEvents(const base::Context& ctx,
                                                      const EventsRequest& request);
  // The event with this id among the newest few of the session; none when
  // there is none.
  SharedEvent SharedEventByID(const base::Context& ctx, const SessionRef& ref,
                              std::string_view event_id);
  base::Result<Session> BindController(const base::Context& ctx, const SessionRef& ref,
                                       const ControllerBinding& binding);
  base::Result<Session> PutParticipant(const base::Context& ctx, const SessionRef& ref,
                                       const ParticipantBinding& binding);
  base::Result<Session> RemoveParticipant(const base::Context& ctx, const SessionRef& ref,
                                          std::string_view participant_id);
  base::Result<base::Json> SnapshotState(const base::Context& ctx, const SessionRef& ref);
  base::Status ReplaceState(const base::Context& ctx, const SessionRef& ref,
                            const base::Json& state);
  // `fn` runs under the store's locks and must not call the store.
  base::Status UpdateState(const base::Context& ctx, const SessionRef& ref,
                           const StateUpdateFunc& fn);
  // The advisory lock on "<document>.lock" beside the session's document,
  // taken without waiting: nullopt while another open of it holds the lock.
  base::Result<std::optional<base::FileLock>> TryLockSession(const base::Context& ctx,
                                                             const SessionRef& ref);
  // A sub-agent's claim on the session: an empty file
  // "<document>.child-<token>" beside its document, mode 0600, which the
  // redeem removes. This store holds the claim's lock until then, so that a
  // claim its issuer could not redeem (it was killed) is known as such and
  // removed when a store next opens the session. A token of any other form
  // is never looked up.
  base::Result<std::string> IssueChildClaim(const base::Context& ctx, const SessionRef& ref);
  bool RedeemChildClaim(const base::Context& ctx, const SessionRef& ref, std::string_view token);

 private:
  struct Document;
  struct Cached;
  struct Edit;
  class WriteLock;

  static base::Result<Document> ReadDocumentAt(const std::string& path,
                                               base::FileInfo* info = nullptr);
  // The session header of the document at `path` (not its journal), read
  // from the head of a file laid out as the store writes it, else from the
  // whole document; `document_size`, when given, gets the document's size.
  static base::Result<Session> ReadSessionAt(const std::string& path,
                                             std::int64_t* document_size = nullptr);
  base::Result<WriteLock> LockForWrite();
  base::Result<std::string> ResolveDocumentPath(std::string_view session_id,
                                                std::string_view workspace_key);
  base::Result<std::optional<std::string>> FindDocumentPath(std::string_view session_id,
                                                            std::string_view workspace_key);
  // The document of the session `ref` names, read only as far as needed to
  // tell that it holds that session.
  base::Result<std::string> SessionDocumentPath(const SessionRef& ref);
  // Where the document of a session no document holds goes: a name no file
  // has yet.
  std::string NewWritePath(const Session& session);
  // The kept document at `path`, read and encoded again when the file changed,
  // brought up to date when only its journal grew.
  base::Result<Cached*> Load(const std::string& path);
  // Reads the document at `path` and its journal.
  base::Result<std::unique_ptr<Cached>> ReadKept(const std::string& path);
  // The kept document a reference names, loaded when needed; an error when
  // its session does not match the reference.
  base::Result<Cached*> LoadForRef(const SessionRef& ref);
  // Stores `edit` on `base`, the document at `path`, then makes `base` what a
  // reader of the files gets.
  base::Status Commit(const std::string& path, Cached& base, const Edit& edit);
  // Writes `base` with `edit` applied whole to `path` and removes its journal.
  base::Status WriteWhole(const std::string& path, Cached& base, const Edit& edit);
  // Appends one encoded change to the journal of `base`.
  base::Status AppendChange(const std::string& path, Cached& base, const std::string& line);
  // Removes the temporary copies of the document at `path` and of its
  // journal that a process killed while replacing them left beside them,
  // and the child claims on it that a killed parent left; once per document
  // and store, under the lock on the root, which every writer of them holds
  // while it replaces them.
  void RemoveStaleCopies(const std::string& path);
  // Reads, changes and writes one document under both locks. `change`
  // returns false to skip the write.
  base::Result<Session> Modify(const SessionRef& ref,
                               const std::function<base::Result<bool>(Edit&)>& change);
  // A new session id; `random` tells whether it was drawn from the random
  // source, rather than given by the generator or made from the clock.
  std::string NextSessionID(bool& random);
  std::string NextEventID(std::uint64_t highest_in_session);
  base::Time Now() const { return clock_->Now(); }

  const std::string root_dir_;
  const IDGenerator session_id_generator_;
  const IDGenerator event_id_generator_;
  const std::shared_ptr<base::Clock> clock_;
  std::atomic<std::uint64_t> id_counter_ = 0;
  std::mutex mu_;
  std::map<std::string, std::string> path_cache_;       // guarded by mu_
  std::unique_ptr<base::FileCache<Cached>> documents_;  // by path; guarded by mu_
  std::set<std::string> journaled_;  // documents changed through their journal; guarded by mu_
  std::set<std::string> swept_;      // documents RemoveStaleCopies has seen to; guarded by mu_
  std::map<std::string, base::FileLock> claims_;  // held child claims by path; guarded by mu_
};

// Lends the calling thread to the session documents this process is reading
// on other threads: waits until one of them is being decoded, decodes a share
// of its events and returns; returns at once when no document is being read.
// For a thread that is about to wait for such a read anyway.
void HelpReadDocuments();

// A Service over `store`, forwarding every operation to it.
class Service : public session::Service,
                public session::SessionLocker,
                public session::ChildClaims,
                public session::SharedEventReader {
 public:
  explicit Service(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  base::Result<Event> AppendEvent(const base::Context& ctx,
                                  const AppendEventRequest& request) override;
  base::Result<session::Session> BindController(const base::Context& ctx,
                                                const BindControllerRequest& request) override;
  base::Result<std::vector<Event>> Events(const base::Context& ctx,
                                          const EventsRequest& request) override;
  base::Result<std::vector<SharedEvent>> SharedEvents(const base::Context& ctx,
                                                      const EventsRequest& request) override;
  SharedEvent SharedEventByID(const base::Context& ctx, const SessionRef& ref,
                              std::string_view event_id) override;
  base::Result<SessionList> ListSessions(const base::Context& ctx,
                                         const ListSessionsRequest& request) override;
  base::Result<LoadedSession> LoadSession(const base::Context& ctx,
                                          const LoadSessionRequest& request) override;
  base::Result<session::Session> PutParticipant(const base::Context& ctx,
                                                const PutParticipantRequest& request) override;
  base::Result<session::Session> RemoveParticipant(
      const base::Context& ctx, const RemoveParticipantRequest& request) override;
  base::Status ReplaceState(const base::Context& ctx, const SessionRef& ref,
                            const base::Json& state) override;
  base::Result<session::Session> Session(const base::Context& ctx, const SessionRef& ref) override;
  base::Result<base::Json> SnapshotState(const base::Context& ctx, const SessionRef& ref) override;
  base::Result<session::Session> StartSession(const base::Context& ctx,
                                              const StartSessionRequest& request) override;
  base::Status UpdateState(const base::Context& ctx, const SessionRef& ref,
                           const StateUpdateFunc& fn) override;
  base::Result<std::unique_ptr<session::SessionLease>> TryLockSession(
      const base::Context& ctx, const SessionRef& ref) override;
  base::Result<std::string> IssueChildClaim(const base::Context& ctx,
                                            const SessionRef& parent) override;
  bool RedeemChildClaim(const base::Context& ctx, const SessionRef& parent,
                        std::string_view token) override;

 private:
  std::shared_ptr<Store> store_;
};

// Whether `id` has the form of the built-in session ids: "s-" and 12
// lower-case base32 characters.
bool IsBuiltInSessionID(std::string_view id);

std::shared_ptr<Store> NewStore(std::string root_dir, IDGenerator session_id_generator = nullptr,
                                IDGenerator event_id_generator = nullptr,
                                std::shared_ptr<base::Clock> clock = nullptr);
std::shared_ptr<session::Service> NewService(std::shared_ptr<Store> store);

}  // namespace nuvrel::sdk::session::file
