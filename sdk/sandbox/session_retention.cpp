/*
 * Picks which ended sessions to forget once more than `cap` remain. It sorts its own copy with
 * read sessions first, then by earliest end, and returns the ids at the front of that order.
 */
#include "sdk/sandbox/session_retention.h"

#include <algorithm>

namespace nuvrel::sdk::sandbox {

std::vector<std::string> EndedSessionsToDrop(std::vector<EndedSession> ended, std::size_t cap) {
  std::vector<std::string> drop;
  if (ended.size() <= cap) return drop;
  std::sort(ended.begin(), ended.end(), [](const EndedSession& a, const EndedSession& b) {
    if (a.ResultRead != b.ResultRead) return a.ResultRead;
    return a.EndedAt.Before(b.EndedAt);
  });
  // With 70 ended sessions and a cap of 64, the excess is 6, so the first six ids in sorted order
  // are dropped.
  const std::size_t excess = ended.size() - cap;
  drop.reserve(excess);
  for (std::size_t i = 0; i < excess; ++i) drop.push_back(std::move(ended[i].ID));
  return drop;
}

}  // namespace nuvrel::sdk::sandbox
