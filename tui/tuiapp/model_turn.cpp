// Approval prompts as they reach the model, until the prompt modal can show
// them.

#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

void Model::enqueuePrompt(const PromptRequestMsg& req) {
  // Until the prompt modal exists every prompt is answered with an empty
  // line, which the approval waiter reads as the rejection: nothing is
  // approved unasked and no turn waits forever.
  if (req.Response) req.Response->TryPush(PromptResponse{});
}

}  // namespace nuvrel::tui::tuiapp
