#include "sdk/task/file/store.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/fs/append_log.h"
#include "base/fs/file_cache.h"
#include "base/fs/file_lock.h"
#include "base/fs/fs.h"
#include "base/fs/path_error.h"
#include "base/json/json.h"
#include "base/json/record_reader.h"
#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"

namespace nuvrel::sdk::task::file {

const base::Error ErrInvalidID = base::Error::New("sdk/task/file: invalid id");

namespace {

using base::Json;
using base::DecodeRecord;
using Reader = base::RecordReader;

constexpr char kIndexKind[] = "nuvrel.sdk.task_index";
constexpr std::int64_t kIndexVersion = 1;
constexpr char kBlobKind[] = "nuvrel.sdk.task_blob";
constexpr char kIndexSuffix[] = ".index.json";
constexpr char kBlobSuffix[] = ".blobs.jsonl";
constexpr char kJournalSuffix[] = ".index.log";
// The first line of an index's journal, naming the index it extends.
constexpr char kJournalKind[] = "nuvrel.sdk.task_index.journal";
// A journal may grow to half its index, and to this much beside a small one.
constexpr std::int64_t kJournalFloor = std::int64_t{64} << 10;
// A reader that finds the index replaced while it read the journal reads
// both again, this many times at most.
constexpr int kReadAttempts = 8;
constexpr mode_t kFileMode = 0600;
constexpr char kLockFileName[] = ".lock";

// The two streams whose final text moves into blobs, in the order they are written.
struct StreamKeys {
  const char* stream;
  const char* blob_key;
};
constexpr StreamKeys kStreams[] = {{"stdout", "stdout_blob"}, {"stderr", "stderr_blob"}};

struct IndexDocument {
  std::string Kind;
  std::int64_t Version = 0;
  session::SessionRef Session;
  base::Time UpdatedAt;
  std::vector<std::optional<Entry>> Tasks;  // null elements stay in place
  base::JSONMap Metadata;
};

struct BlobRecord {
  std::string ID;
  std::string Kind;
  std::string TaskID;
  std::string Stream;
  std::string Text;
  base::Time CreatedAt;
};

using BlobMap = std::map<std::string, BlobRecord>;

// Session ids become file names and task ids parts of record ids: only a plain
// name component is accepted, so no id can lead outside the root.
bool IsPlainName(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// A session id also leaves room for the longer of its files' suffixes within
// one file-name component (255 bytes).
constexpr std::size_t kMaxSessionIDBytes = 255 - (sizeof(kBlobSuffix) - 1);

base::Status CheckID(std::string_view what, std::string_view id,
                     std::size_t max_bytes = std::string_view::npos) {
  if (IsPlainName(id) && id.size() <= max_bytes) return base::Ok();
  return std::unexpected(
      base::Error::Wrap(base::Sprintf("sdk/task/file: invalid %s %q", what, id), {ErrInvalidID}));
}

base::Status CheckSessionID(std::string_view id) {
  return CheckID("session_id", id, kMaxSessionIDBytes);
}

// ---------------------------------------------------------------------------
// Index document

constexpr std::string_view kIndent = "  ";
constexpr std::string_view kTaskPrefix = "    ";
constexpr std::string_view kTasksKey = ",\n  \"tasks\": ";
constexpr std::string_view kTasksOpen = "[\n    ";
constexpr std::string_view kTaskSeparator = ",\n    ";
constexpr std::string_view kTasksClose = "\n  ]";
constexpr std::string_view kEnd = "\n}\n";

// An element of an index kept between upserts: a null one, or an entry as
// the text a whole write gives it (what a reader decodes of it, encoded
// again), decoded only when asked for. Held decoded, each entry's maps took
// about twice that. An entry whose text cannot be made is held decoded.
struct keptTask {
  bool Null = true;
  std::string TaskID;
  base::Time UpdatedAt;
  std::string State;      // what an upsert weighs a new record against
  std::int64_t Turn = 0;  // TurnSeqOf its spec
  // What a session's summary reads, so that it decodes no entry.
  std::uint64_t Number = 0;  // TaskNumberOf its id
  bool Running = false;
  std::string Owner;
  std::string Text = "null";
  std::unique_ptr<Entry> Decoded;
};

base::Result<std::string> EncodeTask(const std::optional<Entry>& task) {
  if (!task) return std::string("null");
  return base::MarshalIndent(ToJson(*task), kTaskPrefix, kIndent);
}

// An element as a kept index holds it: `text` is its encoding when known.
keptTask KeepTask(std::optional<Entry> task, std::optional<std::string> text = std::nullopt) {
  keptTask kept;
  if (!task) return kept;
  kept.Null = false;
  kept.TaskID = task->TaskID;
  kept.UpdatedAt = task->UpdatedAt;
  kept.State = task->State;
  kept.Turn = TurnSeqOf(task->Spec);
  kept.Number = TaskNumberOf(task->TaskID);
  kept.Running = task->Running;
  kept.Owner = task->Owner;
  if (!text) {
    if (auto made = EncodeTask(task)) text = std::move(*made);
  }
  if (text) {
    kept.Text = std::move(*text);
  } else {
    kept.Text.clear();
    kept.Decoded = std::make_unique<Entry>(std::move(*task));
  }
  return kept;
}

// An element kept as it was read, when it is the encoding of the entry it
// decodes to: its text is then what a reader decodes and encodes again.
std::optional<keptTask> KeepCanonical(const Json& item) {
  auto head = CanonicalEntryHead(item);
  if (!head) return std::nullopt;
  auto text = base::MarshalIndent(item, kTaskPrefix, kIndent);
  if (!text) return std::nullopt;
  keptTask kept;
  kept.Null = false;
  kept.TaskID = std::move(head->TaskID);
  kept.UpdatedAt = head->UpdatedAt;
  kept.State = std::move(head->State);
  kept.Turn = head->Turn;
  kept.Number = TaskNumberOf(kept.TaskID);
  kept.Running = head->Running;
  kept.Owner = std::move(head->Owner);
  kept.Text = std::move(*text);
  return kept;
}

// The index's tasks. A null element stays in place as an absent entry (the
// reader's List would turn it into an empty one, which a write-back would
// then store); an element that does not decode fails the whole index.
// With `kept`, the elements go there as a kept index holds them instead: an
// element already in the encoding a whole write gives it is kept as it was
// read, with only the fields a kept element holds read from it; any other is
// decoded and encoded again.
// The elements are read where they stand in `doc`: a copy of the list would
// cost about as much as parsing it.
void ReadTasks(Reader& r, const Json& doc, std::vector<std::optional<Entry>>& out,
               std::vector<keptTask>* kept) {
  const Json* found = doc.is_object() ? base::Field(doc, "tasks") : nullptr;
  if (found == nullptr || found->is_null()) return;
  const Json& tasks = *found;
  if (!tasks.is_array()) return r.Note(base::JsonTypeError(tasks, "[]*task.Entry"));
  for (const Json& item : tasks) {
    if (item.is_null()) {
      if (kept != nullptr) {
        kept->emplace_back();
      } else {
        out.emplace_back();
      }
      continue;
    }
    if (kept != nullptr) {
      if (auto held = KeepCanonical(item)) {
        kept->push_back(std::move(*held));
        continue;
      }
    }
    Entry entry;
    if (auto ok = FromJson(item, entry); !ok) return r.Note(ok.error());
    if (kept != nullptr) {
      kept->push_back(KeepTask(std::move(entry)));
    } else {
      out.emplace_back(std::move(entry));
    }
  }
}

base::Result<IndexDocument> IndexFromText(std::string_view text,
                                          std::vector<keptTask>* kept = nullptr) {
  auto parsed = base::Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  IndexDocument doc;
  auto ok = DecodeRecord(*parsed, "file.indexDocument", doc, [&](Reader& r, IndexDocument& v) {
    r.String("kind", v.Kind);
    r.Int("version", v.Version);
    r.Record("session", v.Session);
    r.Time("updated_at", v.UpdatedAt);
    ReadTasks(r, *parsed, v.Tasks, kept);
    r.Map("metadata", v.Metadata);
  });
  if (!ok) return std::unexpected(ok.error());
  return doc;
}

// The element ids and times PlaceEntry reads, of a decoded index and of a
// kept one.
bool Present(const std::optional<Entry>& task) {
  return task.has_value();
}
bool Present(const keptTask& task) {
  return !task.Null;
}
const std::string& TaskIDOf(const std::optional<Entry>& task) {
  return task->TaskID;
}
const std::string& TaskIDOf(const keptTask& task) {
  return task.TaskID;
}
base::Time UpdatedAtOf(const std::optional<Entry>& task) {
  return task->UpdatedAt;
}
base::Time UpdatedAtOf(const keptTask& task) {
  return task.UpdatedAt;
}
std::string_view StateOf(const std::optional<Entry>& task) {
  return task->State;
}
std::string_view StateOf(const keptTask& task) {
  return task.State;
}
std::int64_t TurnOf(const std::optional<Entry>& task) {
  return TurnSeqOf(task->Spec);
}
std::int64_t TurnOf(const keptTask& task) {
  return task.Turn;
}

// Stores `entry` among `tasks` as every writer and reader of an index does:
// in place of the element with its id (or last), then the entries sorted
// newest update first while null elements keep their places. Answers where
// the entry landed.
template <typename Task>
std::size_t PlaceEntry(std::vector<Task>& tasks, Task entry) {
  std::size_t changed = tasks.size();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (Present(tasks[i]) && base::TrimSpace(TaskIDOf(tasks[i])) == TaskIDOf(entry)) {
      changed = i;
      break;
    }
  }
  if (changed == tasks.size()) tasks.emplace_back();
  tasks[changed] = std::move(entry);

  std::vector<std::size_t> slots;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (Present(tasks[i])) slots.push_back(i);
  }
  std::vector<std::size_t> sorted = slots;
  std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
    return UpdatedAtOf(tasks[a]).After(UpdatedAtOf(tasks[b]));
  });
  // Slot i takes the element now at from[i]. The permutation is applied in
  // place, cycle by cycle: a fresh copy of a long index on every upsert
  // would cost a new large block (and its page faults) each time.
  std::vector<std::size_t> from(tasks.size());
  for (std::size_t i = 0; i < from.size(); ++i) from[i] = i;
  std::size_t landed = changed;
  for (std::size_t k = 0; k < slots.size(); ++k) {
    from[slots[k]] = sorted[k];
    if (sorted[k] == changed) landed = slots[k];
  }
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (from[i] == i) continue;
    Task held = std::move(tasks[i]);
    std::size_t j = i;
    for (;;) {
      const std::size_t k = from[j];
      from[j] = j;
      if (k == i) {
        tasks[j] = std::move(held);
        break;
      }
      tasks[j] = std::move(tasks[k]);
      j = k;
    }
  }
  return landed;
}

// The journal beside an index ("<session>.index.log"): the entries stored
// since the index was last written whole, one line each. Its first line names
// the index it extends by inode and size, so that a journal whose changes a
// whole write already took in (the writer died before removing it) is passed
// over.
std::string EncodeJournalBase(const base::FileInfo& index) {
  Json line = Json::object();
  line["kind"] = kJournalKind;
  line["version"] = kIndexVersion;
  line["index_ino"] = index.ino;
  line["index_size"] = index.size;
  return line.dump() + "\n";
}

bool JournalExtends(std::string_view first_line, const base::FileInfo& index) {
  auto parsed = base::Parse(first_line);
  if (!parsed || !parsed->is_object()) return false;
  const Json& j = *parsed;
  auto is = [&](const char* key, auto want) {
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() && it->template get<decltype(want)>() == want;
  };
  auto kind = j.find("kind");
  return kind != j.end() && kind->is_string() && kind->get<std::string>() == kJournalKind &&
         is("version", kIndexVersion) && is("index_ino", index.ino) && is("index_size", index.size);
}

base::Result<std::string> EncodeChange(const Entry& entry, base::Time updated_at) {
  Json line = Json::object();
  line["updated_at"] = updated_at.FormatRFC3339Nano();
  line["task"] = ToJson(entry);
  auto text = base::Marshal(line);
  if (!text) return std::unexpected(text.error());
  return *text + "\n";
}

struct Change {
  base::Time UpdatedAt;
  Entry Task;
};

base::Result<Change> DecodeChange(std::string_view line) {
  auto parsed = base::Parse(line);
  if (!parsed) return std::unexpected(parsed.error());
  Change change;
  Json task;
  auto ok = DecodeRecord(*parsed, "file.indexChange", change, [&](Reader& r, Change& v) {
    r.Time("updated_at", v.UpdatedAt);
    r.Raw("task", task);
  });
  if (!ok) return std::unexpected(ok.error());
  if (auto read = FromJson(task, change.Task); !read) return std::unexpected(read.error());
  return change;
}

// ---------------------------------------------------------------------------
// Blob records

Json BlobToJson(const BlobRecord& rec) {
  Json out = Json::object();
  out["id"] = rec.ID;
  out["kind"] = rec.Kind;
  out["task_id"] = rec.TaskID;
  out["stream"] = rec.Stream;
  out["text"] = rec.Text;
  out["created_at"] = rec.CreatedAt.FormatRFC3339Nano();
  return out;
}

base::Result<BlobRecord> BlobFromText(std::string_view text) {
  auto parsed = base::Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  BlobRecord rec;
  auto ok = DecodeRecord(*parsed, "file.blobRecord", rec, [](Reader& r, BlobRecord& v) {
    r.String("id", v.ID);
    r.String("kind", v.Kind);
    r.String("task_id", v.TaskID);
    r.String("stream", v.Stream);
    r.String("text", v.Text);
    r.Time("created_at", v.CreatedAt);
  });
  if (!ok) return std::unexpected(ok.error());
  return rec;
}

// The result's value under `key` when it is text; anything else counts as empty.
std::string ResultString(const base::JSONMap& result, const char* key) {
  const Json& obj = result.Get();
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Records by trimmed id; a later line with the same id wins. A line that
// does not decode is passed over: one damaged record must not hide the
// session's other output, nor keep new records from being stored after it.
BlobMap BlobsFromText(std::string_view text) {
  BlobMap out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string line =
        base::TrimSpace(rest.substr(0, nl == std::string_view::npos ? rest.size() : nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto rec = BlobFromText(line);
    if (!rec) continue;
    std::string id = base::TrimSpace(rec->ID);
    out.insert_or_assign(std::move(id), std::move(*rec));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Files of one session

// The versions of an index and its journal that were read.
struct IndexState {
  base::FileInfo File;                    // the index
  std::optional<base::FileInfo> Journal;  // none when there was none
  bool JournalExtends = false;            // it names the index: its changes apply in order
  std::int64_t JournalEnd = 0;            // just past the last line applied
};

// Whether `next`, a record of a journal that does not extend its index (the
// index was copied or restored, or a whole write took the journal in and its
// writer died before removing it), takes the place of `stored`, the index's
// record of that task. Such a journal's records are weighed by their ids and
// times, not by their place: a later record wins, and an earlier one only
// when it is stronger (a later turn, or a stronger state within one turn),
// so an end written with an older snapshot's time is not lost; an end is
// never weakened.
template <typename Task>
bool MergesOver(const Task& stored, const Entry& next) {
  const std::int64_t stored_turn = TurnOf(stored);
  const std::int64_t next_turn = TurnSeqOf(next.Spec);
  if (!MayReplace(StateOf(stored), stored_turn, next.State, next_turn)) return false;
  const bool stronger =
      next_turn > stored_turn || StateRank(next.State) > StateRank(StateOf(stored));
  return stronger || !next.UpdatedAt.Before(UpdatedAtOf(stored));
}

// Places a record of a journal that does not extend its index, as
// MergesOver allows.
template <typename Task>
void MergeEntry(std::vector<Task>& tasks, Entry next, Task (*keep)(Entry)) {
  const std::string id = base::TrimSpace(next.TaskID);
  for (const Task& task : tasks) {
    if (!Present(task) || base::TrimSpace(TaskIDOf(task)) != id) continue;
    if (!MergesOver(task, next)) return;
    break;
  }
  PlaceEntry(tasks, keep(std::move(next)));
}

std::optional<Entry> AsElement(Entry entry) {
  return entry;
}
keptTask AsKept(Entry entry) {
  return KeepTask(std::move(entry));
}

// Applies the complete `lines` of a journal, which start at offset `from`,
// passing over a line that does not decode (the entries of the lines after
// it are as good as any). Answers the offset just past the lines.
// With `kept`, the entries are placed there, as a kept index holds them.
// With `session_id`, the journal does not extend the index: only the records
// of that session are taken, each as MergeEntry weighs it.
std::int64_t ApplyJournal(IndexDocument& doc, std::vector<keptTask>* kept, std::string_view lines,
                          std::int64_t from, const std::string* session_id = nullptr) {
  std::int64_t end = from;
  while (!lines.empty()) {
    const std::size_t nl = lines.find('\n');
    auto change = DecodeChange(lines.substr(0, nl));
    end += static_cast<std::int64_t>(nl + 1);
    lines.remove_prefix(nl + 1);
    if (!change) continue;
    if (session_id == nullptr) {
      doc.UpdatedAt = change->UpdatedAt;
      if (kept != nullptr) {
        PlaceEntry(*kept, KeepTask(std::move(change->Task)));
      } else {
        PlaceEntry(doc.Tasks, std::optional<Entry>(std::move(change->Task)));
      }
      continue;
    }
    // A journal of another session (a copy put it here) holds nothing of this one.
    if (base::TrimSpace(change->Task.Session.SessionID) != *session_id) continue;
    if (change->UpdatedAt.After(doc.UpdatedAt)) doc.UpdatedAt = change->UpdatedAt;
    if (kept != nullptr) {
      MergeEntry(*kept, std::move(change->Task), &AsKept);
    } else {
      MergeEntry(doc.Tasks, std::move(change->Task), &AsElement);
    }
  }
  return end;
}

class SessionFiles {
 public:
  SessionFiles(const std::string& root, std::string_view session_id)
      : session_id_(session_id),
        index_(base::path::Join(root, std::string(session_id) + kIndexSuffix)),
        blobs_(base::path::Join(root, std::string(session_id) + kBlobSuffix)),
        journal_(base::path::Join(root, std::string(session_id) + kJournalSuffix)) {}

  const std::string& IndexPath() const { return index_; }
  const std::string& BlobsPath() const { return blobs_; }
  const std::string& JournalPath() const { return journal_; }

  // The index with the changes of its journal applied. A missing index is an
  // error for which base::IsNotExist holds. `state` describes the files read.
  // With `kept`, the elements go there as a kept index holds them, and not
  // into the document.
  base::Result<IndexDocument> ReadIndex(IndexState* state = nullptr,
                                        std::vector<keptTask>* kept = nullptr) const {
    for (int attempt = 1;; ++attempt) {
      IndexState read;
      auto text = base::ReadFile(index_, read.File);
      if (!text) return std::unexpected(text.error());
      auto journal = base::ReadLogLines(journal_, 0);
      if (!journal) return std::unexpected(journal.error());
      auto again = base::Stat(index_);
      if (attempt < kReadAttempts && (!again || !base::SameFileVersion(read.File, *again))) {
        continue;
      }
      if (kept != nullptr) kept->clear();
      auto doc = IndexFromText(*text, kept);
      if (!doc) return std::unexpected(doc.error());
      if (*journal) {
        const base::LogLines& j = **journal;
        read.Journal = j.File;
        const std::size_t first = j.Lines.find('\n');
        read.JournalExtends = first != std::string::npos &&
                              JournalExtends(std::string_view(j.Lines).substr(0, first), read.File);
        // A journal that names another index still holds records found
        // nowhere else when the index was copied: they are weighed against
        // the index's (the next upsert writes the index whole with them).
        if (first != std::string::npos) {
          read.JournalEnd = ApplyJournal(*doc, kept, std::string_view(j.Lines).substr(first + 1),
                                         static_cast<std::int64_t>(first + 1),
                                         read.JournalExtends ? nullptr : &session_id_);
        }
      }
      if (state != nullptr) *state = std::move(read);
      return doc;
    }
  }

  // A missing file gives no records. A last line without its line feed is
  // one a writer did not finish, and left out.
  base::Result<BlobMap> ReadBlobs(base::FileInfo* info = nullptr,
                                  std::int64_t* end = nullptr) const {
    auto read = base::ReadLogLines(blobs_, 0);
    if (!read) return std::unexpected(read.error());
    if (!*read) return BlobMap{};
    if (info != nullptr) *info = (*read)->File;
    if (end != nullptr) *end = (*read)->End;
    return BlobsFromText((*read)->Lines);
  }

 private:
  std::string session_id_;
  std::string index_;
  std::string blobs_;
  std::string journal_;
};

// ---------------------------------------------------------------------------
// Files kept between upserts
//
// An upsert costs what it changes, not the number of the session's tasks:
// the store keeps the files it last wrote in their encoded parts, each with
// the identity of the file version it matches, and writes the parts it did
// not change as they are. What is kept is what a reader of that version
// decodes and would encode again (a value set in memory can encode
// differently before its first read: invalid UTF-8, say).

constexpr std::size_t kMaxKeptFiles = 16;
constexpr std::size_t kMaxKeptBytes = std::size_t{64} << 20;
// An index with each element encoded two levels deep ("null" for a null one).
struct KeptIndex {
  base::FileInfo File;  // the index
  IndexState State;     // the index and journal this matches
  IndexDocument Doc;    // all but its elements, which are in Tasks
  std::vector<keptTask> Tasks;

  // The entries' texts take about as much memory as the files' text, which
  // a whole write copies from them.
  std::size_t Bytes() const { return static_cast<std::size_t>(State.File.size + State.JournalEnd); }
};

// A blob file with each record's line, by trimmed id.
struct KeptBlobs {
  base::FileInfo File;
  std::int64_t End = 0;  // just past the last complete line
  std::map<std::string, std::string> Lines;

  std::size_t Bytes() const {
    std::size_t n = 0;
    for (const auto& [id, line] : Lines) n += id.size() + line.size();
    return n;
  }
};

// The entry of a present element, as a reader of the index decodes it.
base::Result<Entry> DecodeKeptTask(const keptTask& task) {
  if (task.Decoded) return CloneEntry(*task.Decoded);
  auto parsed = base::Parse(task.Text);
  if (!parsed) return std::unexpected(parsed.error());
  Entry entry;
  if (auto ok = FromJson(*parsed, entry); !ok) return std::unexpected(ok.error());
  return entry;
}

// What surrounds an index's elements, as MarshalIndent lays out IndexToJson:
// the members before "tasks" and the metadata after them, each encoded as a
// record of its own (kept whole too, so that it can be read back).
struct IndexFrame {
  std::string Head;  // {kind, version, session, updated_at}
  std::string Tail;  // {metadata}, empty without metadata
};

base::Result<IndexFrame> EncodeFrame(const IndexDocument& doc, base::Time updated_at) {
  Json head = Json::object();
  head["kind"] = doc.Kind;
  head["version"] = doc.Version;
  head["session"] = session::ToJson(doc.Session);
  head["updated_at"] = updated_at.FormatRFC3339Nano();
  IndexFrame frame;
  auto text = base::MarshalIndent(head, "", kIndent);
  if (!text) return std::unexpected(text.error());
  frame.Head = std::move(*text);
  if (!doc.Metadata.Empty()) {
    Json tail = Json::object();
    tail["metadata"] = base::SortKeys(doc.Metadata.Get());
    auto t = base::MarshalIndent(tail, "", kIndent);
    if (!t) return std::unexpected(t.error());
    frame.Tail = std::move(*t);
  }
  return frame;
}

// The members of a record encoded by EncodeFrame, without its braces:
// "\n  \"kind\": ...".
std::string_view Members(std::string_view record) {
  return record.substr(1, record.size() - 3);
}

base::Result<std::unique_ptr<KeptIndex>> LoadIndex(const SessionFiles& files) {
  auto kept = std::make_unique<KeptIndex>();
  auto doc = files.ReadIndex(&kept->State, &kept->Tasks);
  if (!doc) return std::unexpected(doc.error());
  kept->File = kept->State.File;
  kept->Doc = std::move(*doc);
  return kept;
}

base::Result<std::unique_ptr<KeptBlobs>> LoadBlobs(const SessionFiles& files) {
  auto kept = std::make_unique<KeptBlobs>();
  auto blobs = files.ReadBlobs(&kept->File, &kept->End);
  if (!blobs) return std::unexpected(blobs.error());
  for (const auto& [id, rec] : *blobs) {
    auto line = base::Marshal(BlobToJson(rec));
    if (!line) return std::unexpected(line.error());
    kept->Lines.emplace(id, std::move(*line));
  }
  return kept;
}

// Moves the final output of a finished task into the session's blob file and
// answers the result keys ("stdout_blob", "stderr_blob") of the records made.
// The file holds one compact record a line and is only ever appended to.
base::Result<std::map<std::string, std::string>> WriteFinalBlobs(
    const std::string& root, const SessionFiles& files, const Entry& entry, base::Time now,
    base::FileCache<KeptBlobs>& cache) {
  std::map<std::string, std::string> ids;
  if (entry.Result.IsAbsent() || entry.Running) return ids;
  std::string texts[2];
  bool any = false;
  for (int i = 0; i < 2; ++i) {
    texts[i] = ResultString(entry.Result, kStreams[i].stream);
    any = any || !base::TrimSpace(texts[i]).empty();
  }
  if (!any) return ids;

  KeptBlobs* kept = cache.Fresh(files.BlobsPath());
  std::unique_ptr<KeptBlobs> loaded;
  if (kept == nullptr) {
    auto read = LoadBlobs(files);
    if (!read) return std::unexpected(read.error());
    loaded = std::move(*read);
    kept = loaded.get();
  }
  std::map<std::string, std::string> added;  // by id, the new records' lines
  for (int i = 0; i < 2; ++i) {
    if (base::TrimSpace(texts[i]).empty()) continue;
    BlobRecord rec{
        .ID = base::Sprintf("blob-%s-%s-final", entry.TaskID, kStreams[i].stream),
        .Kind = kBlobKind,
        .TaskID = entry.TaskID,
        .Stream = kStreams[i].stream,
        .Text = std::move(texts[i]),
        .CreatedAt = now,
    };
    auto line = base::Marshal(BlobToJson(rec));
    if (!line) return std::unexpected(line.error());
    ids[kStreams[i].blob_key] = rec.ID;
    added.insert_or_assign(rec.ID, std::move(*line));
  }

  // The new lines go at the end, where a reader takes the later of two lines
  // with one id; a line a writer left unfinished is cut off first.
  std::string lines;
  for (const auto& [id, line] : added) lines.append(line).push_back('\n');
  if (auto ok = base::EnsurePrivateDir(root); !ok) return std::unexpected(ok.error());
  base::FileInfo written;
  if (auto ok = base::AppendLogLines(files.BlobsPath(), kept->End, lines, written, kFileMode);
      !ok) {
    return std::unexpected(ok.error());
  }
  kept->End = written.size;

  for (const auto& [id, line] : added) {
    auto rec = BlobFromText(line);
    auto settled = rec ? base::Marshal(BlobToJson(*rec)) : base::Result<std::string>();
    if (!rec || !settled) {
      // The next upsert reads the file instead.
      cache.Forget(files.BlobsPath());
      return ids;
    }
    kept->Lines.insert_or_assign(base::TrimSpace(rec->ID), std::move(*settled));
  }
  kept->File = written;
  if (loaded) cache.Keep(files.BlobsPath(), std::move(loaded));
  return ids;
}

// The kept index when neither it nor its journal changed since, else null.
KeptIndex* FreshIndex(base::FileCache<KeptIndex>& cache, const SessionFiles& files) {
  KeptIndex* kept = cache.Fresh(files.IndexPath());
  if (kept == nullptr) return nullptr;
  auto journal = base::Stat(files.JournalPath());
  const bool same =
      journal ? kept->State.Journal && base::SameFileVersion(*kept->State.Journal, *journal)
              : base::IsNotExist(journal.error()) && !kept->State.Journal;
  if (same) return kept;
  cache.Forget(files.IndexPath());
  return nullptr;
}

// The kept value for `path` when the file is still that version, else the
// file read again by `load` and kept from now on.
template <typename T, typename Load>
base::Result<T*> KeptOrLoad(base::FileCache<T>& cache, const std::string& path, Load load) {
  if (T* kept = cache.Fresh(path)) return kept;
  auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  return cache.Keep(path, std::move(*loaded));
}

// A copy of a stored entry with its final output read back from the blob file.
base::Result<Entry> HydrateEntry(const SessionFiles& files, Entry entry,
                                 base::FileCache<KeptBlobs>& cache) {
  std::string ids[2];
  bool any = false;
  for (int i = 0; i < 2; ++i) {
    ids[i] = ResultString(entry.Result, kStreams[i].blob_key);
    any = any || !ids[i].empty();
  }
  if (!any) return entry;

  auto blobs = KeptOrLoad(cache, files.BlobsPath(), [&] { return LoadBlobs(files); });
  if (!blobs) return std::unexpected(blobs.error());
  Json& result = entry.Result.Mutable();
  if (!result.is_object()) result = Json::object();
  for (int i = 0; i < 2; ++i) {
    if (ids[i].empty()) continue;
    auto it = (*blobs)->Lines.find(ids[i]);
    if (it == (*blobs)->Lines.end()) continue;
    auto rec = BlobFromText(it->second);
    if (!rec) return std::unexpected(rec.error());
    result[kStreams[i].stream] = std::move(rec->Text);
  }
  return entry;
}

// The session's index, read through the kept copy while its file stays the
// same.
base::Result<KeptIndex*> ReadIndexKept(base::FileCache<KeptIndex>& cache, const SessionFiles& files) {
  if (KeptIndex* kept = FreshIndex(cache, files)) return kept;
  auto loaded = LoadIndex(files);
  if (!loaded) return std::unexpected(loaded.error());
  return cache.Keep(files.IndexPath(), std::move(*loaded));
}

// Writes the kept index whole, as of `updated_at`, and removes its journal.
// The element at `landed`, when given, is written as `landed_text` (as it
// was encoded, where the kept text is what a reader of it encodes again).
// False when the kept copy no longer matches what a reader decodes and has
// to be forgotten.
base::Result<bool> WriteWholeIndex(const SessionFiles& files, KeptIndex& kept,
                                   base::Time updated_at, std::size_t landed,
                                   std::string_view landed_text) {
  auto frame = EncodeFrame(kept.Doc, updated_at);
  if (!frame) return std::unexpected(frame.error());
  // Held texts are written as they are; only an element held decoded is
  // encoded here.
  std::vector<std::string> encoded(kept.Tasks.size());
  std::vector<std::string_view> pieces = {
      std::string_view(frame->Head).substr(0, frame->Head.size() - 2), kTasksKey, kTasksOpen};
  for (std::size_t p = 0; p < kept.Tasks.size(); ++p) {
    if (p > 0) pieces.push_back(kTaskSeparator);
    const keptTask& task = kept.Tasks[p];
    if (p == landed) {
      pieces.push_back(landed_text);
    } else if (!task.Decoded) {
      pieces.push_back(task.Text);
    } else {
      auto text = EncodeTask(CloneEntry(*task.Decoded));
      if (!text) return std::unexpected(text.error());
      encoded[p] = std::move(*text);
      pieces.push_back(encoded[p]);
    }
  }
  pieces.push_back(kTasksClose);
  if (!frame->Tail.empty()) pieces.insert(pieces.end(), {",", Members(frame->Tail)});
  pieces.push_back(kEnd);
  base::FileInfo written;
  if (auto ok = base::WriteFileAtomic(files.IndexPath(), pieces, kFileMode, &written); !ok) {
    return std::unexpected(ok.error());
  }
  // The journal's changes are in the index now; a journal left behind by a
  // failure here names the old index and is passed over.
  if (auto ok = base::Remove(files.JournalPath()); !ok && !base::IsNotExist(ok.error())) {
    return std::unexpected(ok.error());
  }
  kept.File = written;
  kept.State = IndexState{
      .File = written, .Journal = std::nullopt, .JournalExtends = false, .JournalEnd = 0};

  // What a reader of the new file decodes of the frame.
  auto head = IndexFromText(frame->Head);
  auto tail = frame->Tail.empty() ? base::Result<IndexDocument>() : IndexFromText(frame->Tail);
  if (!head || !tail) return false;
  kept.Doc.Kind = std::move(head->Kind);
  kept.Doc.Version = head->Version;
  kept.Doc.Session = std::move(head->Session);
  kept.Doc.UpdatedAt = head->UpdatedAt;
  kept.Doc.Metadata = std::move(tail->Metadata);
  return true;
}

// The index's element with this id, if any.
template <typename Task>
const Task* FindTask(const std::vector<Task>& tasks, std::string_view task_id) {
  for (const Task& task : tasks) {
    if (Present(task) && base::TrimSpace(TaskIDOf(task)) == task_id) return &task;
  }
  return nullptr;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// The index and blob files this store last read or wrote, by path. The cache
// types are file-local; compiled inside a unity batch g++ takes this file for a
// header and warns about them, so the warning is off for this definition only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
struct Store::Kept {
  base::FileCache<KeptIndex> Indexes{kMaxKeptFiles, kMaxKeptBytes};
  base::FileCache<KeptBlobs> Blobs{kMaxKeptFiles, kMaxKeptBytes};
  std::set<std::string> Journaled;  // sessions whose index this store journaled
  std::set<std::string> Swept;      // sessions whose stale copies this store removed
};
#pragma GCC diagnostic pop

Store::Store(std::string root_dir, std::shared_ptr<base::Clock> clock)
    : root_dir_(std::move(root_dir)),
      clock_(clock ? std::move(clock) : base::SystemClock()),
      kept_(std::make_unique<Kept>()) {}

// Each index this store changed through its journal is written whole, so
// that at rest the index alone is complete, as a reader of one file expects.
Store::~Store() {
  if (kept_->Journaled.empty()) return;
  auto file_lock = base::FileLock::Acquire(base::path::Join(root_dir_, kLockFileName));
  if (!file_lock) return;
  for (const std::string& session_id : kept_->Journaled) {
    const SessionFiles files(root_dir_, session_id);
    auto kept = ReadIndexKept(kept_->Indexes, files);
    // Another store may have folded it already.
    if (!kept || !(*kept)->State.JournalExtends) continue;
    (void)WriteWholeIndex(files, **kept, (*kept)->Doc.UpdatedAt, std::string::npos, {});
  }
}

std::shared_ptr<Store> NewStore(std::string_view root_dir, std::shared_ptr<base::Clock> clock) {
  std::string root = base::TrimSpace(root_dir);
  if (root.empty()) root = base::path::Join(base::TempDir(), "nuvrel-sdk-tasks");
  return std::make_shared<Store>(std::move(root), std::move(clock));
}

base::Status Store::Upsert(const base::Context& /*ctx*/, const std::optional<Entry>& in) {
  if (!in) return base::Ok();
  Entry entry = CloneEntry(*in);
  const std::string session_id = entry.Session.SessionID;
  if (entry.TaskID.empty() || session_id.empty()) {
    return std::unexpected(base::Error::New("sdk/task/file: task_id and session_id are required"));
  }
  if (auto ok = CheckSessionID(session_id); !ok) return ok;
  if (auto ok = CheckID("task_id", entry.TaskID); !ok) return ok;

  std::lock_guard lock(mu_);
  // Other processes (and other stores of this one) on the same root wait on
  // the lock file from this read to the last write.
  if (auto ok = base::EnsurePrivateDir(root_dir_); !ok) return ok;
  auto file_lock = base::FileLock::Acquire(base::path::Join(root_dir_, kLockFileName));
  if (!file_lock) return std::unexpected(file_lock.error());
  const SessionFiles files(root_dir_, session_id);
  // Copies of the index and its journal that a writer killed while replacing
  // them left behind; every writer of them holds the lock, so none is under
  // way. Left behind, they cost only room.
  if (kept_->Swept.insert(session_id).second) {
    const std::string names[] = {base::path::Base(files.IndexPath()),
                                 base::path::Base(files.JournalPath())};
    (void)base::RemoveStaleTemps(root_dir_, names);
  }
  KeptIndex* kept = FreshIndex(kept_->Indexes, files);
  std::unique_ptr<KeptIndex> loaded;
  bool on_disk = true;
  if (kept == nullptr) {
    auto read = LoadIndex(files);
    if (!read) {
      if (!base::IsNotExist(read.error())) return std::unexpected(read.error());
      on_disk = false;
      read = std::make_unique<KeptIndex>();
      (*read)->Doc = IndexDocument{
          .Kind = kIndexKind,
          .Version = kIndexVersion,
          .Session = entry.Session,
          .UpdatedAt = clock_->Now(),
          .Tasks = {},
          .Metadata = {},
      };
    }
    loaded = std::move(*read);
    kept = loaded.get();
  }

  // Under the lock, against the index as every writer has left it: an end
  // stored by any process is not undone by a weaker record written later.
  if (const keptTask* stored = FindTask(kept->Tasks, entry.TaskID);
      stored != nullptr &&
      !MayReplace(stored->State, stored->Turn, entry.State, TurnSeqOf(entry.Spec))) {
    if (loaded) kept_->Indexes.Keep(files.IndexPath(), std::move(loaded));
    return base::Ok();
  }

  auto blob_ids = WriteFinalBlobs(root_dir_, files, entry, clock_->Now(), kept_->Blobs);
  if (!blob_ids) return std::unexpected(blob_ids.error());
  if (!blob_ids->empty()) {
    Json& result = entry.Result.Mutable();
    if (!result.is_object()) result = Json::object();
    for (const auto& [key, id] : *blob_ids) result[key] = id;
    result.erase("stdout");
    result.erase("stderr");
  }

  const base::Time now = clock_->Now();
  auto entry_text = EncodeTask(entry);
  if (!entry_text) return std::unexpected(entry_text.error());
  // What a reader of the stored entry decodes, and encodes again.
  auto decoded = base::Parse(*entry_text);
  Entry stored;
  auto settled = decoded ? FromJson(*decoded, stored) : base::Status();
  // Kept only when a later whole write can encode it again.
  auto again = decoded && settled ? EncodeTask(stored) : base::Result<std::string>();
  bool keep = again.has_value();
  keptTask held =
      keep ? KeepTask(std::move(stored), std::move(*again)) : KeepTask(CloneEntry(entry));

  // The change goes to the journal while the journal stays within its share
  // of the index, so that the bytes written over a session stay a few times
  // what its files finally hold; past that the index is written whole.
  auto change = EncodeChange(entry, now);
  if (!change) return std::unexpected(change.error());
  IndexState& state = kept->State;
  const std::string base_line =
      state.JournalExtends ? std::string() : EncodeJournalBase(state.File);
  const std::int64_t journal =
      (state.JournalExtends ? state.JournalEnd : static_cast<std::int64_t>(base_line.size())) +
      static_cast<std::int64_t>(change->size());
  // A journal that names another index is not extended: the index is
  // written whole with the records taken from it, and the journal goes.
  const bool foreign = state.Journal.has_value() && !state.JournalExtends;
  if (on_disk && !foreign && journal <= std::max(kJournalFloor, state.File.size / 2)) {
    base::FileInfo written;
    if (state.JournalExtends) {
      if (auto ok = base::AppendLogLines(files.JournalPath(), state.JournalEnd, *change, written);
          !ok) {
        return ok;
      }
    } else {
      // There is no journal yet: a new one begins, written whole so that no
      // reader sees it without its first line.
      const std::vector<std::string_view> pieces = {base_line, *change};
      if (auto ok = base::WriteFileAtomic(files.JournalPath(), pieces, kFileMode, &written); !ok) {
        return ok;
      }
    }
    kept_->Journaled.insert(session_id);
    state.Journal = written;
    state.JournalExtends = true;
    state.JournalEnd = written.size;
    PlaceEntry(kept->Tasks, std::move(held));
    kept->Doc.UpdatedAt = now;
  } else {
    const std::size_t landed = PlaceEntry(kept->Tasks, std::move(held));
    auto whole = WriteWholeIndex(files, *kept, now, landed, *entry_text);
    if (!whole || !*whole) keep = false;
    if (!whole) {
      kept_->Indexes.Forget(files.IndexPath());
      return std::unexpected(whole.error());
    }
    kept_->Journaled.erase(session_id);
  }
  if (!keep) {
    kept_->Indexes.Forget(files.IndexPath());
    return base::Ok();
  }
  if (loaded) kept_->Indexes.Keep(files.IndexPath(), std::move(loaded));
  return base::Ok();
}

base::Result<Entry> Store::Get(const base::Context& /*ctx*/, std::string_view task_id) {
  const std::string id = base::TrimSpace(task_id);
  if (id.empty()) return std::unexpected(base::Error::New("sdk/task/file: task_id is required"));
  if (auto ok = CheckID("task_id", id); !ok) return std::unexpected(ok.error());
  const std::string not_found = base::Sprintf("sdk/task/file: task %q not found", id);

  std::lock_guard lock(mu_);
  auto names = base::ReadDir(root_dir_);
  if (!names) {
    if (base::IsNotExist(names.error())) return std::unexpected(base::Error::New(not_found));
    return std::unexpected(names.error());
  }
  // Indexes that could not be read are passed over; their errors ride along
  // with a not-found answer for whoever wants to look.
  std::vector<base::Error> skipped;
  for (const base::DirEntry& dirent : *names) {
    if (dirent.IsDir() || !HasSuffix(dirent.name, kIndexSuffix)) continue;
    const std::string_view session_id =
        std::string_view(dirent.name).substr(0, dirent.name.size() - (sizeof(kIndexSuffix) - 1));
    const SessionFiles files(root_dir_, session_id);
    // Indexes kept are used; the others are only looked through, which costs
    // less than keeping them (the runtime looks within one session).
    const KeptIndex* kept = FreshIndex(kept_->Indexes, files);
    std::optional<IndexDocument> read;
    if (kept == nullptr) {
      auto doc = files.ReadIndex();
      if (!doc) {
        skipped.push_back(doc.error());
        continue;
      }
      read = std::move(*doc);
    }
    if (kept != nullptr) {
      if (const keptTask* task = FindTask(kept->Tasks, id)) {
        auto entry = DecodeKeptTask(*task);
        if (!entry) return std::unexpected(entry.error());
        return HydrateEntry(files, std::move(*entry), kept_->Blobs);
      }
    } else if (const std::optional<Entry>* task = FindTask(read->Tasks, id)) {
      return HydrateEntry(files, CloneEntry(**task), kept_->Blobs);
    }
  }
  return std::unexpected(base::Error::Wrap(not_found, skipped));
}

base::Result<Entry> Store::GetInSession(const base::Context& /*ctx*/,
                                        const session::SessionRef& ref,
                                        std::string_view task_id) {
  const std::string id = base::TrimSpace(task_id);
  if (id.empty()) return std::unexpected(base::Error::New("sdk/task/file: task_id is required"));
  if (auto ok = CheckID("task_id", id); !ok) return std::unexpected(ok.error());
  const std::string session_id = base::TrimSpace(ref.SessionID);
  if (auto ok = CheckSessionID(session_id); !ok) return std::unexpected(ok.error());

  std::lock_guard lock(mu_);
  const SessionFiles files(root_dir_, session_id);
  auto index = ReadIndexKept(kept_->Indexes, files);
  const std::string not_found = base::Sprintf("sdk/task/file: task %q not found", id);
  if (!index) {
    if (base::IsNotExist(index.error())) return std::unexpected(base::Error::New(not_found));
    return std::unexpected(base::Error::Wrap(not_found, {index.error()}));
  }
  if (const keptTask* task = FindTask((*index)->Tasks, id)) {
    auto entry = DecodeKeptTask(*task);
    if (!entry) return std::unexpected(entry.error());
    return HydrateEntry(files, std::move(*entry), kept_->Blobs);
  }
  return std::unexpected(base::Error::New(not_found));
}

base::Result<std::vector<Entry>> Store::ListSession(const base::Context& /*ctx*/,
                                                    const session::SessionRef& ref) {
  const std::string session_id = base::TrimSpace(ref.SessionID);
  if (auto ok = CheckSessionID(session_id); !ok) return std::unexpected(ok.error());

  std::lock_guard lock(mu_);
  auto index = ReadIndexKept(kept_->Indexes, SessionFiles(root_dir_, session_id));
  std::vector<Entry> out;
  if (!index) {
    if (base::IsNotExist(index.error())) return out;
    return std::unexpected(index.error());
  }
  for (const keptTask& task : (*index)->Tasks) {
    if (task.Null) continue;
    auto entry = DecodeKeptTask(task);
    if (!entry) return std::unexpected(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

base::Result<SessionSummary> Store::SummarizeSession(const base::Context& /*ctx*/,
                                                     const session::SessionRef& ref) {
  const std::string session_id = base::TrimSpace(ref.SessionID);
  if (auto ok = CheckSessionID(session_id); !ok) return std::unexpected(ok.error());

  std::lock_guard lock(mu_);
  auto index = ReadIndexKept(kept_->Indexes, SessionFiles(root_dir_, session_id));
  SessionSummary out;
  if (!index) {
    if (base::IsNotExist(index.error())) return out;
    return std::unexpected(index.error());
  }
  for (const keptTask& task : (*index)->Tasks) {
    if (task.Null) continue;
    ++out.Entries;
    out.LastTaskNumber = std::max(out.LastTaskNumber, task.Number);
    if (task.Running) {
      out.Running.push_back({.TaskID = base::TrimSpace(task.TaskID), .Owner = task.Owner});
    }
  }
  return out;
}

}  // namespace nuvrel::sdk::task::file
