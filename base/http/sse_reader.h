#pragma once
// Server-sent events over a body that arrives in chunks, by the event-stream
// rules: "event:" names the event, "data:" lines join with "\n", "id:" sets
// the last event id, lines starting with ':' are comments, a blank line
// dispatches. Same Feed/Finish/Next use as LineReader.
//
// Lines holding only blanks count as blank lines, as lenient servers send
// them. The data of one event is bounded like a line, so a server that never
// sends a blank line cannot make the reader hold more than that.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/http/line_reader.h"

namespace nuvrel::base {

// Error of an event whose joined data lines are longer than the limit.
extern const Error ErrSseEventTooLong;  // "sse: event too long"

struct SseEvent {
  std::string event;  // empty when the stream named none
  std::string data;
  std::string id;  // the last event id seen so far in the stream
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

struct SseOptions {
  size_t max_line = LineReader::kDefaultMaxLine;
  // Bounds the joined data of one event.
  size_t max_event = LineReader::kDefaultMaxLine;
  // Dispatch an event the input ends inside of (no closing blank line)
  // instead of dropping it, as the model providers' streams need.
  bool dispatch_unterminated = false;
};

class SseReader {
 public:
  explicit SseReader(SseOptions options = {}) : options_(options), lines_(options.max_line) {}

  void Feed(std::string_view chunk) { lines_.Feed(chunk); }
  // Marks the end of the input. An event not closed by a blank line is
  // dropped, as the event-stream rules say, unless the options keep it.
  void Finish();

  // The next complete event; nullopt until more input completes one.
  // ErrTokenTooLong once a line is over the limit, ErrSseEventTooLong once
  // an event is.
  Result<std::optional<SseEvent>> Next();

 private:
  Status Field(std::string_view line);
  SseEvent Take();

  SseOptions options_;
  LineReader lines_;
  bool first_line_ = true;
  bool finished_ = false;
  bool too_long_ = false;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
};

}  // namespace nuvrel::base
