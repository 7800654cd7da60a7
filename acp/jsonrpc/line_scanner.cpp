#include "acp/jsonrpc/line_scanner.h"

#include <algorithm>
#include <cstring>

namespace nuvrel::acp::jsonrpc {

LineScanner::LineScanner(Reader& reader, size_t max_line) : reader_(reader), max_line_(max_line) {
  Reserve(kReadSize);
}

void LineScanner::Reserve(size_t capacity) {
  auto grown = std::make_unique<char[]>(capacity);
  if (end_ > begin_) std::memcpy(grown.get(), buf_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  buf_ = std::move(grown);
  cap_ = capacity;
  peak_ = std::max(peak_, cap_);
}

base::Result<std::optional<LineScanner::Line>> LineScanner::Next() {
  for (;;) {
    const char* from = buf_.get() + begin_ + scanned_;
    if (const void* nl = std::memchr(from, '\n', end_ - begin_ - scanned_)) {
      const char* start = buf_.get() + begin_;
      const size_t len = static_cast<const char*>(nl) - start;
      begin_ += len + 1;
      scanned_ = 0;
      if (discarding_) {
        discarding_ = false;
        return Line{.text = head_, .too_long = true};
      }
      if (len > max_line_) {
        return Line{.text = std::string_view(start, std::min(len, kHeadBytes)), .too_long = true};
      }
      return Line{.text = std::string_view(start, len)};
    }
    scanned_ = end_ - begin_;
    if (!discarding_ && scanned_ > max_line_) {
      discarding_ = true;
      head_.assign(buf_.get() + begin_, std::min(scanned_, kHeadBytes));
    }
    if (discarding_) {
      // The line is known to be too long: keep none of it but its head.
      begin_ = end_ = scanned_ = 0;
    }
    if (begin_ == end_) {
      begin_ = end_ = 0;
      // A rare huge line does not pin its memory for the connection's life.
      if (cap_ > kKeepCapacity) Reserve(kReadSize);
    } else if (end_ == cap_) {
      const size_t used = end_ - begin_;
      if (begin_ > 0) {
        // The start of a line moves to the front to make room.
        std::memmove(buf_.get(), buf_.get() + begin_, used);
        begin_ = 0;
        end_ = used;
      } else {
        // A line filling the whole buffer (and still within the limit,
        // else it would be discarded) grows it by half, no further than the
        // limit needs: the buffer stays close to the longest line.
        Reserve(std::min(cap_ + cap_ / 2, max_line_ + 1));
      }
    }
    auto got = reader_.Read(buf_.get() + end_, cap_ - end_);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::optional<Line>();
    end_ += *got;
  }
}

}  // namespace nuvrel::acp::jsonrpc
