#include "base/http/line_reader.h"

namespace nuvrel::base {

const Error ErrTokenTooLong = Error::New("bufio.Scanner: token too long");

namespace {

std::string_view DropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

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

Result<std::optional<std::string>> NdjsonReader::Next() {
  for (;;) {
    auto line = lines_.Next();
    if (!line || !*line || !Blank(**line)) return line;
  }
}

}  // namespace nuvrel::base
