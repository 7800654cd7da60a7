#include "sdk/session/file/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/encoding/base32.h"
#include "base/encoding/hex.h"
#include "base/fs/append_log.h"
#include "base/fs/file_lock.h"
#include "base/fs/fs.h"
#include "base/fs/path_error.h"
#include "base/fs/walk.h"
#include "base/json/record_reader.h"
#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "sdk/session/event_text.h"
#include "sdk/session/file/journal.h"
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
// The line closing an object part (the session, the state) and an event.
constexpr std::string_view kPartClose = "\n  }";
constexpr std::string_view kEventClose = "\n    }";

// The first line of a journal, naming the document it extends.
constexpr char kJournalKind[] = "nuvrel.sdk.session.journal";
// A journal may grow to half its document, and to this much beside a small one.
constexpr std::int64_t kJournalFloor = std::int64_t{64} << 10;
// A reader that finds the document replaced while it read the journal reads
// both again, this many times at most.
constexpr int kReadAttempts = 8;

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

// The session part as a reader of the document decodes it.
base::Result<Session> DecodeSessionPart(std::string_view text);

// The session header from the head of the document at `path`, when the file
// is laid out as the store writes it: the header follows the kind and the
// version, and ends at the first line that is "  }" (everything nested in
// it is indented further, and no JSON text holds a raw line feed). Nullopt
// for a file laid out otherwise, which only a whole read can tell about. A
// reader opens no FIFO for good: a file that is not regular fails.
base::Result<std::optional<Session>> ReadSessionHead(const std::string& path, std::int64_t& size) {
  auto file = base::File::OpenNonblocking(path);
  if (!file) return Fail(file.error());
  auto info = (*file)->Stat();
  if (!info) return Fail(info.error());
  if (!info->IsRegular()) {
    return Fail(base::Errorf("sdk/session/file: %s is not a regular file", path));
  }
  size = info->size;
  std::string head;
  char buf[16 * 1024];
  for (;;) {
    auto n = (*file)->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return std::optional<Session>();  // the header never ended
    const std::size_t from = head.size() < kPartClose.size() ? 0 : head.size() - kPartClose.size();
    head.append(buf, *n);
    const std::size_t prefix = std::min(head.size(), kHead.size());
    if (head.compare(0, prefix, kHead, 0, prefix) != 0) return std::optional<Session>();
    if (head.size() <= kHead.size()) continue;
    const std::size_t end = head.find(kPartClose, std::max(from, kHead.size()));
    if (end == std::string::npos) continue;
    const std::string_view part =
        std::string_view(head).substr(kHead.size(), end + kPartClose.size() - kHead.size());
    auto session = DecodeSessionPart(part);
    if (!session) return std::optional<Session>();
    return std::optional<Session>(std::move(*session));
  }
}

// The encoded parts of a document laid out as the store writes it, as views
// into its bytes: kHead, the session part, the events (when there are any)
// between kEventsOpen and kEventsClose joined by kEventSeparator, kStateKey,
// the state part and kTail. Each part is an object whose members are
// indented further than its closing brace, and no JSON text holds a raw line
// feed, so a part ends at the first line that is only its closing brace.
// Nullopt for a document laid out otherwise. What joins the parts is fixed,
// so parts that each read as one JSON value are the document's values, and a
// reader of them gets what a reader of the whole document gets.
struct LaidOutParts {
  std::string_view Session;
  std::vector<std::string_view> Events;
  std::string_view State;
};

// Where `close` first stands in `text`, as text.find(close) has it. Every
// line of a part starts as its close does, so the search goes from brace to
// brace instead: the last byte of a close is the rarer.
std::size_t FindClose(std::string_view text, std::string_view close) {
  for (std::size_t end = close.size() - 1;; ++end) {
    end = text.find(close.back(), end);
    if (end == std::string_view::npos) return end;
    const std::size_t start = end + 1 - close.size();
    if (text.substr(start, close.size()) == close) return start;
  }
}

std::optional<LaidOutParts> SplitLaidOut(std::string_view bytes) {
  if (!bytes.starts_with(kHead) || !bytes.ends_with(kTail)) return std::nullopt;
  std::string_view rest = bytes.substr(kHead.size());
  auto take = [&](std::string_view text) {
    if (!rest.starts_with(text)) return false;
    rest.remove_prefix(text.size());
    return true;
  };
  // The object part `rest` starts with, closed by `close`.
  auto object = [&](std::string_view close) -> std::optional<std::string_view> {
    std::size_t size = 0;
    if (rest.starts_with("{}")) {
      size = 2;
    } else if (rest.starts_with("{\n")) {
      const std::size_t at = FindClose(rest, close);
      if (at == std::string_view::npos) return std::nullopt;
      size = at + close.size();
    } else {
      return std::nullopt;
    }
    const std::string_view part = rest.substr(0, size);
    rest.remove_prefix(size);
    return part;
  };
  LaidOutParts parts;
  auto session = object(kPartClose);
  if (!session) return std::nullopt;
  parts.Session = *session;
  if (take(kEventsOpen)) {
    do {
      auto event = object(kEventClose);
      if (!event) return std::nullopt;
      parts.Events.push_back(*event);
    } while (take(kEventSeparator));
    if (!take(kEventsClose)) return std::nullopt;
  }
  if (!take(kStateKey)) return std::nullopt;
  auto state = object(kPartClose);
  if (!state || rest != kTail) return std::nullopt;
  parts.State = *state;
  return parts;
}

// Distinct ids can share a file-name suffix ("s-abc" ends like "abc"), and
// distinct ids or workspace keys a sanitised name ("a/b" and "a_b"): whether
// `path` is a readable document of a session other than the one looked for.
// An unreadable file is not passed over, so that its error gets reported.
bool HoldsOtherSession(const std::string& path, std::string_view session_id,
                       std::string_view workspace_key) {
  std::int64_t size = 0;
  auto head = ReadSessionHead(path, size);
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

// What CloneEvent makes of a decoded event, made in place rather than on a
// copy: the decoder leaves the fields CloneEvent trims only in the actor and
// the scope (it normalises the protocol payload itself and fills none of the
// fields kept in memory only).
void NormalizeDecodedEvent(Event& event) {
  NormalizeActorRef(event.Actor);
  if (event.Scope) NormalizeEventScope(*event.Scope);
}

base::Result<Event> DecodeEvent(const Json& value) {
  Event event;
  if (auto ok = FromJson(value, event); !ok) return Fail(ok.error());
  NormalizeDecodedEvent(event);
  return event;
}

// With `shared`, events repeating the text of a `_meta` or a tool's input
// share its decoded value.
base::Result<Event> DecodeEventPart(std::string_view text, ObjectTexts* shared = nullptr) {
  auto event = DecodeEventText(text, shared);
  if (!event) return Fail(event.error());
  NormalizeDecodedEvent(*event);
  return event;
}

// The events of one document being decoded, a chunk at a time, by every
// thread that takes part: the reader, the threads it starts, and a thread
// that waits for the read and lends itself (HelpReadDocuments).
class decodeJob {
 public:
  explicit decodeJob(const std::vector<std::string_view>& parts)
      : parts_(parts), events_(parts.size()), chunks_((parts.size() + kChunk - 1) / kChunk) {}

  std::size_t Chunks() const { return chunks_; }

  // Decodes chunks until none is left to take.
  void Work() {
    // Events repeating the text of a `_meta` or a tool's input share its
    // decoded value within one worker's chunks.
    ObjectTexts shared;
    for (std::size_t chunk = next_.fetch_add(1); chunk < chunks_; chunk = next_.fetch_add(1)) {
      const std::size_t to = std::min(parts_.size(), (chunk + 1) * kChunk);
      for (std::size_t i = chunk * kChunk; i < to && !failed_.load(std::memory_order_relaxed);
           ++i) {
        auto event = DecodeEventPart(parts_[i], &shared);
        if (!event) {
          failed_ = true;
          break;
        }
        events_[i] = ShareEvent(std::move(*event));
      }
      if (done_.fetch_add(1) + 1 == chunks_) done_.notify_all();
    }
  }

  // Waits until every chunk was decoded, by whichever thread took it; then
  // the events, or nullopt when one did not decode.
  std::optional<std::vector<SharedEvent>> Take() {
    for (std::size_t done = done_.load(); done < chunks_; done = done_.load()) done_.wait(done);
    if (failed_) return std::nullopt;
    return std::move(events_);
  }

 private:
  static constexpr std::size_t kChunk = 64;

  // Views into the document's bytes, which its reader holds until Take
  // returns: a chunk is read only by a thread that took it before then.
  const std::vector<std::string_view> parts_;
  std::vector<SharedEvent> events_;  // each slot written by the thread of its chunk
  const std::size_t chunks_;
  std::atomic<std::size_t> next_ = 0;
  std::atomic<std::size_t> done_ = 0;
  std::atomic<bool> failed_ = false;
};

// The documents this process is reading, and the one being decoded that a
// waiting thread may help with.
struct decodeBoard {
  std::mutex mu;
  std::condition_variable changed;
  int reading = 0;                  // guarded by mu
  std::shared_ptr<decodeJob> open;  // guarded by mu
};

decodeBoard& Board() {
  // Never destroyed: a thread still reading while the process exits must
  // not find it gone.
  static decodeBoard* const board = new decodeBoard;
  return *board;
}

// Counts a document read for HelpReadDocuments while it lives.
class readingDocument {
 public:
  readingDocument() {
    std::lock_guard lk(Board().mu);
    ++Board().reading;
  }
  ~readingDocument() {
    {
      std::lock_guard lk(Board().mu);
      --Board().reading;
    }
    Board().changed.notify_all();
  }
  readingDocument(const readingDocument&) = delete;
  readingDocument& operator=(const readingDocument&) = delete;
};

// The events of a document, in order; nullopt when one does not decode. A
// long session's events are decoded on several threads: loading one is most
// of what resuming it costs.
std::optional<std::vector<SharedEvent>> DecodeEventParts(
    const std::vector<std::string_view>& parts) {
  // A thread of its own pays off only for a thousand events or so: starting
  // one, and the fresh memory its events are decoded into, cost about what
  // decoding several hundred events does. A thread waiting for the read
  // takes part at no such cost.
  constexpr std::size_t kPerThread = 1024;
  constexpr std::size_t kMaxThreads = 4;
  const std::size_t threads = std::clamp<std::size_t>(
      std::min<std::size_t>(parts.size() / kPerThread, std::thread::hardware_concurrency()), 1,
      kMaxThreads);
  auto job = std::make_shared<decodeJob>(parts);
  if (job->Chunks() > 1) {
    {
      std::lock_guard lk(Board().mu);
      Board().open = job;
    }
    Board().changed.notify_all();
  }
  std::optional<std::vector<SharedEvent>> events;
  {
    std::vector<std::jthread> others;
    for (std::size_t i = 1; i < threads; ++i) {
      try {
        others.emplace_back([job] { job->Work(); });
      } catch (const std::system_error&) {
        break;  // the threads there are take every chunk
      }
    }
    job->Work();
    events = job->Take();
  }
  {
    std::lock_guard lk(Board().mu);
    if (Board().open == job) Board().open.reset();
  }
  return events;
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

// A document as a journal names it: its size and number of events, its
// session's id and its fingerprint (see Fingerprint).
struct JournalBase {
  std::int64_t Size = -1;
  std::uint64_t Events = 0;
  // Empty in a journal of an earlier version, which named the document by
  // its size and number of events alone.
  std::string SessionID{};
  std::string Fingerprint{};

  // Whether a journal with this first line extends the document `doc`.
  bool Names(const JournalBase& doc) const {
    if (Size != doc.Size || Events != doc.Events) return false;
    if (SessionID.empty() && Fingerprint.empty()) return true;
    return SessionID == doc.SessionID && Fingerprint == doc.Fingerprint;
  }
};

std::string EncodeJournalBase(const JournalBase& doc) {
  Json line = Json::object();
  line["kind"] = kJournalKind;
  line["version"] = kDocumentVersion;
  line["size"] = doc.Size;
  line["events"] = doc.Events;
  line["session_id"] = doc.SessionID;
  line["fingerprint"] = doc.Fingerprint;
  return base::MustMarshal(line) + "\n";
}

// Nullopt for a line that is no journal's first line.
std::optional<JournalBase> DecodeJournalBase(std::string_view line) {
  auto parsed = base::Parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto kind = base::GetString(*parsed, "kind");
  auto version = base::GetInt(*parsed, "version");
  auto size = base::GetInt(*parsed, "size");
  auto events = base::GetUint(*parsed, "events");
  if (!kind || *kind != kJournalKind || !version || *version != kDocumentVersion || !size ||
      !events) {
    return std::nullopt;
  }
  JournalBase base{.Size = *size, .Events = *events};
  // Absent in a journal of an earlier version; a blank or odd one names no
  // document.
  const bool named = base::Field(*parsed, "session_id") != nullptr ||
                     base::Field(*parsed, "fingerprint") != nullptr;
  if (named) {
    auto id = base::GetString(*parsed, "session_id");
    auto fingerprint = base::GetString(*parsed, "fingerprint");
    if (!id || !fingerprint || id->empty() || fingerprint->empty()) return std::nullopt;
    base.SessionID = std::move(*id);
    base.Fingerprint = std::move(*fingerprint);
  }
  return base;
}

// What tells a document from another one of its session with the same size
// and number of events (a restored backup beside the journal of a later
// version, say): the SHA-256 of its size, its first and its last
// kFingerprintEnd bytes, all of a document up to twice that. Those hold the
// header with its update time and the state and newest events, which is
// where every change lands, so a whole write that changes the document
// changes this too, at a cost that does not grow with the session.
constexpr std::int64_t kFingerprintEnd = std::int64_t{64} << 10;

std::string FingerprintOf(std::int64_t size, std::string_view head, std::string_view tail) {
  std::string hashed = std::to_string(size) + "\n";
  hashed.reserve(hashed.size() + head.size() + tail.size());
  hashed.append(head).append(tail);
  return base::Sha256Hex(hashed);
}

std::string Fingerprint(std::string_view bytes) {
  const auto size = static_cast<std::int64_t>(bytes.size());
  if (size <= 2 * kFingerprintEnd) return FingerprintOf(size, bytes, {});
  const auto end = static_cast<std::size_t>(kFingerprintEnd);
  return FingerprintOf(size, bytes.substr(0, end), bytes.substr(bytes.size() - end));
}

// The fingerprint of the file open at `fd`, `size` bytes long; nullopt when
// it cannot be read so.
std::optional<std::string> FingerprintAt(int fd, std::int64_t size) {
  auto read = [&](std::int64_t from, std::int64_t length) -> std::optional<std::string> {
    std::string out(static_cast<std::size_t>(length), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd, out.data() + done, out.size() - done,
                                static_cast<off_t>(from) + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      done += static_cast<std::size_t>(n);
    }
    return out;
  };
  if (size <= 2 * kFingerprintEnd) {
    auto whole = read(0, size);
    if (!whole) return std::nullopt;
    return FingerprintOf(size, *whole, {});
  }
  auto head = read(0, kFingerprintEnd);
  auto tail = read(size - kFingerprintEnd, kFingerprintEnd);
  if (!head || !tail) return std::nullopt;
  return FingerprintOf(size, *head, *tail);
}

// The fingerprint of the document at `path` while it is the version of `size`
// bytes that was read; nullopt once it is not.
std::optional<std::string> FingerprintOfPath(const std::string& path, std::int64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto info = base::Fstat(fd, path);
  std::optional<std::string> out;
  if (info && info->IsRegular() && info->size == size) out = FingerprintAt(fd, size);
  ::close(fd);
  return out;
}

// Calls `fn(line, offset)` for each line of `lines` (each ends in a line
// feed, left out), with its offset in `lines`, while `fn` returns true.
template <typename F>
void EachLine(std::string_view lines, F fn) {
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t end = lines.find('\n', at);
    if (end == std::string_view::npos) return;
    if (!fn(lines.substr(at, end - at), at)) return;
    at = end + 1;
  }
}

// A change of the journal, encoded with its header keys first, so that a
// reader after the header alone (a listing) can tell the lines holding one.
constexpr std::string_view kSessionChange = R"({"session":)";
constexpr std::string_view kUpdatedAtChange = R"({"updated_at":)";

// `session` with the update time of a change.
base::Status SetUpdatedAt(Session& session, const Json& time) {
  Json header = ToJson(session);
  header["updated_at"] = time;
  Session out;
  if (auto ok = FromJson(header, out); !ok) return ok;
  session = CloneSession(out);
  return base::Ok();
}

base::Result<Session> DecodeSession(const Json& value) {
  Session session;
  if (auto ok = FromJson(value, session); !ok) return Fail(ok.error());
  return CloneSession(session);
}

// `session`, read from the head of the document at `path` of `size` bytes,
// with the header changes of the journal that extends it. The header changes
// of a journal whose changes the document already holds, or of another
// document's journal, leave it as it is.
Session WithJournalHeader(const std::string& path, Session session, std::int64_t size) {
  auto journal = base::ReadLogLines(JournalPath(path), 0);
  if (!journal || !*journal) return session;
  const std::string_view lines = (*journal)->Lines;
  std::optional<std::string_view> header;
  std::optional<std::string_view> time;  // after the last full header
  bool first = true;
  EachLine(lines, [&](std::string_view line, std::size_t) {
    if (first) {
      first = false;
      // The header alone is read here, not the events: their number is
      // taken from the journal.
      auto base = DecodeJournalBase(line);
      if (!base || base->Size != size) return false;
      if (base->SessionID.empty() && base->Fingerprint.empty()) return true;
      if (base->SessionID != session.SessionID) return false;
      return FingerprintOfPath(path, size) == base->Fingerprint;
    }
    if (line.starts_with(kSessionChange)) {
      header = line;
      time.reset();
    } else if (line.starts_with(kUpdatedAtChange)) {
      time = line;
    }
    return true;
  });
  if (first) return session;
  if (header) {
    auto parsed = base::Parse(*header);
    if (!parsed) return session;
    auto decoded = DecodeSession((*parsed)["session"]);
    if (!decoded) return session;
    session = std::move(*decoded);
  }
  if (time) {
    // The time is the first value of its line: a string without escapes.
    const std::string_view rest = time->substr(kUpdatedAtChange.size());
    const std::size_t close = rest.find('"', 1);
    if (!rest.starts_with('"') || close == std::string_view::npos) return session;
    Session timed = session;
    if (SetUpdatedAt(timed, Json(std::string(rest.substr(1, close - 1))))) session = timed;
  }
  return session;
}

}  // namespace

// Text that only grows at its end, held in blocks rather than one string: a
// long session's events cost their size, where one string doubling as it
// grows holds up to twice that, and three times while it moves.
class blockText {
 public:
  blockText() = default;
  explicit blockText(std::string whole) : size_(whole.size()) {
    if (!whole.empty()) blocks_.push_back(std::move(whole));
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(std::string_view text) {
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < text.size()) {
      blocks_.emplace_back().reserve(std::max(kBlock, text.size()));
    }
    blocks_.back().append(text);
    size_ += text.size();
  }

  // The text as pieces to write one after the other.
  void appendPiecesTo(std::vector<base::WritePiece>& pieces) const {
    pieces.insert(pieces.end(), blocks_.begin(), blocks_.end());
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{256} << 10;
  std::vector<std::string> blocks_;
  std::size_t size_ = 0;
};

// Stored events repeat their metadata (a tool's name on each of its results,
// a model round's usage on each of its calls) and their tools' input (a call
// and its updates, a command run again): equal values share one decoded
// copy, which the maps' copy on write keeps safe. Values are told apart by
// their exact encoding, which is kept as the key: a longer one (a whole file
// to write) is seldom repeated and is left alone.
class sharedMeta {
 public:
  void Share(base::JSONMap& meta) {
    if (meta.IsAbsent()) return;
    std::string key;
    try {
      key = meta.Get().dump();
    } catch (const Json::exception&) {
      return;  // invalid UTF-8: kept as it is
    }
    if (key.size() > kLongest) return;
    if (auto it = known_.find(key); it != known_.end()) {
      meta = it->second;
      return;
    }
    if (known_.size() >= kLimit) known_.clear();
    known_.emplace(std::move(key), meta);
  }

 private:
  static constexpr std::size_t kLimit = 256;
  static constexpr std::size_t kLongest = 1024;
  std::unordered_map<std::string, base::JSONMap> known_;
};

// The decoded file.
struct Store::Document {
  std::string Kind;
  std::int64_t Version = 0;
  session::Session Session;
  std::vector<Event> Events;
  Json State;
  // For a file laid out as the store writes it, its events, decoded with
  // their metadata shared (Events stays empty), and its stored events (the
  // transient ones left out) as it holds them, joined by kEventSeparator.
  std::vector<SharedEvent> Shared;
  std::optional<std::string> EventsText;
  // Instead of EventsText when the document holds no transient event: where
  // its stored events run in the file read.
  std::optional<std::pair<std::int64_t, std::int64_t>> EventsRun;  // offset, length
  // The fingerprint of the file read.
  std::string Fingerprint;
};

// A document file held open from the moment it was read or written, so that
// a whole write copies its stored events from there instead of memory
// keeping them twice, as text and decoded.
class keptRun {
 public:
  keptRun(int fd, std::int64_t offset, std::int64_t length)
      : fd_(fd), offset_(offset), length_(length) {}
  keptRun(const keptRun&) = delete;
  keptRun& operator=(const keptRun&) = delete;
  ~keptRun() { ::close(fd_); }

  // The run of `path` when the file open there is still `version`.
  static std::unique_ptr<keptRun> Open(const std::string& path, const base::FileInfo& version,
                                       std::int64_t offset, std::int64_t length) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto run = std::make_unique<keptRun>(fd, offset, length);
    if (!run->Matches(version)) return nullptr;
    return run;
  }

  // Whether the open file is still `version`: one rewritten in place no
  // longer holds the events read from it.
  bool Matches(const base::FileInfo& version) const {
    auto now = base::Fstat(fd_, version.name);
    return now && base::SameFileVersion(*now, version) && offset_ + length_ <= now->size;
  }

  std::int64_t length() const { return length_; }
  base::FileRun Run() const { return {.fd = fd_, .offset = offset_, .length = length_}; }
  // The fingerprint of the open file, `size` bytes long.
  std::optional<std::string> Fingerprint(std::int64_t size) const {
    return FingerprintAt(fd_, size);
  }

 private:
  int fd_;
  std::int64_t offset_;
  std::int64_t length_;
};

// A document as this store last read or wrote it, with the changes of its
// journal, as a reader of those files decodes them, with the encoded parts a
// write splices together. The events of a document laid out as the store
// writes it keep the text the file holds (a whole write copies them from the
// file), so that loading one costs no encode and a whole write keeps each
// event as it was stored. The other parts (the state, the events of the
// journal and of a document laid out otherwise) are encoded from the decoded
// values, as a write that read the file first would encode them: a value set
// in memory can encode differently before its first read (invalid UTF-8,
// integers beyond a double's range).
struct Store::Cached {
  base::FileInfo File;           // the version of the document this matches
  std::string FileFingerprint;   // and its fingerprint
  std::uint64_t FileEvents = 0;  // events in the document itself
  session::Session Session;
  Json State;  // an object
  std::uint64_t HighestEventNumber = 0;
  std::vector<SharedEvent> Events;  // as decoded, handed to readers without copies
  // Of Events, those transient and those outside the canonical history (the
  // transient ones among them): while both are none, a write or a reader's
  // filter has nothing to take out, and skips looking at every event.
  std::size_t Transient = 0;
  std::size_t NotHistory = 0;
  sharedMeta Metas;
  // The stored events' text: while the document's file is held open, the
  // run of it that holds the first FileEvents events (none of them
  // transient), and the later ones are encoded when written whole; else all
  // of them in memory, joined by kEventSeparator.
  std::unique_ptr<keptRun> OnDisk;
  blockText EventsText;
  std::size_t LaterBytes = 0;  // the encoded size of the events after the run
  std::string StateText;
  // The journal as last read: the file (none when there was none), whether
  // it extends this document, and where its last complete line ends.
  std::optional<base::FileInfo> Journal;
  bool JournalExtends = false;
  std::int64_t JournalEnd = 0;

  // The document as a journal that extends it names it.
  JournalBase AsJournalBase() const {
    return JournalBase{.Size = File.size,
                       .Events = FileEvents,
                       .SessionID = Session.SessionID,
                       .Fingerprint = FileFingerprint};
  }

  // The decoded events take about as much memory as their text.
  std::size_t Bytes() const {
    const std::size_t run = OnDisk ? static_cast<std::size_t>(OnDisk->length()) : 0;
    return run + LaterBytes + 2 * EventsText.size() + StateText.size();
  }

  // Adds a decoded event and its encoded part: `text` when given (the file
  // holds it so), else encoded from the event. Past a kept run, `size` (the
  // size of the text it was decoded from) only counts towards Bytes.
  base::Status Add(Event e, std::optional<std::string_view> text = std::nullopt,
                   std::size_t size = 0) {
    if (auto ok = Record(e, text, size); !ok) return ok;
    Hold(std::move(e));
    return base::Ok();
  }

  // The encoded part of an event being added, as Add takes it.
  base::Status Record(const Event& e, std::optional<std::string_view> text = std::nullopt,
                      std::size_t size = 0) {
    if (OnDisk) {
      LaterBytes += text ? text->size() : size;
      return base::Ok();
    }
    if (IsTransient(e)) return base::Ok();
    std::string encoded;
    if (!text) {
      auto made = base::MarshalIndent(ToJson(e), kEventPrefix, kIndent);
      if (!made) return Fail(made.error());
      encoded = std::move(*made);
      text = encoded;
    }
    if (!EventsText.empty()) EventsText.append(kEventSeparator);
    EventsText.append(*text);
    return base::Ok();
  }

  // Adds a decoded event whose encoded part EventsText already holds.
  void Hold(Event e) {
    Metas.Share(e.Meta);
    if (e.Protocol && e.Protocol->Update) {
      Metas.Share(e.Protocol->Update->Meta);
      Metas.Share(e.Protocol->Update->RawInput);
    }
    // The tool-call view holds the update's input too: unless it shares as
    // well, the copy decoded stays alive through it.
    if (e.Protocol && e.Protocol->ToolCall) Metas.Share(e.Protocol->ToolCall->RawInput);
    Keep(ShareEvent(std::move(e)));
  }

  // Hold for an event whose metadata was shared as it was decoded.
  void Keep(SharedEvent e) {
    HighestEventNumber = std::max(HighestEventNumber, base::CounterOf(e->ID, "event-"));
    const bool transient = IsTransient(*e);
    // The document holds transient events until the next whole write drops them.
    Transient += transient ? 1 : 0;
    NotHistory += transient || e->Visibility == kVisibilityMirror ? 1 : 0;
    Events.push_back(std::move(e));
  }

  base::Status SetState(Json state) {
    auto text = EncodeStatePart(state);
    if (!text) return Fail(text.error());
    State = std::move(state);
    StateText = std::move(*text);
    return base::Ok();
  }

  // Applies one line of the journal, as every reader of it does.
  base::Status Apply(std::string_view line) {
    auto parsed = base::Parse(line);
    if (!parsed) return Fail(parsed.error());
    if (!parsed->is_object()) return Fail(base::JsonTypeError(*parsed, "file.journalChange"));
    if (const Json* header = base::Field(*parsed, "session")) {
      auto decoded = DecodeSession(*header);
      if (!decoded) return Fail(decoded.error());
      Session = std::move(*decoded);
    }
    if (const Json* time = base::Field(*parsed, "updated_at")) {
      if (auto ok = SetUpdatedAt(Session, *time); !ok) return ok;
    }
    if (const Json* event = base::Field(*parsed, "event")) {
      auto decoded = DecodeEvent(*event);
      if (!decoded) return Fail(decoded.error());
      if (auto ok = Add(std::move(*decoded), std::nullopt, line.size()); !ok) return ok;
    }
    if (const Json* state = base::Field(*parsed, "state")) {
      auto map = base::MapValue(*state);
      if (!map) return Fail(map.error());
      if (auto ok = SetState(StateOrEmpty(*map)); !ok) return ok;
    }
    return base::Ok();
  }

  // Applies the complete `lines` of the journal `file`, which end at `end`,
  // up to one that does not decode, which ends the journal for every reader.
  void ApplyJournal(const base::FileInfo& file, std::string_view lines, std::int64_t end) {
    Journal = file;
    const std::int64_t from = end - static_cast<std::int64_t>(lines.size());
    EachLine(lines, [&](std::string_view line, std::size_t at) {
      if (!Apply(line)) return false;
      JournalEnd = from + static_cast<std::int64_t>(at + line.size() + 1);
      return true;
    });
  }

  // Brings a kept document whose file has not changed up to date with its
  // journal; false when both have to be read again.
  bool CatchUp(const std::string& journal_path) {
    auto info = base::Stat(journal_path);
    if (!info) return base::IsNotExist(info.error()) && !Journal;
    if (!Journal || info->dev != Journal->dev || info->ino != Journal->ino) return false;
    // A journal passed over changes only by being replaced.
    if (!JournalExtends) return base::SameFileVersion(*Journal, *info);
    // Past the lines read there may be a torn line, which a writer may since
    // have cut off and followed with a change as long: read past them.
    if (info->size == JournalEnd) return true;
    if (info->size < JournalEnd) return false;
    auto read = base::ReadLogLines(journal_path, JournalEnd);
    if (!read || !*read || (*read)->File.ino != Journal->ino) return false;
    ApplyJournal((*read)->File, (*read)->Lines, (*read)->End);
    return true;
  }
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

Store::~Store() {
  // Each document this store changed through its journal is written whole,
  // so that at rest the document alone holds the session.
  std::lock_guard guard(mu_);
  if (journaled_.empty()) return;
  auto lock = LockForWrite();
  if (!lock || !lock->RootExists()) return;
  const std::set<std::string> paths = std::move(journaled_);
  for (const std::string& path : paths) {
    auto doc = Load(path);
    if (!doc || !(*doc)->JournalExtends) continue;
    const Edit whole{.Session = CloneSession((*doc)->Session)};
    (void)WriteWhole(path, **doc, whole);
  }
}

std::shared_ptr<Store> NewStore(std::string root_dir, IDGenerator session_id_generator,
                                IDGenerator event_id_generator,
                                std::shared_ptr<base::Clock> clock) {
  return std::make_shared<Store>(std::move(root_dir), std::move(session_id_generator),
                                 std::move(event_id_generator), std::move(clock));
}

void HelpReadDocuments() {
  std::shared_ptr<decodeJob> job;
  {
    std::unique_lock lk(Board().mu);
    Board().changed.wait(lk, [] { return Board().open != nullptr || Board().reading == 0; });
    job = Board().open;
  }
  if (job) job->Work();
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

std::string Store::NextSessionID(bool& random) {
  random = false;
  if (session_id_generator_) {
    std::string id = TrimSpace(session_id_generator_());
    if (!id.empty()) return id;
  }
  auto bytes = base::RandomBytes(kBuiltInIDBytes);
  const std::string prefix(kBuiltInIDPrefix);
  random = bytes.has_value();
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

namespace {

// A look for a session's document below one folder, in the order of a walk
// (depth first, the entries of each folder in byte order of name), that
// reads each folder once through its parent's descriptor and looks no
// further at a file than its listed name: a workspace that holds thousands
// of day folders is looked through once for each session opened.
struct DocumentSearch {
  std::string_view suffix;  // "-<file id>.json", how every document of the id ends
  std::string_view session_id;
  std::string_view workspace;
  std::optional<std::string> found;

  // Looks in the folder `name` of the folder open at `at`; `path` is its path.
  base::Status In(int at, const std::string& name, const std::string& path) {
    const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Gone since its folder was listed, or no folder (a link is not followed).
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return base::Ok();
      return std::unexpected(base::NewPathError("open", path, errno));
    }
    auto entries = base::ReadDirFd(fd, path);
    base::Status status = base::Ok();
    if (!entries) {
      if (!base::IsNotExist(entries.error())) status = std::unexpected(entries.error());
    } else {
      for (const base::DirEntry& entry : *entries) {
        if (entry.IsDir()) {
          status = In(fd, entry.name, base::path::Join(path, entry.name));
          if (!status || found) break;
          continue;
        }
        if (!entry.name.ends_with(suffix)) continue;
        std::string file = base::path::Join(path, entry.name);
        if (HoldsOtherSession(file, session_id, workspace)) continue;
        found = std::move(file);
        break;
      }
    }
    ::close(fd);
    return status;
  }
};

}  // namespace

base::Result<std::optional<std::string>> Store::FindDocumentPath(std::string_view session_id,
                                                                 std::string_view workspace_key) {
  const std::string workspace = TrimSpace(workspace_key);
  const std::string start =
      workspace.empty() ? root_dir_ : base::path::Join(root_dir_, WorkspaceDirName(workspace));
  const std::string suffix = "-" + SanitizeSessionID(session_id) + ".json";
  DocumentSearch search{
      .suffix = suffix, .session_id = session_id, .workspace = workspace, .found = std::nullopt};
  // A start that does not exist, or is no folder, holds nothing.
  if (auto looked = search.In(AT_FDCWD, start, base::path::Clean(start)); !looked) {
    return Fail(looked.error());
  }
  return std::move(search.found);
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
  const readingDocument reading;
  base::FileInfo read;
  // Mapped when large: the store replaces a document only by renaming a new
  // one over it, and the bytes are held only while decoding.
  auto file = base::ReadFileBytes(path, info != nullptr ? *info : read);
  if (!file) {
    if (base::IsNotExist(file.error())) return Fail(ErrSessionNotFound);
    return Fail(file.error());
  }
  const std::string_view bytes = file->View();
  const std::string fingerprint = Fingerprint(bytes);
  // A document laid out as the store writes it is read part by part, and
  // keeps the text of its events; one that does not read so is read whole,
  // which also tells what is wrong with it.
  if (auto parts = SplitLaidOut(bytes)) {
    auto read = [&]() -> std::optional<Document> {
      Document doc;
      doc.Kind = kDocumentKind;
      doc.Version = kDocumentVersion;
      doc.Fingerprint = fingerprint;
      auto session = DecodeSessionPart(parts->Session);
      if (!session) return std::nullopt;
      doc.Session = std::move(*session);
      auto events = DecodeEventParts(parts->Events);
      if (!events) return std::nullopt;
      doc.Shared = std::move(*events);
      auto state = DecodeStatePart(parts->State);
      if (!state) return std::nullopt;
      doc.State = std::move(*state);
      const bool any_transient = std::any_of(doc.Shared.begin(), doc.Shared.end(),
                                             [](const SharedEvent& e) { return IsTransient(*e); });
      if (!any_transient) {
        // The events' text is one run of the file, which a whole write
        // copies from there.
        std::int64_t begin = 0, end = 0;
        if (!parts->Events.empty()) {
          begin = parts->Events.front().data() - bytes.data();
          end = parts->Events.back().data() + parts->Events.back().size() - bytes.data();
        }
        doc.EventsRun.emplace(begin, end - begin);
        return doc;
      }
      std::string text;
      text.reserve(bytes.size());
      for (std::size_t i = 0; i < doc.Shared.size(); ++i) {
        if (IsTransient(*doc.Shared[i])) continue;
        if (!text.empty()) text += kEventSeparator;
        text += parts->Events[i];
      }
      doc.EventsText = std::move(text);
      return doc;
    }();
    if (read) return std::move(*read);
  }
  auto parsed = base::Parse(bytes);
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
  for (Event& e : doc.Events) NormalizeDecodedEvent(e);
  doc.Fingerprint = fingerprint;
  return doc;
}

base::Result<Session> Store::ReadSessionAt(const std::string& path, std::int64_t* document_size) {
  std::int64_t size = 0;
  auto head = ReadSessionHead(path, size);
  if (!head) {
    if (base::IsNotExist(head.error())) return Fail(ErrSessionNotFound);
    return Fail(head.error());
  }
  if (*head) {
    if (document_size != nullptr) *document_size = size;
    return std::move(**head);
  }
  base::FileInfo info;
  auto doc = ReadDocumentAt(path, &info);
  if (!doc) return Fail(doc.error());
  if (document_size != nullptr) *document_size = info.size;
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

std::string Store::NewWritePath(const Session& session) {
  const base::Time created = session.CreatedAt.IsZero() ? Now() : session.CreatedAt;
  // Never replace another session's document that happens to share the name.
  for (int copy = 1;; ++copy) {
    std::string path =
        NewDocumentPath(root_dir_, session.WorkspaceKey, session.SessionID, created, copy);
    if (!base::Lstat(path)) return path;
  }
}

base::Result<Store::Cached*> Store::Load(const std::string& path) {
  if (Cached* kept = documents_->Fresh(path)) {
    if (kept->CatchUp(JournalPath(path))) return kept;
    documents_->Forget(path);
  }
  auto doc = ReadKept(path);
  if (!doc) return Fail(doc.error());
  return documents_->Keep(path, std::move(*doc));
}

base::Result<std::unique_ptr<Store::Cached>> Store::ReadKept(const std::string& path) {
  const std::string journal_path = JournalPath(path);
  for (int attempt = 1;; ++attempt) {
    auto doc = std::make_unique<Cached>();
    auto read = ReadDocumentAt(path, &doc->File);
    if (!read) return Fail(read.error());
    doc->Session = std::move(read->Session);
    doc->FileFingerprint = std::move(read->Fingerprint);
    if (read->EventsRun) {
      doc->OnDisk = keptRun::Open(path, doc->File, read->EventsRun->first, read->EventsRun->second);
      // Replaced since it was read: read the new one.
      if (!doc->OnDisk && attempt < kReadAttempts) continue;
    }
    if (read->EventsText || doc->OnDisk) {
      doc->FileEvents = read->Shared.size();
      if (read->EventsText) doc->EventsText = blockText(std::move(*read->EventsText));
      doc->Events.reserve(read->Shared.size());
      for (SharedEvent& e : read->Shared) doc->Keep(std::move(e));
    } else if (read->EventsRun) {
      // Still not the file read: its events are encoded from their values.
      doc->FileEvents = read->Shared.size();
      for (SharedEvent& e : read->Shared) {
        if (auto ok = doc->Record(*e); !ok) {
          return Fail(base::Errorf("sdk/session/file: encode session %q: %w",
                                   doc->Session.SessionID, ok.error()));
        }
        doc->Keep(std::move(e));
      }
    } else {
      doc->FileEvents = read->Events.size();
      for (Event& e : read->Events) {
        if (auto ok = doc->Add(std::move(e)); !ok) {
          return Fail(base::Errorf("sdk/session/file: encode session %q: %w",
                                   doc->Session.SessionID, ok.error()));
        }
      }
    }
    if (auto ok = doc->SetState(std::move(read->State)); !ok) {
      return Fail(base::Errorf("sdk/session/file: encode session %q: %w", doc->Session.SessionID,
                               ok.error()));
    }

    auto journal = base::ReadLogLines(journal_path, 0);
    if (!journal) return Fail(journal.error());
    if (*journal) {
      const base::LogLines& j = **journal;
      doc->Journal = j.File;
      const std::size_t first = j.Lines.find('\n');
      if (first != std::string::npos) {
        auto base = DecodeJournalBase(std::string_view(j.Lines).substr(0, first));
        doc->JournalExtends = base && base->Names(doc->AsJournalBase());
        doc->JournalEnd = static_cast<std::int64_t>(first + 1);
      }
      if (doc->JournalExtends) {
        doc->ApplyJournal(j.File, std::string_view(j.Lines).substr(first + 1), j.End);
      }
    }
    // The document replaced while the journal was read: the journal read may
    // extend the new one, or be taken into it.
    auto now = base::Stat(path);
    if (attempt < kReadAttempts && (!now || !base::SameFileVersion(doc->File, *now))) continue;
    return doc;
  }
}

base::Status Store::Commit(const std::string& path, Cached& base, const Edit& edit) {
  // A document on disk takes the change as one line of its journal while the
  // journal stays within its share of the document.
  if (base.File.ino == 0) return WriteWhole(path, base, edit);
  auto encode_failed = [&](const base::Error& err) {
    return Fail(
        base::Errorf("sdk/session/file: encode session %q: %w", edit.Session.SessionID, err));
  };
  Json change = Json::object();
  // The header keys come first (see kSessionChange).
  session::Session same_time = CloneSession(edit.Session);
  same_time.UpdatedAt = base.Session.UpdatedAt;
  Json header = ToJson(CloneSession(edit.Session));
  if (same_time != base.Session) {
    change["session"] = std::move(header);
  } else {
    change["updated_at"] = header["updated_at"];
  }
  if (edit.NewEvent) change["event"] = ToJson(*edit.NewEvent);
  if (edit.NewState) {
    Json state = StateOrEmpty(*edit.NewState);
    if (!state.is_object()) return encode_failed(base::Error::New("json: state is not an object"));
    change["state"] = base::SortKeys(state);
  }
  auto line = base::Marshal(change);
  if (!line) return encode_failed(line.error());
  *line += '\n';
  const std::int64_t journal =
      (base.JournalExtends
           ? base.JournalEnd
           : static_cast<std::int64_t>(EncodeJournalBase(base.AsJournalBase()).size())) +
      static_cast<std::int64_t>(line->size());
  if (journal > std::max(kJournalFloor, base.File.size / 2)) return WriteWhole(path, base, edit);
  return AppendChange(path, base, *line);
}

base::Status Store::AppendChange(const std::string& path, Cached& base, const std::string& line) {
  const std::string journal_path = JournalPath(path);
  base::FileInfo written;
  if (base.JournalExtends) {
    if (auto ok = base::AppendLogLines(journal_path, base.JournalEnd, line, written); !ok)
      return ok;
  } else {
    // A new journal replaces any other whole, so that its readers never see
    // it without its first line.
    const std::string first = EncodeJournalBase(base.AsJournalBase());
    const std::string_view pieces[] = {first, line};
    if (auto ok = base::WriteFileAtomic(journal_path, pieces, 0600, &written); !ok) return ok;
  }
  journaled_.insert(path);
  // From here on the kept document is what a reader of the journal gets;
  // should the change not read back, the next use reads the files instead.
  base.Journal = written;
  base.JournalExtends = true;
  base.JournalEnd = written.size - static_cast<std::int64_t>(line.size());
  if (auto ok = base.Apply(std::string_view(line).substr(0, line.size() - 1)); !ok) {
    documents_->Forget(path);
    return base::Ok();
  }
  base.JournalEnd = written.size;
  return base::Ok();
}

base::Status Store::WriteWhole(const std::string& path, Cached& base, const Edit& edit) {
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

  // The stored events: the run of the file held open while that still holds
  // what was read (else they are all encoded again), or their text kept in
  // memory; then those added since, encoded now; then the new one.
  const bool from_disk = base.OnDisk && base.OnDisk->Matches(base.File);
  std::string later;
  if (base.OnDisk) {
    later.reserve(base.LaterBytes);
    for (std::size_t i = from_disk ? base.FileEvents : 0; i < base.Events.size(); ++i) {
      if (IsTransient(*base.Events[i])) continue;
      auto text = base::MarshalIndent(ToJson(*base.Events[i]), kEventPrefix, kIndent);
      if (!text) return encode_failed(text.error());
      if (!later.empty()) later += kEventSeparator;
      later += *text;
    }
  }
  std::vector<base::WritePiece> pieces = {kHead, *header};
  std::size_t events_from = 0, events_to = 0;  // the pieces of the events
  if ((from_disk && base.OnDisk->length() > 0) || !base.EventsText.empty() || !later.empty() ||
      event) {
    pieces.push_back(kEventsOpen);
    events_from = pieces.size();
    auto next = [&] {
      if (pieces.size() > events_from) pieces.push_back(kEventSeparator);
    };
    if (from_disk && base.OnDisk->length() > 0) pieces.push_back(base.OnDisk->Run());
    if (!base.EventsText.empty()) {
      next();
      base.EventsText.appendPiecesTo(pieces);
    }
    if (!later.empty()) {
      next();
      pieces.push_back(later);
    }
    if (event) {
      next();
      pieces.push_back(*event);
    }
    events_to = pieces.size();
    pieces.push_back(kEventsClose);
  }
  pieces.insert(pieces.end(), {kStateKey, state ? *state : base.StateText, kTail});
  auto size_of = [](const base::WritePiece& piece) -> std::int64_t {
    if (const auto* text = std::get_if<std::string_view>(&piece)) {
      return static_cast<std::int64_t>(text->size());
    }
    return std::get<base::FileRun>(piece).length;
  };
  std::int64_t events_at = 0, events_length = 0;
  for (std::size_t i = 0; i < events_to; ++i) {
    (i < events_from ? events_at : events_length) += size_of(pieces[i]);
  }

  if (auto ok = base::EnsurePrivateDir(base::path::Dir(path)); !ok) return ok;
  base::FileInfo written;
  if (auto ok = base::WriteFileAtomic(path, pieces, 0600, &written); !ok) return ok;
  path_cache_[PathCacheKey(id, edit.Session.WorkspaceKey)] = path;
  // The document holds every change now. A journal that stays (the process
  // dies first, or the removal fails) names another document, and readers
  // pass over it.
  (void)base::Remove(JournalPath(path));
  journaled_.erase(path);
  base.Journal.reset();
  base.JournalExtends = false;
  base.JournalEnd = 0;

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
    if (!decoded || !base.SetState(std::move(*decoded))) return forget();
  }
  // The parts written leave out the transient events the file held.
  if (base.Transient > 0) {
    std::erase_if(base.Events, [](const SharedEvent& e) { return IsTransient(*e); });
    base.NotHistory -= base.Transient;
    base.Transient = 0;
  }
  if (event) {
    auto decoded = DecodeEventPart(*event);
    if (!decoded || !base.Add(std::move(*decoded), *event)) return forget();
  }
  base.FileEvents = base.Events.size();
  base.File = written;
  // The events' text is now the run of the file written.
  base.OnDisk = keptRun::Open(path, written, events_at, events_length);
  base.EventsText = blockText();
  base.LaterBytes = 0;
  if (!base.OnDisk) return forget();
  auto fingerprint = base.OnDisk->Fingerprint(written.size);
  if (!fingerprint) return forget();
  base.FileFingerprint = std::move(*fingerprint);
  return base::Ok();
}

namespace {

constexpr std::size_t kChildClaimBytes = 16;
constexpr char kChildClaimInfix[] = ".child-";

// A token as IssueChildClaim makes them: nothing else may name a file.
bool IsChildClaimToken(std::string_view token) {
  return token.size() == 2 * kChildClaimBytes &&
         std::all_of(token.begin(), token.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

void Store::RemoveStaleCopies(const std::string& path) {
  if (!swept_.insert(path).second) return;
  const std::string name = base::path::Base(path);
  const std::string journal = base::path::Base(JournalPath(path));
  const std::string claim_prefix = name + kChildClaimInfix;
  // Left behind, they cost only room: the session opens all the same. A
  // claim's issuer holds it until it is redeemed, so one no process holds
  // was left by a parent that died first; the token died with it.
  (void)base::RemoveUnheldFiles(base::path::Dir(path), [&](std::string_view entry) {
    return base::IsTempNameOf(entry, name) || base::IsTempNameOf(entry, journal) ||
           (entry.starts_with(claim_prefix) &&
            IsChildClaimToken(entry.substr(claim_prefix.size())));
  });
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
  RemoveStaleCopies(*path);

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
  // An id of seven bytes drawn from the random source just now is held by
  // no document, so it is not looked for: the look lists every folder of
  // the workspace, thousands in a workspace used for years.
  bool random_id = false;
  if (id.empty()) id = NextSessionID(random_id);

  std::lock_guard guard(mu_);
  // The root must exist to hold the lock file; the new document lands in it anyway.
  if (auto ok = base::MkdirAll(root_dir_, 0700); !ok) return Fail(ok.error());
  auto lock = LockForWrite();
  if (!lock) return Fail(lock.error());

  const SessionRef ref{.AppName = app, .UserID = user, .SessionID = id, .WorkspaceKey = workspace};
  // Looked for once: a document found but gone by the time it is read is
  // written again where it was.
  std::optional<std::string> known_path;
  if (!random_id) {
    auto path = ResolveDocumentPath(id, workspace);
    if (path) {
      // Read through the kept copy: the turn that follows reads and changes
      // the same document.
      auto existing = Load(*path);
      if (existing) {
        // Another user's or application's session keeps its id.
        if (!MatchesRef((*existing)->Session, ref)) return Fail(ErrSessionNotFound);
        RemoveStaleCopies(*path);
        return CloneSession((*existing)->Session);
      }
      if (!base::Is(existing.error(), ErrSessionNotFound)) return Fail(existing.error());
      known_path = std::move(*path);
    } else if (!base::Is(path.error(), ErrSessionNotFound)) {
      return Fail(path.error());
    }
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
  const std::string new_path = known_path ? *known_path : NewWritePath(edit.Session);
  auto doc = std::make_unique<Cached>();
  if (auto ok = Commit(new_path, *doc, edit); !ok) return Fail(ok.error());
  documents_->Keep(new_path, std::move(doc));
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
    std::int64_t size = 0;
    auto head = ReadSessionAt(path, &size);
    if (!head) continue;
    const Session s = WithJournalHeader(path, std::move(*head), size);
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
    if (const Json& metadata = s.Metadata.Get(); metadata.is_object()) {
      auto parent = metadata.find(kMetadataParentSessionID);
      if (parent != metadata.end() && parent->is_string()) {
        summary.ParentSessionID = parent->get<std::string>();
      }
    }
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

SharedEvent Store::SharedEventByID(const base::Context&, const SessionRef& ref,
                                   std::string_view event_id) {
  if (event_id.empty()) return nullptr;
  std::lock_guard guard(mu_);
  auto kept = LoadForRef(ref);
  if (!kept) return nullptr;
  const std::vector<SharedEvent>& events = (*kept)->Events;
  // The caller asks about an event it has just seen stored, among the last
  // few; an id never stored must not cost a walk of a long session.
  constexpr std::size_t kNewest = 64;
  const std::size_t from = events.size() > kNewest ? events.size() - kNewest : 0;
  for (std::size_t i = events.size(); i > from; --i) {
    if (events[i - 1]->ID == event_id) return events[i - 1];
  }
  return nullptr;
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

base::Result<std::string> Store::SessionDocumentPath(const SessionRef& raw_ref) {
  const SessionRef ref = NormalizeSessionRef(raw_ref);
  if (ref.SessionID.empty()) return Fail(ErrInvalidSession);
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
  return std::move(*found);
}

base::Result<std::optional<base::FileLock>> Store::TryLockSession(const base::Context&,
                                                                  const SessionRef& ref) {
  auto path = SessionDocumentPath(ref);
  if (!path) return std::unexpected(path.error());
  // A file of its own: the document is replaced whole, and a lock on it
  // would go with the replaced file.
  auto lock = base::FileLock::TryAcquire(*path + ".lock");
  if (!lock) return Fail(lock.error());
  return std::move(*lock);
}


base::Result<std::string> Store::IssueChildClaim(const base::Context&, const SessionRef& ref) {
  auto path = SessionDocumentPath(ref);
  if (!path) return std::unexpected(path.error());
  for (int attempt = 0;; ++attempt) {
    auto bytes = base::RandomBytes(kChildClaimBytes);
    if (!bytes) return Fail(bytes.error());
    std::string token = base::HexEncode(*bytes);
    std::string claim = *path + kChildClaimInfix + token;
    // Held until it is redeemed: the sweep when a session is opened takes
    // only a claim no process holds, one whose parent died before its child
    // could redeem it.
    auto held = base::FileLock::CreateHeld(claim);
    if (!held) {
      if (base::IsExist(held.error()) && attempt < 8) continue;
      return Fail(held.error());
    }
    std::lock_guard guard(mu_);
    claims_.insert_or_assign(std::move(claim), std::move(*held));
    return token;
  }
}

bool Store::RedeemChildClaim(const base::Context&, const SessionRef& ref, std::string_view token) {
  if (!IsChildClaimToken(token)) return false;
  auto path = SessionDocumentPath(ref);
  if (!path) return false;
  const std::string claim = *path + kChildClaimInfix + std::string(token);
  const bool redeemed = ::unlink(claim.c_str()) == 0;
  // Its child may have redeemed it already: held no longer, either way.
  std::lock_guard guard(mu_);
  claims_.erase(claim);
  return redeemed;
}

}  // namespace nuvrel::sdk::session::file
