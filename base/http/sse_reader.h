#pragma once
// Server-sent events over a body that arrives in chunks, by the event-stream
// rules: "event:" names the event, "data:" lines join with "\n", "id:" sets
// the last event id, lines starting with ':' are comments, a blank line
// dispatches. Same Feed/Finish/Next use as LineReader.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/http/line_reader.h"

namespace nuvrel::base {

struct SseEvent {
  std::string event;  // empty when the stream named none
  std::string data;
  std::string id;  // the last event id seen so far in the stream
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

class SseReader {
 public:
  explicit SseReader(size_t max_line = LineReader::kDefaultMaxLine) : lines_(max_line) {}

  void Feed(std::string_view chunk) { lines_.Feed(chunk); }
  // Marks the end of the input. An event not closed by a blank line is
  // dropped, as the event-stream rules say.
  void Finish() { lines_.Finish(); }

  // The next complete event; nullopt until more input completes one.
  // ErrTokenTooLong once a line is over the limit.
  Result<std::optional<SseEvent>> Next();

 private:
  void Field(std::string_view line);

  LineReader lines_;
  bool first_line_ = true;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
};

}  // namespace nuvrel::base
