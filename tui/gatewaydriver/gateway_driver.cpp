/*
 * Implements GatewayDriver's sessions, turns, interrupts, resume listing and display texts on top
 * of a DriverStack and its gateway service. NewGatewayDriver trims the binding key, picks the
 * sandbox text, and starts a session at once when given an id. Later operations read the current
 * session as a copy taken under mu_, and ensureSession starts one lazily; its second lock makes
 * concurrent first uses share a single session. adoptSession stores the session and then
 * recomputes the model, mode and sandbox texts from the stack outside the lock. Interruptible
 * commands register their cancel function under an increasing id, so Interrupt always reaches the
 * newest one.
 */
#include "tui/gatewaydriver/gateway_driver.h"

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "base/time/clock.h"
#include "base/time/duration.h"
#include "gateway/core/contracts.h"
#include "gateway/core/gateway.h"
#include "tui/gatewaydriver/completion.h"
#include "tui/gatewaydriver/connect.h"
#include "tui/gatewaydriver/text_fields.h"

namespace nuvrel::tui::gatewaydriver {

namespace core = gateway::core;
using base::TrimSpace;

namespace {

// These fixed errors are returned as they are. kGatewayUnavailable copies the error that
// errGatewayUnavailable builds on its first call, so the two compare as the same error.
const base::Error kStackRequired = base::Error::New("tui/gatewaydriver: stack is required");
const base::Error kStackUnavailable = base::Error::New("tui/gatewaydriver: stack is unavailable");
const base::Error kNoActiveSession = base::Error::New("tui/gatewaydriver: no active session");
const base::Error kGatewayUnavailable = errGatewayUnavailable();

// The stack's session store in the role of a loader.
class sessionServiceLoader final : public resumeSessionLoader {
 public:
  // Keeps only a reference, so the service must outlive the loader; ListSessions builds the loader
  // locally over the stack's own store.
  explicit sessionServiceLoader(sdk::session::Service& service) : service_(service) {}
  base::Result<sdk::session::LoadedSession> LoadSession(
      const base::Context& ctx, const sdk::session::LoadSessionRequest& request) override {
    return service_.LoadSession(ctx, request);
  }

 private:
  sdk::session::Service& service_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Construction and the current session

GatewayDriver::GatewayDriver(std::shared_ptr<const DriverStack> stack, std::string binding_key,
                             std::string model_text, std::string sandbox_type)
    : stack_(std::move(stack)),
      binding_key_(std::move(binding_key)),
      default_model_text_(model_text),
      model_text_(std::move(model_text)),
      default_sandbox_type_(sandbox_type),
      sandbox_type_(std::move(sandbox_type)) {}

base::Result<std::shared_ptr<GatewayDriver>> NewGatewayDriver(const base::Context& ctx,
                                                              std::shared_ptr<DriverStack> stack,
                                                              const std::string& session_id,
                                                              const std::string& binding_key,
                                                              const std::string& model_text) {
  if (!stack) return std::unexpected(kStackRequired);
  std::string key = TrimSpace(binding_key);
  if (key.empty()) key = kDefaultBindingKey;
  const SandboxStatus sandbox = stack->SandboxStatus();
  // The constructor copies model_text and sandbox_type into the default fields before moving them
  // into the current ones. This works because members initialize in declaration order and each
  // default field is declared first, so both fields start with the same text. The sandbox text is
  // the resolved backend, else the requested one, else "auto".
  auto driver = std::make_shared<GatewayDriver>(
      std::move(stack), key, TrimSpace(model_text),
      firstNonBlank({sandbox.ResolvedBackend, sandbox.RequestedBackend, kDefaultSandboxType}));

  const std::string id = TrimSpace(session_id);
  if (!id.empty()) {
    // The stack was moved into the driver, so it is reached through driver->stack(). A failed
    // start drops the new driver and fails construction.
    auto session = driver->stack()->StartSession(ctx, id, key);
    if (!session) return std::unexpected(session.error());
    driver->adoptSession(ctx, *session);
  }
  return driver;
}

// Returns a copy, so callers use the session without holding mu_.
std::optional<sdk::session::Session> GatewayDriver::currentSession() const {
  std::lock_guard lock(mu_);
  if (!has_session_) return std::nullopt;
  return session_;
}

void GatewayDriver::adoptSession(const base::Context& ctx, const sdk::session::Session& session) {
  {
    std::lock_guard lock(mu_);
    session_ = session;
    has_session_ = true;
  }
  // Called after the lock is released, because refreshSessionDisplay calls the stack and then
  // takes mu_ itself; std::mutex is not recursive, so holding it here would deadlock.
  refreshSessionDisplay(ctx, session);
}

base::Result<sdk::session::Session> GatewayDriver::ensureSession(const base::Context& ctx) {
  if (auto current = currentSession()) return *current;
  if (!stack_) return std::unexpected(kStackUnavailable);
  // Concurrent first uses wait here and take the session the first one
  // started, so that none of them acts on a session nobody keeps.
  std::lock_guard start(session_start_mu_);
  // Checked again under session_start_mu_, since a caller that waited here finds the session the
  // first caller adopted.
  if (auto current = currentSession()) return *current;
  auto session = stack_->StartSession(ctx, "", binding_key_);
  if (!session) return session;
  adoptSession(ctx, *session);
  return session;
}

// ---------------------------------------------------------------------------
// Turns

base::Result<std::shared_ptr<driver::Turn>> GatewayDriver::Submit(
    const base::Context& ctx, const driver::Submission& submission) {
  // Checked first, so that a line that cannot run starts no session.
  const std::shared_ptr<GatewayService> gateway = stack_->Gateway;
  if (!gateway) return std::unexpected(kGatewayUnavailable);
  if (!currentSession()) {
    // Only a line that would open a new session is checked first; an existing session skips this
    // check.
    if (auto ready = stack_->CheckNewSessionTurn(ctx); !ready) {
      return std::unexpected(ready.error());
    }
  }
  auto session = ensureSession(ctx);
  if (!session) return std::unexpected(session.error());

  base::Json metadata = base::Json::object();
  metadata[kMetaSubmissionMode] = submission.Mode;
  metadata[kMetaDisplayText] = TrimSpace(submission.DisplayText);
  core::BeginTurnRequest request{
      .SessionRef = session->Ref(),
      .Input = TrimSpace(submission.Text),
      .Surface = binding_key_,
      .Metadata = std::move(metadata),
  };
  auto begun = gateway->BeginTurn(ctx, request);
  if (!begun) return std::unexpected(begun.error());

  // A header without an id would leave the driver with no usable session.
  if (!TrimSpace(begun->Session.SessionID).empty()) {
    std::lock_guard lock(mu_);
    session_ = begun->Session;
    has_session_ = true;
  }
  // A turn begun without a handle counts as success with a null Turn.
  if (!begun->Handle) return std::shared_ptr<driver::Turn>();
  return std::make_shared<gatewayTurn>(begun->Handle);
}

base::Status GatewayDriver::Interrupt(const base::Context& ctx) {
  bool cancelled_command = false;
  // The cancel function is copied out under mu_ and called outside it.
  if (std::function<void()> cancel = activeCommandInterrupt()) {
    cancel();
    cancelled_command = true;
  }
  const std::optional<sdk::session::Session> session = currentSession();
  if (!session) {
    // With no session, having cancelled a command is still success; only when neither exists is
    // the missing session an error.
    if (cancelled_command) return base::Ok();
    return std::unexpected(kNoActiveSession);
  }
  const std::shared_ptr<GatewayService> gateway = stack_->Gateway;
  if (!gateway) {
    if (cancelled_command) return base::Ok();
    return std::unexpected(kGatewayUnavailable);
  }
  auto interrupted = gateway->Interrupt(
      ctx, {.SessionRef = session->Ref(), .BindingKey = binding_key_, .Reason = "tui interrupt"});
  // A gateway failure is reported only when no command was cancelled.
  if (!interrupted && !cancelled_command) return interrupted;
  return base::Ok();
}

std::pair<base::Context, std::function<void()>> GatewayDriver::beginInterruptibleCommand(
    const base::Context& ctx) {
  auto [command_ctx, cancel] = base::WithCancel(ctx);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // Ids only grow, so each command can tell whether it is still the newest. If command A takes
    // id 1 and B takes id 2, A's done function finds id 2 and leaves B's cancel in place.
    id = ++active_command_id_;
    active_command_cancel_ = cancel;
  }
  // A command that ends after a newer one began leaves the newer one's entry.
  auto done = [this, id, cancel = std::move(cancel)] {
    {
      std::lock_guard lock(mu_);
      if (active_command_id_ == id) active_command_cancel_ = nullptr;
    }
    // Each done call cancels its own context, whether or not it still owned the active entry.
    cancel();
  };
  return {command_ctx, std::move(done)};
}

std::function<void()> GatewayDriver::activeCommandInterrupt() const {
  std::lock_guard lock(mu_);
  return active_command_cancel_;
}

// ---------------------------------------------------------------------------
// Sessions

base::Result<sdk::session::Session> GatewayDriver::NewSession(const base::Context& ctx) {
  // Always starts a fresh session and replaces the current one, without taking session_start_mu_.
  auto session = stack_->StartSession(ctx, "", binding_key_);
  if (!session) return session;
  adoptSession(ctx, *session);
  return session;
}

base::Result<sdk::session::Session> GatewayDriver::ResumeSession(const base::Context& ctx,
                                                                 const std::string& session_id) {
  const std::shared_ptr<GatewayService> gateway = stack_->Gateway;
  if (!gateway) return std::unexpected(kGatewayUnavailable);
  auto loaded =
      gateway->ResumeSession(ctx, {.AppName = stack_->AppName,
                                   .UserID = stack_->UserID,
                                   .Workspace = stack_->Workspace,
                                   .SessionID = TrimSpace(session_id),
                                   .BindingKey = binding_key_,
                                   .Binding = {.Surface = binding_key_, .Owner = stack_->AppName}});
  if (!loaded) return std::unexpected(loaded.error());
  adoptSession(ctx, loaded->Session);
  return loaded->Session;
}

base::Result<std::vector<driver::ResumeCandidate>> GatewayDriver::ListSessions(
    const base::Context& ctx, int limit) {
  const std::shared_ptr<GatewayService> gateway = stack_->Gateway;
  if (!gateway) return std::unexpected(kGatewayUnavailable);
  // The cancel function must run on every return path below, the error path included.
  auto [list_ctx, cancel] = completionContext(ctx, kListSessionsBudget);
  limit = normalizeCompletionLimit(limit);

  // Every session of the workspace key, since folders of the same name share
  // it: this folder's come first, then the others', each newest first.
  auto listed = gateway->ListSessions(list_ctx, {.AppName = stack_->AppName,
                                                 .UserID = stack_->UserID,
                                                 .WorkspaceKey = stack_->Workspace.Key});
  if (!listed) {
    cancel();
    return std::unexpected(listed.error());
  }
  const std::string here = WorkspaceDir();
  // stable_partition keeps the order within each group. Sessions [x other, y here, z other] become
  // [y, x, z].
  std::stable_partition(listed->Sessions.begin(), listed->Sessions.end(),
                        [&here](const sdk::session::SessionSummary& summary) {
                          return sameFolder(summary.CWD, here);
                        });
  // The list is cut after partitioning, so this folder's sessions take the first places within the
  // limit.
  if (listed->Sessions.size() > static_cast<std::size_t>(limit)) {
    listed->Sessions.resize(static_cast<std::size_t>(limit));
  }
  std::optional<sessionServiceLoader> loader;
  // Without a session store, each row keeps only its summary's values.
  if (stack_->Sessions) loader.emplace(*stack_->Sessions);
  std::vector<driver::ResumeCandidate> rows;
  rows.reserve(listed->Sessions.size());
  for (const sdk::session::SessionSummary& summary : listed->Sessions) {
    driver::ResumeCandidate row =
        enrichResumeCandidate(list_ctx, loader ? &*loader : nullptr, summary);
    // A row is dropped when its title and prompt are both blank, so fewer rows than the limit may
    // come back.
    if (TrimSpace(row.Prompt).empty() && TrimSpace(row.Title).empty()) continue;
    rows.push_back(std::move(row));
  }
  cancel();
  return rows;
}

base::Result<std::vector<core::EventEnvelope>> GatewayDriver::ReplayEvents(
    const base::Context& ctx) {
  const std::optional<sdk::session::Session> session = currentSession();
  if (!session) return std::unexpected(kNoActiveSession);
  const std::shared_ptr<GatewayService> gateway = stack_->Gateway;
  if (!gateway) return std::unexpected(kGatewayUnavailable);
  auto replayed =
      gateway->ReplayEvents(ctx, {.SessionRef = session->Ref(), .BindingKey = binding_key_});
  if (!replayed) return std::unexpected(replayed.error());
  return std::move(replayed->Events);
}

base::Status GatewayDriver::Compact(const base::Context& ctx) {
  const std::optional<sdk::session::Session> session = currentSession();
  if (!session) return std::unexpected(kNoActiveSession);
  return stack_->CompactSession(ctx, session->Ref());
}

std::string GatewayDriver::WorkspaceDir() const {
  // A resumed session of another folder works there, and so is shown there.
  if (const std::optional<sdk::session::Session> session = currentSession()) {
    if (std::string cwd = TrimSpace(session->CWD); !cwd.empty()) return cwd;
  }
  // Trimmed, so a blank CWD gives the stack's folder, and an empty text when there is no stack.
  return stack_ ? TrimSpace(stack_->Workspace.CWD) : std::string();
}

// ---------------------------------------------------------------------------
// Display texts

void GatewayDriver::refreshSessionDisplay(const base::Context& ctx,
                                          const sdk::session::Session& session) {
  if (!stack_) return;
  const displayTexts defaults = defaultDisplays();
  // Model precedence: the runtime state's alias, then the stack's default alias, then the default
  // text. The mode falls back the same way.
  std::string model = firstNonBlank({stack_->DefaultModelAlias(), defaults.Model});
  std::string mode = defaults.SessionMode;
  // A failed runtime-state call is ignored and keeps the fallbacks.
  if (auto state = stack_->SessionRuntimeState(ctx, session.Ref())) {
    model = firstNonBlank({state->ModelAlias, model});
    mode = firstNonBlank({state->SessionMode, mode});
  }
  const SandboxStatus sandbox = stack_->SandboxStatus();
  std::string sandbox_text =
      firstNonBlank({sandbox.ResolvedBackend, sandbox.RequestedBackend, defaults.Sandbox});
  // The lock covers only the three writes, so every stack call above runs unlocked.
  std::lock_guard lock(mu_);
  model_text_ = std::move(model);
  session_mode_ = std::move(mode);
  sandbox_type_ = std::move(sandbox_text);
}

GatewayDriver::displayTexts GatewayDriver::defaultDisplays() const {
  std::lock_guard lock(mu_);
  return {default_model_text_, default_session_mode_, default_sandbox_type_};
}

GatewayDriver::displayTexts GatewayDriver::currentDisplays() const {
  std::lock_guard lock(mu_);
  return {model_text_, session_mode_, sandbox_type_};
}

// ---------------------------------------------------------------------------
// Helpers

const base::Error& errGatewayUnavailable() {
  static const base::Error err = base::Error::New("tui/gatewaydriver: gateway is unavailable");
  return err;
}

std::pair<base::Context, std::function<void()>> completionContext(
    const base::Context& ctx, std::chrono::nanoseconds timeout) {
  // A timeout of zero or less adds no deadline; the context is only cancellable.
  if (timeout <= std::chrono::nanoseconds::zero()) return base::WithCancel(ctx);
  const base::SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  // A parent deadline at or before the new one already bounds the work. If the parent ends in 100
  // ms and the timeout is 250 ms, the context stays under the parent's deadline.
  if (auto parent = ctx.Deadline(); parent && *parent <= deadline) return base::WithCancel(ctx);
  return base::WithDeadline(ctx, deadline);
}

driver::ResumeCandidate enrichResumeCandidate(const base::Context& ctx, resumeSessionLoader* loader,
                                              const sdk::session::SessionSummary& summary) {
  const std::string title = TrimSpace(summary.Title);
  // Prompt starts as the trimmed summary title, so a row's prompt is blank only when its title is.
  driver::ResumeCandidate row{
      .SessionID = summary.SessionID,
      .Title = title,
      .Prompt = title,
      .Workspace = TrimSpace(summary.CWD),
      .Age = humanAge(summary.UpdatedAt),
      .UpdatedAt = summary.UpdatedAt,
  };
  if (loader == nullptr) return row;
  auto loaded = loader->LoadSession(ctx, {.SessionRef = summary.Ref()});
  // A failed load keeps the summary's row and drops the error.
  if (!loaded) return row;

  // A non-blank loaded title replaces both Title and Prompt.
  if (std::string t = TrimSpace(loaded->Session.Title); !t.empty()) {
    row.Title = t;
    row.Prompt = t;
  }
  if (std::string cwd = TrimSpace(loaded->Session.CWD); !cwd.empty()) row.Workspace = cwd;
  const base::Json& state = loaded->State.Get();
  // The model is taken only from an object state whose current-model-alias entry is a string; any
  // other shape leaves Model empty.
  if (state.is_object()) {
    auto it = state.find(core::kStateCurrentModelAlias);
    if (it != state.end() && it->is_string()) row.Model = TrimSpace(it->get<std::string>());
  }
  return row;
}

bool sameFolder(std::string_view a, std::string_view b) {
  const std::string x = TrimSpace(a), y = TrimSpace(b);
  // Two blanks count as the same folder; a blank and a non-blank do not.
  if (x.empty() || y.empty()) return x == y;
  return base::path::Clean(x) == base::path::Clean(y);
}

std::string humanAge(base::Time t) {
  return humanAge(t, base::SystemClock()->Now());
}

std::string humanAge(base::Time t, base::Time now) {
  if (t.IsZero()) return "";
  constexpr std::int64_t kMinute = std::chrono::nanoseconds(std::chrono::minutes(1)).count();
  // Elapsed time in nanoseconds; it is negative for a time in the future.
  const std::int64_t elapsed = now.Sub(t).count();
  // To the nearest minute, halves away from zero.
  std::int64_t rounded = elapsed / kMinute * kMinute;
  const std::int64_t rest = elapsed % kMinute;
  if (rest >= kMinute / 2) rounded += kMinute;
  if (rest <= -kMinute / 2) rounded -= kMinute;
  // Anything below one minute after rounding, the future included, reads "just now".
  if (rounded < kMinute) return "just now";
  return base::FormatDuration(base::Duration(rounded)) + " ago";
}

}  // namespace nuvrel::tui::gatewaydriver
