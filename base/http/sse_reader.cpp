#include "base/http/sse_reader.h"

namespace nuvrel::base {

Result<std::optional<SseEvent>> SseReader::Next() {
  for (;;) {
    auto next = lines_.Next();
    if (!next) return std::unexpected(next.error());
    if (!*next) return std::nullopt;
    std::string_view line = **next;
    if (first_line_) {
      first_line_ = false;
      if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);  // a byte-order mark
    }
    if (!line.empty()) {
      Field(line);
      continue;
    }
    // A blank line ends the event; one without data lines is not dispatched.
    if (!has_data_) {
      event_.clear();
      continue;
    }
    SseEvent event{std::move(event_), std::move(data_), last_id_};
    event_.clear();
    data_.clear();
    has_data_ = false;
    return event;
  }
}

void SseReader::Field(std::string_view line) {
  if (line.front() == ':') return;  // a comment, often a keep-alive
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
    if (has_data_) data_ += '\n';
    data_ += value;
    has_data_ = true;
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = value;
  }
  // "retry" and unknown fields mean nothing to a client that does not reconnect.
}

}  // namespace nuvrel::base
