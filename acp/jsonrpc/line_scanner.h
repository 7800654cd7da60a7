#pragma once
// Splits what a Reader delivers into lines at "\n" bytes. A line is gathered
// whole in one buffer that starts at 4096 bytes and grows only as far as the
// longest line needs; a line over the limit is read through and dropped
// without being held, but for its head.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acp/jsonrpc/stream.h"
#include "base/errors/errors.h"

namespace nuvrel::acp::jsonrpc {

class LineScanner {
 public:
  static constexpr size_t kReadSize = 4096;
  // An empty buffer larger than this shrinks back to kReadSize.
  static constexpr size_t kKeepCapacity = 256 * 1024;
  // What is kept of a line over the limit: enough for the members a
  // message begins with.
  static constexpr size_t kHeadBytes = 4096;

  // One line, without its "\n"; `too_long` marks a line over the limit, whose
  // text is then its first kHeadBytes bytes. The text stays valid until the
  // next call of Next.
  struct Line {
    std::string_view text;
    bool too_long = false;
  };

  LineScanner(Reader& reader, size_t max_line);

  // The next line; nullopt at the end of input (bytes after the last "\n"
  // are dropped); the reader's error when reading fails.
  base::Result<std::optional<Line>> Next();

  // The largest the buffer has been, in bytes: at most half as much again
  // as the longest line (or 4096).
  size_t Peak() const { return peak_; }

 private:
  void Reserve(size_t capacity);

  Reader& reader_;
  const size_t max_line_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t begin_ = 0;    // first byte of the current line
  size_t end_ = 0;      // end of the bytes read
  size_t scanned_ = 0;  // bytes from begin_ known to hold no "\n"
  bool discarding_ = false;
  std::string head_;  // of the line being discarded
  size_t peak_ = 0;
};

}  // namespace nuvrel::acp::jsonrpc
