#pragma once
// Where a reader that folds a session's stored events one at a time has got,
// so that the next read of the same history folds only what was stored since
// and a read with nothing new costs no walk over the events at all.

#include <cstddef>
#include <vector>

#include "sdk/session/session.h"

namespace nuvrel::sdk::session {

class HistoryMark {
 public:
  // The number of events of `events` already folded: the mark's count when
  // `events` continues the history it marked (the same session's, at least
  // as long, holding the event folded last at the same place, as the same
  // shared event or an equal copy), else 0 and the fold starts again.
  std::size_t Resume(const SessionRef& ref, const std::vector<SharedEvent>& events) const;
  // Marks `events` of `ref` as folded whole.
  void Advance(const SessionRef& ref, const std::vector<SharedEvent>& events);

 private:
  SessionRef ref_{};
  std::size_t count_ = 0;
  SharedEvent last_{};  // held, so that its address cannot come back as another event
};

}  // namespace nuvrel::sdk::session
