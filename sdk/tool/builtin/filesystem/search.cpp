#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/walk.h"
#include "base/http/line_reader.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "sdk/tool/builtin/filesystem/discovery.h"
#include "sdk/tool/builtin/filesystem/runtime.h"
#include "sdk/tool/builtin/internal/toolutil/toolutil.h"
#include "sdk/tool/internal/argparse/argparse.h"

namespace nuvrel::sdk::tool::builtin::filesystem {
namespace {

using base::Json;
namespace argparse = tool::internal::argparse;
namespace toolutil = internal::toolutil;

constexpr std::int64_t kDefaultLimit = 50;
constexpr std::int64_t kMaxLimit = 200;
constexpr std::size_t kChunk = 64 << 10;

struct Hit {
  std::string path;
  std::int64_t line = 0;
  std::int64_t column = 0;
  std::string text;
};

// The hits of one call, up to the limit.
class Hits {
 public:
  explicit Hits(std::int64_t limit) : limit_(limit) {}
  // False once the limit is reached.
  bool Add(Hit hit) {
    files_.insert(hit.path);
    hits_.push_back(std::move(hit));
    return !Full();
  }
  bool Full() const { return static_cast<std::int64_t>(hits_.size()) >= limit_; }
  const std::vector<Hit>& hits() const { return hits_; }
  std::vector<Hit> Take() && { return std::move(hits_); }
  std::size_t files() const { return files_.size(); }

 private:
  const std::int64_t limit_;
  std::vector<Hit> hits_;
  std::set<std::string> files_;
};

// `s` with A-Z lowered into `out`, byte for byte, in one branch-free pass the
// compiler turns into vector code; false when `s` holds a byte outside ASCII,
// whose lower-casing is then the Unicode one.
bool lowerAscii(std::string_view s, std::string& out) {
  out.resize(s.size());
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  auto* lowered = reinterpret_cast<unsigned char*>(out.data());
  unsigned char any = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = in[i];
    any |= c;
    lowered[i] =
        static_cast<unsigned char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
  }
  return any < 0x80;
}

// A line without its end: the "\n" and one "\r" before it, or a "\r" at the
// very end of the file.
std::string_view lineBody(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Finds the needle by its rarest byte in source text and prose: memchr skips
// to that byte far faster than a general substring search moves, and each
// place it stops at is compared whole. Where that byte turns out to be common,
// memmem takes the rest of the text.
class needleFinder {
 public:
  explicit needleFinder(std::string_view needle) : needle_(needle) {
    for (std::size_t i = 1; i < needle.size(); ++i) {
      if (frequency(static_cast<unsigned char>(needle[i])) <
          frequency(static_cast<unsigned char>(needle[pivot_]))) {
        pivot_ = i;
      }
    }
  }

  std::string_view needle() const { return needle_; }

  // The offset of the first occurrence in `text` at or after `from`, or npos.
  std::size_t Find(std::string_view text, std::size_t from) const {
    const char byte = needle_[pivot_];
    std::size_t misses = 0;
    for (std::size_t at = from + pivot_; at < text.size();) {
      const void* hit = std::memchr(text.data() + at, byte, text.size() - at);
      if (hit == nullptr) return std::string_view::npos;
      const auto p = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
      const std::size_t start = p - pivot_;
      if (start + needle_.size() <= text.size() &&
          std::memcmp(text.data() + start, needle_.data(), needle_.size()) == 0) {
        return start;
      }
      if (++misses > 8 && p - from < misses * 256) {
        const void* found = ::memmem(text.data() + start + 1, text.size() - start - 1,
                                     needle_.data(), needle_.size());
        if (found == nullptr) return std::string_view::npos;
        return static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
      }
      at = p + 1;
    }
    return std::string_view::npos;
  }

 private:
  // A rough rank of how often a byte occurs in text: letters by English
  // frequency, capitals below small letters, the blank highest.
  static int frequency(unsigned char c) {
    static constexpr std::string_view kByRarity = "zqxjkvbpygfwmucldrhsnioate";
    if (c == ' ') return 1000;
    if (c >= 'a' && c <= 'z')
      return 100 + 10 * static_cast<int>(kByRarity.find(static_cast<char>(c)));
    if (c >= 'A' && c <= 'Z') {
      return 50 + static_cast<int>(kByRarity.find(static_cast<char>(c - 'A' + 'a')));
    }
    if (c == '\n' || c == '\t') return 300;
    if (c >= '0' && c <= '9') return 60;
    if (c >= 0x80) return 40;
    if (c < 0x20) return 5;
    return 30;
  }

  std::string_view needle_;
  std::size_t pivot_ = 0;
};

// One line, with its line end: a hit when the needle occurs in the line as
// compared. False once the recorder is full.
bool searchLine(std::string_view original, std::string_view compared, std::string_view needle,
                std::int64_t line_no, const std::string& path, Hits& hits) {
  const std::size_t column = lineBody(compared).find(needle);
  if (column == std::string_view::npos) return true;
  return hits.Add({.path = path,
                   .line = line_no,
                   .column = static_cast<std::int64_t>(column) + 1,
                   .text = std::string(lineBody(original))});
}

// The lines of one stretch of complete lines. `compared` holds the same lines
// at the same offsets (the stretch itself, or its ASCII lower-casing);
// `first_line` is the number of its first line. Only the lines where the
// substring search of the rest of the stretch lands are looked at, so a
// stretch without the needle costs one pass. False once the recorder is full.
bool searchStretch(std::string_view original, std::string_view compared, const needleFinder& finder,
                   std::int64_t first_line, const std::string& path, Hits& hits) {
  std::size_t line_start = 0;
  std::int64_t line_no = first_line;
  while (line_start < compared.size()) {
    const std::size_t at = finder.Find(compared, line_start);
    if (at == std::string_view::npos) return true;
    const std::size_t before = compared.rfind('\n', at);
    const std::size_t start =
        before == std::string_view::npos || before < line_start ? line_start : before + 1;
    line_no += static_cast<std::int64_t>(
        base::CountNewlines(compared.substr(line_start, start - line_start)));
    std::size_t end = compared.find('\n', start);
    end = end == std::string_view::npos ? compared.size() : end + 1;
    // The occurrence may run past the line's end; the line is searched whole.
    if (!searchLine(original.substr(start, end - start), compared.substr(start, end - start),
                    finder.needle(), line_no, path, hits)) {
      return false;
    }
    line_start = end;
    ++line_no;
  }
  return true;
}

// Complete lines at the front of `buf`: up to its last "\n" (at the end of
// the input, all of it), cut before the first line longer than `kMaxLine`
// with its line end; `scanned` bytes at the front are known to hold no "\n".
// Sets `too_long` when the cut came from such a line.
std::size_t completeLines(std::string_view buf, std::size_t scanned, bool at_end, bool& too_long) {
  std::size_t end = buf.size();
  if (!at_end) {
    const std::size_t last = buf.substr(scanned).rfind('\n');
    end = last == std::string_view::npos ? 0 : scanned + last + 1;
  }
  const std::size_t max = base::LineReader::kDefaultMaxLine;
  // Only a stretch longer than the limit can hold a line over it.
  if (end > max || (end == 0 && buf.size() > max)) {
    const std::string_view lines = buf.substr(0, end == 0 ? buf.size() : end);
    for (std::size_t from = 0; from < lines.size();) {
      std::size_t nl = lines.find('\n', from);
      nl = nl == std::string_view::npos ? lines.size() : nl + 1;
      if (nl - from > max) {
        too_long = true;
        return from;
      }
      from = nl;
    }
  }
  return end;
}

// Reading buffers, one set per thread, kept from file to file so a tree of
// small files costs no allocation per file.
struct readBuffers {
  std::string data;
  std::string lowered;
};

// Searches one file, line by line as READ frames them (lines end at "\n",
// at most 8 MiB with it); `open` is opened and the hits name `path`. A file
// that cannot be opened or is not a regular file (decided on the descriptor
// opened without blocking, so a FIFO or device never blocks the call) is
// passed over; a read error or a longer line ends its search; all silently.
// False once the recorder is full.
bool searchInFile(sandbox::FileSystem& fs, const std::string& open, const std::string& path,
                  const needleFinder& finder, bool case_sensitive, Hits& hits) {
  auto opened = fs.Open(open);
  if (!opened) return true;
  std::unique_ptr<sandbox::File> file = std::move(*opened);
  struct Closer {
    sandbox::File& f;
    ~Closer() { (void)f.Close(); }
  } closer{*file};
  if (auto info = file->Stat(); !info || !info->IsRegular()) return true;

  thread_local readBuffers buffers;
  // What a long line made the buffers grow to goes with the file.
  struct Trim {
    ~Trim() {
      if (buffers.data.size() > 4 * kChunk) buffers = readBuffers{};
    }
  } trim;
  std::string& buf = buffers.data;
  std::size_t have = 0;     // bytes of `buf` read and not yet searched
  std::size_t scanned = 0;  // of them, known to hold no "\n"
  std::int64_t line_no = 1;
  for (bool at_end = false; !at_end;) {
    // Lines are read into the buffer as they come, so it grows only for a
    // line longer than a read.
    if (buf.size() < have + kChunk) buf.resize(std::max(2 * buf.size(), have + kChunk));
    auto n = file->Read(buf.data() + have, buf.size() - have);
    if (!n) return true;
    at_end = *n == 0;
    have += *n;
    bool too_long = false;
    const std::size_t end =
        completeLines(std::string_view(buf.data(), have), scanned, at_end, too_long);
    const std::string_view lines(buf.data(), end);
    if (!lines.empty()) {
      bool more = true;
      if (case_sensitive) {
        more = searchStretch(lines, lines, finder, line_no, path, hits);
      } else if (lowerAscii(lines, buffers.lowered)) {
        more = searchStretch(lines, buffers.lowered, finder, line_no, path, hits);
      } else {
        // Lower-casing may change a line's length: one line at a time.
        std::int64_t k = line_no;
        for (std::string_view rest = lines; more && !rest.empty(); ++k) {
          std::size_t nl = rest.find('\n');
          nl = nl == std::string_view::npos ? rest.size() : nl + 1;
          const std::string_view line = rest.substr(0, nl);
          more = searchLine(line, base::ToLower(line), finder.needle(), k, path, hits);
          rest.remove_prefix(nl);
        }
      }
      if (!more) return false;
      line_no += static_cast<std::int64_t>(base::CountNewlines(lines));
      std::memmove(buf.data(), buf.data() + end, have - end);
      have -= end;
    }
    if (too_long) return true;
    scanned = have;  // what is left is a line without its end
  }
  return true;
}

// Where a link leads, with every link on the way resolved; nothing when it
// leads nowhere.
std::optional<std::string> resolvedPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool within(std::string_view root, std::string_view path) {
  if (root == "/") return true;
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

// One file the walk found: the path hits name and the path that is opened
// (the target, for a followed link).
struct fileJob {
  std::string path;
  std::string open;
};

// Searches the files of a walk and keeps their hits in walk order. Files are
// handed in walk order; with more than one thread a pool searches them while
// the walk goes on, each file's hits are kept apart (at most the limit) and
// merged in the order the files were handed in, so the hits, the limit's cut
// and the files counted are those of a search that takes one file after the
// other. The walking thread merges. Files pass to the pool in batches and a
// bounded window of files searched ahead keeps the held hits bounded; a full
// window waits until half of it is merged, so threads wake rarely, not once
// per file.
class treeSearch {
 public:
  treeSearch(sandbox::FileSystem& fs, const needleFinder& finder, bool case_sensitive, Hits& hits,
             std::int64_t limit, unsigned threads)
      : fs_(fs), finder_(finder), case_sensitive_(case_sensitive), hits_(hits), limit_(limit) {
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }

  ~treeSearch() { Finish(); }

  // Takes the next file of the walk; false once the limit is reached.
  bool Add(fileJob job) {
    if (workers_.empty()) {
      merge(searchOne(job));
      return !hits_.Full();
    }
    batch_.push_back(std::move(job));
    if (batch_.size() >= kBatch) {
      std::unique_lock lock(mu_);
      if (slots_.size() + batch_.size() > kWindow) awaitMerged(lock, kWindow / 2);
      handOver();
    }
    return !stopped_;
  }

  // Waits until every file handed in is merged or the limit is reached.
  void Finish() {
    if (workers_.empty()) return;
    {
      std::unique_lock lock(mu_);
      handOver();
      awaitMerged(lock, 0);
      stopped_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

 private:
  // Files handed in and not yet merged, at most: enough to keep every thread
  // busy while a slow file holds up the merge.
  static constexpr std::size_t kWindow = 256;
  // Files passed to the pool at once.
  static constexpr std::size_t kBatch = 32;

  struct slot {
    fileJob job;
    bool done = false;
    std::vector<Hit> hits{};
  };

  std::vector<Hit> searchOne(const fileJob& job) {
    Hits found(limit_);
    searchInFile(fs_, job.open, job.path, finder_, case_sensitive_, found);
    return std::move(found).Take();
  }

  // Adds one file's hits, in order, up to the limit.
  void merge(std::vector<Hit> hits) {
    for (Hit& hit : hits) {
      if (!hits_.Add(std::move(hit))) return;
    }
  }

  // Moves the batch into the window and wakes idle workers; under the lock.
  void handOver() {
    if (stopped_ || batch_.empty()) {
      batch_.clear();
      return;
    }
    for (fileJob& job : batch_) slots_.push_back(slot{.job = std::move(job)});
    batch_.clear();
    if (idle_ > 0) work_cv_.notify_all();
  }

  // Merges until at most `left` files are unmerged or the limit is reached;
  // the workers wake this thread once that many are left unsearched.
  void awaitMerged(std::unique_lock<std::mutex>& lock, std::size_t left) {
    for (;;) {
      mergeReady();
      if (stopped_ || slots_.size() <= left) return;
      wake_at_ = left;
      merger_waiting_ = true;
      done_cv_.wait(lock);
      merger_waiting_ = false;
    }
  }

  // Merges the searched files at the front; under the lock.
  void mergeReady() {
    while (!stopped_ && !slots_.empty() && slots_.front().done) {
      merge(std::move(slots_.front().hits));
      slots_.pop_front();
      --taken_;
      --done_;
      if (hits_.Full()) {
        stopped_ = true;
        work_cv_.notify_all();
      }
    }
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (!stopped_ && taken_ == slots_.size()) {
        ++idle_;
        work_cv_.wait(lock);
        --idle_;
      }
      if (stopped_) return;
      slot* next = &slots_[taken_++];
      const fileJob job = next->job;
      lock.unlock();
      std::vector<Hit> found = searchOne(job);
      lock.lock();
      // A deque keeps the other elements where they are; this one stays until it is merged.
      next->hits = std::move(found);
      next->done = true;
      ++done_;
      if (merger_waiting_ && slots_.size() - done_ <= wake_at_) done_cv_.notify_one();
    }
  }

  sandbox::FileSystem& fs_;
  const needleFinder& finder_;
  const bool case_sensitive_;
  Hits& hits_;
  const std::int64_t limit_;
  std::vector<fileJob> batch_;  // the walking thread's own
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<slot> slots_;
  std::size_t taken_ = 0;  // the slots at the front that a worker has taken
  std::size_t done_ = 0;   // of the slots, those searched
  std::size_t idle_ = 0;   // workers waiting for a file
  std::size_t wake_at_ = 0;
  bool merger_waiting_ = false;
  std::atomic<bool> stopped_ = false;
  std::vector<std::thread> workers_;
};

// Walks the tree below `root` and searches its files on `threads` threads (one:
// on the calling thread alone). The root itself is never excluded; an
// excluded directory is not entered. A link in the tree is followed only to
// a file inside the workspace or the root that the walk does not reach
// anyway, and each such target is searched once: a link a command left in
// the workspace must not read this process's /proc/self/environ, say. A
// linked directory is not entered, as the walk does not follow it.
base::Status searchTree(sandbox::FileSystem& fs, const std::string& root,
                        const excludeMatcher& excluded, const needleFinder& finder,
                        bool case_sensitive, Hits& hits, std::int64_t limit, unsigned threads) {
  const std::string real_root = resolvedPath(root).value_or(root);
  std::vector<std::string> checked = {real_root};
  if (auto wd = fs.Getwd(); wd && base::path::IsAbs(*wd)) {
    if (auto real_wd = resolvedPath(*wd)) checked.push_back(std::move(*real_wd));
  }
  std::set<std::string> followed;
  treeSearch search(fs, finder, case_sensitive, hits, limit, threads);
  auto walked = walkIncluded(
      &fs, root, excluded, [&](const std::string& p, const base::DirEntry& entry) -> base::Status {
        if (entry.IsDir()) return base::Ok();
        fileJob job{.path = p, .open = p};
        if (entry.type == base::FileType::kSymlink) {
          auto target = resolvedPath(p);
          if (!target || within(real_root, *target)) return base::Ok();
          if (std::none_of(checked.begin(), checked.end(),
                           [&](const std::string& c) { return within(c, *target); })) {
            return base::Ok();
          }
          if (!followed.insert(*target).second) return base::Ok();
          job.open = std::move(*target);
        }
        // The limit ends the walk; that is no error of the call.
        if (!search.Add(std::move(job))) return std::unexpected(base::SkipAll());
        return base::Ok();
      });
  search.Finish();
  // A walk that failed after the limit was reached would not have got there
  // one file at a time.
  if (!walked && !hits.Full()) return std::unexpected(walked.error());
  return base::Ok();
}

}  // namespace

base::Result<std::shared_ptr<SearchTool>> NewSearch(std::shared_ptr<sandbox::Runtime> runtime) {
  const unsigned cores = std::thread::hardware_concurrency();
  return NewSearchWithThreads(std::move(runtime), std::clamp(cores, 1u, kMaxSearchThreads));
}

base::Result<std::shared_ptr<SearchTool>> NewSearchWithThreads(
    std::shared_ptr<sandbox::Runtime> runtime, unsigned threads) {
  if (!runtime) return std::unexpected(base::Error::New("tool: sandbox runtime is required"));
  return std::shared_ptr<SearchTool>(new SearchTool(std::move(runtime), std::max(threads, 1u)));
}

tool::Definition SearchTool::Definition() const {
  auto property = [](const char* type, const char* description) {
    return Json{{"type", type}, {"description", description}};
  };
  Json properties = Json::object();
  properties["path"] = property("string", "Target file or directory path.");
  properties["query"] = property("string", "Search text.");
  properties["limit"] = property("integer", "Optional max results.");
  properties["case_sensitive"] = property("boolean", "Set true for case-sensitive search.");
  Json exclude = property("array", "Optional relative path patterns to exclude after filtering.");
  exclude["items"] = Json{{"type", "string"}};
  properties["exclude"] = std::move(exclude);
  properties["respect_gitignore"] =
      property("boolean", "When true, filter paths ignored by .gitignore at the search root.");
  return tool::Definition{
      .Name = kSearchName,
      .Description = "Search text in one file or a directory tree.",
      .InputSchema = Json{{"type", "object"},
                          {"properties", std::move(properties)},
                          {"required", Json::array({"path", "query"})}},
  };
}

base::Result<tool::Result> SearchTool::Call(const base::Context& ctx, const tool::Call& call) {
  if (auto ok = toolutil::WithContextCancel(ctx); !ok) return std::unexpected(ok.error());
  auto args = toolutil::DecodeArgs(call);
  if (!args) return std::unexpected(args.error());
  auto path_arg = argparse::String(*args, "path", true);
  if (!path_arg) return std::unexpected(path_arg.error());
  auto query = argparse::String(*args, "query", true);
  if (!query) return std::unexpected(query.error());
  auto limit = argparse::Int(*args, "limit", kDefaultLimit);
  if (!limit) return std::unexpected(limit.error());
  auto case_sensitive = argparse::Bool(*args, "case_sensitive", false);
  if (!case_sensitive) return std::unexpected(case_sensitive.error());
  auto exclude = parseStringSliceArg(*args, "exclude");
  if (!exclude) return std::unexpected(exclude.error());
  auto respect_gitignore = argparse::Bool(*args, "respect_gitignore", false);
  if (!respect_gitignore) return std::unexpected(respect_gitignore.error());

  auto fs = fileSystemFromRuntime(runtime_, call.Metadata);
  auto path = normalizePathWithFS(fs.get(), *path_arg);
  if (!path) return std::unexpected(path.error());
  auto info = fs->Stat(*path);
  if (!info) return std::unexpected(info.error());

  const std::string needle = *case_sensitive ? *query : base::ToLower(*query);
  const needleFinder finder(needle);
  if (*limit < 1) *limit = kDefaultLimit;
  if (*limit > kMaxLimit) *limit = kMaxLimit;
  const std::string base_dir = info->IsDir() ? *path : base::path::Dir(*path);
  std::vector<pathExcludeRule> rules;
  if (*respect_gitignore) rules = gitignoreExcludePatterns(fs.get(), base_dir);
  for (pathExcludeRule& rule : excludeRulesFromPatterns(*exclude)) rules.push_back(std::move(rule));

  const excludeMatcher excluded(rules);
  Hits hits(*limit);
  if (info->IsDir()) {
    auto walked = searchTree(*fs, *path, excluded, finder, *case_sensitive, hits, *limit, threads_);
    if (!walked) return std::unexpected(walked.error());
  } else if (!excluded.excluded(base_dir, *path, false)) {
    searchInFile(*fs, *path, *path, finder, *case_sensitive, hits);
  }

  Json list = Json::array();
  for (const Hit& hit : hits.hits()) {
    list.push_back(
        Json{{"path", hit.path}, {"line", hit.line}, {"column", hit.column}, {"text", hit.text}});
  }
  Json result = Json::object();
  result["path"] = *path;
  result["query"] = *query;
  result["count"] = hits.hits().size();
  result["file_count"] = hits.files();
  result["truncated"] = hits.Full();
  result["hits"] = std::move(list);
  return toolutil::JSONResult(kSearchName, result);
}

}  // namespace nuvrel::sdk::tool::builtin::filesystem
