/*
 * Serves the READ tool: Call checks the arguments, resolves the path through the sandbox
 * filesystem chosen for the call, and refuses anything but a regular file or directory. It then
 * streams the file in 64 KiB chunks through a line reader into a WindowBuilder. The builder counts
 * lines before the offset without copying them, keeps at most limit lines, and stops once the
 * running token estimate would pass the budget. Call numbers the kept lines from offset+1 and
 * reports where the next window begins. estimateLineTokens and truncateByTokenBudget share one
 * ratio of four characters per token, so a line cut by the budget fits its estimate.
 */
#include "sdk/tool/builtin/filesystem/read.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/line_reader.h"
#include "base/strfmt/strfmt.h"
#include "base/text/utf8.h"
#include "sdk/tool/builtin/filesystem/runtime.h"
#include "sdk/tool/builtin/internal/toolutil/toolutil.h"
#include "sdk/tool/internal/argparse/argparse.h"

namespace nuvrel::sdk::tool::builtin::filesystem {
namespace {

using base::Json;
namespace argparse = tool::internal::argparse;
namespace toolutil = internal::toolutil;

// Bytes read from the file at a time; the line reader grows past this only
// for a longer line, up to its 8 MiB limit.
constexpr std::size_t kChunk = 64 << 10;

// One JSON-schema property entry, e.g. {"type":"integer","description":...}.
Json property(const char* type, const char* description) {
  return Json{{"type", type}, {"description", description}};
}

// A count argument: `def` when missing or below 1, at most `max`.
base::Result<std::int64_t> boundedArg(const Json& args, std::string_view key, std::int64_t def,
                                      std::int64_t max) {
  // A value that is present but not an integer fails here. Otherwise, with def 200 and max 400: 0
  // or -4 gives 200, 1000 gives 400, and 50 stays 50.
  auto v = argparse::Int(args, key, def);
  if (!v) return std::unexpected(v.error());
  return std::min(*v < 1 ? def : *v, max);
}

// has_more is set only after one more line was actually read past the window. A 5-line file with
// limit 5 therefore ends with false, and limit 4 ends with true.
struct Window {
  std::vector<std::string> lines;  // the lines returned, in order
  std::int64_t seen = 0;           // lines read, skipped ones included
  bool has_more = false;
};

// Collects the window line by line; false once it is complete.
class WindowBuilder {
 public:
  // Holds the already-bounded offset, limit and budget for one call. Each Call builds its own, so
  // nothing is shared between calls.
  WindowBuilder(std::int64_t offset, std::int64_t limit, std::int64_t budget)
      : offset_(offset), limit_(limit), budget_(budget) {}

  // Lines before the offset still to be read past.
  std::int64_t ToSkip() const { return std::max<std::int64_t>(offset_ - w_.seen, 0); }
  // Adds the lines the reader passed over in bulk, so seen and ToSkip stay exact.
  void Skipped(std::int64_t n) { w_.seen += n; }

  // Returns true to ask for more lines. seen is counted before the offset test, so skipped lines
  // count as read too.
  bool Add(std::string&& line) {
    if (++w_.seen <= offset_) return true;
    // The limit is tested only when a further line arrives, so reaching it proves a next line
    // exists.
    if (static_cast<std::int64_t>(w_.lines.size()) >= limit_) return Stop();
    // Only the line text counts against the budget; the "N: " prefix added later does not. With
    // the default budget of 2000, 100-character lines cost 25 each: 80 of them total exactly 2000,
    // and the 81st would make 2025, so it stops.
    const std::int64_t total = tokens_ + estimateLineTokens(line);
    if (total > budget_) {
      // A first line over the budget comes back cut; it still counts as read.
      if (w_.lines.empty()) {
        // The cut gets what is left of the budget, and at least 1 token. A 10000-character first
        // line costs 2500, which is over 2000, so it comes back as 8000 characters plus the
        // marker.
        w_.lines.push_back(
            truncateByTokenBudget(line, std::max<std::int64_t>(budget_ - tokens_, 1)));
      }
      return Stop();
    }
    tokens_ = total;
    w_.lines.push_back(std::move(line));
    return true;
  }
  // Moves the window out; the builder is spent afterwards.
  Window Take() { return std::move(w_); }

 private:
  bool Stop() {
    w_.has_more = true;
    return false;
  }

  const std::int64_t offset_;
  const std::int64_t limit_;
  const std::int64_t budget_;
  // Running sum of the estimates of the lines kept so far.
  std::int64_t tokens_ = 0;
  Window w_;
};

// Streams the file through the line reader until the window is complete or
// the file ends.
base::Result<Window> readWindow(sandbox::File& file, WindowBuilder& builder) {
  base::LineReader reader;
  std::vector<char> buf(kChunk);
  bool more = true;
  while (more) {
    // A read error ends the call; the lines gathered so far are dropped.
    auto n = file.Read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    // Zero bytes means end of file. Finish lets the reader hand out a last line that has no line
    // end, as in "a\r\nb".
    if (*n == 0) {
      reader.Finish();
      more = false;
    } else {
      reader.Feed(std::string_view(buf.data(), *n));
    }
    // The lines before the offset are only counted, never copied.
    if (const std::int64_t skip = builder.ToSkip(); skip > 0) {
      // ToSkip is computed again after every chunk, and seen grows by the count Skip reports. Any
      // lines still to be passed are therefore taken after the next Feed.
      auto skipped = reader.Skip(static_cast<std::size_t>(skip));
      if (!skipped) return std::unexpected(skipped.error());
      builder.Skipped(static_cast<std::int64_t>(*skipped));
    }
    for (;;) {
      // An error here, such as a line over the reader's limit, fails the call. An empty result
      // means no complete line is buffered yet.
      auto line = reader.Next();
      if (!line) return std::unexpected(line.error());
      if (!*line) break;
      // Returns as soon as the window is complete; the rest of the file is never read.
      if (!builder.Add(std::move(**line))) return builder.Take();
    }
  }
  return builder.Take();
}

}  // namespace

// "a" costs 1 token, and "ééééé" is 5 code points, so it costs (5+3)/4 = 2.
std::int64_t estimateLineTokens(std::string_view line) {
  if (line.empty()) return 0;
  const auto chars = static_cast<std::int64_t>(base::RuneCount(line));
  return std::max<std::int64_t>((chars + 3) / 4, 1);
}

// keep is counted in code points, not bytes. The loop decodes only after the count check shows
// more than keep of them, so rest never runs out. "a\xff" "bcd" with 1 token keeps a, U+FFFD, b
// and c.
std::string truncateByTokenBudget(std::string_view text, std::int64_t tokens) {
  if (tokens < 1 || text.empty()) return "";
  const std::int64_t keep = 4 * tokens;
  if (static_cast<std::int64_t>(base::RuneCount(text)) <= keep) return std::string(text);
  std::string out;
  std::string_view rest = text;
  for (std::int64_t i = 0; i < keep; ++i) {
    const base::DecodedRune d = base::DecodeRune(rest);
    base::AppendRune(out, d.rune);
    rest.remove_prefix(d.width);
  }
  out += " ...[truncated]";
  return out;
}

base::Result<std::shared_ptr<ReadTool>> NewRead(ReadConfig cfg,
                                                std::shared_ptr<sandbox::Runtime> runtime) {
  // A single value of zero or below replaces all four. {50,0,0,0} becomes {200,400,2000,4000}.
  if (cfg.DefaultLimit <= 0 || cfg.MaxLimit <= 0 || cfg.DefaultMaxTokens <= 0 ||
      cfg.MaxTokens <= 0) {
    cfg = ReadConfig{
        .DefaultLimit = 200, .MaxLimit = 400, .DefaultMaxTokens = 2000, .MaxTokens = 4000};
  }
  // Each default is capped by its maximum: {500,100,3000,1000} becomes {100,100,1000,1000}.
  cfg.DefaultLimit = std::min(cfg.DefaultLimit, cfg.MaxLimit);
  cfg.DefaultMaxTokens = std::min(cfg.DefaultMaxTokens, cfg.MaxTokens);
  if (!runtime) return std::unexpected(base::Error::New("tool: sandbox runtime is required"));
  // The constructor is private and reachable only through this friend, hence the plain new.
  return std::shared_ptr<ReadTool>(new ReadTool(cfg, std::move(runtime)));
}

tool::Definition ReadTool::Definition() const {
  Json properties = Json::object();
  properties["path"] = property("string", "File path, absolute or relative.");
  properties["offset"] = property("integer", "Zero-based starting line offset.");
  properties["limit"] = property("integer", "Optional max lines to read before token truncation.");
  properties["max_tokens"] =
      property("integer", "Optional token budget applied after line slicing.");
  return tool::Definition{
      .Name = kReadName,
      .Description =
          "Read part of a text file. READ first slices by lines, then truncates further "
          "to fit the token budget.",
      .InputSchema = Json{{"type", "object"},
                          {"properties", std::move(properties)},
                          {"required", Json::array({"path"})}},
  };
}

base::Result<tool::Result> ReadTool::Call(const base::Context& ctx, const tool::Call& call) {
  // A cancelled context fails before any argument is looked at. The path is parsed before offset,
  // so a call lacking both reports the missing path.
  if (auto ok = toolutil::WithContextCancel(ctx); !ok) return std::unexpected(ok.error());
  auto args = toolutil::DecodeArgs(call);
  if (!args) return std::unexpected(args.error());
  auto path_arg = argparse::String(*args, "path", true);
  if (!path_arg) return std::unexpected(path_arg.error());
  auto offset = argparse::Int(*args, "offset", 0);
  if (!offset) return std::unexpected(offset.error());
  // Offset has no upper bound. One past the end of the file returns no lines.
  if (*offset < 0) return std::unexpected(base::Errorf("tool: arg %q must be >= 0", "offset"));
  auto limit = boundedArg(*args, "limit", cfg_.DefaultLimit, cfg_.MaxLimit);
  if (!limit) return std::unexpected(limit.error());
  auto budget = boundedArg(*args, "max_tokens", cfg_.DefaultMaxTokens, cfg_.MaxTokens);
  if (!budget) return std::unexpected(budget.error());

  // The filesystem follows the sandbox constraints carried in the call's metadata.
  auto fs = fileSystemFromRuntime(runtime_, call.Metadata);
  auto path = normalizePathWithFS(fs.get(), *path_arg);
  if (!path) return std::unexpected(path.error());
  auto opened = fs->Open(*path);
  if (!opened) return std::unexpected(opened.error());
  std::unique_ptr<sandbox::File> file = std::move(*opened);
  // Decided on the descriptor, which was opened without blocking: a FIFO or
  // a device is refused before anything reads from it.
  auto info = file->Stat();
  if (!info) {
    (void)file->Close();
    return std::unexpected(info.error());
  }
  // A directory passes this check, and the read that follows reports the error.
  if (!info->IsRegular() && !info->IsDir()) {
    (void)file->Close();
    return std::unexpected(base::Errorf("tool: %q is not a regular file", *path));
  }
  WindowBuilder builder(*offset, *limit, *budget);
  // The file is closed on every path; the result of Close is not checked.
  auto window = readWindow(*file, builder);
  (void)file->Close();
  if (!window) return std::unexpected(window.error());

  const auto returned = static_cast<std::int64_t>(window->lines.size());
  std::string content;
  for (std::int64_t i = 0; i < returned; ++i) {
    if (i > 0) content += '\n';
    // Line numbers are 1-based: with offset 3 the first kept line is "4: ...".
    content += base::Sprintf("%d: %s", *offset + i + 1, window->lines[i]);
  }
  Json result = Json::object();
  result["path"] = *path;
  result["start_line"] = returned > 0 ? *offset + 1 : 0;
  result["end_line"] = returned > 0 ? *offset + returned : 0;
  // With nothing returned, next_offset is the number of lines read. An offset of 50 into a 10-line
  // file gives start 0, end 0 and next_offset 10.
  result["next_offset"] = returned > 0 ? *offset + returned : window->seen;
  result["has_more"] = window->has_more;
  // True whenever no line came back, whether the file is empty or the offset is past its end.
  result["exhausted"] = returned == 0;
  result["content"] = std::move(content);
  return toolutil::JSONResult(kReadName, result);
}

}  // namespace nuvrel::sdk::tool::builtin::filesystem
