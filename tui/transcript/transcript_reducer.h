#pragma once
// A tool call or result reduced to the values every target of a tool event
// understands: the main turn block, a participant's turn block and a
// sub-agent's shared rows.

#include <string>

#include "base/time/time.h"
#include "tui/blocks/blocks.h"
#include "tui/transcript/transcript_event.h"

namespace nuvrel::tui::tuiapp {

struct transcriptToolMutation {
  std::string callID{};
  std::string toolName{};
  std::string args{};
  std::string stream{};  // "stdout" unless the event names another
  std::string output{};
  bool final = false;
  bool error = false;
  ToolUpdateMeta meta{};

  friend bool operator==(const transcriptToolMutation&, const transcriptToolMutation&) = default;
};

transcriptToolMutation transcriptToolMutationFromEvent(const TranscriptEvent& ev);

// A gateway time as a block time; zero stays zero.
Time turnEventTime(const base::Time& t);

class acpTurnBlockBase;
class ParticipantTurnBlock;

// A turn starts no later than its earliest event (a zero time says nothing).
void takeEarliestStart(acpTurnBlockBase& block, const base::Time& occurred);
// A participant that sends work is running, whatever its setup said.
void promoteParticipantToRunning(ParticipantTurnBlock& block);

}  // namespace nuvrel::tui::tuiapp
