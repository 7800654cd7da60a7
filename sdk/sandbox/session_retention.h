#pragma once
// How many ended background sessions a backend keeps for later reads, and
// which go first once there are more: a session's result stays readable until
// then, whatever its retention time says, so a long run of short commands
// never piles them up.

#include <cstddef>
#include <string>
#include <vector>

#include "base/time/time.h"

namespace nuvrel::sdk::sandbox {

inline constexpr std::size_t kMaxEndedSessions = 64;

struct EndedSession {
  std::string ID{};
  base::Time EndedAt{};
  bool ResultRead = false;  // someone has read its final result
};

// The ids to forget so that at most `cap` ended sessions stay: those whose
// result has been read first, then the others, earliest end first in each.
std::vector<std::string> EndedSessionsToDrop(std::vector<EndedSession> ended,
                                             std::size_t cap = kMaxEndedSessions);

}  // namespace nuvrel::sdk::sandbox
