#include "base/http/line_reader.h"

#include <algorithm>

namespace nuvrel::base {

const Error ErrTokenTooLong = Error::New("bufio.Scanner: token too long");

namespace {

std::string_view DropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// Sixteen byte-wide counters, each added to at most 255 times per block,
// compile to vector compares on any target.
size_t CountNewlines(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  constexpr size_t kLanes = 16;
  constexpr size_t kBlock = 255 * kLanes;
  size_t total = 0;
  while (n > 0) {
    const size_t block = std::min(n, kBlock);
    unsigned char acc[kLanes] = {};
    size_t i = 0;
    for (; i + kLanes <= block; i += kLanes) {
      for (size_t j = 0; j < kLanes; ++j) acc[j] += p[i + j] == '\n' ? 1 : 0;
    }
    for (size_t j = 0; j < kLanes; ++j) total += acc[j];
    for (; i < block; ++i) total += p[i] == '\n' ? 1 : 0;
    p += block;
    n -= block;
  }
  return total;
}

namespace {

bool Blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

void LineReader::Feed(std::string_view chunk) {
  if (failed_ || chunk.empty()) return;
  // Drop what was handed out once it is at least half the buffer, so the
  // copying stays linear in the input.
  if (start_ > 0 && start_ >= buf_.size() - start_) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(chunk);
}

void LineReader::Finish() {
  finished_ = true;
}

Result<std::optional<std::string>> LineReader::Next() {
  if (failed_) return std::unexpected(ErrTokenTooLong);
  const size_t pending = buf_.size() - start_;
  const size_t nl = buf_.find('\n', start_ + scanned_);
  if (nl != std::string::npos) {
    if (nl - start_ + 1 > max_line_) {
      failed_ = true;
      return std::unexpected(ErrTokenTooLong);
    }
    std::string line(DropCR(std::string_view(buf_).substr(start_, nl - start_)));
    start_ = nl + 1;
    scanned_ = 0;
    return line;
  }
  scanned_ = pending;
  if (pending > max_line_) {
    failed_ = true;
    return std::unexpected(ErrTokenTooLong);
  }
  if (finished_ && pending > 0) {
    std::string line(DropCR(std::string_view(buf_).substr(start_)));
    buf_.clear();
    start_ = 0;
    scanned_ = 0;
    return line;
  }
  return std::nullopt;
}

Result<size_t> LineReader::Skip(size_t n) {
  if (failed_) return std::unexpected(ErrTokenTooLong);
  size_t skipped = 0;
  // The whole pending input at once when it is all to go: every line in it is
  // shorter than the input, so only that has to stay within the limit.
  const size_t pending = buf_.size() - start_;
  if (n > 0 && pending <= max_line_) {
    const char* begin = buf_.data() + start_;
    const size_t lines = CountNewlines(std::string_view(begin, pending));
    if (lines > 0 && lines <= n) {
      const size_t last = buf_.rfind('\n');
      start_ = last + 1;
      scanned_ = 0;
      skipped = lines;
    }
  }
  while (skipped < n) {
    auto line = Next();
    if (!line) return std::unexpected(line.error());
    if (!*line) break;
    ++skipped;
  }
  return skipped;
}

Result<std::string_view> LineReader::Lines() {
  if (failed_) return std::unexpected(ErrTokenTooLong);
  const std::string_view pending = std::string_view(buf_).substr(start_);
  const size_t last = pending.rfind('\n');
  if (last == std::string_view::npos) {
    if (pending.size() > max_line_) {
      failed_ = true;
      return std::unexpected(ErrTokenTooLong);
    }
    return finished_ ? pending : std::string_view();
  }
  std::string_view lines = pending.substr(0, last + 1);
  // Only a stretch longer than the limit can hold a line over it.
  if (lines.size() > max_line_) {
    for (size_t from = 0; from < lines.size();) {
      const size_t nl = lines.find('\n', from);
      if (nl - from + 1 > max_line_) {
        // The lines before it still come out.
        if (from > 0) return lines.substr(0, from);
        failed_ = true;
        return std::unexpected(ErrTokenTooLong);
      }
      from = nl + 1;
    }
  }
  return lines;
}

void LineReader::Consume(size_t n) {
  start_ = std::min(start_ + n, buf_.size());
  scanned_ = 0;
}

Result<std::optional<std::string>> NdjsonReader::Next() {
  for (;;) {
    auto line = lines_.Next();
    if (!line || !*line || !Blank(**line)) return line;
  }
}

}  // namespace nuvrel::base
