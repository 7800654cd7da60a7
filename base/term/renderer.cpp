/*
 * Turns a view string into the escape bytes that change the screen from the last frame, and writes
 * bytes to a descriptor in full. Frame splits the view into rows, cuts each to the width, keeps
 * only the bottom rows that fit, and compares them and the cursor with what it stored last time.
 * Only rows that differ are emitted, inside a synchronized-output bracket. Resize and Invalidate
 * set repaint_, so the next Frame clears the screen and draws every row.
 */
#include "base/term/renderer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strfmt/strfmt.h"
#include "base/term/text/text.h"

namespace nuvrel::base::term {
namespace {

// Rows and columns are 0-based here and 1-based on the terminal: row 0, column 4 gives "ESC[1;5H".
void MoveTo(std::string& out, int row, int col) {
  out += "\x1b[";
  out += std::to_string(row + 1);
  out += ';';
  out += std::to_string(col + 1);
  out += 'H';
}

}  // namespace

void Renderer::Resize(int width, int height) {
  width_ = width;
  height_ = height;
  repaint_ = true;
}

std::string Renderer::Frame(std::string_view view, std::optional<CursorPos> cursor) {
  std::vector<std::string> rows;
  // Every newline starts a row, so "a\nb" gives rows "a" and "b", and a trailing newline gives a
  // final empty row.
  for (std::size_t start = 0;;) {
    const std::size_t nl = view.find('\n', start);
    const std::string_view line =
        view.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    rows.push_back(width_ > 0 ? Truncate(line, width_) : std::string(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (height_ > 0 && rows.size() > static_cast<std::size_t>(height_)) {
    // With a height of 3 and five rows, rows 1 and 2 are dropped and rows 3 to 5 are kept.
    rows.erase(rows.begin(), rows.end() - height_);
  }
  if (!repaint_ && rows == rows_ && cursor == cursor_) return "";

  std::string out = "\x1b[?2026h\x1b[?25l";
  if (repaint_) out += "\x1b[H\x1b[2J";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!repaint_ && i < rows_.size() && rows_[i] == rows[i]) continue;
    MoveTo(out, static_cast<int>(i), 0);
    out += rows[i];
    // Attributes are reset after each row so a style left open cannot spread into the erase or the
    // next row.
    out += "\x1b[0m";
    // With autowrap off the cursor stays on the last cell of a full row,
    // which erasing to the end of the line would take too.
    if (width_ <= 0 || !FitsWidth(rows[i], width_ - 1)) continue;
    out += "\x1b[K";
  }
  // A repaint has already cleared everything with 2J; otherwise rows the last frame had past the
  // new end are blanked one by one.
  if (!repaint_) {
    for (std::size_t i = rows.size(); i < rows_.size(); ++i) {
      MoveTo(out, static_cast<int>(i), 0);
      out += "\x1b[2K";
    }
  }
  if (cursor) {
    MoveTo(out, cursor->y, cursor->x);
    out += "\x1b[?25h";
  }
  out += "\x1b[?2026l";
  // The rows are stored as drawn, so the caller must write the returned bytes or the next diff is
  // taken against a screen that was never shown.
  rows_ = std::move(rows);
  cursor_ = cursor;
  repaint_ = false;
  return out;
}

Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // On a non-blocking descriptor that is full, wait up to 100 ms for room and then try again.
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return std::unexpected(Errorf("term: write: %s", std::strerror(errno)));
    }
    // A short write only drops what was written; the loop sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace nuvrel::base::term
