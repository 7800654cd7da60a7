/*
 * Gives each request a rising number, records it as its picker's latest and marks the picker
 * pending. Accept passes the answer carrying that number once only, and Forget makes a late answer
 * fail.
 */
#include "tui/overlays/completion_runner.h"

namespace nuvrel::tui::tuiapp {

base::term::Cmd completionRunner::Start(completionRequest req, completionFetch fetch) {
  req.seq = ++next_seq_;
  slotState& s = slot(req.picker);
  s.latest = req.seq;
  s.pending = true;
  return [req = std::move(req), fetch = std::move(fetch)]() -> base::term::Msg {
    completionAnswerMsg out;
    out.request = req;
    if (fetch) fetch(out);
    return out;
  };
}

bool completionRunner::Accept(const completionRequest& req) {
  slotState& s = slot(req.picker);
  if (!s.pending || req.seq != s.latest) return false;
  s.pending = false;
  return true;
}

void completionRunner::Forget(completionPicker picker) {
  slot(picker).pending = false;
}

}  // namespace nuvrel::tui::tuiapp
