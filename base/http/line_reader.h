#pragma once
// Line framing over a body that arrives in chunks of any size: feed each
// chunk as it comes, then take out the lines it completed.
//
//   LineReader lines;
//   lines.Feed(chunk);
//   for (;;) {
//     auto line = lines.Next();
//     if (!line) return line.error();  // a line over the limit
//     if (!*line) break;               // wait for the next chunk
//     Use(**line);
//   }
//
// After the last chunk, Finish() makes a final line without "\n" available.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace nuvrel::base {

// The number of "\n" in `s`, counted a block of bytes at a time.
size_t CountNewlines(std::string_view s);

// Error of a line longer than the reader's limit (Go's bufio text).
extern const Error ErrTokenTooLong;  // "bufio.Scanner: token too long"

class LineReader {
 public:
  static constexpr size_t kDefaultMaxLine = 8 << 20;

  // A line longer than `max_line` bytes, counted with its line end, is an error.
  explicit LineReader(size_t max_line = kDefaultMaxLine) : max_line_(max_line) {}

  void Feed(std::string_view chunk);
  // Marks the end of the input: the unterminated rest, if not empty, becomes
  // the last line.
  void Finish();

  // The next line without its "\n" (and a "\r" right before it); nullopt
  // until more input completes one. Once a line is over the limit, this and
  // every later call return ErrTokenTooLong.
  Result<std::optional<std::string>> Next();

  // Drops up to `n` of the lines Next would hand out, without copying them,
  // and says how many went; fewer when the input so far holds fewer. A line
  // over the limit fails as in Next. Whole stretches of input are counted at
  // once, so skipping costs about as much as scanning the bytes.
  Result<size_t> Skip(size_t n);

  // The complete lines buffered so far as one stretch, without copying: each
  // line with its "\n" (and a "\r" before it kept); after Finish an
  // unterminated rest is the last line, without "\n". Empty until a line
  // completes. A line over the limit fails as in Next, once the lines before
  // it have been handed out. The view stays valid until the next Feed or
  // Consume; Consume(n) then drops the first `n` bytes of it.
  Result<std::string_view> Lines();
  void Consume(size_t n);

 private:
  size_t max_line_;
  std::string buf_;
  size_t start_ = 0;    // first byte not yet handed out
  size_t scanned_ = 0;  // bytes from start_ known to hold no '\n'
  bool finished_ = false;
  bool failed_ = false;
};

// Newline-delimited JSON: each line that is not blank, as text for the caller
// to parse.
class NdjsonReader {
 public:
  explicit NdjsonReader(size_t max_line = LineReader::kDefaultMaxLine) : lines_(max_line) {}

  void Feed(std::string_view chunk) { lines_.Feed(chunk); }
  void Finish() { lines_.Finish(); }
  Result<std::optional<std::string>> Next();

 private:
  LineReader lines_;
};

}  // namespace nuvrel::base
