#include "sdk/task/file/store.h"

#include <algorithm>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/fs/file_lock.h"
#include "base/fs/fs.h"
#include "base/fs/path_error.h"
#include "base/json/json.h"
#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "base/json/record_reader.h"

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
  model::JSONMap Metadata;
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

// The index's tasks. A null element stays in place as an absent entry (the
// reader's List would turn it into an empty one, which a write-back would
// then store); an element that does not decode fails the whole index.
void ReadTasks(Reader& r, std::vector<std::optional<Entry>>& out) {
  Json tasks;
  r.Raw("tasks", tasks);
  if (tasks.is_null()) return;
  if (!tasks.is_array()) return r.Note(base::JsonTypeError(tasks, "[]*task.Entry"));
  for (const Json& item : tasks) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    Entry entry;
    if (auto ok = FromJson(item, entry); !ok) return r.Note(ok.error());
    out.emplace_back(std::move(entry));
  }
}

Json IndexToJson(const IndexDocument& doc) {
  Json out = Json::object();
  out["kind"] = doc.Kind;
  out["version"] = doc.Version;
  out["session"] = session::ToJson(doc.Session);
  out["updated_at"] = doc.UpdatedAt.FormatRFC3339Nano();
  Json tasks = Json::array();
  for (const auto& task : doc.Tasks) tasks.push_back(task ? ToJson(*task) : Json());
  out["tasks"] = std::move(tasks);
  if (!doc.Metadata.Empty()) out["metadata"] = base::SortKeys(doc.Metadata.Get());
  return out;
}

base::Result<IndexDocument> IndexFromText(std::string_view text) {
  auto parsed = base::Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  IndexDocument doc;
  auto ok = DecodeRecord(*parsed, "file.indexDocument", doc, [](Reader& r, IndexDocument& v) {
    r.String("kind", v.Kind);
    r.Int("version", v.Version);
    r.Record("session", v.Session);
    r.Time("updated_at", v.UpdatedAt);
    ReadTasks(r, v.Tasks);
    r.Map("metadata", v.Metadata);
  });
  if (!ok) return std::unexpected(ok.error());
  return doc;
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
std::string ResultString(const model::JSONMap& result, const char* key) {
  const Json& obj = result.Get();
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// ---------------------------------------------------------------------------
// Files of one session

class SessionFiles {
 public:
  SessionFiles(const std::string& root, std::string_view session_id)
      : root_(root),
        index_(base::path::Join(root, std::string(session_id) + kIndexSuffix)),
        blobs_(base::path::Join(root, std::string(session_id) + kBlobSuffix)) {}

  // A missing file is an error for which base::IsNotExist holds.
  base::Result<IndexDocument> ReadIndex() const {
    auto text = base::ReadFile(index_);
    if (!text) return std::unexpected(text.error());
    return IndexFromText(*text);
  }

  base::Status WriteIndex(const IndexDocument& doc) const {
    if (auto ok = base::EnsurePrivateDir(root_); !ok) return ok;
    auto bytes = base::MarshalIndent(IndexToJson(doc), "", "  ");
    if (!bytes) return std::unexpected(bytes.error());
    bytes->push_back('\n');
    return base::WriteFileAtomic(index_, *bytes, kFileMode);
  }

  // Records by trimmed id; a later line with the same id wins. A missing file
  // gives no records.
  base::Result<BlobMap> ReadBlobs() const {
    BlobMap out;
    auto text = base::ReadFile(blobs_);
    if (!text) {
      if (base::IsNotExist(text.error())) return out;
      return std::unexpected(text.error());
    }
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      const std::string line =
          base::TrimSpace(rest.substr(0, nl == std::string_view::npos ? rest.size() : nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.empty()) continue;
      auto rec = BlobFromText(line);
      if (!rec) return std::unexpected(rec.error());
      std::string id = base::TrimSpace(rec->ID);
      out.insert_or_assign(std::move(id), std::move(*rec));
    }
    return out;
  }

  // One compact record a line, in ascending id order.
  base::Status WriteBlobs(const BlobMap& blobs) const {
    if (auto ok = base::EnsurePrivateDir(root_); !ok) return ok;
    std::string bytes;
    for (const auto& [id, rec] : blobs) {
      auto line = base::Marshal(BlobToJson(rec));
      if (!line) return std::unexpected(line.error());
      bytes += *line;
      bytes += '\n';
    }
    return base::WriteFileAtomic(blobs_, bytes, kFileMode);
  }

 private:
  const std::string& root_;
  std::string index_;
  std::string blobs_;
};

// Moves the final output of a finished task into the session's blob file and
// answers the result keys ("stdout_blob", "stderr_blob") of the records made.
base::Result<std::map<std::string, std::string>> WriteFinalBlobs(const SessionFiles& files,
                                                                 const Entry& entry,
                                                                 base::Time now) {
  std::map<std::string, std::string> ids;
  if (entry.Result.IsAbsent() || entry.Running) return ids;
  std::string texts[2];
  bool any = false;
  for (int i = 0; i < 2; ++i) {
    texts[i] = ResultString(entry.Result, kStreams[i].stream);
    any = any || !base::TrimSpace(texts[i]).empty();
  }
  if (!any) return ids;

  auto blobs = files.ReadBlobs();
  if (!blobs) return std::unexpected(blobs.error());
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
    ids[kStreams[i].blob_key] = rec.ID;
    std::string id = rec.ID;
    blobs->insert_or_assign(std::move(id), std::move(rec));
  }
  if (auto ok = files.WriteBlobs(*blobs); !ok) return std::unexpected(ok.error());
  return ids;
}

// A copy of a stored entry with its final output read back from the blob file.
base::Result<Entry> HydrateEntry(const SessionFiles& files, const Entry& stored) {
  Entry entry = CloneEntry(stored);
  std::string ids[2];
  bool any = false;
  for (int i = 0; i < 2; ++i) {
    ids[i] = ResultString(entry.Result, kStreams[i].blob_key);
    any = any || !ids[i].empty();
  }
  if (!any) return entry;

  auto blobs = files.ReadBlobs();
  if (!blobs) return std::unexpected(blobs.error());
  Json& result = entry.Result.Mutable();
  if (!result.is_object()) result = Json::object();
  for (int i = 0; i < 2; ++i) {
    if (ids[i].empty()) continue;
    auto it = blobs->find(ids[i]);
    if (it != blobs->end()) result[kStreams[i].stream] = it->second.Text;
  }
  return entry;
}

// Newest update first; null elements keep their places.
void SortTasks(std::vector<std::optional<Entry>>& tasks) {
  std::vector<std::size_t> slots;
  std::vector<Entry> present;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (!tasks[i]) continue;
    slots.push_back(i);
    present.push_back(std::move(*tasks[i]));
  }
  std::stable_sort(present.begin(), present.end(),
                   [](const Entry& a, const Entry& b) { return a.UpdatedAt.After(b.UpdatedAt); });
  for (std::size_t i = 0; i < slots.size(); ++i) tasks[slots[i]] = std::move(present[i]);
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Store::Store(std::string root_dir, std::shared_ptr<base::Clock> clock)
    : root_dir_(std::move(root_dir)), clock_(clock ? std::move(clock) : base::SystemClock()) {}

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
  auto doc = files.ReadIndex();
  if (!doc) {
    if (!base::IsNotExist(doc.error())) return std::unexpected(doc.error());
    doc = IndexDocument{
        .Kind = kIndexKind,
        .Version = kIndexVersion,
        .Session = entry.Session,
        .UpdatedAt = clock_->Now(),
        .Tasks = {},
        .Metadata = {},
    };
  }

  auto blob_ids = WriteFinalBlobs(files, entry, clock_->Now());
  if (!blob_ids) return std::unexpected(blob_ids.error());
  if (!blob_ids->empty()) {
    Json& result = entry.Result.Mutable();
    if (!result.is_object()) result = Json::object();
    for (const auto& [key, id] : *blob_ids) result[key] = id;
    result.erase("stdout");
    result.erase("stderr");
  }

  auto same = std::find_if(doc->Tasks.begin(), doc->Tasks.end(), [&](const auto& task) {
    return task && base::TrimSpace(task->TaskID) == entry.TaskID;
  });
  if (same != doc->Tasks.end()) {
    *same = std::move(entry);
  } else {
    doc->Tasks.emplace_back(std::move(entry));
  }
  SortTasks(doc->Tasks);
  doc->UpdatedAt = clock_->Now();
  return files.WriteIndex(*doc);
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
    auto doc = files.ReadIndex();
    if (!doc) {
      skipped.push_back(doc.error());
      continue;
    }
    for (const auto& task : doc->Tasks) {
      if (task && base::TrimSpace(task->TaskID) == id) return HydrateEntry(files, *task);
    }
  }
  return std::unexpected(base::Error::Wrap(not_found, skipped));
}

base::Result<std::vector<Entry>> Store::ListSession(const base::Context& /*ctx*/,
                                                    const session::SessionRef& ref) {
  const std::string session_id = base::TrimSpace(ref.SessionID);
  if (auto ok = CheckSessionID(session_id); !ok) return std::unexpected(ok.error());

  std::lock_guard lock(mu_);
  auto doc = SessionFiles(root_dir_, session_id).ReadIndex();
  std::vector<Entry> out;
  if (!doc) {
    if (base::IsNotExist(doc.error())) return out;
    return std::unexpected(doc.error());
  }
  for (const auto& task : doc->Tasks) {
    if (task) out.push_back(CloneEntry(*task));
  }
  return out;
}

}  // namespace nuvrel::sdk::task::file
