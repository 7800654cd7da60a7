#include "sdk/runtime/local/usage_tally.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sdk/runtime/local/compaction_internal.h"

namespace nuvrel::sdk::compact {
void PrintTo(const UsageSnapshot& usage, std::ostream* os) {
  *os << ToJson(usage).dump();
}
}  // namespace nuvrel::sdk::compact

namespace nuvrel::sdk::runtime::local {
namespace {

using base::Json;
using session::Event;
using session::SharedEvent;

// An event of `tokens` estimated tokens: each size appears once in a history,
// so a total tells which events were counted.
Event Sized(std::string id, std::string type, std::int64_t tokens, Json meta = nullptr) {
  Event event{.ID = std::move(id),
              .Type = std::move(type),
              .Text = std::string(static_cast<std::size_t>(tokens) * 4, 'x')};
  if (!meta.is_null()) event.Meta = std::move(meta);
  return event;
}

// `_meta` of the events of one model response that reported its usage.
Json Response(std::int64_t prompt, std::int64_t completion) {
  return Json{{"nuvrel",
               {{"sdk",
                 {{"model", "m"},
                  {"provider", "p"},
                  {"usage",
                   {{"prompt_tokens", prompt},
                    {"completion_tokens", completion},
                    {"total_tokens", prompt + completion}}}}}}}};
}

Event Checkpoint(std::string id, const compact::CompactEventData& data) {
  Event event = buildCompactEvent("Objective: go on\nthe summary", {}, data);
  event.ID = std::move(id);
  return event;
}

// A long history of one session: answers with their provider counts, a
// reply's tool calls sharing one count, what the agent never sees, a
// delegated sub-agent's events, a count on an event without an id, and two
// checkpoints (retained inputs, then a replacement history).
std::vector<SharedEvent> History() {
  Event hidden = Sized("e3", "assistant", 3);
  hidden.Visibility = session::kVisibilityUIOnly;
  Event notice = Sized("e4", "system", 5, Json{{"notice_level", "warn"}, {"notice_text", "x"}});
  Event subagent = Sized("e8", "assistant", 64, Response(900, 9));
  subagent.Scope = session::EventScope{
      .Participant = {.ID = "p1", .Role = session::kParticipantDelegated}};
  return session::ShareEvents({
      Sized("e1", "user", 1),
      Sized("e2", "assistant", 2, Response(100, 2)),
      hidden,
      notice,
      Sized("e5", "tool_call", 8, Response(200, 4)),
      Sized("e6", "tool_call", 16, Response(200, 4)),
      Sized("e7", "tool_result", 32),
      subagent,
      Sized("e9", "user", 128),
      Sized("", "assistant", 256, Response(5000, 1)),
      Checkpoint("c1", {.Revision = 1, .RetainedUserInputs = {"keep this"}}),
      Sized("e10", "user", 512),
      Sized("e11", "assistant", 1024, Response(7000, 3)),
      Checkpoint("c2", {.Revision = 2, .ReplacementHistory = {Sized("", "user", 2048)}}),
      Sized("e12", "user", 4096),
      Sized("e13", "tool_call", 8192, Response(9000, 5)),
      Sized("e14", "tool_result", 16384),
  });
}

std::vector<SharedEvent> First(const std::vector<SharedEvent>& events, std::size_t n) {
  return {events.begin(), events.begin() + static_cast<std::ptrdiff_t>(n)};
}

const CompactionConfig kConfig{.DefaultContextWindowTokens = 128000};

// Read after read, the tally gives what the usage of the whole history is,
// whether the history grew, stayed, was copied, cut, rewritten or belongs to
// another session.
TEST(UsageTallyTest, EveryCountIsTheUsageOfTheWholeHistory) {
  const std::vector<SharedEvent> history = History();
  const std::vector<SharedEvent> other = session::ShareEvents(
      {Sized("o1", "user", 7), Sized("o2", "assistant", 9, Response(300, 1))});
  std::vector<SharedEvent> rewritten = First(history, 12);
  rewritten.back() = session::ShareEvent(Sized("e10", "user", 3));
  const session::SessionRef s1{.AppName = "nuvrel", .SessionID = "s1"};
  const session::SessionRef s2{.AppName = "nuvrel", .SessionID = "s2"};

  struct Step {
    std::string name;
    session::SessionRef ref;
    std::vector<SharedEvent> events;
    std::int64_t window = 0;
  };
  std::vector<Step> steps = {{"no events", s1, {}}};
  for (std::size_t n = 1; n <= history.size(); ++n) {
    steps.push_back({"the first " + std::to_string(n) + " events", s1, First(history, n)});
  }
  steps.insert(steps.end(), {
                                {"nothing new", s1, history},
                                {"nothing new, another window", s1, history, 32000},
                                {"the same events as copies", s1,
                                 session::ShareEvents(session::CloneEvents(history))},
                                {"another session", s2, other},
                                {"the first session again", s1, history},
                                {"cut before the second checkpoint", s1, First(history, 12)},
                                {"as long, the last event rewritten", s1, rewritten},
                                {"grown again from the cut", s1, history},
                                {"the same session id in another workspace",
                                 {.AppName = "nuvrel", .SessionID = "s1", .WorkspaceKey = "w"},
                                 First(history, 3)},
                            });
  UsageTally tally;
  for (const Step& step : steps) {
    const CompactionConfig config{.DefaultContextWindowTokens =
                                      step.window > 0 ? step.window : kConfig.DefaultContextWindowTokens};
    EXPECT_EQ(tally.Count(step.ref, step.events, step.window, config),
              ComputeUsageSnapshot(step.events, {}, step.window, config))
        << step.name;
  }
}

// A count with nothing new does not read the events again: had it read them,
// it would have seen the older events swapped behind the same last one. A new
// event is read alone.
TEST(UsageTallyTest, ACountReadsOnlyTheEventsStoredSinceTheLast) {
  const std::vector<SharedEvent> history = History();
  const session::SessionRef ref{.SessionID = "s1"};
  std::vector<SharedEvent> swapped = history;
  for (std::size_t i = 0; i + 1 < swapped.size(); ++i) {
    swapped[i] = session::ShareEvent(Sized("swapped", "user", 3));
  }

  UsageTally tally;
  const compact::UsageSnapshot first = tally.Count(ref, history, 0, kConfig);
  ASSERT_NE(first, ComputeUsageSnapshot(swapped, {}, 0, kConfig)) << "the swap must show";
  EXPECT_EQ(tally.Count(ref, swapped, 0, kConfig), first);

  const SharedEvent next = session::ShareEvent(Sized("e15", "user", 32768));
  swapped.push_back(next);
  std::vector<SharedEvent> grown = history;
  grown.push_back(next);
  EXPECT_EQ(tally.Count(ref, swapped, 0, kConfig), ComputeUsageSnapshot(grown, {}, 0, kConfig));
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
