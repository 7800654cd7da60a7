/*
 * Keeps the first keep_ bytes of a stream in head_ and the rest in tail_, which is trimmed to its
 * last keep_ bytes and counts what it drops; Text joins the two ends with JoinKeptEnds.
 */
#include "sdk/sandbox/output_cap.h"

#include <algorithm>

#include "base/strfmt/strfmt.h"

namespace nuvrel::sdk::sandbox {

void CappedOutput::Append(std::string_view data) {
  if (head_.size() < keep_) {
    const std::size_t n = std::min(keep_ - head_.size(), data.size());
    head_.append(data.substr(0, n));
    data.remove_prefix(n);
  }
  if (data.empty()) return;
  // The tail is trimmed in batches, so each byte is moved at most once.
  tail_.append(data);
  // With keep_ of 4, tail_ grows to 8 bytes before 4 are dropped, so it never holds 2*keep_ bytes
  // once Append returns.
  if (tail_.size() >= 2 * keep_) {
    const std::size_t drop = tail_.size() - keep_;
    omitted_ += static_cast<std::int64_t>(drop);
    tail_.erase(0, drop);
  }
}

std::int64_t CappedOutput::Omitted() const {
  // Bytes of tail_ beyond keep_ are still held but count as omitted, since Text will not show
  // them.
  return omitted_ + static_cast<std::int64_t>(tail_.size() > keep_ ? tail_.size() - keep_ : 0);
}

std::string CappedOutput::Text() const {
  const std::int64_t omitted = Omitted();
  if (omitted == 0) return head_ + tail_;
  // Omitted is nonzero only once tail_ holds at least keep_ bytes, because a trim leaves exactly
  // keep_, so this substring is the last keep_ bytes.
  return JoinKeptEnds(head_, omitted, std::string_view(tail_).substr(tail_.size() - keep_));
}

std::string JoinKeptEnds(std::string_view head, std::int64_t omitted, std::string_view tail) {
  std::string out(head);
  if (omitted > 0) out += base::Sprintf("\n[... %d bytes left out ...]\n", omitted);
  out.append(tail);
  return out;
}

}  // namespace nuvrel::sdk::sandbox
