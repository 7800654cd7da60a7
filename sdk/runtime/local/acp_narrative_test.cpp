/*
 * Checks the narrative accumulator and the echo filters. A table of chunk sequences fixes the
 * ui-only deltas and the stored answer each sequence must produce. Single cases then check that
 * thoughts stay out of the answer and that events from other sources or with other update types
 * come back untouched. A last table decides which source and participant pairs count as controller
 * or participant echoes.
 */
#include "sdk/runtime/local/acp_narrative.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sdk/model/message.h"
#include "sdk/session/protocol.h"

namespace nuvrel::sdk::runtime::local {
namespace {

// Builds a ui-only chunk with an ID, the type set in both UpdateType and Update, and a message
// matching the type; the source defaults to acp_controller, which passes the ACP prefix check.
session::Event Chunk(std::string_view type, std::string_view text,
                     std::string_view source = "acp_controller") {
  session::Event e;
  e.ID = "event-1";
  e.Visibility = session::kVisibilityUIOnly;
  e.Scope = session::EventScope{.TurnID = "turn-1", .Source = std::string(source)};
  session::EventProtocol protocol;
  protocol.UpdateType = std::string(type);
  protocol.Update = session::ProtocolUpdate{.SessionUpdate = std::string(type)};
  e.Protocol = protocol;
  e.Message = type == kACPThoughtChunk ? model::NewReasoningMessage("assistant", text, "visible")
                                       : model::NewTextMessage("assistant", text);
  return e;
}

struct ChunkCase {
  std::string name;
  std::string type;
  std::vector<std::string> chunks;
  std::vector<std::string> deltas;
  // nullopt when finalAssistantEvent must return nothing.
  std::optional<std::string> stored;
};

TEST(ACPNarrative, ChunksBecomeDeltasAndOneStoredAnswer) {
  // Each case runs on a fresh accumulator, and deltas lists only chunks that returned a Delta, so
  // "repeated and shorter" expects one entry from four chunks.
  const std::vector<ChunkCase> cases = {
      {"cumulative", kACPAnswerChunk, {"Hel", "Hello", "Hello!"}, {"Hel", "lo", "!"}, "Hello!"},
      {"incremental", kACPAnswerChunk, {"A", "B"}, {"A", "B"}, "AB"},
      {"increments repeating the start",
       kACPAnswerChunk,
       {"- one\n", "-", " two\n", "- three"},
       {"- one\n", "-", " two\n", "- three"},
       "- one\n- two\n- three"},
      {"repeated and shorter", kACPAnswerChunk, {"abc", "abc", "ab", ""}, {"abc"}, "abc"},
      {"thoughts only", kACPThoughtChunk, {"think", "ing"}, {"think", "ing"}, std::nullopt},
      {"blank answer", kACPAnswerChunk, {"  ", "\n"}, {"  ", "\n"}, std::nullopt},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.name);
    acpNarrativeAccumulator acc;
    std::vector<std::string> deltas;
    for (const std::string& text : c.chunks) {
      auto out = acc.normalize(Chunk(c.type, text));
      // Every chunk here is an ACP narrative chunk, so each must be taken even when it yields no
      // delta.
      ASSERT_TRUE(out.Taken);
      EXPECT_FALSE(out.Replacement);
      if (!out.Delta) continue;
      EXPECT_EQ(out.Delta->Visibility, session::kVisibilityUIOnly);
      EXPECT_TRUE(out.Delta->ID.empty());
      EXPECT_EQ(out.Delta->Protocol->Update->SessionUpdate, c.type);
      // The delta's message text and its Text field must agree after the rewrite.
      EXPECT_EQ(narrativeEventText(*out.Delta, c.type), out.Delta->Text);
      deltas.push_back(out.Delta->Text);
    }
    EXPECT_EQ(deltas, c.deltas);
    auto final_event = acc.finalAssistantEvent();
    ASSERT_EQ(final_event.has_value(), c.stored.has_value());
    if (!final_event) continue;
    EXPECT_EQ(final_event->Type, session::kEventTypeAssistant);
    EXPECT_EQ(final_event->Visibility, session::kVisibilityCanonical);
    EXPECT_TRUE(final_event->ID.empty());
    EXPECT_EQ(final_event->Message->TextContent(), *c.stored);
    // The stored event's protocol content must be exactly one text object holding the whole merged
    // answer.
    EXPECT_EQ(final_event->Protocol->Update->Content.Get(), session::TextContentObject(*c.stored));
  }
}

TEST(ACPNarrative, ThoughtsDoNotMixIntoTheAnswer) {
  acpNarrativeAccumulator acc;
  acc.normalize(Chunk(kACPAnswerChunk, "answer"));
  // A thought after an answer goes to the reasoning buffer, so the stored answer stays "answer".
  auto thought = acc.normalize(Chunk(kACPThoughtChunk, "plan"));
  ASSERT_TRUE(thought.Delta);
  EXPECT_EQ(thought.Delta->Message->ReasoningText(), "plan");
  EXPECT_EQ(acc.finalAssistantEvent()->Text, "answer");
}

TEST(ACPNarrative, NonACPSourceOrOtherUpdatesAreNotTaken) {
  acpNarrativeAccumulator acc;
  // The first event fails the source prefix check and the second the update type check; neither
  // records an answer event, so no final event exists.
  for (const session::Event& e :
       {Chunk(kACPAnswerChunk, "x", "tool_result"), Chunk("tool_call", "x")}) {
    auto out = acc.normalize(e);
    EXPECT_FALSE(out.Taken);
    ASSERT_TRUE(out.Replacement);
    EXPECT_EQ(*out.Replacement, e);
  }
  EXPECT_FALSE(acc.finalAssistantEvent());
}

TEST(ACPNarrative, UserEchoFilters) {
  struct Case {
    std::string source;
    std::string participant;
    bool controller_echo;
    bool participant_echo;
  };
  const std::vector<Case> cases = {
      {" ACP_controller ", "", true, false},
      {"acp", "p-1", false, true},
      {"acp", " ", false, false},  // blank id: neither the controller's nor a participant's
      {"runtime", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + "/" + c.participant);
    session::Event e;
    e.Type = session::kEventTypeUser;
    e.Scope = session::EventScope{.Source = c.source};
    e.Scope->Participant.ID = c.participant;
    EXPECT_EQ(isACPControllerUserEcho(e), c.controller_echo);
    EXPECT_EQ(isACPParticipantUserEcho(e), c.participant_echo);
  }
  session::Event assistant;
  assistant.Type = session::kEventTypeAssistant;
  assistant.Scope = session::EventScope{.Source = "acp"};
  // A non-user event is never an echo, even from an ACP source with no participant.
  EXPECT_FALSE(isACPControllerUserEcho(assistant));
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
