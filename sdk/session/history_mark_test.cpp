/*
 * Drives one HistoryMark through a table of reads of a three-event history. Each step calls Resume
 * and then Advance, so every expected count is where the fold resumes given the mark the previous
 * step left.
 */
#include "sdk/session/history_mark.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuvrel::sdk::session {
namespace {

// One session's history growing, then read in ways that do or do not continue
// what the mark saw last.
TEST(HistoryMarkTest, ResumesOnlyAHistoryThatContinuesTheMarkedOne) {
  const std::vector<SharedEvent> stored =
      ShareEvents({{.ID = "e1", .Text = "a"}, {.ID = "e2", .Text = "b"}, {.ID = "e3", .Text = "c"}});
  auto first = [&](std::size_t n) {
    return std::vector<SharedEvent>(stored.begin(), stored.begin() + static_cast<long>(n));
  };
  // Keeps e1's shared event but swaps e2 for a new event with the same id and different text, so
  // it is neither the marked handle nor equal to it.
  std::vector<SharedEvent> rewritten = first(2);
  rewritten[1] = ShareEvent({.ID = "e2", .Text = "b, edited"});
  const SessionRef s1{.AppName = "app", .SessionID = "s1"};
  const SessionRef s1_elsewhere{.AppName = "app", .SessionID = "s1", .WorkspaceKey = "w2"};

  struct Step {
    const char* name;
    SessionRef ref;
    std::vector<SharedEvent> events;
    std::size_t want;  // where the fold goes on
  };
  const std::vector<Step> steps = {
      {"nothing marked yet", s1, first(2), 0},
      {"nothing new", s1, first(2), 2},
      {"one more event", s1, first(3), 2},
      {"the same events, copied", s1, ShareEvents(CloneEvents(first(3))), 3},
      {"shorter", s1, first(2), 0},
      {"as long, its last event rewritten under the same id", s1, rewritten, 0},
      {"grown from the rewritten history", s1, {rewritten[0], rewritten[1], stored[2]}, 2},
      {"another session's", SessionRef{.AppName = "app", .SessionID = "s2"}, first(3), 0},
      {"back to the first session", s1, first(3), 0},
      {"the same id in another workspace", s1_elsewhere, first(3), 0},
      {"empty", s1_elsewhere, {}, 0},
      {"after an empty history", s1_elsewhere, first(1), 0},
  };
  HistoryMark mark;
  // Resume must run before Advance: after the copied read the mark holds 3, so the two-event read
  // that follows fails the length check and yields 0.
  for (const Step& step : steps) {
    EXPECT_EQ(mark.Resume(step.ref, step.events), step.want) << step.name;
    mark.Advance(step.ref, step.events);
  }
}

}  // namespace
}  // namespace nuvrel::sdk::session
