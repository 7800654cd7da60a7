#include "sdk/session/file/store.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/crypto/random.h"
#include "base/encoding/base32.h"
#include "base/fs/file_lock.h"
#include "base/fs/fs.h"
#include "base/fs/path_error.h"
#include "base/fs/walk.h"
#include "base/json/record_reader.h"
#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "sdk/session/file/layout.h"

namespace nuvrel::sdk::session::file {

namespace {

using base::Json;
using base::TrimSpace;

constexpr char kDocumentKind[] = "nuvrel.sdk.session";
constexpr std::int64_t kDocumentVersion = 1;
constexpr char kLockFileName[] = ".lock";
constexpr std::size_t kTitleBytes = 80;

// How many documents, and how many bytes of their encoded parts, the store
// keeps between changes; the least recently used go first.
constexpr std::size_t kMaxKeptDocuments = 16;
constexpr std::size_t kMaxKeptBytes = std::size_t{64} << 20;

// The document as MarshalIndent lays it out with a two-space indent, around
// its encoded parts: the session header and the state one level deep, each
// event two levels deep. Its kind and version never change.
constexpr std::string_view kIndent = "  ";
constexpr std::string_view kPartPrefix = "  ";
constexpr std::string_view kEventPrefix = "    ";
constexpr std::string_view kHead =
    "{\n  \"kind\": \"nuvrel.sdk.session\",\n  \"version\": 1,\n  \"session\": ";
constexpr std::string_view kEventsOpen = ",\n  \"events\": [\n    ";
constexpr std::string_view kEventSeparator = ",\n    ";
constexpr std::string_view kEventsClose = "\n  ]";
constexpr std::string_view kStateKey = ",\n  \"state\": ";
constexpr std::string_view kTail = "\n}\n";

std::unexpected<base::Error> Fail(base::Error err) {
  return std::unexpected(std::move(err));
}

bool MatchesRef(const Session& s, const SessionRef& ref) {
  if (s.SessionID != ref.SessionID) return false;
  if (!ref.AppName.empty() && s.AppName != ref.AppName) return false;
  if (!ref.UserID.empty() && s.UserID != ref.UserID) return false;
  if (!ref.WorkspaceKey.empty() && s.WorkspaceKey != ref.WorkspaceKey) return false;
  return true;
}

// The state as stored: an object, an empty one for none.
Json StateOrEmpty(const Json& state) {
  return state.is_null() ? Json::object() : state;
}

// The number n of an id "event-<n>", or 0.
std::uint64_t EventNumber(std::string_view id) {
  constexpr std::string_view prefix = "event-";
  if (!id.starts_with(prefix) || id.size() == prefix.size()) return 0;
  std::uint64_t n = 0;
  const char* first = id.data() + prefix.size();
  const char* last = id.data() + id.size();
  auto [ptr, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || ptr != last) return 0;
  return n;
}

// The session part as a reader of the document decodes it.
base::Result<Session> DecodeSessionPart(std::string_view text);

// The session header from the head of the document at `path`, when the file
// is laid out as the store writes it: the header follows the kind and the
// version, and ends at the first line that is "  }" (everything nested in
// it is indented further, and no JSON text holds a raw line feed). Nullopt
// for a file laid out otherwise, which only a whole read can tell about. A
// reader opens no FIFO for good: a file that is not regular fails.
base::Result<std::optional<Session>> ReadSessionHead(const std::string& path) {
  constexpr std::string_view kHeaderEnd = "\n  }";
  auto file = base::File::OpenNonblocking(path);
  if (!file) return Fail(file.error());
  auto info = (*file)->Stat();
  if (!info) return Fail(info.error());
  if (!info->IsRegular()) {
    return Fail(base::Errorf("sdk/session/file: %s is not a regular file", path));
  }
  std::string head;
  char buf[16 * 1024];
  for (;;) {
    auto n = (*file)->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return std::optional<Session>();  // the header never ended
    const std::size_t from = head.size() < kHeaderEnd.size() ? 0 : head.size() - kHeaderEnd.size();
    head.append(buf, *n);
    const std::size_t prefix = std::min(head.size(), kHead.size());
    if (head.compare(0, prefix, kHead, 0, prefix) != 0) return std::optional<Session>();
    if (head.size() <= kHead.size()) continue;
    const std::size_t end = head.find(kHeaderEnd, std::max(from, kHead.size()));
    if (end == std::string::npos) continue;
    const std::string_view part =
        std::string_view(head).substr(kHead.size(), end + kHeaderEnd.size() - kHead.size());
    auto session = DecodeSessionPart(part);
    if (!session) return std::optional<Session>();
    return std::optional<Session>(std::move(*session));
  }
}

// Distinct ids can share a file-name suffix ("s-abc" ends like "abc"), and
// distinct ids or workspace keys a sanitised name ("a/b" and "a_b"): whether
// `path` is a readable document of a session other than the one looked for.
// An unreadable file is not passed over, so that its error gets reported.
bool HoldsOtherSession(const std::string& path, std::string_view session_id,
                       std::string_view workspace_key) {
  auto head = ReadSessionHead(path);
  if (!head) return base::IsNotExist(head.error());  // vanished meanwhile
  if (*head) {
    return (*head)->SessionID != session_id ||
           (!workspace_key.empty() && (*head)->WorkspaceKey != workspace_key);
  }
  auto bytes = base::ReadFile(path);
  if (!bytes) return base::IsNotExist(bytes.error());
  auto parsed = base::Parse(*bytes);
  if (!parsed || !parsed->is_object()) return false;
  const Json* session = base::Field(*parsed, "session");
  if (session == nullptr || !session->is_object()) return false;
  auto differs = [&](const char* key, std::string_view want) {
    const Json* v = base::Field(*session, key);
    return (v != nullptr && v->is_string() ? v->get<std::string>() : "") != want;
  };
  return differs("session_id", session_id) ||
         (!workspace_key.empty() && differs("workspace_key", workspace_key));
}

// The parts as a reader of the document decodes them, the way
// ReadDocumentAt does for the whole file.
base::Result<Session> DecodeSessionPart(std::string_view text) {
  auto parsed = base::Parse(text);
  if (!parsed) return Fail(parsed.error());
  Session session;
  if (auto ok = FromJson(*parsed, session); !ok) return Fail(ok.error());
  return CloneSession(session);
}

base::Result<Event> DecodeEventPart(std::string_view text) {
  auto parsed = base::Parse(text);
  if (!parsed) return Fail(parsed.error());
  Event event;
  if (auto ok = FromJson(*parsed, event); !ok) return Fail(ok.error());
  return CloneEvent(event);
}

base::Result<Json> DecodeStatePart(std::string_view text) {
  auto parsed = base::Parse(text);
  if (!parsed) return Fail(parsed.error());
  auto state = base::MapValue(*parsed);
  if (!state) return Fail(state.error());
  return StateOrEmpty(*state);
}

base::Result<std::string> EncodeStatePart(const Json& state) {
  if (!state.is_object()) return Fail(base::Error::New("json: state is not an object"));
  return base::MarshalIndent(base::SortKeys(state), kPartPrefix, kIndent);
}

}  // namespace

// The decoded file.
struct Store::Document {
  std::string Kind;
  std::int64_t Version = 0;
  session::Session Session;
  std::vector<Event> Events;
  Json State;
};

// A document as this store last read or wrote it, as a reader of that file
// version decodes it, with the encoded parts a change splices together.
// Parts are encoded from the decoded values, as a write that read the file
// first would encode them: a value set in memory can encode differently
// before its first read (invalid UTF-8, integers beyond a double's range).
struct Store::Cached {
  base::FileInfo File;  // the version of the file this matches
  session::Session Session;
  Json State;  // an object
  std::uint64_t HighestEventNumber = 0;
  std::vector<SharedEvent> Events;  // as decoded, handed to readers without copies
  // Of Events, those transient and those outside the canonical history (the
  // transient ones among them): while both are none, a write or a reader's
  // filter has nothing to take out, and skips looking at every event.
  std::size_t Transient = 0;
  std::size_t NotHistory = 0;
  std::string EventsText;           // the stored events, joined by kEventSeparator
  std::string StateText;

  // The decoded events take about as much memory as their text.
  std::size_t Bytes() const { return 2 * EventsText.size() + StateText.size(); }
};

// One change of a document, made on copies so that a failed write leaves the
// kept document as it was.
struct Store::Edit {
  session::Session Session;     // the header to write; starts as the stored one
  const Json* State = nullptr;  // the stored state
  std::uint64_t HighestEventNumber = 0;
  std::optional<Json> NewState{};
  std::optional<Event> NewEvent{};
};

// The advisory lock on "<root>/.lock" that serialises changes between
// processes sharing the root; empty when the root does not exist yet.
class Store::WriteLock {
 public:
  explicit WriteLock(std::optional<base::FileLock> lock) : lock_(std::move(lock)) {}
  bool RootExists() const { return lock_.has_value(); }

 private:
  std::optional<base::FileLock> lock_;
};

// ---------------------------------------------------------------------------
// Construction and ids

Store::Store(std::string root_dir, IDGenerator session_id_generator, IDGenerator event_id_generator,
             std::shared_ptr<base::Clock> clock)
    : root_dir_([&] {
        std::string root = TrimSpace(root_dir);
        return root.empty() ? base::path::Join(base::TempDir(), "nuvrel-sdk-sessions") : root;
      }()),
      session_id_generator_(std::move(session_id_generator)),
      event_id_generator_(std::move(event_id_generator)),
      clock_(clock ? std::move(clock) : base::SystemClock()),
      documents_(std::make_unique<base::FileCache<Cached>>(kMaxKeptDocuments, kMaxKeptBytes)) {}

Store::~Store() = default;

std::shared_ptr<Store> NewStore(std::string root_dir, IDGenerator session_id_generator,
                                IDGenerator event_id_generator,
                                std::shared_ptr<base::Clock> clock) {
  return std::make_shared<Store>(std::move(root_dir), std::move(session_id_generator),
                                 std::move(event_id_generator), std::move(clock));
}

namespace {
constexpr std::string_view kBuiltInIDPrefix = "s-";
constexpr std::size_t kBuiltInIDBytes = 7;  // 12 base32 characters
}  // namespace

bool IsBuiltInSessionID(std::string_view id) {
  if (!id.starts_with(kBuiltInIDPrefix)) return false;
  id.remove_prefix(kBuiltInIDPrefix.size());
  return id.size() == (kBuiltInIDBytes * 8 + 4) / 5 &&
         std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

std::string Store::NextSessionID() {
  if (session_id_generator_) {
    std::string id = TrimSpace(session_id_generator_());
    if (!id.empty()) return id;
  }
  auto bytes = base::RandomBytes(kBuiltInIDBytes);
  const std::string prefix(kBuiltInIDPrefix);
  if (!bytes) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    return prefix + std::to_string(nanos);
  }
  return prefix + base::Base32EncodeLower(*bytes, /*padding=*/false);
}

std::string Store::NextEventID(std::uint64_t highest) {
  if (event_id_generator_) {
    std::string id = TrimSpace(event_id_generator_());
    if (!id.empty()) return id;
  }
  // Continue past the ids the session already holds, which an earlier store
  // (another process, or an earlier run) may have handed out.
  std::uint64_t current = id_counter_.load();
  while (current < highest && !id_counter_.compare_exchange_weak(current, highest)) {
  }
  return "event-" + std::to_string(id_counter_.fetch_add(1) + 1);
}

// ---------------------------------------------------------------------------
// Locating, reading and writing documents

base::Result<Store::WriteLock> Store::LockForWrite() {
  auto info = base::Stat(root_dir_);
  if (!info) {
    if (base::IsNotExist(info.error())) return WriteLock(std::nullopt);
    return Fail(info.error());
  }
  auto lock = base::FileLock::Acquire(base::path::Join(root_dir_, kLockFileName));
  if (!lock) return Fail(lock.error());
  return WriteLock(std::move(*lock));
}

base::Result<std::optional<std::string>> Store::FindDocumentPath(std::string_view session_id,
                                                                 std::string_view workspace_key) {
  const std::string workspace = TrimSpace(workspace_key);
  const std::string start =
      workspace.empty() ? root_dir_ : base::path::Join(root_dir_, WorkspaceDirName(workspace));
  const std::string suffix = "-" + SanitizeSessionID(session_id) + ".json";
  std::optional<std::string> found;
  auto visit = [&](const std::string& path, const base::DirEntry* entry,
                   const base::Error& err) -> base::Status {
    if (err) {
      // A start that does not exist holds nothing; entries may vanish meanwhile.
      if (!base::IsNotExist(err)) return std::unexpected(err);
      return std::unexpected(entry != nullptr ? base::SkipDir() : base::SkipAll());
    }
    if (entry->IsDir() || base::path::Ext(entry->name) != ".json" ||
        !entry->name.ends_with(suffix)) {
      return base::Ok();
    }
    if (HoldsOtherSession(path, session_id, workspace)) return base::Ok();
    found = path;
    return std::unexpected(base::SkipAll());
  };
  if (auto walked = base::Walk(start, visit); !walked) return Fail(walked.error());
  return found;
}

base::Result<std::string> Store::ResolveDocumentPath(std::string_view session_id,
                                                     std::string_view workspace_key) {
  const std::string key = PathCacheKey(session_id, workspace_key);
  if (auto it = path_cache_.find(key); it != path_cache_.end() && !TrimSpace(it->second).empty()) {
    return it->second;
  }
  auto found = FindDocumentPath(session_id, workspace_key);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(ErrSessionNotFound);
  path_cache_[key] = **found;
  return **found;
}

base::Result<Store::Document> Store::ReadDocumentAt(const std::string& path, base::FileInfo* info) {
  base::FileInfo read;
  auto bytes = base::ReadFile(path, info != nullptr ? *info : read);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return Fail(ErrSessionNotFound);
    return Fail(bytes.error());
  }
  auto parsed = base::Parse(*bytes);
  if (!parsed) return Fail(base::Errorf("sdk/session/file: decode %s: %w", path, parsed.error()));

  Document doc;
  base::RecordReader r(*parsed, "file.persistedDocument");
  r.String("kind", doc.Kind);
  r.Int("version", doc.Version);
  r.Record("session", doc.Session);
  r.List("events", doc.Events);
  Json state;
  r.Raw("state", state);
  if (auto m = base::MapValue(state); m) {
    doc.State = StateOrEmpty(*m);
  } else {
    r.Note(m.error());
  }
  if (r.Err()) return Fail(base::Errorf("sdk/session/file: decode %s: %w", path, r.Err()));
  if (doc.Kind != kDocumentKind || doc.Version != kDocumentVersion) {
    return Fail(base::Errorf("sdk/session/file: unsupported document %q version %d", doc.Kind,
                             doc.Version));
  }
  doc.Session = CloneSession(doc.Session);
  doc.Events = CloneEvents(doc.Events);
  return doc;
}

base::Result<Session> Store::ReadSessionAt(const std::string& path) {
  auto head = ReadSessionHead(path);
  if (!head) {
    if (base::IsNotExist(head.error())) return Fail(ErrSessionNotFound);
    return Fail(head.error());
  }
  if (*head) return std::move(**head);
  auto doc = ReadDocumentAt(path);
  if (!doc) return Fail(doc.error());
  return std::move(doc->Session);
}

base::Result<Store::Cached*> Store::LoadForRef(const SessionRef& raw_ref) {
  const SessionRef ref = NormalizeSessionRef(raw_ref);
  if (ref.SessionID.empty()) return Fail(ErrInvalidSession);
  auto path = ResolveDocumentPath(ref.SessionID, ref.WorkspaceKey);
  if (!path) return Fail(path.error());
  auto doc = Load(*path);
  if (!doc) return Fail(doc.error());
  if (!MatchesRef((*doc)->Session, ref)) return Fail(ErrSessionNotFound);
  return *doc;
}

base::Result<std::string> Store::NewWritePath(const Session& session) {
  const std::string key = PathCacheKey(session.SessionID, session.WorkspaceKey);
  if (auto it = path_cache_.find(key); it != path_cache_.end() && !TrimSpace(it->second).empty()) {
    return it->second;
  }
  auto found = FindDocumentPath(session.SessionID, session.WorkspaceKey);
  if (!found) return Fail(found.error());
  if (*found) {
    path_cache_[key] = **found;
    return **found;
  }
  const base::Time created = session.CreatedAt.IsZero() ? Now() : session.CreatedAt;
  // Never replace another session's document that happens to share the name.
  for (int copy = 1;; ++copy) {
    std::string path =
        NewDocumentPath(root_dir_, session.WorkspaceKey, session.SessionID, created, copy);
    if (!base::Lstat(path)) return path;
  }
}

base::Result<Store::Cached*> Store::Load(const std::string& path) {
  if (Cached* kept = documents_->Fresh(path)) return kept;
  auto doc = std::make_unique<Cached>();
  auto read = ReadDocumentAt(path, &doc->File);
  if (!read) return Fail(read.error());
  doc->Session = std::move(read->Session);
  doc->State = std::move(read->State);
  for (Event& e : read->Events) {
    doc->HighestEventNumber = std::max(doc->HighestEventNumber, EventNumber(e.ID));
    const bool transient = IsTransient(e);
    if (!transient) {
      auto text = base::MarshalIndent(ToJson(e), kEventPrefix, kIndent);
      if (!text) {
        return Fail(base::Errorf("sdk/session/file: encode session %q: %w", doc->Session.SessionID,
                                 text.error()));
      }
      if (!doc->EventsText.empty()) doc->EventsText += kEventSeparator;
      doc->EventsText += *text;
    }
    // The file holds transient events until the next write drops them.
    doc->Transient += transient ? 1 : 0;
    doc->NotHistory += transient || e.Visibility == kVisibilityMirror ? 1 : 0;
    doc->Events.push_back(ShareEvent(std::move(e)));
  }
  auto state = EncodeStatePart(doc->State);
  if (!state) {
    return Fail(base::Errorf("sdk/session/file: encode session %q: %w", doc->Session.SessionID,
                             state.error()));
  }
  doc->StateText = std::move(*state);
  return documents_->Keep(path, std::move(doc));
}

base::Status Store::Commit(const std::string& path, Cached& base, const Edit& edit) {
  const std::string& id = edit.Session.SessionID;
  auto encode_failed = [&](const base::Error& err) {
    return Fail(base::Errorf("sdk/session/file: encode session %q: %w", id, err));
  };
  auto header = base::MarshalIndent(ToJson(CloneSession(edit.Session)), kPartPrefix, kIndent);
  if (!header) return encode_failed(header.error());
  std::optional<std::string> state;
  if (edit.NewState) {
    auto text = EncodeStatePart(StateOrEmpty(*edit.NewState));
    if (!text) return encode_failed(text.error());
    state = std::move(*text);
  }
  std::optional<std::string> event;
  if (edit.NewEvent) {
    auto text = base::MarshalIndent(ToJson(*edit.NewEvent), kEventPrefix, kIndent);
    if (!text) return encode_failed(text.error());
    event = std::move(*text);
  }

  std::vector<std::string_view> pieces = {kHead, *header};
  if (!base.EventsText.empty() || event) {
    pieces.insert(pieces.end(), {kEventsOpen, base.EventsText});
    if (!base.EventsText.empty() && event) pieces.push_back(kEventSeparator);
    if (event) pieces.push_back(*event);
    pieces.push_back(kEventsClose);
  }
  pieces.insert(pieces.end(), {kStateKey, state ? *state : base.StateText, kTail});

  if (auto ok = base::EnsurePrivateDir(base::path::Dir(path)); !ok) return ok;
  base::FileInfo written;
  if (auto ok = base::WriteFileAtomic(path, pieces, 0600, &written); !ok) return ok;
  path_cache_[PathCacheKey(id, edit.Session.WorkspaceKey)] = path;

  // From here on the kept document is what a reader of the new file gets;
  // should a part not read back, the next change reads the file instead.
  auto forget = [&] {
    documents_->Forget(path);
    return base::Ok();
  };
  auto session = DecodeSessionPart(*header);
  if (!session) return forget();
  base.Session = std::move(*session);
  if (state) {
    auto decoded = DecodeStatePart(*state);
    if (!decoded) return forget();
    auto text = EncodeStatePart(*decoded);
    if (!text) return forget();
    base.State = std::move(*decoded);
    base.StateText = std::move(*text);
  }
  // The parts written leave out the transient events the file held.
  if (base.Transient > 0) {
    std::erase_if(base.Events, [](const SharedEvent& e) { return IsTransient(*e); });
    base.NotHistory -= base.Transient;
    base.Transient = 0;
  }
  if (event) {
    auto decoded = DecodeEventPart(*event);
    if (!decoded) return forget();
    base.HighestEventNumber = std::max(base.HighestEventNumber, EventNumber(decoded->ID));
    if (!IsTransient(*decoded)) {
      auto text = base::MarshalIndent(ToJson(*decoded), kEventPrefix, kIndent);
      if (!text) return forget();
      if (!base.EventsText.empty()) base.EventsText += kEventSeparator;
      base.EventsText += *text;
      base.NotHistory += IsCanonicalHistoryEvent(*decoded) ? 0 : 1;
      base.Events.push_back(ShareEvent(std::move(*decoded)));
    }
  }
  base.File = written;
  return base::Ok();
}

base::Result<Session> Store::Modify(const SessionRef& raw_ref,
                                    const std::function<base::Result<bool>(Edit&)>& change) {
  const SessionRef ref = NormalizeSessionRef(raw_ref);
  if (ref.SessionID.empty()) return Fail(ErrInvalidSession);
  std::lock_guard guard(mu_);
  auto lock = LockForWrite();
  if (!lock) return Fail(lock.error());
  // Without a root no session exists; checking this under no lock is safe
  // because a session created afterwards did not exist when we looked.
  if (!lock->RootExists()) return Fail(ErrSessionNotFound);
  auto path = ResolveDocumentPath(ref.SessionID, ref.WorkspaceKey);
  if (!path) return Fail(path.error());
  auto doc = Load(*path);
  if (!doc) return Fail(doc.error());
  Cached& kept = **doc;
  if (!MatchesRef(kept.Session, ref)) return Fail(ErrSessionNotFound);

  Edit edit{.Session = CloneSession(kept.Session),
            .State = &kept.State,
            .HighestEventNumber = kept.HighestEventNumber};
  auto write = change(edit);
  if (!write) return Fail(write.error());
  if (*write) {
    if (auto ok = Commit(*path, kept, edit); !ok) return Fail(ok.error());
  }
  return CloneSession(edit.Session);
}

// ---------------------------------------------------------------------------
// Operations

base::Result<Session> Store::GetOrCreate(const base::Context&, const StartSessionRequest& req) {
  const std::string app = TrimSpace(req.AppName);
  const std::string user = TrimSpace(req.UserID);
  std::string id = TrimSpace(req.PreferredSessionID);
  const std::string workspace = TrimSpace(req.Workspace.Key);
  if (app.empty() || user.empty()) return Fail(ErrInvalidSession);
  if (id.empty()) id = NextSessionID();

  std::lock_guard guard(mu_);
  // The root must exist to hold the lock file; the new document lands in it anyway.
  if (auto ok = base::MkdirAll(root_dir_, 0700); !ok) return Fail(ok.error());
  auto lock = LockForWrite();
  if (!lock) return Fail(lock.error());

  const SessionRef ref{.AppName = app, .UserID = user, .SessionID = id, .WorkspaceKey = workspace};
  auto path = ResolveDocumentPath(id, workspace);
  if (path) {
    // Read through the kept copy: the turn that follows reads and changes
    // the same document.
    auto existing = Load(*path);
    if (existing) {
      // Another user's or application's session keeps its id.
      if (!MatchesRef((*existing)->Session, ref)) return Fail(ErrSessionNotFound);
      return CloneSession((*existing)->Session);
    }
    if (!base::Is(existing.error(), ErrSessionNotFound)) return Fail(existing.error());
  } else if (!base::Is(path.error(), ErrSessionNotFound)) {
    return Fail(path.error());
  }

  Edit edit;
  static_cast<SessionRef&>(edit.Session) = ref;
  edit.Session.CWD = TrimSpace(req.Workspace.CWD);
  edit.Session.Title = TrimSpace(req.Title);
  edit.Session.Metadata = req.Metadata.IsAbsent() ? Json::object() : req.Metadata.Get();
  const base::Time now = Now();
  edit.Session.CreatedAt = now;
  edit.Session.UpdatedAt = now;
  edit.NewState = Json::object();
  auto new_path = NewWritePath(edit.Session);
  if (!new_path) return Fail(new_path.error());
  auto doc = std::make_unique<Cached>();
  if (auto ok = Commit(*new_path, *doc, edit); !ok) return Fail(ok.error());
  documents_->Keep(*new_path, std::move(doc));
  return CloneSession(edit.Session);
}

base::Result<Session> Store::Get(const base::Context&, const SessionRef& ref) {
  std::lock_guard guard(mu_);
  auto kept = LoadForRef(ref);
  if (!kept) return Fail(kept.error());
  return CloneSession((*kept)->Session);
}

base::Result<SessionList> Store::List(const base::Context&, const ListSessionsRequest& req) {
  std::vector<std::string> paths;
  auto collect = [&](const std::string& path, const base::DirEntry* entry,
                     const base::Error& err) -> base::Status {
    if (err) {
      // A missing root lists nothing; entries may vanish meanwhile.
      if (!base::IsNotExist(err)) return std::unexpected(err);
      return std::unexpected(entry != nullptr ? base::SkipDir() : base::SkipAll());
    }
    if (!entry->IsDir() && entry->name.ends_with(".json")) paths.push_back(path);
    return base::Ok();
  };
  if (auto walked = base::Walk(root_dir_, collect); !walked) return Fail(walked.error());
  std::sort(paths.begin(), paths.end());

  const std::string app = TrimSpace(req.AppName);
  const std::string user = TrimSpace(req.UserID);
  const std::string workspace = TrimSpace(req.WorkspaceKey);
  std::vector<SessionSummary> summaries;
  std::vector<std::pair<std::string, std::string>> found;  // path cache entries
  for (const std::string& path : paths) {
    // One damaged or foreign file must not hide every other session; reading
    // that session by id still reports the error.
    auto session = ReadSessionAt(path);
    if (!session) continue;
    const Session& s = *session;
    found.emplace_back(PathCacheKey(s.SessionID, s.WorkspaceKey), path);
    if ((!app.empty() && s.AppName != app) || (!user.empty() && s.UserID != user) ||
        (!workspace.empty() && s.WorkspaceKey != workspace)) {
      continue;
    }
    SessionSummary summary;
    static_cast<SessionRef&>(summary) = s.Ref();
    summary.CWD = s.CWD;
    summary.Title = s.Title;
    summary.UpdatedAt = s.UpdatedAt;
    summaries.push_back(std::move(summary));
  }
  // The paths spare later lookups a walk; a change under way keeps the lock
  // for as long as it writes, and the listing does not wait for it.
  if (std::unique_lock guard(mu_, std::try_to_lock); guard.owns_lock()) {
    for (auto& [key, path] : found) path_cache_[key] = std::move(path);
  }
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const SessionSummary& a, const SessionSummary& b) {
                     return a.UpdatedAt.After(b.UpdatedAt);
                   });
  if (req.Limit > 0 && static_cast<std::uint64_t>(req.Limit) < summaries.size()) {
    summaries.resize(static_cast<std::size_t>(req.Limit));
  }
  return SessionList{.Sessions = CloneSessionSummaries(summaries), .NextCursor = ""};
}

base::Result<Event> Store::AppendEvent(const base::Context&, const SessionRef& ref,
                                       const Event* event) {
  if (event == nullptr) return Fail(ErrInvalidEvent);
  std::optional<Event> stored;
  auto session = Modify(ref, [&](Edit& doc) -> base::Result<bool> {
    Event e = CanonicalizeEvent(*event);
    if (e.ID.empty()) e.ID = NextEventID(doc.HighestEventNumber);
    e.SessionID = doc.Session.SessionID;
    if (e.Time.IsZero()) e.Time = Now();
    if (e.Type.empty()) e.Type = EventTypeOf(e);
    if (e.Visibility.empty()) e.Visibility = kVisibilityCanonical;
    if (IsTransient(e)) {
      stored = CloneEvent(e);
      return false;
    }
    doc.Session.UpdatedAt = e.Time;
    if (doc.Session.Title.empty()) {
      std::string title = TrimSpace(EventText(e));
      if (title.size() > kTitleBytes) title.resize(kTitleBytes);
      doc.Session.Title = std::move(title);
    }
    stored = CloneEvent(e);
    doc.NewEvent = std::move(e);
    return true;
  });
  if (!session) return Fail(session.error());
  return std::move(*stored);
}

base::Result<std::vector<Event>> Store::Events(const base::Context& ctx, const EventsRequest& req) {
  auto shared = SharedEvents(ctx, req);
  if (!shared) return Fail(shared.error());
  return CloneEvents(*shared);
}

base::Result<std::vector<SharedEvent>> Store::SharedEvents(const base::Context&,
                                                           const EventsRequest& req) {
  std::lock_guard guard(mu_);
  auto kept = LoadForRef(req.SessionRef);
  if (!kept) return Fail(kept.error());
  const std::vector<SharedEvent>& events = (*kept)->Events;
  if (!req.IncludeTransient && (*kept)->NotHistory > 0) {
    return FilterEvents(events, req.Limit, req.IncludeTransient);
  }
  // Nothing to filter out: the last `limit` events, or all of them.
  const std::size_t n =
      req.Limit >= 1 ? std::min(events.size(), static_cast<std::size_t>(req.Limit)) : events.size();
  return std::vector<SharedEvent>(events.end() - static_cast<std::ptrdiff_t>(n), events.end());
}

base::Result<Session> Store::BindController(const base::Context&, const SessionRef& ref,
                                            const ControllerBinding& binding) {
  return Modify(ref, [&](Edit& doc) -> base::Result<bool> {
    doc.Session.Controller = CloneControllerBinding(binding);
    doc.Session.UpdatedAt = Now();
    return true;
  });
}

base::Result<Session> Store::PutParticipant(const base::Context&, const SessionRef& ref,
                                            const ParticipantBinding& binding) {
  return Modify(ref, [&](Edit& doc) -> base::Result<bool> {
    ParticipantBinding b = CloneParticipantBinding(binding);
    auto& list = doc.Session.Participants;
    auto it = b.ID.empty()
                  ? list.end()
                  : std::find_if(list.begin(), list.end(),
                                 [&](const ParticipantBinding& p) { return p.ID == b.ID; });
    if (it != list.end()) {
      *it = std::move(b);
    } else {
      list.push_back(std::move(b));
    }
    doc.Session.UpdatedAt = Now();
    return true;
  });
}

base::Result<Session> Store::RemoveParticipant(const base::Context& ctx, const SessionRef& ref,
                                               std::string_view participant_id) {
  const std::string id = TrimSpace(participant_id);
  if (id.empty()) return Get(ctx, ref);
  return Modify(ref, [&](Edit& doc) -> base::Result<bool> {
    std::erase_if(doc.Session.Participants,
                  [&](const ParticipantBinding& p) { return TrimSpace(p.ID) == id; });
    doc.Session.UpdatedAt = Now();
    return true;
  });
}

base::Result<Json> Store::SnapshotState(const base::Context&, const SessionRef& ref) {
  std::lock_guard guard(mu_);
  auto kept = LoadForRef(ref);
  if (!kept) return Fail(kept.error());
  return CloneState((*kept)->State);
}

base::Status Store::ReplaceState(const base::Context&, const SessionRef& ref, const Json& state) {
  auto session = Modify(ref, [&](Edit& doc) -> base::Result<bool> {
    doc.NewState = StateOrEmpty(CloneState(state));
    doc.Session.UpdatedAt = Now();
    return true;
  });
  if (!session) return Fail(session.error());
  return base::Ok();
}

base::Status Store::UpdateState(const base::Context&, const SessionRef& ref,
                                const StateUpdateFunc& fn) {
  if (!fn) return base::Ok();
  auto session = Modify(ref, [&](Edit& doc) -> base::Result<bool> {
    auto next = fn(CloneState(*doc.State));
    if (!next) return Fail(next.error());
    doc.NewState = StateOrEmpty(*next);
    doc.Session.UpdatedAt = Now();
    return true;
  });
  if (!session) return Fail(session.error());
  return base::Ok();
}

base::Result<std::optional<base::FileLock>> Store::TryLockSession(const base::Context&,
                                                                  const SessionRef& raw_ref) {
  const SessionRef ref = NormalizeSessionRef(raw_ref);
  if (ref.SessionID.empty()) return Fail(ErrInvalidSession);
  std::string path;
  {
    // The file is known by its path; which session it holds shows in the
    // kept copy or the head of the file, without parsing its history.
    std::lock_guard guard(mu_);
    auto found = ResolveDocumentPath(ref.SessionID, ref.WorkspaceKey);
    if (!found) return Fail(found.error());
    if (const Cached* kept = documents_->Fresh(*found)) {
      if (!MatchesRef(kept->Session, ref)) return Fail(ErrSessionNotFound);
    } else {
      auto session = ReadSessionAt(*found);
      if (!session) return Fail(session.error());
      if (!MatchesRef(*session, ref)) return Fail(ErrSessionNotFound);
    }
    path = std::move(*found);
  }
  // A file of its own: the document is replaced on every write, and a lock
  // on it would go with the replaced file.
  auto lock = base::FileLock::TryAcquire(path + ".lock");
  if (!lock) return Fail(lock.error());
  return std::move(*lock);
}

}  // namespace nuvrel::sdk::session::file
