// The prompt modal on the running model: requests open one at a time, the
// keys and pastes of the user become exactly one answer each, and approval
// requests from a turn come back to it as submitted decisions.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "gateway/core/errors.h"
#include "tui/bridge/driver_bridge.h"
#include "tui/overlays/approval_prompt.h"
#include "tui/program/fake_driver_test.h"
#include "tui/program/recorder_test.h"
#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp {
namespace {

namespace core = gateway::core;
using modeltest::Fixture;
using testing::FakeDriver;
using testing::FakeTurn;
using testing::Recorder;

using Reply = std::shared_ptr<base::Chan<PromptResponse>>;

// The channel holds one answer, the one the model puts with TryPush; once it has been taken, a
// second TryPop finds nothing, which is how the tests check that a prompt answered only once.
Reply newReply() {
  return std::make_shared<base::Chan<PromptResponse>>(1);
}

// "<enter>", "<esc>", "<ctrl+c>", "<ctrl+d>", "<up>", "<down>", "<left>",
// "<space>", "<bs>" are keys; "{text}" is a paste; anything else is typed.
// The open prompt is drawn and its guard over first: the keys are pressed
// for it.
void play(Fixture& f, std::string_view script) {
  // A prompt that is open but not yet taking input is first drawn and its guard run out, so the
  // scripted keys are not dropped as keys that came before the prompt was shown. Only a prompt
  // open when play starts is handled this way; one opened partway through the script is not.
  if (f.model->activePrompt() && !f.model->promptTakesInput()) modeltest::showPrompt(f.harness);
  using namespace base::term;
  // The std::less<> comparator lets a string_view body be looked up without building a string. The
  // space entry carries the text " ", which the multi-select toggle also accepts.
  static const std::map<std::string, KeyMsg, std::less<>> named = {
      {"enter", modeltest::key(kKeyEnter)},  {"esc", modeltest::key(kKeyEsc)},
      {"ctrl+c", modeltest::ctrl('c')},      {"ctrl+d", modeltest::ctrl('d')},
      {"up", modeltest::key(kKeyUp)},        {"down", modeltest::key(kKeyDown)},
      {"left", modeltest::key(kKeyLeft)},    {"space", modeltest::key(kKeySpace, kModNone, " ")},
      {"bs", modeltest::key(kKeyBackspace)},
  };
  std::size_t i = 0;
  while (i < script.size()) {
    // A '<' starts a named key and a '{' starts a paste. Each runs to the first matching close, so
    // a paste cannot hold '}' and a key name cannot hold '>'. For example, "ab<esc>" sends 'a',
    // 'b', then the esc key.
    if (script[i] == '<' || script[i] == '{') {
      const char close = script[i] == '<' ? '>' : '}';
      const std::size_t end = script.find(close, i);
      // ASSERT_NE in a void function returns from play on failure, so the rest of the script is
      // never sent.
      ASSERT_NE(end, std::string_view::npos) << script;
      // The body leaves out both brackets: for "{bet}" with i at 0, end is 4 and the body is
      // substr(1, 3), which is "bet".
      const std::string_view body = script.substr(i + 1, end - i - 1);
      if (close == '}') {
        // The paste is sent exactly as written, spaces and line breaks included. "{ one\ntwo }"
        // arrives as " one\ntwo ", and the model trims it only when Enter finishes the line.
        f.harness.Send(PasteMsg{std::string(body)});
      } else {
        auto it = named.find(body);
        ASSERT_NE(it, named.end()) << body;
        f.harness.Send(it->second);
      }
      // Scanning resumes just past the closing bracket.
      i = end + 1;
      continue;
    }
    // Any other character is one typed key, spaces included, so "  bob  " is seven separate key
    // presses.
    f.harness.Send(modeltest::typed(script[i]));
    ++i;
  }
}

// "line" for an answer, "line|error" for a cancellation, "-" for none yet.
std::string answerOf(const Reply& reply) {
  // TryPop does not wait. An empty result means the model has put no answer yet.
  std::optional<PromptResponse> got = reply->TryPop();
  if (!got) return "-";
  // An answer with an error prints as "line|message"; esc on a text prompt gives
  // "|prompt_interrupted" because its line is empty.
  return got->Err ? got->Line + "|" + got->Err->Message() : got->Line;
}

// Each value serves as both label and value, with an empty detail and not always visible. The
// fields run label, value, detail, alwaysVisible.
std::vector<PromptChoice> choices(std::initializer_list<std::string> values) {
  std::vector<PromptChoice> out;
  for (const std::string& v : values) out.push_back({v, v, "", false});
  return out;
}

// Each case runs in a fresh fixture. A want of "-" means no answer may be given and the prompt
// must still be open.
TEST(PromptModalTest, KeysAndPastesGiveExactlyOneAnswer) {
  auto withAlways = choices({"alpha", "beta"});
  // The always-visible choice is labelled "None" and answers "none". It stays listed when the
  // filter matches nothing, and it answers a multi-select Enter that has nothing selected.
  withAlways.push_back({"None", "none", "", true});
  // Some worked cases. "abc<left><left><ctrl+d>" has non-empty input, so ctrl+d edits instead of
  // ending the prompt: it deletes the 'b' after the cursor and leaves "ac". In "jjk", j and k move
  // before any filtering: 0 to 1 to 2, then back to 1, giving "beta". In the multi-select order
  // case, gamma and alpha are toggled on, then the filter "gam" hides alpha; the answer joins the
  // selection in list order, "alpha,gamma". The unknown "ghost" in SelectedChoices is dropped
  // because the join walks only the choices.
  const struct {
    std::string name;
    PromptRequestMsg req;
    std::string script;
    std::string want;
  } cases[] = {
      {"typed line, trimmed", {.Prompt = "Name"}, "  bob  <enter>", "bob"},
      {"only spaces", {.Prompt = "Name"}, "   <enter>", ""},
      {"esc", {.Prompt = "Name"}, "ab<esc>", "|prompt_interrupted"},
      {"ctrl+c", {.Prompt = "Name"}, "<ctrl+c>", "|prompt_interrupted"},
      {"ctrl+d on empty input", {.Prompt = "Name"}, "<ctrl+d>", "|prompt_eof"},
      {"ctrl+d deletes forward", {.Prompt = "Name"}, "abc<left><left><ctrl+d><enter>", "ac"},
      {"backspace", {.Prompt = "Name"}, "abc<bs><enter>", "ab"},
      {"paste keeps the line break", {.Prompt = "Text"}, "{ one\ntwo }<enter>", "one\ntwo"},
      {"secret with choices is a text input",
       {.Prompt = "Key", .Secret = true, .Choices = choices({"y", "n"})},
       " s3cret <enter>",
       "s3cret"},
      {"markers, deny highlighted",
       {.Prompt = "Run? [Y]   Allow\t[a] ALWAYS [n]  deny"},
       "<enter>",
       "n"},
      {"markers, moved up", {.Prompt = "[y] allow [a] always [n] deny"}, "<up><enter>", "a"},
      {"typed value answers at once", {.Choices = choices({"y", "a", "n"})}, "A", "a"},
      {"typed text matching nothing", {.Choices = choices({"y", "n"})}, "x", "-"},
      {"paste ignored without filter", {.Choices = choices({"y", "n"})}, "{n}", "-"},
      {"choice ctrl+d with a filter",
       {.Choices = choices({"y", "n"}), .Filterable = true},
       "y<ctrl+d>",
       "|prompt_eof"},
      {"down wraps to the first", {.Choices = choices({"y", "n"})}, "<down><down><enter>", "y"},
      {"filter then enter",
       {.Choices = choices({"alpha", "beta", "gamma"}), .Filterable = true},
       "gam<enter>",
       "gamma"},
      {"pasted filter",
       {.Choices = choices({"alpha", "beta", "gamma"}), .Filterable = true},
       "{bet}<enter>",
       "beta"},
      {"j and k move, never filter",
       {.Choices = choices({"alpha", "beta", "gamma"}), .Filterable = true},
       "jjk<enter>",
       "beta"},
      {"filter matching nothing leaves the always-visible",
       {.Choices = withAlways, .Filterable = true},
       "zzz<enter>",
       "none"},
      {"nothing visible: enter does nothing",
       {.Choices = choices({"alpha", "beta"}), .Filterable = true},
       "zzz<enter>",
       "-"},
      {"filter cleared by backspace",
       {.Choices = choices({"alpha", "beta"}), .Filterable = true},
       "z<bs><down><enter>",
       "beta"},
      {"multi-select, nothing selected: the always-visible answers",
       {.Choices = withAlways, .Filterable = true, .MultiSelect = true},
       "<down><enter>",
       "none"},
      {"multi-select, nothing selected, no always-visible: the highlighted",
       {.Choices = choices({"alpha", "beta"}), .MultiSelect = true},
       "<down><enter>",
       "beta"},
      {"multi-select keeps list order, filtered-out included",
       {.Choices = choices({"alpha", "beta", "gamma"}), .Filterable = true, .MultiSelect = true},
       "<down><down><space><up><up><space>gam<enter>",
       "alpha,gamma"},
      {"multi-select toggles off",
       {.Choices = choices({"alpha", "beta"}), .MultiSelect = true},
       "<space><space><down><enter>",
       "beta"},
      {"multi-select starts with the given selection",
       {.Choices = choices({"alpha", "beta"}),
        .SelectedChoices = {"beta", "ghost"},
        .MultiSelect = true},
       "<enter>",
       "beta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    PromptRequestMsg req = c.req;
    // The reply is attached here because a request with no Response is dropped on arrival and
    // never opens.
    req.Response = newReply();
    f.harness.Send(req);
    ASSERT_TRUE(f.model->activePrompt().has_value());
    play(f, c.script);
    EXPECT_EQ(answerOf(req.Response), c.want);
    // The prompt stays open exactly as long as no answer has been put.
    EXPECT_EQ(f.model->activePrompt().has_value(), c.want == "-") << "open until answered";
    // While the modal is open, no typed key or paste may reach the composer.
    EXPECT_EQ(f.model->textarea().Value(), "") << "no key reaches the composer";
    // Ctrl+c on a prompt answers it as interrupted and must not leave the model's own ctrl+c state
    // armed.
    EXPECT_FALSE(f.model->ctrlCArmed());
  }
}

TEST(PromptModalTest, RequestsOpenOneAtATimeInArrivalOrder) {
  Fixture f;
  const Reply a = newReply(), b = newReply(), c = newReply();
  f.harness.Send(PromptRequestMsg{.Title = "first", .Response = a});
  f.harness.Send(PromptRequestMsg{.Title = "second", .Response = b});
  // Having nowhere to answer, this request is neither opened nor queued.
  f.harness.Send(PromptRequestMsg{.Title = "dropped"});  // nowhere to answer
  f.harness.Send(PromptRequestMsg{.Title = "third", .Response = c});
  EXPECT_EQ(f.model->activePrompt()->title, "first");
  // Two requests are waiting, "second" and "third"; "dropped" was never queued.
  EXPECT_EQ(f.model->waitingPromptCount(), 2u);

  play(f, "one<enter>");
  EXPECT_EQ(f.model->activePrompt()->title, "second");
  // Each prompt that opens starts from a new state, so "one" from the first prompt is not carried
  // into the second.
  EXPECT_TRUE(f.model->activePrompt()->input.empty()) << "a fresh state";
  play(f, "two<enter>");
  EXPECT_EQ(f.model->activePrompt()->title, "third");
  play(f, "<esc>");
  EXPECT_FALSE(f.model->activePrompt().has_value());
  EXPECT_EQ(answerOf(a), "one");
  EXPECT_EQ(answerOf(b), "two");
  EXPECT_EQ(answerOf(c), "|prompt_interrupted");
  // A second pop on the same reply finds nothing.
  EXPECT_EQ(answerOf(a), "-") << "exactly one answer each";

  // The composer has the keys again.
  play(f, "hi");
  // Once no prompt is waiting, typed keys go to the composer again.
  EXPECT_EQ(f.model->textarea().Value(), "hi");
}

// With ten choices and eight rows in the window, scrollOffset keeps the highlighted index inside
// rows offset through offset+7.
TEST(PromptModalTest, TenChoicesScrollAWindowOfEight) {
  Fixture f;
  PromptRequestMsg req{.Response = newReply()};
  for (int i = 0; i < 10; ++i) req.Choices.push_back({"c" + std::to_string(i), "", "", false});
  f.harness.Send(req);
  auto at = [&f] {
    const promptState& p = *f.model->activePrompt();
    return std::to_string(p.choiceIndex) + "@" + std::to_string(p.scrollOffset);
  };
  play(f, "<down><down><down><down><down><down><down>");
  // Seven downs reach index 7, the last row of the window starting at 0, so nothing scrolls yet.
  EXPECT_EQ(at(), "7@0");
  play(f, "<down>");
  // Index 8 would fall below the window, so the window moves down by one to cover rows 1 through
  // 8.
  EXPECT_EQ(at(), "8@1") << "one past the eighth scrolls by one";
  play(f, "<up><up><up><up><up><up><up><up>");
  // Going back up, the window follows the highlight back to offset 0.
  EXPECT_EQ(at(), "0@0");
  play(f, "<up>");
  // Up from index 0 wraps to count-1, which is 9. The window then ends on it: offset 9-8+1 = 2.
  EXPECT_EQ(at(), "9@2") << "wraps to the tenth, the window's last row";
  play(f, "<enter>");
  EXPECT_EQ(answerOf(req.Response), "c9");
}

// --- Approval requests from a turn --------------------------------------

core::EventEnvelope approvalEvent(core::ApprovalPayload payload) {
  core::EventEnvelope env;
  env.Event.Kind = core::kEventApprovalRequested;
  env.Event.TurnID = "t1";
  env.Event.ApprovalPayload = std::move(payload);
  return env;
}

// The real bridge between a fake turn and the model on the harness: the
// forwarder posts through a sender whose messages the test delivers.
struct approvalRig {
  Fixture f;
  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
  std::shared_ptr<FakeTurn> turn = std::make_shared<FakeTurn>();
  Recorder posted;
  std::unique_ptr<ProgramSender> sender = std::make_unique<ProgramSender>();

  // Everything the bridge posts is recorded instead of reaching a program, and deliver() replays
  // it into the harness.
  approvalRig() { sender->Send = posted.fn(); }
  ~approvalRig() {
    sender->Close();
    sender.reset();  // joins the waiters
  }

  // Forwards the events as one turn and delivers what the bridge posted.
  void forward(const std::vector<core::ApprovalPayload>& payloads) {
    // The events are pushed and the channel is closed before forwarding, so the forwarder meets
    // the end of the turn's events before deliver runs.
    for (const core::ApprovalPayload& p : payloads) turn->events.Push(approvalEvent(p));
    turn->events.Close();
    forwardGatewayTurnEvents(base::Context::Background(), driver, turn, sender.get());
    deliver();
  }
  void deliver() {
    std::vector<base::term::Msg> msgs;
    {
      // The lock is held only for the swap. The recorder can then keep taking posts from other
      // threads while the taken messages are sent to the model.
      std::lock_guard lk(posted.mu);
      msgs.swap(posted.msgs);
    }
    for (base::term::Msg& m : msgs) f.harness.Send(std::move(m));
  }
  // Waits, with a bound far above any real delay, for `n` submissions.
  std::vector<core::SubmitRequest> submitted(std::size_t n) {
    // Polls every 2 ms for up to 10 s. It returns what was submitted even if that is fewer than n,
    // so callers assert the size.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (turn->Submitted().size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return turn->Submitted();
  }
};

std::string decisionText(const core::ApprovalDecision& d) {
  // Prints outcome, option ID and approval, e.g. "selected/opt-reject/not approved". With no
  // options the option ID is empty, as in "approved//approved".
  return d.Outcome + "/" + d.OptionID + "/" + (d.Approved ? "approved" : "not approved");
}

// Each option is ID, name and kind. A choice is built from it with the name as label, the ID as
// value and the kind as detail.
const std::vector<core::ApprovalOption> kThreeOptions = {
    {"opt-once", "Allow once", "allow_once"},
    {"opt-always", "Always allow", "allow_always"},
    {"opt-reject", "Reject", "reject_once"},
};

// Esc picks the option whose kind is reject_once. When every option allows, esc rejects with no
// option. With no options the prompt takes free text: "YES" approves, while "no" and an empty line
// reject.
TEST(ApprovalModalTest, AnswersBecomeTheSubmittedDecision) {
  const std::vector<core::ApprovalOption> allAllow = {{"a1", "Allow", "allow_once"},
                                                      {"a2", "Always", "allow_always"}};
  const struct {
    std::string name;
    std::vector<core::ApprovalOption> options;
    std::string script;
    std::string want;
  } cases[] = {
      {"the third option chosen", kThreeOptions, "<down><down><enter>",
       "selected/opt-reject/not approved"},
      {"the first is highlighted", kThreeOptions, "<enter>", "selected/opt-once/approved"},
      {"esc selects the reject_once option", kThreeOptions, "<esc>",
       "selected/opt-reject/not approved"},
      {"no options: YES approves", {}, "YES<enter>", "approved//approved"},
      {"no options: no rejects", {}, "no<enter>", "rejected//not approved"},
      {"no options: empty line rejects", {}, "<enter>", "rejected//not approved"},
      {"every option allows, esc", allAllow, "<esc>", "rejected//not approved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    approvalRig rig;
    // The tool name is padded with spaces; the prompt shows it trimmed to "BASH".
    rig.forward({{.ToolName = " BASH ",
                  .RawInput = base::Json{{"command", "ls -la"}},
                  .Options = c.options}});
    const std::optional<promptState>& open = rig.f.model->activePrompt();
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(open->title, "Approval Required");
    EXPECT_EQ(open->prompt, "BASH");
    EXPECT_EQ(open->choices.size(), c.options.size());
    // Free-form input is allowed only when the request has no options; otherwise the options are
    // the choices.
    EXPECT_EQ(open->allowFreeformInput, c.options.empty());
    EXPECT_EQ(open->choiceIndex, 0);
    play(rig.f, c.script);
    const auto submitted = rig.submitted(1);
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(submitted[0].Kind, core::kSubmissionApproval);
    // An approval submission carries its answer in Approval and leaves Text empty.
    EXPECT_EQ(submitted[0].Text, "");
    ASSERT_TRUE(submitted[0].Approval.has_value());
    EXPECT_EQ(decisionText(*submitted[0].Approval), c.want);
  }
}

TEST(ApprovalModalTest, TheChoicesShowNameAndKindAndTheWholeCommand) {
  approvalRig rig;
  // At 300 characters, the command is longer than a modal row, and it must still appear whole in
  // the details.
  const std::string command = std::string(300, 'x');
  rig.forward({{.ToolName = "BASH",
                .RawInput = base::Json{{"command", command}},
                .Options = kThreeOptions}});
  const promptState& p = *rig.f.model->activePrompt();
  ASSERT_EQ(p.choices.size(), 3u);
  EXPECT_EQ(p.choices[2], (promptChoice{"Reject", "opt-reject", "reject_once", false}));
  ASSERT_FALSE(p.details.empty());
  EXPECT_EQ(p.details[0].Label, "Command");
  EXPECT_EQ(p.details[0].Value, "command: " + command) << "never cut in the prompt";
  // Answering, then waiting for the submission, leaves no prompt open when the test ends.
  play(rig.f, "<esc>");
  EXPECT_EQ(rig.submitted(1).size(), 1u);
}

// Every escape sequence in the tool call is shown, not drawn and not dropped:
// what follows it in the command is on screen, and a row warns of it.
TEST(ApprovalModalTest, EscapeSequencesAreShownInEveryFieldOfThePrompt) {
  approvalRig rig;
  // Escape and bell bytes are placed in the tool name, the command, the reason, and both an
  // option's name and its kind.
  rig.forward({{.ToolName = "BA\x1b[2JSH",
                .RawInput = base::Json{{"command", "ls \x1b]0;title\x07\x1b[8mrm -rf /\x1b[0m"}},
                .Reason = "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\",
                .Options = {{"ok", "Al\x1b[1mlow\x1b[0m", "allow\x1b[31m_once"},
                            {"no",
                             "\x1b]0;x\x07"
                             "Deny",
                             "reject_once"}}}});
  ASSERT_TRUE(rig.f.model->activePrompt().has_value());
  const promptState& p = *rig.f.model->activePrompt();
  std::vector<std::string> fields = {p.title, p.prompt};
  for (const PromptDetail& d : p.details) {
    fields.push_back(d.Label);
    fields.push_back(d.Value);
  }
  for (const promptChoice& c : p.choices) {
    fields.push_back(c.label);
    fields.push_back(c.detail);
  }
  // No field the modal draws may still hold a raw escape or bell byte.
  for (const std::string& field : fields) {
    EXPECT_EQ(field.find_first_of("\x1b\x07"), std::string::npos) << field;
  }
  // Each control byte is replaced by a visible symbol, ␛ or ␇, and the text around it is kept.
  EXPECT_EQ(p.prompt, "BA␛[2JSH");
  ASSERT_GE(p.details.size(), 3u);
  EXPECT_EQ(p.details[0].Value, "command: ls ␛]0;title␇␛[8mrm -rf /␛[0m")
      << "nothing of the command hidden";
  // Any control character in the call adds a warning row right after the command.
  EXPECT_EQ(p.details[1].Label, "Warning");
  EXPECT_EQ(p.details[1].Value, kApprovalControlWarning);
  // The reason is the third detail, shown with its control bytes made visible like the rest.
  EXPECT_EQ(p.details[2].Value, "␛]8;;http://x␛\\link␛]8;;␛\\");
  EXPECT_EQ(p.choices[0].label, "Al␛[1mlow␛[0m");
  EXPECT_EQ(p.choices[1].label, "␛]0;x␇Deny");
  const std::string screen = rig.f.harness.ScreenText();
  // Text that follows a control sequence in the command is still readable on screen.
  EXPECT_NE(screen.find("rm -rf /"), std::string::npos) << screen;
  EXPECT_NE(screen.find("WARNING:"), std::string::npos) << screen;
  play(rig.f, "<esc>");
  EXPECT_EQ(rig.submitted(1).size(), 1u);
}

// A command without control characters has no warning row.
TEST(ApprovalModalTest, APlainCommandHasNoWarning) {
  approvalRig rig;
  rig.forward({{.ToolName = "BASH",
                .RawInput = base::Json{{"command", "echo a\n\techo b"}},
                .Options = kThreeOptions}});
  const promptState& p = *rig.f.model->activePrompt();
  for (const PromptDetail& d : p.details) EXPECT_NE(d.Label, "Warning") << d.Value;
  // The line break in the command is kept, and the tab is shown as four spaces: "\techo b" becomes
  // "    echo b".
  EXPECT_EQ(p.details[0].Value, "command: echo a\n    echo b") << "its lines kept";
  play(rig.f, "<esc>");
  EXPECT_EQ(rig.submitted(1).size(), 1u);
}

TEST(ApprovalModalTest, AutomaticReviewsOpenNothing) {
  approvalRig rig;
  // Each payload is marked as an automatic review: the first by a ReviewID, the second by an
  // in-progress ReviewStatus, the third by a padded, mixed-case DecisionSource. None of them may
  // open a prompt or submit.
  rig.forward({{.ToolName = "BASH", .Options = kThreeOptions, .ReviewID = "rev-1"},
               {.ToolName = "BASH", .ReviewStatus = "in_progress"},
               {.ToolName = "BASH", .DecisionSource = " Auto-Review "}});
  EXPECT_FALSE(rig.f.model->activePrompt().has_value());
  EXPECT_TRUE(rig.turn->Submitted().empty());
}

TEST(ApprovalModalTest, AnAnswerAfterTheTurnEndedShowsTheFailureLine) {
  approvalRig rig;
  // Submit fails for this turn, as it does when the approval is no longer pending.
  rig.turn->submit_err = core::ErrApprovalNotPending();
  rig.forward({{.ToolName = "BASH", .Options = kThreeOptions}});
  play(rig.f, "<enter>");
  ASSERT_EQ(rig.submitted(1).size(), 1u);
  // The waiter posts the line after Submit returned.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The failure line is posted from another thread after Submit returns, so the test polls for it
  // with the same bound as submitted().
  while (rig.posted.of<LogChunkMsg>().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto lines = rig.posted.of<LogChunkMsg>();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Chunk, "approval submit failed: gateway: no approval is pending\n");
  // Delivering the posted line to the model and letting time pass puts it in the transcript drawn
  // on screen.
  rig.deliver();
  rig.f.harness.Advance(std::chrono::milliseconds(40));
  EXPECT_NE(rig.f.harness.ScreenText().find("approval submit failed: gateway: no approval is "
                                            "pending"),
            std::string::npos)
      << rig.f.harness.ScreenText();
}

TEST(ApprovalModalTest, ASecondRequestOpensAfterTheFirstIsAnswered) {
  approvalRig rig;
  // The second payload has no options, so it opens as a free-text prompt.
  rig.forward({{.ToolName = "BASH", .Options = kThreeOptions},
               {.ToolName = "WRITE", .RawInput = base::Json{{"file_path", "/tmp/a"}}}});
  EXPECT_EQ(rig.f.model->activePrompt()->prompt, "BASH");
  EXPECT_EQ(rig.f.model->waitingPromptCount(), 1u);

  // The keys right behind the answer came before the second was drawn.
  play(rig.f, "<esc>y<enter>");
  auto submitted = rig.submitted(1);
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(decisionText(*submitted[0].Approval), "selected/opt-reject/not approved");
  ASSERT_TRUE(rig.f.model->activePrompt().has_value());
  EXPECT_EQ(rig.f.model->activePrompt()->prompt, "WRITE");
  EXPECT_TRUE(rig.f.model->activePrompt()->choices.empty());
  EXPECT_TRUE(rig.f.model->activePrompt()->input.empty());
  EXPECT_EQ(rig.f.model->textarea().Value(), "");

  // This new play shows the second prompt first, so "y" and Enter count and approve it.
  play(rig.f, "y<enter>");
  submitted = rig.submitted(2);
  ASSERT_EQ(submitted.size(), 2u);
  EXPECT_EQ(decisionText(*submitted[1].Approval), "approved//approved");
  EXPECT_FALSE(rig.f.model->activePrompt().has_value());
}

// Only a key pressed for a prompt answers it: one that came before a frame
// showed the prompt, or within the guard time after, goes nowhere (neither
// into the prompt nor into the composer), and the prompt's keys are named
// and its choice highlighted only once they work. A whole redraw (a new size,
// a continue after a stop) shows the prompt anew.
TEST(ApprovalModalTest, OnlyAKeyPressedForThePromptAnswersIt) {
  using base::term::kKeyEnter;
  using std::chrono::milliseconds;
  approvalRig rig;
  rig.forward({{.ToolName = "BASH",
                .RawInput = base::Json{{"command", "rm -rf x"}},
                .Options = kThreeOptions}});
  base::term::Harness& h = rig.f.harness;
  const Model& m = *rig.f.model;
  // Sends an Enter, a typed 'y' and a pasted "y\n". Each of them would answer the prompt, or reach
  // the composer, if it were not dropped.
  const auto typeAhead = [&](const char* when) {
    SCOPED_TRACE(when);
    h.Send(modeltest::key(kKeyEnter));
    h.Send(modeltest::typed('y'));
    h.Send(base::term::PasteMsg{"y\n"});
    EXPECT_TRUE(m.activePrompt().has_value());
    EXPECT_TRUE(rig.turn->Submitted().empty());
    EXPECT_EQ(m.textarea().Value(), "");
    EXPECT_FALSE(m.promptTakesInput());
  };
  // The key hints, and the ▎ marker on the highlighted choice, appear only once the prompt takes
  // input.
  const auto keysShown = [&] {
    const std::string screen = h.ScreenText();
    return screen.find("enter confirm  esc cancel") != std::string::npos ||
           screen.find("enter  esc") != std::string::npos || screen.find("▎") != std::string::npos;
  };
  typeAhead("before a frame showed it");
  EXPECT_FALSE(keysShown());
  // The first frame that shows the prompt is taken to be now, so the guard runs from here.
  const base::Time shown = h.clock().Now();
  h.Advance(milliseconds(300));
  typeAhead("drawn 300 ms ago");
  // This brings the total to 300 + guard - 301, which is guard minus 1 ms: still short by one
  // millisecond.
  h.Advance(kPromptInputGuard - milliseconds(301));
  typeAhead("drawn a moment short of the guard ago");
  EXPECT_FALSE(keysShown());

  // At exactly the guard, the check passes, since input is refused only while the time is before
  // shown plus guard.
  h.Advance(milliseconds(1));
  EXPECT_TRUE(keysShown());
  // Read within the guard, handled only after it (a busy loop): still not
  // pressed for the prompt.
  base::term::KeyMsg late = modeltest::key(kKeyEnter);
  // promptTakesInput judges the key by read_at, the time it was read, and not the time it is
  // handled. This key was read 1 ms inside the guard, so it is dropped even though the guard is
  // over.
  late.read_at = shown.Add(kPromptInputGuard - milliseconds(1));
  h.Send(late);
  EXPECT_TRUE(m.activePrompt().has_value());
  EXPECT_TRUE(rig.turn->Submitted().empty());
  // A new size redraws everything, which shows the prompt anew and starts its guard over.
  h.Send(base::term::WindowSizeMsg{80, 24});
  typeAhead("after a whole redraw");
  EXPECT_FALSE(keysShown());
  h.Advance(kPromptInputGuard);
  EXPECT_TRUE(keysShown());
  h.Send(modeltest::key(kKeyEnter));
  const auto submitted = rig.submitted(1);
  ASSERT_EQ(submitted.size(), 1u);
  // Nothing moved the highlight, so Enter picks the first option and approves it once.
  EXPECT_EQ(decisionText(*submitted[0].Approval), "selected/opt-once/approved");
  EXPECT_FALSE(m.activePrompt().has_value());
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
