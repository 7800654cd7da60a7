#pragma once
// Completion requests off the update loop. The driver's completion sources
// walk the workspace, read the session store or wait on a login, so each
// request runs as a background command; its answer comes back as a message
// and counts only when it is its picker's latest request (the model then
// also checks that the composer still asks the same thing). While a request
// is out the picker keeps what it shows.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/term/model.h"
#include "base/time/time.h"
#include "tui/overlays/completion_filter.h"
#include "tui/program/app_config.h"

namespace nuvrel::tui::tuiapp {

enum class completionPicker { kMention, kSkill, kResume, kSlashArg };

// What the answer does besides filling the picker: a Tab or Enter that found
// no rows yet runs once the rows for the unchanged text are in.
enum class completionAction {
  kNone,
  kApply,          // insert the selected row
  kSubmitIfEmpty,  // a sent bare command line: submit it when no row came
  kAccept,         // an Enter in the argument picker, decided on the fresh rows
  kCloseIfEmpty,   // a bare command completed from the list: no row leaves
                   // no picker, so the next Enter runs the command
};

struct completionRequest {
  completionPicker picker = completionPicker::kMention;
  std::uint64_t seq = 0;
  triggerWord word{};     // the word asked for; resume and arguments use only query
  std::string command{};  // the command whose argument is asked for
  completionAction action = completionAction::kNone;
  base::Time askedAt{};
};

struct completionAnswerMsg {
  completionRequest request;
  std::optional<base::Error> err;
  std::vector<CompletionCandidate> rows;
  std::vector<ResumeCandidate> sessions;
  std::vector<SlashArgCandidate> args;
  // Set when a typed model name switched the argument rows to that model's
  // reasoning levels: the key they belong to.
  std::string argCommand;
};

using completionFetch = std::function<void(completionAnswerMsg&)>;

// A fetch that calls `complete` with (query, limit) into `field` of the answer.
template <typename Row>
completionFetch fetchCompletion(CompleteFunc<Row> complete, std::string query, int limit,
                                std::vector<Row> completionAnswerMsg::*field) {
  return [complete = std::move(complete), query = std::move(query), limit,
          field](completionAnswerMsg& out) {
    auto rows = complete(query, limit);
    if (!rows) {
      out.err = rows.error();
      return;
    }
    out.*field = std::move(*rows);
  };
}

class completionRunner {
 public:
  // Numbers the request as its picker's latest and gives the command that
  // runs `fetch` and answers with a completionAnswerMsg.
  base::term::Cmd Start(completionRequest req, completionFetch fetch);
  // True once for the answer to the picker's latest request; earlier
  // answers and answers after Forget are false.
  bool Accept(const completionRequest& req);
  // Drops the picker's request that is out: its answer will not count.
  void Forget(completionPicker picker);
  bool Pending(completionPicker picker) const { return slot(picker).pending; }

 private:
  struct slotState {
    std::uint64_t latest = 0;
    bool pending = false;
  };
  slotState& slot(completionPicker p) { return slots_[static_cast<std::size_t>(p)]; }
  const slotState& slot(completionPicker p) const { return slots_[static_cast<std::size_t>(p)]; }

  std::uint64_t next_seq_ = 0;
  std::array<slotState, 4> slots_{};
};

}  // namespace nuvrel::tui::tuiapp
