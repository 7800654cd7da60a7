/*
 * Turns the lines a LineReader yields into events. Next pulls lines, strips a byte-order mark from
 * the first, and hands each non-blank line to Field, which collects the event name, the joined
 * data and the last id. A blank line hands the pending event to Take, which returns it and resets
 * the per-event state. Once Field fails, too_long_ makes every later Next fail the same way.
 * Finish lets Next dispatch a pending event at the end when the options ask for it.
 */
#include "base/http/sse_reader.h"

namespace nuvrel::base {

const Error ErrSseEventTooLong = Error::New("sse: event too long");

namespace {

bool BlankLine(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

void SseReader::Finish() {
  finished_ = true;
  lines_.Finish();
}

SseEvent SseReader::Take() {
  // last_id_ is copied rather than moved because the id carries over to later events; the
  // moved-from strings are cleared so the next event starts empty.
  SseEvent event{std::move(event_), std::move(data_), last_id_};
  event_.clear();
  data_.clear();
  has_data_ = false;
  return event;
}

Result<std::optional<SseEvent>> SseReader::Next() {
  if (too_long_) return std::unexpected(ErrSseEventTooLong);
  for (;;) {
    auto next = lines_.Next();
    if (!next) return std::unexpected(next.error());
    if (!*next) {
      if (finished_ && options_.dispatch_unterminated && has_data_) return Take();
      return std::nullopt;
    }
    std::string_view line = **next;
    if (first_line_) {
      first_line_ = false;
      // Only the very first line of the stream is checked, so a mark that arrives split across
      // chunks is still caught once LineReader has joined the line.
      if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);  // a byte-order mark
    }
    if (!BlankLine(line)) {
      if (Status s = Field(line); !s) {
        too_long_ = true;
        // The partial data is dropped; the too_long_ flag alone keeps reporting the error.
        data_.clear();
        return std::unexpected(s.error());
      }
      continue;
    }
    // A blank line ends the event; one without data lines is not dispatched.
    if (!has_data_) {
      event_.clear();
      continue;
    }
    return Take();
  }
}

Status SseReader::Field(std::string_view line) {
  // Blank lines never reach here, so the line has at least one byte and front() is valid.
  if (line.front() == ':') return Ok();  // a comment, often a keep-alive
  std::string_view name = line;
  std::string_view value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (name == "event") {
    event_ = value;
  } else if (name == "data") {
    // The 1 counts the '\n' that joins a line to the data before it. Three values of 8 bytes give
    // 8, then 17, then 26.
    if (data_.size() + value.size() + (has_data_ ? 1 : 0) > options_.max_event) {
      return std::unexpected(ErrSseEventTooLong);
    }
    if (has_data_) data_ += '\n';
    data_ += value;
    has_data_ = true;
  } else if (name == "id") {
    // An id holding a NUL byte is ignored, and the previous id stays.
    if (value.find('\0') == std::string_view::npos) last_id_ = value;
  }
  // "retry" and unknown fields mean nothing to a client that does not reconnect.
  return Ok();
}

}  // namespace nuvrel::base
