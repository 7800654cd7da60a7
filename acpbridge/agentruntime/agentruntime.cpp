/*
 * Implements an ACP agent on top of a session store and an SDK runtime. Session requests become
 * store calls, plus optional providers for modes, config options, models and commands. A prompt is
 * decoded into text and image parts and may run an advertised slash command; otherwise a runtime
 * run starts and each of its events is projected into session notifications, with repeated or
 * already-streamed chunks dropped. BASH and SPAWN calls that name a stream get a bridge thread
 * that relays output and exit; these threads are tracked under bridges_mu_ and joined by Shutdown.
 * Per-session cancel functions live under mu_ so Cancel and CloseSession can stop running prompts.
 */
#include "acpbridge/agentruntime/agentruntime.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "acpbridge/loader/loader.h"
#include "acpbridge/terminal/terminal.h"
#include "base/fs/fs.h"
#include "base/fs/path_error.h"
#include "base/json/json.h"
#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "internal/version/version.h"
#include "sdk/session/lock.h"

namespace nuvrel::acpbridge::agentruntime {

namespace schema = acp::schema;
namespace session = sdk::session;
using base::TrimSpace;

namespace {

// Prepended to the error messages this file builds, so their origin shows in a wrapped error
// chain.
constexpr char kPrefix[] = "acpbridge/agentruntime: ";
// Live chunks whose trimmed text has fewer runes than this get no fingerprint, so a short chunk
// such as "ok" that arrives twice in a row is still sent twice.
constexpr std::size_t kMinFingerprintRunes = 12;

// Answers for session/load without a loader.
class defaultSessionLoader final : public acp::SessionLoader {
 public:
  // The wrapped loader may be null; that case is answered in LoadSession rather than at
  // construction.
  explicit defaultSessionLoader(std::shared_ptr<acp::SessionLoader> loader)
      : loader_(std::move(loader)) {}
  base::Result<schema::LoadSessionResponse> LoadSession(
      const base::Context& ctx, const schema::LoadSessionRequest& request,
      std::shared_ptr<acp::PromptCallbacks> callbacks) override {
    // With no loader, the request fails with the protocol's unsupported-capability error instead
    // of dereferencing null.
    if (!loader_) return std::unexpected(acp::ErrCapabilityUnsupported);
    return loader_->LoadSession(ctx, request, std::move(callbacks));
  }

 private:
  std::shared_ptr<acp::SessionLoader> loader_;
};

// Returns the trimmed update type of the event's protocol part, or empty when the event has none;
// callers compare it with the session update constants.
std::string updateTypeOf(const session::Event& event) {
  if (!event.Protocol) return "";
  return TrimSpace(event.Protocol->UpdateType);
}

// The event's own text wins; otherwise the message's text content; empty when there is neither.
std::string assistantTextForEvent(const session::Event& event) {
  if (!event.Text.empty()) return event.Text;
  if (event.Message) return event.Message->TextContent();
  return "";
}

// The event's own text wins. Otherwise the visible reasoning parts are joined with newlines,
// skipping empty ones: parts "a", "" and "b" give "a\nb". Only when no reasoning is visible does
// the message text content serve.
std::string thoughtTextForEvent(const session::Event& event) {
  if (!event.Text.empty()) return event.Text;
  if (!event.Message) return "";
  std::string reasoning;
  for (const auto& part : event.Message->ReasoningParts()) {
    if (!part.VisibleText || part.VisibleText->empty()) continue;
    if (!reasoning.empty()) reasoning += "\n";
    reasoning += *part.VisibleText;
  }
  if (!reasoning.empty()) return reasoning;
  return event.Message->TextContent();
}

// Comparison is case-insensitive after trimming, so " bash " and "Spawn" qualify. Only these tools
// get terminal bridges and terminal-style end updates.
bool terminalBridgeEligibleTool(std::string_view name) {
  const std::string upper = base::ToUpper(TrimSpace(name));
  return upper == "BASH" || upper == "SPAWN";
}

// The directory a new session works in, as the protocol asks for it: an
// absolute path to a directory that exists. The refusal names the path as
// the client gave it.
base::Result<std::string> sessionDirectory(std::string_view given) {
  // The trimmed value is what gets checked and returned, while the refusal quotes the untrimmed
  // value as the client sent it.
  const std::string cwd = TrimSpace(given);
  auto refuse = [&](std::string_view why) {
    return std::unexpected(base::Error::Wrap(
        base::Sprintf("%ssession cwd %q %s", kPrefix, given, why), {acp::ErrInvalidParams}));
  };
  if (!base::path::IsAbs(cwd)) return refuse("is not an absolute path");
  // A failed stat is split into a missing path and any other read error, so the client learns
  // which one applies.
  auto info = base::Stat(cwd);
  if (!info) {
    if (base::IsNotExist(info.error())) return refuse("does not exist");
    return refuse("cannot be read: " + info.error().Message());
  }
  if (!info->IsDir()) return refuse("is not a directory");
  return cwd;
}

// The sub-agent task a SPAWN call's running result names: its output is
// followed by task id, as it has no terminal of its own.
std::optional<sdk::stream::Ref> subagentTaskRef(const session::Event& event) {
  // Only SPAWN calls qualify, and their RawOutput must be an object with a non-blank string
  // task_id. For example {"task_id":" t1 "} gives TaskID "t1". SessionID may come out empty when
  // the event has none; callers fill it in from the prompt's or loaded session's id.
  if (base::ToUpper(projector::ToolNameForEvent(event)) != "SPAWN") return std::nullopt;
  if (!event.Protocol || !event.Protocol->ToolCall) return std::nullopt;
  const base::Json& output = event.Protocol->ToolCall->RawOutput.Get();
  if (!output.is_object()) return std::nullopt;
  auto it = output.find("task_id");
  if (it == output.end() || !it->is_string() || base::IsBlank(it->get<std::string>())) {
    return std::nullopt;
  }
  return sdk::stream::Ref{.SessionID = TrimSpace(event.SessionID),
                          .TaskID = TrimSpace(it->get<std::string>()),
                          .TerminalID = ""};
}

// Matches anywhere in the error chain, so a wrapped cancellation still makes a prompt answer
// "cancelled" rather than fail.
bool isCancellation(const base::Error& err) {
  return base::Is(err, base::Canceled);
}

// What a call that never got its result says once nothing runs it.
constexpr char kCallInterruptedText[] =
    "interrupted: the program running the call ended before it finished";

// The last update of a call cut off without a result: failed, saying why.
schema::ToolCallUpdate interruptedCallUpdate(std::string_view call_id) {
  // The reason is put both in RawOutput under "error" and in a text content block, so a client
  // that reads either one sees why the call failed.
  schema::ToolCallUpdate update;
  update.SessionUpdate = schema::kUpdateToolCallUpdate;
  update.ToolCallID = TrimSpace(call_id);
  update.Status = "failed";
  update.RawOutput = base::Json{{"error", kCallInterruptedText}};
  update.Content = {schema::ToolCallContent{
      .Type = "content", .Content = session::TextContentObject(kCallInterruptedText)}};
  return update;
}

// "failed" for a task that ended with an exit code other than 0 or in a
// state other than completed, else "completed".
std::string taskEndStatus(std::optional<std::int64_t> exit_code, const base::JSONMap& result) {
  // A non-zero exit code decides on its own: exit 1 is "failed" whatever the result holds. Without
  // one, a result object whose "state" string ACPToolStatus maps to "failed" also fails. A missing
  // exit code with a non-object result gives "completed".
  if (exit_code && *exit_code != 0) return "failed";
  if (result->is_object()) {
    auto state = result->find("state");
    if (state != result->end() && state->is_string() &&
        projector::ACPToolStatus(state->get<std::string>()) == "failed") {
      return "failed";
    }
  }
  return "completed";
}

// A prompt block's keys, each a string or absent.
struct promptBlock {
  // A field stays empty when its key is absent or null, so callers cannot tell a missing key from
  // an empty string.
  std::string type, text, mime_type, data, name, uri;
};

base::Result<promptBlock> decodeBlock(const base::Json& json) {
  if (!json.is_object()) {
    return std::unexpected(base::Errorf("%sdecode prompt content: %w", kPrefix,
                                        base::Error::New("a content block must be an object")));
  }
  promptBlock out;
  // Maps the protocol's JSON keys (camelCase mimeType included) to fields, so one loop decodes and
  // type-checks them all alike.
  const std::pair<const char*, std::string*> keys[] = {
      {"type", &out.type}, {"text", &out.text}, {"mimeType", &out.mime_type},
      {"data", &out.data}, {"name", &out.name}, {"uri", &out.uri}};
  for (const auto& [key, field] : keys) {
    auto it = json.find(key);
    // Null counts as absent. Any other non-string, such as a number for "text", fails the whole
    // prompt with the key and the JSON type named.
    if (it == json.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return std::unexpected(
          base::Errorf("%sdecode prompt content: %w", kPrefix,
                       base::Errorf("%q must be a string, not %s", key, it->type_name())));
    }
    *field = it->get<std::string>();
  }
  return out;
}

// A file the client refers to, as the text the model reads: a link as its
// name and URI, an embedded resource as its URI with its text (a binary one
// as its URI alone). Empty when the block names nothing.
base::Result<std::string> resourceText(std::string_view type, const promptBlock& block,
                                       const base::Json& json) {
  // A link with name N and URI U becomes "[N](U)". Without a name it becomes "[U](U)"; without a
  // URI it becomes the trimmed name alone, which may be empty.
  if (type == "resource_link") {
    const std::string uri = TrimSpace(block.uri);
    const std::string name = TrimSpace(block.name);
    if (uri.empty()) return name;
    return "[" + (name.empty() ? uri : name) + "](" + uri + ")";
  }
  // A "resource" block nests its fields in a "resource" object, which is decoded with the same
  // checks. A missing or null object yields empty text, so the block is skipped.
  auto it = json.find("resource");
  if (it == json.end() || it->is_null()) return std::string();
  auto resource = decodeBlock(*it);
  if (!resource) return std::unexpected(resource.error());
  const std::string uri = TrimSpace(resource->uri);
  // A resource without text, such as a binary one, becomes only a link to its URI, or nothing when
  // the URI is blank too. Text is wrapped in a resource element carrying the URI.
  if (resource->text.empty()) return uri.empty() ? std::string() : "[" + uri + "](" + uri + ")";
  return "<resource uri=\"" + uri + "\">\n" + resource->text + "\n</resource>";
}

}  // namespace

// ---------------------------------------------------------------------------
// The pure steps

schema::ToolCallUpdate terminalEndUpdate(std::string_view call_id,
                                         std::optional<std::int64_t> exit_code,
                                         const base::JSONMap& result) {
  // The terminal is named by the call id: bridges and clients use that id, and streamTerminalID
  // maps it back to the stream's own terminal. The exit meta always carries a null signal and
  // includes exit_code only when one is known.
  schema::ToolCallUpdate update;
  update.SessionUpdate = schema::kUpdateToolCallUpdate;
  update.ToolCallID = TrimSpace(call_id);
  update.Status = taskEndStatus(exit_code, result);
  base::Json exit = {{"terminal_id", update.ToolCallID}, {"signal", nullptr}};
  if (exit_code) exit["exit_code"] = *exit_code;
  update.Meta = base::Json{{schema::kMetaTerminalExit, std::move(exit)}};
  // An empty or non-object result leaves RawOutput and Content unset. Example:
  // {"exit_code":0,"stdout":"x"} sets only RawOutput, while {"result":"done"} also adds a terminal
  // block followed by the text "done".
  if (result->is_object() && !result->empty()) {
    update.RawOutput = result;
    // A sub-agent's answer is shown with its terminal; a command's output
    // (a result with its exit code) is in the terminal already.
    auto answer = result->find("result");
    if (!result->contains("exit_code") && answer != result->end() && answer->is_string() &&
        !base::IsBlank(answer->get<std::string>())) {
      base::Json text = base::Json::object();
      text["type"] = "text";
      text["text"] = answer->get<std::string>();
      update.Content = {
          schema::ToolCallContent{
              .Type = "terminal", .Content = {}, .TerminalID = update.ToolCallID},
          schema::ToolCallContent{.Type = "content", .Content = std::move(text), .TerminalID = ""}};
    }
  }
  return update;
}

// Missing info starts from defaults. A blank name falls back to the trimmed app name and a blank
// version to the build's version string; a blank title stays empty.
schema::Implementation normalizeAgentInfo(const std::optional<schema::Implementation>& info,
                                          std::string_view app_name) {
  schema::Implementation out = info.value_or(schema::Implementation{});
  out.Name = TrimSpace(out.Name);
  if (out.Name.empty()) out.Name = TrimSpace(app_name);
  out.Title = TrimSpace(out.Title);
  out.Version = TrimSpace(out.Version);
  if (out.Version.empty()) out.Version = internal::version::String();
  return out;
}

// "data:image/jpeg;base64,AAAA" gives ("image/jpeg", "AAAA"); the substr skips the five characters
// of "data:". When ";base64" does not end the header, the header is still stripped from the
// payload but the given mime type is kept. Data without the prefix is passed through, and an empty
// mime type becomes "image/png".
std::pair<std::string, std::string> splitDataURL(std::string_view mime_type,
                                                 std::string_view data) {
  std::string mime(mime_type);
  std::string payload(data);
  const std::size_t comma = data.find(',');
  if (data.starts_with("data:") && comma != std::string_view::npos) {
    payload = std::string(data.substr(comma + 1));
    const std::string_view header = data.substr(0, comma);
    constexpr std::string_view kMarker = ";base64";
    const std::size_t marker = header.find(kMarker);
    if (marker != std::string_view::npos && marker + kMarker.size() == header.size()) {
      mime = std::string(header.substr(5, marker - 5));
    }
  }
  mime = TrimSpace(mime);
  if (mime.empty()) mime = "image/png";
  return {mime, TrimSpace(payload)};
}

// Blocks keep their order. Text from text and resource blocks goes into both the joined input and
// the parts list, but the parts are returned only when an image exists; otherwise the model
// receives the plain input alone. Blank blocks, JSON null and unknown types are skipped, while a
// malformed block fails the whole prompt.
base::Result<promptInput> promptContent(const std::vector<schema::RawJson>& blocks) {
  std::vector<std::string> texts;
  std::vector<sdk::model::ContentPart> parts;
  bool has_image = false;
  for (const schema::RawJson& raw : blocks) {
    if (base::IsBlank(raw)) continue;
    auto json = base::Parse(raw);
    if (!json) {
      return std::unexpected(base::Errorf("%sdecode prompt content: %w", kPrefix, json.error()));
    }
    if (json->is_null()) continue;
    auto block = decodeBlock(*json);
    if (!block) return std::unexpected(block.error());
    const std::string& type = TrimSpace(block->type);
    // A block without a type is read as text.
    if (type.empty() || type == "text") {
      std::string text = TrimSpace(block->text);
      if (text.empty()) continue;
      texts.push_back(text);
      parts.push_back({.Type = sdk::model::kContentPartText, .Text = std::move(text)});
    } else if (type == "image") {
      const std::string data = TrimSpace(block->data);
      // An image with no data is skipped unless it names a URI. Such an image is refused, because
      // only inline images reach the model.
      if (data.empty()) {
        if (!base::IsBlank(block->uri)) {
          return std::unexpected(
              base::Errorf("%simage prompt content requires inline data", kPrefix));
        }
        continue;
      }
      auto [mime, payload] = splitDataURL(TrimSpace(block->mime_type), data);
      parts.push_back({.Type = sdk::model::kContentPartImage,
                       .MimeType = std::move(mime),
                       .Data = std::move(payload),
                       .FileName = TrimSpace(block->name)});
      has_image = true;
    } else if (type == "resource_link" || type == "resource") {
      auto text = resourceText(type, *block, *json);
      if (!text) return std::unexpected(text.error());
      if (text->empty()) continue;
      texts.push_back(*text);
      parts.push_back({.Type = sdk::model::kContentPartText, .Text = std::move(*text)});
    }
    // Audio is not read.
  }
  promptInput out;
  // Texts are joined by newlines and then trimmed: a text "hi" and a link "[N](U)" give
  // "hi\n[N](U)".
  out.input = TrimSpace(base::Join(texts, "\n"));
  if (has_image) out.parts = std::move(parts);
  return out;
}

// Only live (UI-only) message and thought chunks get a fingerprint. Prompt drops an event whose
// fingerprint equals the one just before it, so a chunk delivered twice in a row is sent once; any
// event without a fingerprint breaks the chain.
std::optional<liveChunkFingerprint> liveChunkFingerprintForEvent(const session::Event& event) {
  if (event.Visibility != session::kVisibilityUIOnly) return std::nullopt;
  const std::string type = updateTypeOf(event);
  std::string text;
  if (type == session::kUpdateAgentMessageChunk) {
    text = assistantTextForEvent(event);
  } else if (type == session::kUpdateAgentThoughtChunk) {
    text = thoughtTextForEvent(event);
  } else {
    return std::nullopt;
  }
  if (text.empty() || base::RuneCount(TrimSpace(text)) < kMinFingerprintRunes) return std::nullopt;
  return liveChunkFingerprint{.update_type = type, .text = std::move(text)};
}

// Canonical (not UI-only) assistant and tool-call events close a model response: emitEvent filters
// their chunks against what streamed live and then resets the record.
bool isModelResponse(const session::Event& event) {
  if (event.Visibility == session::kVisibilityUIOnly) return false;
  const std::string type = session::EventTypeOf(event);
  return type == session::kEventTypeAssistant || type == session::kEventTypeToolCall;
}

// Only content chunks of the message or thought kind can be suppressed, and only when the live
// stream already sent that kind during the current response.
bool alreadyShown(const schema::SessionNotification& notification, const shownLive& shown) {
  if (!notification.Update) return false;
  const auto* chunk = notification.Update->As<schema::ContentChunk>();
  if (chunk == nullptr) return false;
  if (chunk->SessionUpdate == session::kUpdateAgentMessageChunk) return shown.text;
  if (chunk->SessionUpdate == session::kUpdateAgentThoughtChunk) return shown.thought;
  return false;
}

// Approval needs a "selected" outcome whose trimmed option id matches an offered option with a
// kind starting with "allow" in any case, such as "allow_once". A cancelled outcome, an unknown id
// or a reject kind returns false.
bool approvedByAnswer(const schema::RequestPermissionResponse& answer,
                      const std::vector<schema::PermissionOption>& offered) {
  if (TrimSpace(answer.Outcome.Outcome) != schema::kOutcomeSelected) return false;
  const std::string id = TrimSpace(answer.Outcome.OptionID);
  for (const schema::PermissionOption& option : offered) {
    if (option.OptionID != id) continue;
    if (base::ToLower(TrimSpace(option.Kind)).starts_with("allow")) return true;
  }
  return false;
}

// When the connection is gone or the request carries no approval, the result is an empty response,
// not an error. The request is built as a synthetic permission event so the projector shapes the
// client request as it does for streamed events. Approved is judged only against the options
// actually offered.
base::Result<sdk::runtime::ApprovalResponse> approvalRequester::RequestApproval(
    const base::Context& ctx, const sdk::runtime::ApprovalRequest& request) {
  auto callbacks = callbacks_.lock();
  if (!callbacks || !request.Approval) return sdk::runtime::ApprovalResponse{};
  session::Event event;
  event.SessionID = TrimSpace(request.SessionRef.SessionID);
  event.Protocol = session::EventProtocol{.Method = session::kMethodRequestPermission,
                                          .Permission = request.Approval,
                                          .UpdateType = "request_permission",
                                          .Approval = request.Approval};
  auto projected = projector::EventProjector{}.ProjectPermissionRequest(&event);
  if (!projected) return std::unexpected(projected.error());
  if (!*projected) return sdk::runtime::ApprovalResponse{};
  auto answer = callbacks->RequestPermission(ctx, **projected);
  if (!answer) return std::unexpected(answer.error());
  return sdk::runtime::ApprovalResponse{
      .Outcome = TrimSpace(answer->Outcome.Outcome),
      .OptionID = TrimSpace(answer->Outcome.OptionID),
      .Approved = approvedByAnswer(*answer, (*projected)->Options)};
}

// ---------------------------------------------------------------------------
// The agent

struct RuntimeAgent::bridge {
  // Runs streamTerminalToACP; the latch is set when that returns. Callers can then join a finished
  // thread without blocking, or wait until its output is sent.
  std::thread thread;
  std::shared_ptr<base::Latch> sent = std::make_shared<base::Latch>();
};

// Only the runtime, session service and spec builder are required; every other dependency may be
// null and switches its feature off.
base::Result<std::shared_ptr<RuntimeAgent>> New(RuntimeAgentConfig config) {
  if (!config.Runtime) return std::unexpected(base::Errorf("%sruntime is required", kPrefix));
  if (!config.Sessions) {
    return std::unexpected(base::Errorf("%ssession service is required", kPrefix));
  }
  if (!config.BuildAgentSpec) {
    return std::unexpected(base::Errorf("%sagent spec builder is required", kPrefix));
  }
  return std::make_shared<RuntimeAgent>(std::move(config));
}

RuntimeAgent::RuntimeAgent(RuntimeAgentConfig config)
    : runtime_(std::move(config.Runtime)),
      sessions_(std::move(config.Sessions)),
      build_agent_spec_(std::move(config.BuildAgentSpec)),
      projector_(std::move(config.Projector)),
      modes_(std::move(config.Modes)),
      config_(std::move(config.Config)),
      models_(std::move(config.Models)),
      commands_(std::move(config.Commands)),
      prompt_caps_(std::move(config.PromptCaps)),
      app_name_(TrimSpace(config.AppName)),
      user_id_(TrimSpace(config.UserID)),
      parent_session_id_(TrimSpace(config.ParentSessionID)) {
  // Defaults used when the config leaves the identity blank; they scope every session reference
  // this agent builds.
  if (app_name_.empty()) app_name_ = "nuvrel";
  if (user_id_.empty()) user_id_ = "acp";
  if (!projector_) projector_ = std::make_shared<projector::EventProjector>();
  loader_ = std::move(config.Loader);
  // When none is given, a loader is built over the session service with the same app, user,
  // projector, modes and config.
  if (!loader_) {
    loader_ = std::make_shared<defaultSessionLoader>(loader::NewSessionServiceLoader(
        sessions_, projector_, app_name_, user_id_, modes_, config_));
  }
  agent_info_ = normalizeAgentInfo(config.AgentInfo, app_name_);
  // The bridge context does not derive from any prompt, so relayed terminal output outlives the
  // prompt that started it. stop_bridges_ cancels it during Shutdown.
  std::tie(bridge_ctx_, stop_bridges_) = base::WithCancel(base::Context::Background());
}

RuntimeAgent::~RuntimeAgent() {
  Shutdown();
}

// Setting shut_down_ under the lock stops new bridges from starting. The list is moved out so the
// joins happen without bridges_mu_ held, leaving streamTerminalID and other lock users free. The
// context is cancelled before the joins so subscriptions return. A second call, as from the
// destructor, finds the list empty.
void RuntimeAgent::Shutdown() {
  std::vector<std::unique_ptr<bridge>> bridges;
  {
    std::lock_guard lock(bridges_mu_);
    shut_down_ = true;
    bridges.swap(bridges_);
  }
  stop_bridges_();
  for (auto& b : bridges) {
    if (b->thread.joinable()) b->thread.join();
  }
}

// The workspace key is left empty, so lookups go by app, user and session id alone.
session::SessionRef RuntimeAgent::sessionRef(std::string_view session_id) const {
  return session::SessionRef{.AppName = app_name_,
                             .UserID = user_id_,
                             .SessionID = TrimSpace(session_id),
                             .WorkspaceKey = ""};
}

base::Result<session::Session> RuntimeAgent::session(const base::Context& ctx,
                                                     std::string_view session_id) const {
  return sessions_->Session(ctx, sessionRef(session_id));
}

// Streams exist only when the runtime also implements StreamProvider. A null result makes the
// terminal methods report unsupported and skips bridges and task snapshots.
std::shared_ptr<sdk::stream::Service> RuntimeAgent::streams() const {
  auto provider = std::dynamic_pointer_cast<sdk::runtime::StreamProvider>(runtime_);
  if (!provider) return nullptr;
  return provider->Streams();
}

// Built fresh on each call over the runtime's stream service.
std::shared_ptr<acp::TerminalAdapter> RuntimeAgent::terminalAdapter() const {
  auto service = streams();
  if (!service) return nullptr;
  return std::make_shared<terminal::LocalTerminalAdapter>(std::move(service));
}

// Accepts any request; no authentication method is enforced.
base::Result<schema::AuthenticateResponse> RuntimeAgent::Authenticate(
    const base::Context&, const schema::AuthenticateRequest&) {
  return schema::AuthenticateResponse{};
}

// A prompt-capabilities provider's error fails initialization. Without a provider, the
// capabilities start from defaults.
base::Result<schema::InitializeResponse> RuntimeAgent::Initialize(
    const base::Context& ctx, const schema::InitializeRequest&) {
  schema::PromptCapabilities caps;
  if (prompt_caps_) {
    auto got = prompt_caps_->PromptCapabilities(ctx);
    if (!got) return std::unexpected(got.error());
    caps = *got;
  }
  // Embedded resources are read into the prompt (promptContent).
  caps.EmbeddedContext = true;
  schema::InitializeResponse out;
  out.ProtocolVersion = schema::kProtocolVersion;
  out.AgentCapabilities.LoadSession = loader_ != nullptr;
  out.AgentCapabilities.PromptCapabilities = caps;
  // Advertises close, list and resume, each with an empty options object.
  out.AgentCapabilities.SessionCapabilities = {{"close", "{}"}, {"list", "{}"}, {"resume", "{}"}};
  out.AgentInfo = agent_info_;
  return out;
}

// The validated directory is used as both workspace key and CWD, so a later ListSessions filtering
// by the same cwd finds the session.
base::Result<schema::NewSessionResponse> RuntimeAgent::NewSession(
    const base::Context& ctx, const schema::NewSessionRequest& request) {
  auto dir = sessionDirectory(request.CWD);
  if (!dir) return std::unexpected(dir.error());
  const std::string& cwd = *dir;
  session::StartSessionRequest start{
      .AppName = app_name_, .UserID = user_id_, .Workspace = {.Key = cwd, .CWD = cwd}};
  if (!parent_session_id_.empty()) {
    // Sessions started by an agent configured with a parent carry its id in metadata.
    start.Metadata = base::Json{{session::kMetadataParentSessionID, parent_session_id_}};
  }
  auto started = sessions_->StartSession(ctx, start);
  if (!started) return std::unexpected(started.error());
  // The session runs on the local runtime; a failed binding changes nothing
  // the client can act on, so the session is answered all the same.
  (void)sessions_->BindController(
      ctx, session::BindControllerRequest{
               .SessionRef = started->Ref(),
               .Binding = session::ControllerBinding{.Kind = session::kControllerKernel,
                                                     .ControllerID = "sdk-runtime",
                                                     .Label = "SDK Runtime",
                                                     .EpochID = "kernel",
                                                     .Source = "acp"}});
  schema::NewSessionResponse out;
  out.SessionID = started->SessionID;
  // Each optional provider fills its part of the answer. An error from any of them fails the
  // response although the session has already been started.
  if (modes_) {
    auto modes = modes_->SessionModes(ctx, *started);
    if (!modes) return std::unexpected(modes.error());
    out.Modes = std::move(*modes);
  }
  if (config_) {
    auto options = config_->SessionConfigOptions(ctx, *started);
    if (!options) return std::unexpected(options.error());
    out.ConfigOptions = std::move(*options);
  }
  if (models_) {
    auto models = models_->SessionModels(ctx, *started);
    if (!models) return std::unexpected(models.error());
    out.Models = std::move(*models);
  }
  return out;
}

// The client's trimmed cwd becomes the workspace key filter and its cursor is passed through for
// paging. UpdatedAt is UTC RFC 3339 with nanoseconds, empty for a zero time.
base::Result<schema::SessionListResponse> RuntimeAgent::ListSessions(
    const base::Context& ctx, const schema::SessionListRequest& request) {
  auto listed = sessions_->ListSessions(
      ctx, session::ListSessionsRequest{.AppName = app_name_,
                                        .UserID = user_id_,
                                        .WorkspaceKey = TrimSpace(request.CWD),
                                        .Cursor = TrimSpace(request.Cursor)});
  if (!listed) return std::unexpected(listed.error());
  schema::SessionListResponse out;
  for (const session::SessionSummary& summary : listed->Sessions) {
    // A sub-agent's session belongs to the session that delegated to it; it
    // still loads by its id.
    if (!summary.ParentSessionID.empty()) continue;
    out.Sessions.push_back(schema::SessionSummary{
        .SessionID = TrimSpace(summary.SessionID),
        .CWD = TrimSpace(summary.CWD),
        .Title = TrimSpace(summary.Title),
        .UpdatedAt =
            summary.UpdatedAt.IsZero() ? "" : summary.UpdatedAt.UTC().FormatRFC3339Nano()});
  }
  out.NextCursor = TrimSpace(listed->NextCursor);
  return out;
}

// Order matters: the loader replays the history first, then stranded tasks are recovered, then the
// calls they leave ended are sent, and models are attached last. A loader error is returned as it
// is.
base::Result<schema::LoadSessionResponse> RuntimeAgent::LoadSession(
    const base::Context& ctx, const schema::LoadSessionRequest& request,
    std::shared_ptr<acp::PromptCallbacks> callbacks) {
  auto out = loader_->LoadSession(ctx, request, callbacks);
  if (!out) return out;
  // Tasks a killed program left running are recorded as ended before their
  // calls are replayed. A record that cannot be written only leaves its call
  // as it was: the load still answers.
  if (auto recovery = std::dynamic_pointer_cast<sdk::runtime::TaskRecovery>(runtime_)) {
    (void)recovery->RecoverTasks(ctx, sessionRef(request.SessionID));
  }
  if (callbacks) {
    // A failure to send a replayed update fails the load.
    if (auto ended = replayEndedCalls(ctx, request.SessionID, *callbacks); !ended) {
      return std::unexpected(ended.error());
    }
  }
  if (models_) {
    auto found = session(ctx, request.SessionID);
    if (!found) return std::unexpected(found.error());
    auto models = models_->SessionModels(ctx, *found);
    if (!models) return std::unexpected(models.error());
    out->Models = std::move(*models);
  }
  return out;
}

// Sends no history; it only checks that the session exists and reports the same optional parts as
// NewSession.
base::Result<schema::ResumeSessionResponse> RuntimeAgent::ResumeSession(
    const base::Context& ctx, const schema::ResumeSessionRequest& request) {
  auto found = session(ctx, request.SessionID);
  if (!found) return std::unexpected(found.error());
  schema::ResumeSessionResponse out;
  if (modes_) {
    auto modes = modes_->SessionModes(ctx, *found);
    if (!modes) return std::unexpected(modes.error());
    out.Modes = std::move(*modes);
  }
  if (config_) {
    auto options = config_->SessionConfigOptions(ctx, *found);
    if (!options) return std::unexpected(options.error());
    out.ConfigOptions = std::move(*options);
  }
  if (models_) {
    auto models = models_->SessionModels(ctx, *found);
    if (!models) return std::unexpected(models.error());
    out.Models = std::move(*models);
  }
  return out;
}

// Cancels any running prompts of the session and then drops its cancel entries; a prompt that
// finishes later finds nothing left to clear.
base::Result<schema::CloseSessionResponse> RuntimeAgent::CloseSession(
    const base::Context& ctx, const schema::CloseSessionRequest& request) {
  (void)Cancel(ctx, schema::CancelNotification{.SessionID = request.SessionID});
  {
    std::lock_guard lock(mu_);
    cancels_.erase(TrimSpace(request.SessionID));
  }
  return schema::CloseSessionResponse{};
}

// Without a provider, this and the two following setters report the protocol's
// unsupported-capability error.
base::Result<schema::SetSessionModeResponse> RuntimeAgent::SetSessionMode(
    const base::Context& ctx, const schema::SetSessionModeRequest& request) {
  if (!modes_) return std::unexpected(acp::ErrCapabilityUnsupported);
  return modes_->SetSessionMode(ctx, request);
}

base::Result<schema::SetSessionConfigOptionResponse> RuntimeAgent::SetSessionConfigOption(
    const base::Context& ctx, const schema::SetSessionConfigOptionRequest& request) {
  if (!config_) return std::unexpected(acp::ErrCapabilityUnsupported);
  return config_->SetSessionConfigOption(ctx, request);
}

base::Result<schema::SetSessionModelResponse> RuntimeAgent::SetSessionModel(
    const base::Context& ctx, const schema::SetSessionModelRequest& request) {
  if (!models_) return std::unexpected(acp::ErrCapabilityUnsupported);
  return models_->SetSessionModel(ctx, request);
}

base::Result<std::vector<schema::AvailableCommand>> RuntimeAgent::AvailableCommands(
    const base::Context& ctx, std::string_view session_id) {
  // No command provider means an empty list rather than an error.
  if (!commands_) return std::vector<schema::AvailableCommand>{};
  return commands_->AvailableCommands(ctx, session_id);
}

// The client names a terminal by its call id; it is mapped to the stream's terminal id before the
// adapter sees it. Output, Release and WaitForExit do the same.
base::Status RuntimeAgent::Kill(const base::Context& ctx,
                                const schema::TerminalKillRequest& request) {
  auto adapter = terminalAdapter();
  if (!adapter) return std::unexpected(acp::ErrCapabilityUnsupported);
  schema::TerminalKillRequest own = request;
  own.TerminalID = streamTerminalID(ctx, request.SessionID, request.TerminalID);
  return adapter->Kill(ctx, own);
}

base::Result<schema::TerminalOutputResponse> RuntimeAgent::Output(
    const base::Context& ctx, const schema::TerminalOutputRequest& request) {
  auto adapter = terminalAdapter();
  if (!adapter) return std::unexpected(acp::ErrCapabilityUnsupported);
  schema::TerminalOutputRequest own = request;
  own.TerminalID = streamTerminalID(ctx, request.SessionID, request.TerminalID);
  return adapter->Output(ctx, own);
}

base::Status RuntimeAgent::Release(const base::Context& ctx,
                                   const schema::TerminalReleaseRequest& request) {
  auto adapter = terminalAdapter();
  if (!adapter) return std::unexpected(acp::ErrCapabilityUnsupported);
  schema::TerminalReleaseRequest own = request;
  own.TerminalID = streamTerminalID(ctx, request.SessionID, request.TerminalID);
  return adapter->Release(ctx, own);
}

base::Result<schema::TerminalWaitForExitResponse> RuntimeAgent::WaitForExit(
    const base::Context& ctx, const schema::TerminalWaitForExitRequest& request) {
  auto adapter = terminalAdapter();
  if (!adapter) return std::unexpected(acp::ErrCapabilityUnsupported);
  schema::TerminalWaitForExitRequest own = request;
  own.TerminalID = streamTerminalID(ctx, request.SessionID, request.TerminalID);
  return adapter->WaitForExit(ctx, own);
}

// The map filled by maybeStartTerminalBridge is checked first. Otherwise the stored events are
// searched newest first for the call's stream. An unknown call or a failed read returns the
// trimmed id unchanged for the adapter to judge.
std::string RuntimeAgent::streamTerminalID(const base::Context& ctx, std::string_view session_id,
                                           std::string_view terminal_id) {
  const std::string id = TrimSpace(terminal_id);
  {
    std::lock_guard lock(bridges_mu_);
    auto it = terminals_.find({TrimSpace(session_id), id});
    if (it != terminals_.end()) return it->second;
  }
  // A call of an earlier connection: its stored updates name the stream.
  // What they name is kept, so a client polling the terminal of an old call
  // looks through the history once.
  auto events = session::ReadSharedEvents(*sessions_, ctx, {.SessionRef = sessionRef(session_id)});
  if (!events) return id;
  for (auto it = events->rbegin(); it != events->rend(); ++it) {
    const session::Event& event = **it;
    if (!event.Protocol || !event.Protocol->ToolCall ||
        TrimSpace(event.Protocol->ToolCall->ID) != id) {
      continue;
    }
    auto ref = terminal::RefFromEvent(&event);
    if (!ref) continue;
    std::lock_guard lock(bridges_mu_);
    // try_emplace keeps an entry another thread may have added while the lock was released.
    return terminals_.try_emplace({TrimSpace(session_id), id}, ref->TerminalID).first->second;
  }
  return id;
}

// The runtime's state counts first: running or waiting for approval. Failing that, when the store
// can lock sessions, an attempt that does not obtain the lease counts as a running turn. A failed
// attempt counts as none.
bool RuntimeAgent::turnRunning(const base::Context& ctx, std::string_view session_id) const {
  const session::SessionRef ref = sessionRef(session_id);
  if (auto state = runtime_->RunState(ctx, ref);
      state && (state->Status == sdk::runtime::kRunStatusRunning ||
                state->Status == sdk::runtime::kRunStatusWaitingApproval)) {
    return true;
  }
  // A turn of this program or another holds the session's lease.
  auto locker = std::dynamic_pointer_cast<session::SessionLocker>(sessions_);
  if (!locker) return false;
  auto lease = locker->TryLockSession(ctx, ref);
  return lease && !*lease;
}

// Events are walked oldest first, and each event for a call replaces that call's earlier entry, so
// only its latest status counts. Pending then completed leaves nothing open; pending then
// in_progress with a terminal leaves one open call with its task. A failed read replays nothing.
base::Status RuntimeAgent::replayEndedCalls(const base::Context& ctx, std::string_view session_id,
                                            acp::PromptCallbacks& callbacks) const {
  auto events = session::ReadSharedEvents(*sessions_, ctx, {.SessionRef = sessionRef(session_id)});
  if (!events) return base::Ok();
  // The calls the record leaves unfinished, in order; one whose result
  // handed its work to a task names the task.
  struct openCall {
    std::string id;
    std::string tool;
    std::optional<sdk::stream::Ref> task;
  };
  std::vector<openCall> open;
  for (const session::SharedEvent& shared : *events) {
    const session::Event& event = *shared;
    if (!event.Protocol || !event.Protocol->ToolCall) continue;
    const std::string id = TrimSpace(event.Protocol->ToolCall->ID);
    const std::string status = projector::ACPToolStatus(event.Protocol->ToolCall->Status);
    // A status outside the client's words leaves the call as it was.
    if (id.empty() || status.empty()) continue;
    // Erasing before re-adding moves a call that is still open to its latest position, so updates
    // go out in the order the calls last changed.
    std::erase_if(open, [&](const openCall& call) { return call.id == id; });
    if (status != "pending" && status != "in_progress") continue;
    openCall call{.id = id, .tool = projector::ToolNameForEvent(event), .task = std::nullopt};
    if (status == "in_progress") {
      // A sub-agent task is preferred over a terminal. Either ref gets the loaded session's id
      // when the event did not carry one.
      call.task = subagentTaskRef(event);
      if (!call.task) call.task = terminal::RefFromEvent(&event);
      if (call.task && call.task->SessionID.empty()) call.task->SessionID = TrimSpace(session_id);
    }
    open.push_back(std::move(call));
  }
  auto service = streams();
  std::optional<bool> running_turn;  // asked once, when a call needs it
  for (const openCall& call : open) {
    std::optional<schema::ToolCallUpdate> update;
    // A task still running is left alone. A finished BASH or SPAWN task gets a terminal end
    // update, and any other tool a plain status update with the task's result. A failed snapshot
    // read falls through to the interrupted path.
    if (call.task && service) {
      auto snapshot = service->Read(ctx, {.Ref = *call.task, .Cursor = {}});
      if (snapshot && snapshot->Running) continue;
      if (snapshot && terminalBridgeEligibleTool(call.tool)) {
        update = terminalEndUpdate(call.id, snapshot->ExitCode, snapshot->Result);
      } else if (snapshot) {
        update =
            schema::ToolCallUpdate{.SessionUpdate = schema::kUpdateToolCallUpdate,
                                   .ToolCallID = call.id,
                                   .Status = taskEndStatus(snapshot->ExitCode, snapshot->Result),
                                   .RawOutput = snapshot->Result};
      }
    }
    if (!update) {
      // Without its task, a call is still running only while a turn is.
      if (!running_turn) running_turn = turnRunning(ctx, session_id);
      if (*running_turn) continue;
      update = interruptedCallUpdate(call.id);
    }
    auto sent =
        callbacks.SessionUpdate(ctx, schema::SessionNotification{.SessionID = TrimSpace(session_id),
                                                                 .Update = std::move(*update)});
    // The first update that fails to send stops the replay and is returned.
    if (!sent) return sent;
  }
  return base::Ok();
}

// ---------------------------------------------------------------------------
// Prompts and their cancellation

std::uint64_t RuntimeAgent::setCancel(const std::string& session_id, std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  const std::uint64_t token = ++next_token_;
  cancels_[session_id][token] = std::move(cancel);
  return token;
}

void RuntimeAgent::clearCancel(const std::string& session_id, std::uint64_t token) {
  std::lock_guard lock(mu_);
  auto it = cancels_.find(session_id);
  if (it == cancels_.end()) return;
  it->second.erase(token);
  if (it->second.empty()) cancels_.erase(it);
}

// Functions are copied under mu_ and called after it is released, so no cancel function ever runs
// with mu_ held. An unknown session is a no-op that still returns Ok.
base::Status RuntimeAgent::Cancel(const base::Context&,
                                  const schema::CancelNotification& notification) {
  std::vector<std::function<void()>> found;
  {
    std::lock_guard lock(mu_);
    auto it = cancels_.find(TrimSpace(notification.SessionID));
    if (it != cancels_.end()) {
      for (const auto& [token, cancel] : it->second) found.push_back(cancel);
    }
  }
  for (const auto& cancel : found) cancel();
  return base::Ok();
}

base::Result<schema::PromptResponse> RuntimeAgent::Prompt(
    const base::Context& ctx, const schema::PromptRequest& request,
    std::shared_ptr<acp::PromptCallbacks> callbacks) {
  // The session, agent spec and prompt content are all checked before anything is sent or started,
  // so a bad request changes nothing.
  auto found = session(ctx, request.SessionID);
  if (!found) return std::unexpected(found.error());
  auto spec = build_agent_spec_(ctx, *found, request);
  if (!spec) return std::unexpected(spec.error());
  auto content = promptContent(request.Prompt);
  if (!content) return std::unexpected(content.error());

  const std::string session_id = TrimSpace(request.SessionID);
  // A slash command that was handled answers the prompt itself, and no run starts.
  auto command = runCommand(ctx, session_id, *content, callbacks.get());
  if (!command) return std::unexpected(command.error());
  if (*command) return std::move(**command);

  auto [run_ctx, cancel] = base::WithCancel(ctx);
  const std::uint64_t token = setCancel(session_id, cancel);
  // The destructor runs on every return below: it cancels the run context and unregisters the
  // cancel entry.
  struct cleanup {
    std::function<void()> fn;
    ~cleanup() { fn(); }
  } on_exit{[&, cancel = cancel] {
    cancel();
    clearCancel(session_id, token);
  }};

  sdk::runtime::RunRequest run;
  run.SessionRef = sessionRef(session_id);
  run.Input = std::move(content->input);
  run.ContentParts = std::move(content->parts);
  run.Request.Stream = true;
  run.ApprovalRequester = std::make_shared<approvalRequester>(callbacks);
  run.AgentSpec = std::move(*spec);
  auto started = runtime_->Run(run_ctx, run);
  if (!started) {
    // A run that could not start because of cancellation still answers "cancelled" instead of an
    // error.
    if (isCancellation(started.error())) return schema::PromptResponse{.StopReason = "cancelled"};
    return std::unexpected(started.error());
  }

  // What the current model response already streamed: its canonical event
  // then shows only what was not shown.
  shownLive shown;
  std::optional<liveChunkFingerprint> last;
  std::vector<startedBridge> bridges_started;
  base::Error failure;
  bool cancelled = false;
  bool ended = false;  // nothing more is sent, but the run is read to its end
  if (started->Handle) {
    // The answer waits until the run has let the session go, so a prompt
    // that follows it at once finds the session free.
    started->Handle->Events()([&](session::Event event, base::Error err) {
      // Once sending has ended, events are still consumed so the run can finish, but they are
      // ignored.
      if (ended) return true;
      if (err) {
        if (isCancellation(err)) {
          cancelled = true;
        } else {
          failure = std::move(err);
        }
        ended = true;
        return true;
      }
      if (auto fingerprint = liveChunkFingerprintForEvent(event)) {
        // A repeated live chunk is dropped before any bridge is settled or notification sent.
        if (last && *last == *fingerprint) return true;
        last = std::move(fingerprint);
      } else {
        last.reset();
      }
      // Settling first means a finished call's terminal output has been sent before its final
      // status goes out.
      settleTerminalBridge(ctx, callbacks, session_id, event, bridges_started);
      // Sent with the prompt's own context: what a cancelled run still
      // reports (its calls' final states) reaches the client too.
      if (auto sent = emitEvent(ctx, callbacks.get(), event, shown); !sent) {
        // When the client cannot be reached, sending stops and the run is cancelled, but its
        // events are still read to their end.
        failure = sent.error();
        ended = true;
        cancel();
        return true;
      }
      // The bridge starts after the call's notification, so the client knows the call before its
      // terminal output arrives.
      maybeStartTerminalBridge(callbacks, session_id, event, bridges_started);
      return true;
    });
  }
  // A cancelled run may end quietly or with an error that only follows from
  // the cancellation; either way the client asked for it.
  if (cancelled || run_ctx.Done()) return schema::PromptResponse{.StopReason = "cancelled"};
  if (failure) return std::unexpected(failure);
  return schema::PromptResponse{.StopReason = "end_turn"};
}

// Applies only when commands can run, no image parts exist and the trimmed input starts with "/".
// "/Mode  plan fast" gives name "mode" and args "plan fast"; "/" alone gives an empty name. A
// runner that returns no outcome sends the text to the model.
base::Result<std::optional<schema::PromptResponse>> RuntimeAgent::runCommand(
    const base::Context& ctx, const std::string& session_id, const promptInput& content,
    acp::PromptCallbacks* callbacks) {
  auto runner = std::dynamic_pointer_cast<CommandRunner>(commands_);
  if (!runner || !content.parts.empty() || !content.input.starts_with("/")) return std::nullopt;
  const std::string_view line = std::string_view(content.input).substr(1);
  const std::size_t space = line.find_first_of(" \t\n");
  const std::string name = base::ToLower(line.substr(0, space));
  const std::string args = space == std::string_view::npos ? "" : TrimSpace(line.substr(space));
  // Only what is advertised acts; any other text goes to the model.
  auto advertised = commands_->AvailableCommands(ctx, session_id);
  if (!advertised) return std::unexpected(advertised.error());
  if (std::ranges::none_of(*advertised, [&](const schema::AvailableCommand& c) {
        return base::EqualFold(c.Name, name);
      })) {
    return std::nullopt;
  }
  auto outcome = runner->RunCommand(ctx, session_id, name, args);
  if (!outcome) return std::unexpected(outcome.error());
  if (!*outcome) return std::nullopt;
  // A mode change is announced before the command's message, which arrives as an agent message
  // chunk. With no callbacks, the command still runs and the turn ends.
  if (callbacks != nullptr) {
    if ((*outcome)->ModeID) {
      auto sent = callbacks->SessionUpdate(
          ctx, schema::SessionNotification{
                   .SessionID = session_id,
                   .Update = schema::CurrentModeUpdate{.SessionUpdate = schema::kUpdateCurrentMode,
                                                       .CurrentModeID = *(*outcome)->ModeID}});
      if (!sent) return std::unexpected(sent.error());
    }
    base::Json block = base::Json::object();
    block["type"] = "text";
    block["text"] = (*outcome)->Message;
    auto sent = callbacks->SessionUpdate(
        ctx, schema::SessionNotification{
                 .SessionID = session_id,
                 .Update = schema::ContentChunk{.SessionUpdate = session::kUpdateAgentMessageChunk,
                                                .Content = std::move(block)}});
    if (!sent) return std::unexpected(sent.error());
  }
  return schema::PromptResponse{.StopReason = "end_turn"};
}

// A permission request in the run's stream sends nothing: the runtime asks
// the client through the prompt's approval requester, whose answer is the
// one that counts.
base::Status RuntimeAgent::emitEvent(const base::Context& ctx, acp::PromptCallbacks* callbacks,
                                     const session::Event& event, shownLive& shown) const {
  // Live chunks mark their kind as shown. A following canonical response then skips the chunk
  // notifications already streamed but still sends the others, such as a tool call, and resets the
  // marks so the next response starts fresh.
  if (callbacks == nullptr) return base::Ok();
  const std::string type = updateTypeOf(event);
  const bool live = event.Visibility == session::kVisibilityUIOnly;
  if (live && type == session::kUpdateAgentMessageChunk) shown.text = true;
  if (live && type == session::kUpdateAgentThoughtChunk) shown.thought = true;
  auto notifications = projector_->ProjectNotifications(&event);
  if (!notifications) return std::unexpected(notifications.error());
  const bool response = isModelResponse(event);
  for (const schema::SessionNotification& notification : *notifications) {
    if (response && alreadyShown(notification, shown)) continue;
    if (auto sent = callbacks->SessionUpdate(ctx, notification); !sent) return sent;
  }
  if (response) shown = shownLive{};
  return base::Ok();
}

// ---------------------------------------------------------------------------
// Terminal bridges

void RuntimeAgent::maybeStartTerminalBridge(const std::shared_ptr<acp::PromptCallbacks>& callbacks,
                                            const std::string& prompt_session_id,
                                            const session::Event& event,
                                            std::vector<startedBridge>& started) {
  // A bridge needs callbacks, a tool call from an eligible tool, a stream ref (terminal first,
  // then sub-agent task) and a call id. The started list keeps repeated events of one call within
  // this prompt to a single bridge.
  if (!callbacks || !event.Protocol || !event.Protocol->ToolCall) return;
  if (!terminalBridgeEligibleTool(projector::ToolNameForEvent(event))) return;
  auto ref = terminal::RefFromEvent(&event);
  if (!ref) ref = subagentTaskRef(event);
  if (!ref) return;
  std::string call_id = TrimSpace(event.Protocol->ToolCall->ID);
  if (call_id.empty()) return;
  // Live events of a run may not carry the session id the store fills in.
  if (ref->SessionID.empty()) ref->SessionID = prompt_session_id;
  std::pair<std::string, std::string> key{ref->SessionID, call_id};
  for (const auto& seen : started) {
    if (seen.key == key) return;
  }
  // The entry is recorded even when no thread starts. Its done latch then stays empty, and
  // settleTerminalBridge does not wait on it.
  startedBridge& entry = started.emplace_back(startedBridge{.key = key, .ref = *ref, .done = {}});

  std::lock_guard lock(bridges_mu_);
  // The terminal mapping is kept even after shutdown, so terminal requests for this call still
  // reach its stream.
  if (!ref->TerminalID.empty()) terminals_[key] = ref->TerminalID;
  if (shut_down_) return;
  // Bridges that ended are joined here, so the list holds only live ones.
  std::erase_if(bridges_, [](std::unique_ptr<bridge>& b) {
    if (!b->sent->IsSet()) return false;
    b->thread.join();
    return true;
  });
  auto b = std::make_unique<bridge>();
  bridge* raw = b.get();
  // The prompt shares the latch, so settleTerminalBridge can wait for this bridge's output to be
  // sent.
  entry.done = b->sent;
  // The bridge holds the connection only while it sends: the connection
  // owns this agent, whose Shutdown joins the bridge.
  b->thread =
      std::thread([this, raw, callbacks = std::weak_ptr(callbacks),
                   session_id = std::move(key.first), call_id = std::move(call_id), ref = *ref] {
        streamTerminalToACP(bridge_ctx_, callbacks, session_id, call_id, ref);
        raw->sent->Set();
      });
  bridges_.push_back(std::move(b));
}

// Acts only on completed or failed calls, finding the bridge by call id. It waits only when the
// stream has already stopped and the bridge has not yet finished sending, so a command left
// running in the background never holds up the prompt. The wait uses the prompt's context, and its
// result is ignored.
void RuntimeAgent::settleTerminalBridge(const base::Context& ctx,
                                        const std::shared_ptr<acp::PromptCallbacks>& callbacks,
                                        const std::string& prompt_session_id,
                                        const session::Event& event,
                                        std::vector<startedBridge>& started) {
  if (!event.Protocol || !event.Protocol->ToolCall) return;
  const std::string status = projector::ACPToolStatus(event.Protocol->ToolCall->Status);
  if (status != "completed" && status != "failed") return;
  // A call that ends in the same event that first names its terminal gets
  // its bridge here, after the call's start the client already has.
  maybeStartTerminalBridge(callbacks, prompt_session_id, event, started);
  const std::string call_id = TrimSpace(event.Protocol->ToolCall->ID);
  auto it = std::find_if(started.begin(), started.end(),
                         [&](const startedBridge& b) { return b.key.second == call_id; });
  if (it == started.end() || !it->done || it->done->IsSet()) return;
  // A command left running in the background ends after its call: its exit
  // comes when it does.
  auto service = streams();
  if (!service) return;
  auto now = service->Read(ctx, sdk::stream::ReadRequest{.Ref = it->ref, .Cursor = {}});
  if (!now || now->Running) return;
  (void)it->done->Wait(ctx);
}

// Every frame with text becomes an output update keyed by the call id. A closed frame sends the
// end update and stops; a stream error stops without one. The client is looked up anew for each
// send.
void RuntimeAgent::streamTerminalToACP(const base::Context& ctx,
                                       const std::weak_ptr<acp::PromptCallbacks>& callbacks,
                                       const std::string& session_id,
                                       const std::string& tool_call_id,
                                       const sdk::stream::Ref& ref) const {
  auto service = streams();
  if (!service) return;
  auto send = [&](schema::ToolCallUpdate update) {
    update.SessionUpdate = schema::kUpdateToolCallUpdate;
    update.ToolCallID = tool_call_id;
    // A client that went away only misses the output.
    auto client = callbacks.lock();
    if (!client) return;
    (void)client->SessionUpdate(
        ctx, schema::SessionNotification{.SessionID = session_id, .Update = std::move(update)});
  };
  service->Subscribe(ctx, sdk::stream::SubscribeRequest{.Ref = ref})(
      [&](sdk::stream::Frame frame, base::Error err) {
        if (err) return false;
        if (!frame.Text.empty()) {
          schema::ToolCallUpdate update;
          update.Meta = base::Json{
              {schema::kMetaTerminalOutput, {{"terminal_id", tool_call_id}, {"data", frame.Text}}}};
          send(std::move(update));
        }
        if (!frame.Closed) return true;
        send(terminalEndUpdate(tool_call_id, frame.ExitCode, frame.Result));
        return false;
      });
}

}  // namespace nuvrel::acpbridge::agentruntime
