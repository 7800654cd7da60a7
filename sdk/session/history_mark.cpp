#include "sdk/session/history_mark.h"

namespace nuvrel::sdk::session {

std::size_t HistoryMark::Resume(const SessionRef& ref,
                                const std::vector<SharedEvent>& events) const {
  if (count_ == 0 || count_ > events.size() || !(ref == ref_)) return 0;
  const SharedEvent& at = events[count_ - 1];
  if (at == last_) return count_;
  // A store that hands out copies makes new handles on every read.
  return at != nullptr && last_ != nullptr && *at == *last_ ? count_ : 0;
}

void HistoryMark::Advance(const SessionRef& ref, const std::vector<SharedEvent>& events) {
  ref_ = ref;
  count_ = events.size();
  last_ = events.empty() ? nullptr : events.back();
}

}  // namespace nuvrel::sdk::session
