/*
 * Exercises the runtime-backed ACP agent built by New against in-memory fakes: configuration
 * checks, prompt content conversion, permission bridging, chunk de-duplication, cancellation,
 * session close/resume/list and terminal output bridging. fakeRuntime takes one runScript per Run
 * call, first in first out, and hands back a fakeRunner that replays that script's events under
 * the run's context. recordingCallbacks stands in for the client: it records every permission
 * request and session update and answers with a preset outcome. fakeStreams feeds terminal frames
 * to the agent's bridges, and countingSessions wraps the file-backed session service to count
 * history reads. Tests must queue scripts on runtime_ before calling Prompt, since each Run
 * consumes the next one.
 */
#include "acpbridge/agentruntime/agentruntime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/sync/latch.h"
#include "base/testing/temp_dir.h"
#include "sdk/session/file/store.h"

namespace nuvrel::acpbridge::agentruntime {
namespace {

namespace schema = acp::schema;
namespace session = sdk::session;
using session::Event;
using ::testing::HasSubstr;

// One context shared by every call in the file; every blocking wait below is bounded by kNoHang
// instead.
const base::Context ctx = base::Context::Background();
// Upper bound for every wait in the file, so a deadlocked agent fails an assertion instead of
// hanging the test run.
constexpr auto kNoHang = std::chrono::seconds(20);

// What a test's client saw and how it answers permission requests.
class recordingCallbacks final : public acp::PromptCallbacks {
 public:
  // Records the request under the lock and replies with `answer`, which a test sets before
  // prompting; left unset it is a default-constructed response.
  base::Result<schema::RequestPermissionResponse> RequestPermission(
      const base::Context&, const schema::RequestPermissionRequest& request) override {
    std::lock_guard lock(mu_);
    permissions.push_back(request);
    return answer;
  }
  base::Status SessionUpdate(const base::Context&,
                             const schema::SessionNotification& notification) override {
    std::lock_guard lock(mu_);
    // Encodes the notification with the schema encoder and parses it back, so tests compare the
    // wire form that a client would receive, not the C++ struct.
    sent.push_back(base::Json::parse(base::Marshal(schema::ToJson(notification)).value()));
    // Wakes every WaitFor caller; each rechecks the whole `sent` list, so the order of sends and
    // waits does not matter.
    changed_.notify_all();
    return base::Ok();
  }

  // Hands back a copy taken under the lock, so a test can iterate it while the agent may still be
  // sending from a bridge thread.
  std::vector<base::Json> Sent() {
    std::lock_guard lock(mu_);
    return sent;
  }
  // Waits until an update satisfies `pred`; false after the bound.
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu_);
    // The predicate scans every update sent so far on each wakeup, so an update that arrived
    // before the wait began still satisfies it.
    return changed_.wait_for(lock, kNoHang, [&] {
      for (const auto& s : sent) {
        if (pred(s)) return true;
      }
      return false;
    });
  }

  // The reply used for every permission request; tests assign it before the prompt that triggers
  // the request.
  schema::RequestPermissionResponse answer{};
  std::vector<schema::RequestPermissionRequest> permissions;
  std::vector<base::Json> sent;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
};

// The agent texts of the message chunks sent, in order.
std::vector<std::string> chunkTexts(const std::vector<base::Json>& sent) {
  // Keeps both agent message chunks and agent thought chunks, in send order; a chunk without a
  // text field contributes an empty string.
  std::vector<std::string> out;
  for (const auto& n : sent) {
    const auto& u = n["update"];
    if (u.value("sessionUpdate", "") == "agent_message_chunk" ||
        u.value("sessionUpdate", "") == "agent_thought_chunk") {
      out.push_back(u["content"].value("text", ""));
    }
  }
  return out;
}

// One scripted run: events, then optionally a wait for a latch or for the
// run's context to end, which yields the cancellation error.
struct runScript {
  // Yielded first, in order, each with an empty error.
  std::vector<Event> events{};
  std::shared_ptr<base::Latch> hold{};  // the run ends once it is set
  // When set, the run blocks until its context ends, as it does when the agent cancels it.
  bool until_cancelled = false;
  // A cancelled run's last events before its error (its calls' final states),
  // and the flag it sets once it has let the session go, after the error.
  std::vector<Event> after_cancel{};
  // Set only once the consumer has taken the cancellation error and asked for more, so it proves
  // the agent kept draining the run past the error.
  std::shared_ptr<std::atomic<bool>> released{};
  // Asked of the run's approval requester before the events.
  std::optional<sdk::runtime::ApprovalRequest> approval{};
};

// The run handle that fakeRuntime::Run returns; its Events sequence replays the script under the
// run's own context, so cancelling that context is what ends an until_cancelled run.
class fakeRunner final : public sdk::runtime::Runner {
 public:
  fakeRunner(base::Context ctx, runScript script)
      : ctx_(std::move(ctx)), script_(std::move(script)) {}
  // Does nothing: cancellation reaches the run only when its context ends.
  bool Cancel() override { return true; }
  base::Status Close() override { return base::Ok(); }
  base::Seq2<Event, base::Error> Events() override {
    // Captures `this`; the runner is kept alive by the shared_ptr in RunResult for as long as the
    // agent holds the handle.
    return [this](const base::Yield2<Event, base::Error>& yield) {
      for (const Event& e : script_.events) {
        // A false from yield means the consumer stopped iterating, so nothing more is yielded.
        if (!yield(e, base::Error{})) return;
      }
      // Blocks on the latch, passing the run's context; this is how
      // CancelReachesEveryPromptOfTheSession keeps the first run open until the test sets it.
      if (script_.hold) script_.hold->Wait(ctx_);
      if (script_.until_cancelled) {
        // Blocks until the agent cancels the run's context.
        ctx_.Wait();
        for (const Event& e : script_.after_cancel) {
          if (!yield(e, base::Error{})) return;
        }
        // Reports the cancellation as an error item with an empty event, after the after_cancel
        // events.
        if (!yield(Event{}, ctx_.Err())) return;
        // Reached only when the yield of the error returned true; if the agent stopped iterating
        // at the error, `released` stays false and ACancelledPromptAnswersOnceItsRunLetGo fails.
        if (script_.released) script_.released->store(true);
      }
    };
  }
  // A fixed run id; no test relies on runs having distinct ids.
  std::string RunID() const override { return "run-1"; }
  base::Status Submit(const base::Context&, const sdk::runtime::Submission&) override {
    return base::Ok();
  }

 private:
  base::Context ctx_;
  runScript script_;
};

// Streams one terminal: `frames`, then (when `hang`) nothing until the
// subscriber's context ends.
class fakeStreams final : public sdk::stream::Service {
 public:
  // Records every requested ref and returns an empty snapshot;
  // ATerminalRequestFindsTheStreamOfAStoredCall compares the recorded refs.
  base::Result<sdk::stream::Snapshot> Read(const base::Context&,
                                           const sdk::stream::ReadRequest& request) override {
    std::lock_guard lock(mu);
    read.push_back(request.Ref);
    return sdk::stream::Snapshot{};
  }
  base::Seq2<sdk::stream::Frame, base::Error> Subscribe(
      const base::Context& sub_ctx, const sdk::stream::SubscribeRequest& request) override {
    {
      // The request is recorded when Subscribe is called, before any frame is yielded, so the
      // count reflects subscriptions, not iterations.
      std::lock_guard lock(mu);
      subscribed.push_back(request);
    }
    // Captures the subscriber's context by value, so a hanging sequence can still wait on it after
    // Subscribe has returned.
    return [this, sub_ctx](const base::Yield2<sdk::stream::Frame, base::Error>& yield) {
      for (const auto& f : frames) {
        if (!yield(f, base::Error{})) return;
      }
      if (hang) {
        sub_ctx.Wait();
        // Ends a hanging subscription with the context's error; the yield result is ignored
        // because nothing follows it.
        yield(sdk::stream::Frame{}, sub_ctx.Err());
      }
    };
  }

  // Set by the test before the agent subscribes; every subscription replays the same frames.
  std::vector<sdk::stream::Frame> frames;
  // When true, the subscription stays open after its frames until the subscriber's context ends,
  // like a command still running.
  bool hang = false;
  std::mutex mu;
  // Recorded under `mu`; tests read it only after Shutdown, once bridges have stopped.
  std::vector<sdk::stream::SubscribeRequest> subscribed;
  std::vector<sdk::stream::Ref> read;
};

// Runtime and stream provider in one object; Streams returns whatever `streams` holds, which stays
// null in tests that never set it.
class fakeRuntime final : public sdk::runtime::Runtime, public sdk::runtime::StreamProvider {
 public:
  base::Result<sdk::runtime::RunResult> Run(const base::Context& run_ctx,
                                            const sdk::runtime::RunRequest& request) override {
    // An empty script when the queue is empty: no events, no hold, so the run ends at once.
    runScript script;
    {
      std::lock_guard lock(mu_);
      requests.push_back(request);
      // Scripts are consumed first in first out, one per Run call, so the order of queued scripts
      // must match the order in which prompts reach Run.
      if (!scripts.empty()) {
        script = scripts.front();
        scripts.erase(scripts.begin());
      }
      // Signals WaitRuns after the request is recorded, while still holding the lock.
      changed_.notify_all();
    }
    // The approval is asked synchronously inside Run, before the handle is returned, through the
    // requester the agent put in the request; the client's RequestPermission is therefore called
    // from within Prompt.
    if (script.approval) {
      auto answer = request.ApprovalRequester->RequestApproval(run_ctx, *script.approval);
      std::lock_guard lock(mu_);
      // A failed approval request is recorded as not approved.
      approvals.push_back(answer ? answer->Approved : false);
    }
    // The runner gets the run's context, so cancelling that context is what ends a run scripted
    // with until_cancelled.
    return sdk::runtime::RunResult{.Handle = std::make_shared<fakeRunner>(run_ctx, script)};
  }
  base::Result<sdk::runtime::RunState> RunState(const base::Context&,
                                                const session::SessionRef&) override {
    return sdk::runtime::RunState{};
  }
  std::shared_ptr<sdk::stream::Service> Streams() override { return streams; }

  // Returns true once at least n Run calls were recorded, false after kNoHang; used to be sure a
  // prompt's run has started before acting on it.
  bool WaitRuns(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kNoHang, [&] { return requests.size() >= n; });
  }

  // Queued by tests before prompting; taken from the front by Run.
  std::vector<runScript> scripts;
  std::vector<sdk::runtime::RunRequest> requests;
  // One entry per scripted approval, in the order asked; cleared by tests that reuse the runtime.
  std::vector<bool> approvals;
  std::shared_ptr<fakeStreams> streams;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
};

// The file store's service, counting how often a session's history is read.
class countingSessions final : public session::Service, public session::SharedEventReader {
 public:
  // Forwards every call to a file service over the given store; only Events, SharedEvents and
  // LoadSession count as history reads.
  explicit countingSessions(std::shared_ptr<session::file::Store> store)
      : inner_(std::move(store)) {}

  // Raised by each history read; ATerminalRequestFindsTheStreamOfAStoredCall expects exactly one
  // over repeated terminal requests.
  std::atomic<int> history_reads = 0;

  base::Result<std::vector<Event>> Events(const base::Context& c,
                                          const session::EventsRequest& r) override {
    ++history_reads;
    return inner_.Events(c, r);
  }
  base::Result<std::vector<session::SharedEvent>> SharedEvents(
      const base::Context& c, const session::EventsRequest& r) override {
    ++history_reads;
    return inner_.SharedEvents(c, r);
  }
  base::Result<session::LoadedSession> LoadSession(const base::Context& c,
                                                   const session::LoadSessionRequest& r) override {
    ++history_reads;
    return inner_.LoadSession(c, r);
  }
  base::Result<Event> AppendEvent(const base::Context& c,
                                  const session::AppendEventRequest& r) override {
    return inner_.AppendEvent(c, r);
  }
  base::Result<session::Session> BindController(const base::Context& c,
                                                const session::BindControllerRequest& r) override {
    return inner_.BindController(c, r);
  }
  base::Result<session::SessionList> ListSessions(const base::Context& c,
                                                  const session::ListSessionsRequest& r) override {
    return inner_.ListSessions(c, r);
  }
  base::Result<session::Session> PutParticipant(const base::Context& c,
                                                const session::PutParticipantRequest& r) override {
    return inner_.PutParticipant(c, r);
  }
  base::Result<session::Session> RemoveParticipant(
      const base::Context& c, const session::RemoveParticipantRequest& r) override {
    return inner_.RemoveParticipant(c, r);
  }
  base::Status ReplaceState(const base::Context& c, const session::SessionRef& ref,
                            const base::Json& state) override {
    return inner_.ReplaceState(c, ref, state);
  }
  base::Result<session::Session> Session(const base::Context& c,
                                         const session::SessionRef& ref) override {
    return inner_.Session(c, ref);
  }
  base::Result<base::Json> SnapshotState(const base::Context& c,
                                         const session::SessionRef& ref) override {
    return inner_.SnapshotState(c, ref);
  }
  base::Result<session::Session> StartSession(const base::Context& c,
                                              const session::StartSessionRequest& r) override {
    return inner_.StartSession(c, r);
  }
  base::Status UpdateState(const base::Context& c, const session::SessionRef& ref,
                           const session::StateUpdateFunc& fn) override {
    return inner_.UpdateState(c, ref, fn);
  }

 private:
  session::file::Service inner_;
};

// A UI-only assistant event carrying one streamed chunk of the given update type, the form in
// which the agent forwards live text as it arrives.
Event liveChunk(const std::string& type, const std::string& text) {
  Event e;
  e.Type = session::kEventTypeAssistant;
  e.Visibility = session::kVisibilityUIOnly;
  e.Text = text;
  e.Protocol = session::EventProtocol{
      .Update = session::ProtocolUpdate{.SessionUpdate = type,
                                        .Content = session::TextContentObject(text)},
      .UpdateType = type};
  return e;
}

// The same message chunk but with canonical visibility, standing for the stored final answer that
// the agent skips when live chunks already carried it.
Event finalAnswer(const std::string& text) {
  Event e = liveChunk(session::kUpdateAgentMessageChunk, text);
  e.Visibility = session::kVisibilityCanonical;
  return e;
}

// A stored tool call update for a terminal command; the task and terminal ids in its meta are what
// the agent uses to find the stream, and the session id is replaced by tests that need a real one.
Event bashCall(const std::string& call_id, const std::string& status) {
  Event e;
  e.SessionID = "s-1";
  e.Type = session::kEventTypeToolCall;
  // As stored: the call's name is its kind, the tool's own name is in _meta.
  e.Meta = base::Json{{"task_id", "task-1"},
                      {"terminal_id", "term-1"},
                      {"nuvrel", {{"runtime", {{"tool", {{"name", "BASH"}}}}}}}};
  e.Protocol = session::EventProtocol{
      .Update = session::ProtocolUpdate{.SessionUpdate = session::kUpdateToolCallUpdate,
                                        .ToolCallID = call_id,
                                        .Status = status},
      .UpdateType = session::kUpdateToolCallUpdate,
      .ToolCall = session::ProtocolToolCall{.ID = call_id, .Name = "execute", .Status = status}};
  return e;
}

// One allow and one reject option, used as the offer in every approval request here.
const std::vector<session::ProtocolApprovalOption> kOffered = {
    {.ID = "allow_once", .Name = "Allow once", .Kind = "allow_once"},
    {.ID = "reject_once", .Name = "Reject once", .Kind = "reject_once"}};

// Each test gets a fresh file store under dir_, a fresh fakeRuntime and two existing working
// directories under dirs_.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sessions_ = session::file::NewService(session::file::NewStore(dir_.path()));
    runtime_ = std::make_shared<fakeRuntime>();
    // Both directories must exist, because sessions are created with work_ and elsewhere_ as their
    // working directories.
    for (const std::string& cwd : {work_, elsewhere_}) ASSERT_TRUE(base::MkdirAll(cwd, 0755));
  }

  // Whatever config a test passes, Runtime, Sessions and the spec builder are overwritten; the
  // builder always names the agent "chat", which PromptSendsTheRunAndItsUpdates checks.
  std::shared_ptr<RuntimeAgent> agent(RuntimeAgentConfig config = {}) {
    config.Runtime = runtime_;
    config.Sessions = sessions_;
    config.BuildAgentSpec = [](const base::Context&, const session::Session&,
                               const schema::PromptRequest&) {
      return sdk::runtime::AgentSpec{.Name = "chat"};
    };
    auto made = New(std::move(config));
    EXPECT_TRUE(made) << made.error().Message();
    return *made;
  }

  std::string newSession(RuntimeAgent& a) {
    // The working directory is padded with spaces to show the agent trims it:
    // BlankNamesStoreSessionsUnderTheDefaults expects the stored CWD to equal work_.
    auto made = a.NewSession(ctx, {.CWD = " " + work_ + " "});
    EXPECT_TRUE(made) << made.error().Message();
    return made ? made->SessionID : "";
  }

  base::Result<schema::PromptResponse> prompt(RuntimeAgent& a, const std::string& id,
                                              std::shared_ptr<recordingCallbacks> cb,
                                              const std::string& text = "hi") {
    // The prompt is a single text block, passed as its JSON text.
    return a.Prompt(
        ctx, {.SessionID = id, .Prompt = {base::Json{{"type", "text"}, {"text", text}}.dump()}},
        std::move(cb));
  }

  base::testkit::TempDir dir_;
  // Where sessions work: directories of their own, beside the store.
  base::testkit::TempDir dirs_;
  // Initialised from dirs_, which is declared before it and so is already constructed; reordering
  // these members would break that.
  const std::string work_ = dirs_.Join("p");
  const std::string elsewhere_ = dirs_.Join("elsewhere");
  std::shared_ptr<session::Service> sessions_;
  std::shared_ptr<fakeRuntime> runtime_;
};

TEST(NewTest, RequiredPartsAreCheckedInOrder) {
  // The store path is never created; New only checks that the parts are present.
  auto sessions = session::file::NewService(session::file::NewStore("/nonexistent-store"));
  BuildAgentSpecFunc build = [](const base::Context&, const session::Session&,
                                const schema::PromptRequest&) { return sdk::runtime::AgentSpec{}; };
  // Each case leaves one part out; the last case, with nothing set, shows that the runtime is
  // checked first.
  struct Case {
    RuntimeAgentConfig config;
    const char* want;
  } cases[] = {
      {{.Sessions = sessions, .BuildAgentSpec = build},
       "acpbridge/agentruntime: runtime is required"},
      {{.Runtime = std::make_shared<fakeRuntime>(), .BuildAgentSpec = build},
       "acpbridge/agentruntime: session service is required"},
      {{.Runtime = std::make_shared<fakeRuntime>(), .Sessions = sessions},
       "acpbridge/agentruntime: agent spec builder is required"},
      {{}, "acpbridge/agentruntime: runtime is required"},
  };
  for (auto& c : cases) {
    auto made = New(c.config);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message(), c.want);
  }
}

TEST(NormalizeAgentInfoTest, BlanksTakeTheApplicationAndTheProgramVersion) {
  // A blank name takes the application name, trimmed; the title stays empty and the version is
  // filled in even though none was given.
  auto blank = normalizeAgentInfo(std::nullopt, " nuvrel ");
  EXPECT_EQ(blank.Name, "nuvrel");
  EXPECT_EQ(blank.Title, "");
  EXPECT_FALSE(blank.Version.empty());
  // Given fields are kept, only trimmed.
  auto given = normalizeAgentInfo(
      schema::Implementation{.Name = " ed ", .Title = " T ", .Version = " 2 "}, "nuvrel");
  EXPECT_EQ(given, (schema::Implementation{.Name = "ed", .Title = "T", .Version = "2"}));
}

TEST_F(AgentTest, BlankNamesStoreSessionsUnderTheDefaults) {
  // A whitespace-only app name and an empty user id fall back to "nuvrel" and "acp", which is why
  // the lookup below uses those names.
  auto a = agent({.AppName = "  ", .UserID = ""});
  const std::string id = newSession(*a);
  auto found = sessions_->Session(ctx, {.AppName = "nuvrel", .UserID = "acp", .SessionID = id});
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->CWD, work_);
  EXPECT_EQ(found->WorkspaceKey, work_);
  // New sessions are bound to a fixed controller regardless of the config.
  EXPECT_EQ(found->Controller.Kind, "kernel");
  EXPECT_EQ(found->Controller.ControllerID, "sdk-runtime");
  EXPECT_EQ(found->Controller.Label, "SDK Runtime");
  EXPECT_EQ(found->Controller.Source, "acp");
}

TEST_F(AgentTest, InitializeWithoutPromptCapabilitiesStillOffersLoading) {
  auto a = agent();
  // No client capabilities are sent; the answer is the same fixed set.
  auto got = a->Initialize(ctx, {.ProtocolVersion = 1});
  ASSERT_TRUE(got) << got.error().Message();
  base::Json json = base::Json::parse(base::Marshal(schema::ToJson(*got)).value());
  EXPECT_EQ(json["protocolVersion"], 1);
  EXPECT_EQ(json["agentCapabilities"]["loadSession"], true);
  // Embedded context is accepted but audio and images are not advertised, although promptContent
  // accepts images.
  EXPECT_EQ(json["agentCapabilities"]["promptCapabilities"],
            base::Json::parse(R"({"audio":false,"embeddedContext":true,"image":false})"));
  EXPECT_EQ(json["agentCapabilities"]["sessionCapabilities"],
            base::Json::parse(R"({"close":{},"list":{},"resume":{}})"));
  EXPECT_EQ(json["agentCapabilities"]["mcpCapabilities"],
            base::Json::parse(R"({"http":false,"sse":false})"));
  EXPECT_EQ(json["agentInfo"]["name"], "nuvrel");
  // The agent offers no authentication methods, so the key is absent rather than empty.
  EXPECT_FALSE(json.contains("authMethods"));
}

TEST(PromptContentTest, BlocksBecomeInputAndParts) {
  // Blocks are JSON strings; `input` joins the text of text-like blocks with line feeds, and
  // `parts` are filled only when an image is present, with every text-like block also becoming a
  // text part in its original place.
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    // Worked cases: a link becomes "[name](uri)", an embedded text resource is wrapped in resource
    // tags with its text unchanged, a binary resource becomes a link named by its uri, and a blank
    // link is dropped; a block without a type counts as text, and blank or empty blocks vanish.
    std::string input;
    std::vector<std::vector<std::string>> parts;  // type, text, mime, data, file name
  } cases[] = {
      {"file references become text: a link, an embedded text, a binary",
       {R"({"type":"resource_link","uri":"file:///a.txt","name":"a.txt"})",
        R"({"type":"resource","resource":{"uri":"file:///b","text":"x\n  y"}})",
        R"({"type":"resource","resource":{"uri":"file:///c.png","blob":"AAA=","mimeType":"image/png"}})",
        R"({"type":"resource_link","uri":" ","name":" "})"},
       "[a.txt](file:///a.txt)\n<resource uri=\"file:///b\">\nx\n  y\n</resource>\n"
       "[file:///c.png](file:///c.png)",
       {}},
      {"a file reference keeps its place among text and images",
       {R"({"type":"text","text":"see"})",
        R"({"type":"resource_link","uri":"file:///a.txt","name":"a.txt"})",
        R"({"type":"image","data":"iVBORw0="})"},
       "see\n[a.txt](file:///a.txt)",
       {{"text", "see", "", "", ""},
        {"text", "[a.txt](file:///a.txt)", "", "", ""},
        {"image", "", "image/png", "iVBORw0=", ""}}},
      {"texts join by line feeds, no parts without an image",
       {R"({"type":"text","text":" one "})", R"({"text":"two"})", R"({"type":"text","text":"  "})",
        ""},
       "one\ntwo",
       {}},
      {"text and a JPEG data URL",
       {R"({"type":"text","text":"look"})",
        R"({"type":"image","data":"data:image/jpeg;base64,/9j/AAA=","mimeType":"image/png","name":" p.jpg "})"},
       "look",
       {{"text", "look", "", "", ""}, {"image", "", "image/jpeg", "/9j/AAA=", "p.jpg"}}},
      {"plain base64 without a type is PNG",
       {R"({"type":"image","data":" iVBORw0= "})"},
       "",
       {{"image", "", "image/png", "iVBORw0=", ""}}},
      {"an image with neither data nor uri is skipped",
       {R"({"type":"image"})", R"({"type":"audio","data":"AAA="})"},
       "",
       {}},
  };
  // In the data URL case the URL's own type wins over mimeType and the file name is trimmed; an
  // image with no data and no uri, and an audio block, yield nothing.
  for (const Case& c : cases) {
    auto got = promptContent(c.blocks);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->input, c.input) << c.name;
    std::vector<std::vector<std::string>> parts;
    for (const auto& p : got->parts)
      parts.push_back({p.Type, p.Text, p.MimeType, p.Data, p.FileName});
    EXPECT_EQ(parts, c.parts) << c.name;
  }
}

// Every malformed block fails the whole call: a uri-only image has its own message, and anything
// that does not decode as a content object carries the decode prefix plus parser detail, hence the
// substring match.
TEST(PromptContentTest, RefusesBlocksItCannotRun) {
  struct Case {
    std::string block;
    std::string want;
  } cases[] = {
      {R"({"type":"image","uri":"https://x/y.png"})",
       "acpbridge/agentruntime: image prompt content requires inline data"},
      {R"(["text"])", "acpbridge/agentruntime: decode prompt content: "},
      {R"({"type":"text","text":5})", "acpbridge/agentruntime: decode prompt content: "},
      {R"({"type":)", "acpbridge/agentruntime: decode prompt content: "},
      {R"({"type":"resource","resource":"file:///x"})",
       "acpbridge/agentruntime: decode prompt content: "},
  };
  for (const Case& c : cases) {
    auto got = promptContent({c.block});
    ASSERT_FALSE(got) << c.block;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want)) << c.block;
  }
}

// Splits image data into a MIME type and a payload; the type defaults to image/png when neither
// the URL nor the given type supplies one.
TEST(SplitDataURLTest, TypeAndPayload) {
  struct Case {
    const char* mime;
    const char* data;
    std::pair<std::string, std::string> want;
  } cases[] = {
      {"", "data:image/jpeg;base64,AAA", {"image/jpeg", "AAA"}},
      {"image/gif", "data:image/webp;base64,B,C", {"image/webp", "B,C"}},
      // Without the base64 marker the given type stays.
      {"image/gif", "data:image/webp,AAA", {"image/gif", "AAA"}},
      {"", "data:image/webp;charset=x,AAA", {"image/png", "AAA"}},
      {" image/gif ", " AAA ", {"image/gif", "AAA"}},
      {"", "data:no-comma", {"image/png", "data:no-comma"}},
  };
  // Traced: "data:image/webp;base64,B,C" splits at the first comma, giving type image/webp and
  // payload "B,C"; ";charset=x" is not the base64 marker, so the empty given type stays and
  // defaults to image/png; with no comma the whole string is the payload.
  for (const Case& c : cases) EXPECT_EQ(splitDataURL(c.mime, c.data), c.want) << c.data;
}

// Builds the tool call update that ends a terminal: exit code 0 gives completed, 2 gives failed,
// and no code with an interrupted state gives failed.
TEST(TerminalEndUpdateTest, StatusResultAndAnswer) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> exit_code;
    const char* result;
    // The expected update in JSON; the terminal id " c1 " comes out trimmed, an empty result omits
    // rawOutput, and exit_code is left out of terminal_exit when absent.
    const char* want;
  } cases[] = {
      {"a command that ended well", 0, "{}",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","_meta":{"terminal_exit":{"exit_code":0,"signal":null,"terminal_id":"c1"}}})"},
      {"a command that failed", 2, R"({"state":"failed"})",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"failed","rawOutput":{"state":"failed"},"_meta":{"terminal_exit":{"exit_code":2,"signal":null,"terminal_id":"c1"}}})"},
      {"a command's stored result: its output stays in the terminal", 0,
       R"({"exit_code":0,"result":"hi","state":"completed","stdout":"hi\n"})",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","rawOutput":{"exit_code":0,"result":"hi","state":"completed","stdout":"hi\n"},"_meta":{"terminal_exit":{"exit_code":0,"signal":null,"terminal_id":"c1"}}})"},
      // A record that says how the task ended without an exit code.
      {"a task cut off by a restart", std::nullopt,
       R"({"state":"interrupted","error":"task interrupted during resume"})",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"failed","rawOutput":{"error":"task interrupted during resume","state":"interrupted"},"_meta":{"terminal_exit":{"signal":null,"terminal_id":"c1"}}})"},
      {"a sub-agent's answer beside its terminal", 0, R"({"result":"hello","state":"completed"})",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","rawOutput":{"result":"hello","state":"completed"},"content":[{"type":"terminal","terminalId":"c1"},{"type":"content","content":{"text":"hello","type":"text"}}],"_meta":{"terminal_exit":{"exit_code":0,"signal":null,"terminal_id":"c1"}}})"},
  };
  for (const Case& c : cases) {
    // In the worked cases a result with stdout is not repeated as content, while a result without
    // stdout is added as text content after the terminal block.
    const auto update =
        terminalEndUpdate(" c1 ", c.exit_code, base::JSONMap(base::Json::parse(c.result)));
    EXPECT_EQ(base::Json::parse(base::Marshal(schema::ToJson(update)).value()),
              base::Json::parse(c.want))
        << c.name;
  }
}

// Approval needs outcome "selected" and an option id that was offered with an allow kind; in the
// cases outcome, id and kind are all trimmed, and kind " Allow_Always " still counts as allow.
TEST(ApprovedByAnswerTest, OnlyAnOfferedAllowOptionApproves) {
  const std::vector<schema::PermissionOption> offered = {
      {.OptionID = "allow_once", .Name = "Allow once", .Kind = "allow_once"},
      {.OptionID = "reject_once", .Name = "Reject once", .Kind = "reject_once"},
      {.OptionID = "odd", .Name = "Odd", .Kind = " Allow_Always "}};
  struct Case {
    const char* outcome;
    const char* option;
    bool want;
  } cases[] = {
      {"selected", "allow_once", true},   {" selected ", " odd ", true},
      {"selected", "reject_once", false}, {"selected", "allow_always", false},
      {"cancelled", "allow_once", false}, {"", "allow_once", false},
  };
  for (const Case& c : cases) {
    // "allow_always" fails because no offered option has that id, not because of its kind.
    EXPECT_EQ(approvedByAnswer({.Outcome = {.Outcome = c.outcome, .OptionID = c.option}}, offered),
              c.want)
        << c.outcome << " " << c.option;
  }
}

// Each case queues a run that asks for approval inside Run; the agent forwards it to the client as
// a permission request, and the client's answer decides what the runtime records.
TEST_F(AgentTest, ApprovalsGoToTheClientAndItsAnswerDecides) {
  auto a = agent();
  const std::string id = newSession(*a);
  struct Case {
    schema::PermissionOutcome answer;
    bool approved;
  } cases[] = {{{"selected", "allow_once"}, true},
               {{"selected", "reject_once"}, false},
               {{"selected", "made-up"}, false},
               {{"cancelled", ""}, false}};
  // "made-up" is not among the offered options, so selecting it does not approve.
  for (const Case& c : cases) {
    auto cb = std::make_shared<recordingCallbacks>();
    cb->answer = {.Outcome = c.answer};
    // The session id in the approval request is padded to show it is trimmed before it reaches the
    // client.
    runtime_->scripts = {
        runScript{.approval = sdk::runtime::ApprovalRequest{
                      .SessionRef = {.SessionID = " " + id + " "},
                      .Approval = session::ProtocolApproval{
                          .ToolCall = {.ID = "call-1", .Name = "BASH", .Title = "touch x"},
                          .Options = kOffered}}}};
    // The runtime outlives the loop, so its approvals are cleared for each case.
    runtime_->approvals.clear();
    auto got = prompt(*a, id, cb);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(cb->permissions.size(), 1u);
    // The client sees the session id trimmed, the call id and both offered options in order.
    EXPECT_EQ(cb->permissions[0].SessionID, id);
    EXPECT_EQ(cb->permissions[0].ToolCall.ToolCallID, "call-1");
    ASSERT_EQ(cb->permissions[0].Options.size(), 2u);
    EXPECT_EQ(cb->permissions[0].Options[1].OptionID, "reject_once");
    EXPECT_EQ(runtime_->approvals, std::vector<bool>{c.approved}) << c.answer.OptionID;
  }
}

// The connection owns the agent, which owns the runtime: a run request the
// runtime keeps past its prompt must not keep the connection, or the last
// run to end would tear the runtime down from one of its own threads.
TEST_F(AgentTest, TheRunDoesNotKeepTheClientAlive) {
  auto a = agent();
  const std::string id = newSession(*a);
  auto cb = std::make_shared<recordingCallbacks>();
  // Observes whether anything other than the test still holds the callbacks.
  std::weak_ptr<recordingCallbacks> watch = cb;
  runtime_->scripts = {runScript{.events = {finalAnswer("done")}}};
  ASSERT_TRUE(prompt(*a, id, cb));
  // Drops the test's only strong reference; if the kept run request still held the callbacks,
  // `watch` would not expire.
  cb.reset();
  ASSERT_EQ(runtime_->requests.size(), 1u);
  EXPECT_TRUE(watch.expired());
  // The requester stays callable after its prompt has returned and the client is gone; it answers
  // without failing.
  auto late = runtime_->requests[0].ApprovalRequester->RequestApproval(
      ctx, {.Approval = session::ProtocolApproval{.ToolCall = {.ID = "c"}, .Options = kOffered}});
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->Approved) << "nothing is approved once the client is gone";
}

TEST_F(AgentTest, ARunWithoutAnApprovalPayloadIsNotAsked) {
  auto cb = std::make_shared<recordingCallbacks>();
  // The requester is built directly around the callbacks, without a run.
  approvalRequester requester(cb);
  // A request without an approval payload gets a default response and never reaches the client.
  auto got = requester.RequestApproval(ctx, {.SessionRef = {.SessionID = "s"}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, sdk::runtime::ApprovalResponse{});
  EXPECT_TRUE(cb->permissions.empty());
}

TEST_F(AgentTest, PromptSendsTheRunAndItsUpdates) {
  auto a = agent();
  const std::string id = newSession(*a);
  auto cb = std::make_shared<recordingCallbacks>();
  runtime_->scripts = {
      runScript{.events = {liveChunk("agent_message_chunk", "Hello"), finalAnswer("Hello")}}};
  // One text and one image block: Input takes only the text, while ContentParts holds both.
  auto got = a->Prompt(ctx,
                       {.SessionID = id,
                        .Prompt = {R"({"type":"text","text":"hi"})",
                                   R"({"type":"image","data":"AAA","mimeType":"image/gif"})"}},
                       cb);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->StopReason, "end_turn");
  ASSERT_EQ(runtime_->requests.size(), 1u);
  const auto& run = runtime_->requests[0];
  EXPECT_EQ(run.SessionRef.SessionID, id);
  EXPECT_EQ(run.SessionRef.AppName, "nuvrel");
  EXPECT_EQ(run.Input, "hi");
  EXPECT_EQ(run.ContentParts.size(), 2u);
  // The run is always requested as streaming.
  EXPECT_EQ(run.Request.Stream, std::optional<bool>(true));
  EXPECT_EQ(run.AgentSpec.Name, "chat");
  EXPECT_NE(run.ApprovalRequester, nullptr);
  // The stored answer after the live chunk is not sent again, so "Hello" reaches the client once.
  EXPECT_EQ(chunkTexts(cb->Sent()), std::vector<std::string>{"Hello"});
}

// A chunk identical to the one sent just before it, of the same type and with nothing between
// them, is dropped only if its trimmed text has at least 12 code points.
TEST_F(AgentTest, RepeatedAndFinalChunksAreDroppedOnlyWhenSafe) {
  const std::string twelve = "abcdefghijkl";     // 12 code points
  const std::string eleven = "abcdefghijk";      // 11
  const std::string wide = "äöüäöüäöüäöü";       // 12 code points, 24 bytes
  const std::string spaced = "  abcdefghijk  ";  // trims to 11
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<std::string> want;
  } cases[] = {
      {"identical 12-character chunks: the second is dropped",
       {liveChunk("agent_message_chunk", twelve), liveChunk("agent_message_chunk", twelve)},
       {twelve}},
      {"code points count, not bytes",
       {liveChunk("agent_message_chunk", wide), liveChunk("agent_message_chunk", wide)},
       {wide}},
      {"identical 11-character chunks are both sent",
       {liveChunk("agent_message_chunk", eleven), liveChunk("agent_message_chunk", eleven)},
       {eleven, eleven}},
      {"length is counted after trimming",
       {liveChunk("agent_message_chunk", spaced), liveChunk("agent_message_chunk", spaced)},
       {spaced, spaced}},
      {"another event between them: both sent",
       {liveChunk("agent_message_chunk", twelve), liveChunk("agent_thought_chunk", "hm"),
        liveChunk("agent_message_chunk", twelve)},
       {twelve, "hm", twelve}},
      {"same text as thought and message: both sent",
       {liveChunk("agent_thought_chunk", twelve), liveChunk("agent_message_chunk", twelve)},
       {twelve, twelve}},
      {"the stored answer after live chunks is not sent",
       {liveChunk("agent_message_chunk", "Hel"), liveChunk("agent_message_chunk", "lo"),
        finalAnswer("Hello")},
       {"Hel", "lo"}},
      {"a turn that did not stream sends its answer", {finalAnswer("Hello")}, {"Hello"}},
      {"live thoughts alone do not hide the answer",
       {liveChunk("agent_thought_chunk", "think"), finalAnswer("Hello")},
       {"think", "Hello"}},
  };
  // One agent and session serve all cases; each case gets fresh callbacks so Sent holds only that
  // case's updates.
  auto a = agent();
  const std::string id = newSession(*a);
  for (const Case& c : cases) {
    auto cb = std::make_shared<recordingCallbacks>();
    runtime_->scripts = {runScript{.events = c.events}};
    auto got = prompt(*a, id, cb);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(chunkTexts(cb->Sent()), c.want) << c.name;
  }
}

TEST_F(AgentTest, APermissionRequestInTheStreamSendsNothing) {
  auto a = agent();
  const std::string id = newSession(*a);
  Event asked;
  asked.SessionID = id;
  // A permission request recorded in the run's event stream, as opposed to one asked through the
  // requester.
  asked.Protocol = session::CloneEventProtocol(session::EventProtocol{
      .Method = session::kMethodRequestPermission,
      .Permission = session::ProtocolApproval{.ToolCall = {.ID = "call-1", .Name = "BASH"},
                                              .Options = kOffered}});
  auto cb = std::make_shared<recordingCallbacks>();
  runtime_->scripts = {runScript{.events = {asked, finalAnswer("done")}}};
  auto got = prompt(*a, id, cb);
  ASSERT_TRUE(got) << got.error().Message();
  // The streamed request is neither forwarded as a permission request nor sent as an update; only
  // the answer's chunk reaches the client.
  EXPECT_TRUE(cb->permissions.empty());
  EXPECT_EQ(chunkTexts(cb->Sent()), std::vector<std::string>{"done"});
  EXPECT_EQ(cb->Sent().size(), 1u);
}

TEST_F(AgentTest, PromptErrors) {
  auto a = agent();
  const std::string id = newSession(*a);
  auto cb = std::make_shared<recordingCallbacks>();

  // The session service's error passes through unchanged.
  auto unknown = prompt(*a, "s-unknown", cb);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "sdk/session: session not found");

  // An image block with only a uri is refused before anything runs.
  auto uri_only =
      a->Prompt(ctx, {.SessionID = id, .Prompt = {R"({"type":"image","uri":"x"})"}}, cb);
  ASSERT_FALSE(uri_only);
  EXPECT_EQ(uri_only.error().Message(),
            "acpbridge/agentruntime: image prompt content requires inline data");
  EXPECT_TRUE(runtime_->requests.empty()) << "nothing runs";

  // This script stays queued: the builder error below ends the prompt before Run is called.
  runtime_->scripts = {runScript{.events = {finalAnswer("x")}}};
  auto failing = agent();
  // A builder error ends the prompt before anything runs.
  auto broken = New(
      {.Runtime = runtime_,
       .Sessions = sessions_,
       .BuildAgentSpec = [](const base::Context&, const session::Session&,
                            const schema::PromptRequest&) -> base::Result<sdk::runtime::AgentSpec> {
         // The builder's error is returned to the client verbatim.
         return std::unexpected(base::Error::New("gatewayapp: resolver not available"));
       }});
  ASSERT_TRUE(broken);
  auto no_spec = prompt(**broken, id, cb);
  ASSERT_FALSE(no_spec);
  EXPECT_EQ(no_spec.error().Message(), "gatewayapp: resolver not available");
  EXPECT_TRUE(runtime_->requests.empty());
}

TEST_F(AgentTest, CancelReachesEveryPromptOfTheSession) {
  auto a = agent();
  // A session with no running prompt: the Cancel below succeeds and does nothing.
  const std::string id = newSession(*a);
  // Nothing runs: a no-op.
  EXPECT_TRUE(a->Cancel(ctx, {.SessionID = id}));

  // The first run waits on a latch, the second until it is cancelled.
  auto first_hold = std::make_shared<base::Latch>();
  runtime_->scripts = {runScript{.hold = first_hold}, runScript{.until_cancelled = true}};
  auto cb = std::make_shared<recordingCallbacks>();
  // Prompt blocks until its run ends, so each runs on its own thread; the futures are collected
  // before the locals they reference go away.
  auto first = std::async(std::launch::async, [&] { return prompt(*a, id, cb); });
  // Waiting for the first run before starting the second ensures the first prompt takes the
  // latched script.
  ASSERT_TRUE(runtime_->WaitRuns(1));
  auto second = std::async(std::launch::async, [&] { return prompt(*a, id, cb); });
  ASSERT_TRUE(runtime_->WaitRuns(2));

  // The first ends first; its end must not take the second's entry along.
  first_hold->Set();
  ASSERT_EQ(first.wait_for(kNoHang), std::future_status::ready);
  auto first_got = first.get();
  ASSERT_TRUE(first_got);
  EXPECT_EQ(first_got->StopReason, "end_turn");

  // The session id is padded; the cancel must still find the second prompt, whose entry survived
  // the first prompt's end.
  EXPECT_TRUE(a->Cancel(ctx, {.SessionID = " " + id + " "}));
  ASSERT_EQ(second.wait_for(kNoHang), std::future_status::ready) << "the cancel missed the prompt";
  auto second_got = second.get();
  ASSERT_TRUE(second_got) << second_got.error().Message();
  // A cancelled run answers with stop reason "cancelled", not an error.
  EXPECT_EQ(second_got->StopReason, "cancelled");
}

// "cancelled" is answered once the run has let the session go, so the next
// prompt finds it free; what the run reports after the cancel (its calls'
// final states) still reaches the client.
TEST_F(AgentTest, ACancelledPromptAnswersOnceItsRunLetGo) {
  auto a = agent();
  const std::string id = newSession(*a);
  // Set by the fake runner only after the agent has taken the cancellation error and kept
  // iterating.
  auto released = std::make_shared<std::atomic<bool>>(false);
  runtime_->scripts = {runScript{.until_cancelled = true,
                                 .after_cancel = {bashCall("c1", "failed")},
                                 .released = released}};
  auto cb = std::make_shared<recordingCallbacks>();
  auto running = std::async(std::launch::async, [&] { return prompt(*a, id, cb); });
  ASSERT_TRUE(runtime_->WaitRuns(1));
  EXPECT_TRUE(a->Cancel(ctx, {.SessionID = id}));
  ASSERT_EQ(running.wait_for(kNoHang), std::future_status::ready);
  auto got = running.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->StopReason, "cancelled");
  // Prompt must not return before the run has finished iterating.
  EXPECT_TRUE(released->load()) << "answered before the run let the session go";
  bool ended = false;
  // The after_cancel event, call c1 ending as failed, must have reached the client as a tool call
  // update.
  for (const auto& sent : cb->Sent()) {
    ended = ended || (sent["update"].value("toolCallId", "") == "c1" &&
                      sent["update"].value("status", "") == "failed");
  }
  EXPECT_TRUE(ended) << base::Json(cb->Sent()).dump();
}

TEST_F(AgentTest, CloseStopsTheSessionsPromptsAndKeepsTheSession) {
  auto a = agent();
  const std::string id = newSession(*a);
  // Two prompts of the same session, both blocking until cancelled.
  runtime_->scripts = {runScript{.until_cancelled = true}, runScript{.until_cancelled = true}};
  auto cb = std::make_shared<recordingCallbacks>();
  auto one = std::async(std::launch::async, [&] { return prompt(*a, id, cb); });
  auto two = std::async(std::launch::async, [&] { return prompt(*a, id, cb); });
  ASSERT_TRUE(runtime_->WaitRuns(2));
  // Closing cancels every prompt of the session.
  ASSERT_TRUE(a->CloseSession(ctx, {.SessionID = id}));
  for (auto* f : {&one, &two}) {
    ASSERT_EQ(f->wait_for(kNoHang), std::future_status::ready);
    auto got = f->get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->StopReason, "cancelled");
  }
  // The session itself survives a close and can be resumed.
  EXPECT_TRUE(a->ResumeSession(ctx, {.SessionID = id}));
}

TEST_F(AgentTest, ResumeAndListSessions) {
  auto a = agent();
  // Resuming an unknown id passes the session service's not-found error through.
  auto unknown = a->ResumeSession(ctx, {.SessionID = "s-nope"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "sdk/session: session not found");

  const std::string id = newSession(*a);
  // A second session elsewhere, so the CWD filter below has something to exclude.
  ASSERT_TRUE(a->NewSession(ctx, {.CWD = elsewhere_}));
  // The filter is padded with spaces and still matches work_ after trimming.
  auto here = a->ListSessions(ctx, {.CWD = " " + work_ + " "});
  ASSERT_TRUE(here) << here.error().Message();
  ASSERT_EQ(here->Sessions.size(), 1u);
  EXPECT_EQ(here->Sessions[0].SessionID, id);
  EXPECT_EQ(here->Sessions[0].CWD, work_);
  // UpdatedAt is RFC 3339 text in UTC, ending in "Z".
  auto stamp = base::ParseRFC3339(here->Sessions[0].UpdatedAt);
  ASSERT_TRUE(stamp) << here->Sessions[0].UpdatedAt;
  EXPECT_TRUE(here->Sessions[0].UpdatedAt.ends_with("Z")) << here->Sessions[0].UpdatedAt;
  // An empty filter lists every session of the app and user.
  auto all = a->ListSessions(ctx, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Sessions.size(), 2u);
}

TEST_F(AgentTest, MissingProvidersAreUnsupported) {
  auto a = agent();
  const std::string id = newSession(*a);
  // Mode, model and config option setters all report the unsupported-capability error.
  EXPECT_TRUE(
      base::Is(a->SetSessionMode(ctx, {.SessionID = id}).error(), acp::ErrCapabilityUnsupported));
  EXPECT_TRUE(
      base::Is(a->SetSessionModel(ctx, {.SessionID = id}).error(), acp::ErrCapabilityUnsupported));
  EXPECT_TRUE(base::Is(a->SetSessionConfigOption(ctx, {.SessionID = id}).error(),
                       acp::ErrCapabilityUnsupported));
  // Commands are not an error: the agent answers with an empty list.
  auto commands = a->AvailableCommands(ctx, id);
  ASSERT_TRUE(commands);
  EXPECT_TRUE(commands->empty());
  // The runtime offers no stream service.
  EXPECT_TRUE(base::Is(a->Output(ctx, {.SessionID = id, .TerminalID = "t"}).error(),
                       acp::ErrCapabilityUnsupported));
}

// For each case a fresh stream service and agent: stdout and stderr frames become terminal_output
// updates, and the closed frame becomes one terminal_exit update whose status follows the exit
// code, completed when there is none.
TEST_F(AgentTest, TerminalBridgeStreamsOutputAndExitOncePerCall) {
  struct Case {
    std::optional<std::int64_t> exit_code;
    const char* status;
  } cases[] = {{2, "failed"}, {0, "completed"}, {std::nullopt, "completed"}};
  for (const Case& c : cases) {
    runtime_->streams = std::make_shared<fakeStreams>();
    // The empty stdout frame produces no update; the expected list below holds only two outputs.
    runtime_->streams->frames = {
        {.Stream = "stdout", .Text = "one\n"},
        {.Stream = "stdout", .Text = ""},
        {.Stream = "stderr", .Text = "two\n"},
        {.Closed = true, .ExitCode = c.exit_code},
    };
    auto a = agent();
    const std::string id = newSession(*a);
    // Both events name call-1, in progress and then completed, yet the agent subscribes only once.
    Event call = bashCall("call-1", "in_progress");
    call.SessionID = id;
    Event done = bashCall("call-1", "completed");
    done.SessionID = id;
    auto cb = std::make_shared<recordingCallbacks>();
    runtime_->scripts = {runScript{.events = {call, done}}};
    auto got = prompt(*a, id, cb);
    ASSERT_TRUE(got) << got.error().Message();
    // Prompt can return before its bridge finishes, so the test waits for the exit update.
    ASSERT_TRUE(cb->WaitFor([](const base::Json& n) {
      return n["update"].contains("_meta") && n["update"]["_meta"].contains("terminal_exit");
    }));
    // Shutdown stops the bridges before the test reads the stream service's records without its
    // lock.
    a->Shutdown();

    ASSERT_EQ(runtime_->streams->subscribed.size(), 1u) << "one bridge per call";
    // The stream ref comes from the call's meta, with task and terminal ids from it.
    EXPECT_EQ(runtime_->streams->subscribed[0].Ref,
              (sdk::stream::Ref{.SessionID = id, .TaskID = "task-1", .TerminalID = "term-1"}));
    // An empty cursor: the bridge reads from the start of the stream.
    EXPECT_EQ(runtime_->streams->subscribed[0].Cursor, sdk::stream::Cursor{});
    std::vector<base::Json> bridged;
    for (const auto& n : cb->Sent()) {
      const auto& meta = n["update"].value("_meta", base::Json::object());
      if (meta.contains("terminal_output") || meta.contains("terminal_exit")) bridged.push_back(n);
    }
    // Updates name the terminal by the call id, not by the stream's terminal id; exit_code is
    // present only when the closed frame carried one.
    base::Json exit = {{"terminal_id", "call-1"}, {"signal", nullptr}};
    if (c.exit_code) exit["exit_code"] = *c.exit_code;
    const std::vector<base::Json> want = {
        {{"sessionId", id},
         {"update",
          {{"sessionUpdate", "tool_call_update"},
           {"toolCallId", "call-1"},
           {"_meta", {{"terminal_output", {{"data", "one\n"}, {"terminal_id", "call-1"}}}}}}}},
        {{"sessionId", id},
         {"update",
          {{"sessionUpdate", "tool_call_update"},
           {"toolCallId", "call-1"},
           {"_meta", {{"terminal_output", {{"data", "two\n"}, {"terminal_id", "call-1"}}}}}}}},
        {{"sessionId", id},
         {"update",
          {{"sessionUpdate", "tool_call_update"},
           {"toolCallId", "call-1"},
           {"status", c.status},
           {"_meta", {{"terminal_exit", exit}}}}}},
    };
    // Key order of free-form objects is the encoder's business.
    auto unordered = [](const std::vector<base::Json>& v) {
      // Reparsed so that equality ignores key order.
      std::vector<nlohmann::json> out;
      for (const auto& j : v) out.push_back(nlohmann::json::parse(j.dump()));
      return out;
    };
    EXPECT_EQ(unordered(bridged), unordered(want));
  }
}

TEST_F(AgentTest, ATerminalRequestFindsTheStreamOfAStoredCall) {
  // Wraps a new store on the same directory, so it sees what the earlier agent stored.
  auto counting = std::make_shared<countingSessions>(session::file::NewStore(dir_.path()));
  // Must be replaced before agent() is called, so that both agents below use the counting service.
  sessions_ = counting;
  runtime_->streams = std::make_shared<fakeStreams>();
  std::string id;
  {
    // An earlier connection ran the call.
    auto earlier = agent();
    id = newSession(*earlier);
  }
  for (const char* status : {"in_progress", "completed"}) {
    Event call = bashCall("call-1", status);
    call.SessionID = id;
    // The call events are written straight into the store, as a finished earlier run would have
    // left them.
    ASSERT_TRUE(sessions_->AppendEvent(
        ctx,
        {.SessionRef = {.AppName = "nuvrel", .UserID = "acp", .SessionID = id}, .Event = call}));
  }
  auto a = agent();
  // Asked again and again, as a client polls: the history is looked
  // through once. An id no call names stays.
  for (const char* asked : {"call-1", " call-1 ", "call-1"}) {
    ASSERT_TRUE(a->Output(ctx, {.SessionID = id, .TerminalID = asked}));
  }
  // Three requests for call-1, one padded, read the history only once.
  EXPECT_EQ(counting->history_reads.load(), 1);
  ASSERT_TRUE(a->Output(ctx, {.SessionID = id, .TerminalID = "other"}));
  // The ref found in history has the terminal id from the stored meta but no task id, unlike the
  // live bridge's subscription.
  const sdk::stream::Ref stored{.SessionID = id, .TerminalID = "term-1"};
  EXPECT_EQ(runtime_->streams->read,
            (std::vector<sdk::stream::Ref>{
                stored, stored, stored, sdk::stream::Ref{.SessionID = id, .TerminalID = "other"}}));
}

TEST_F(AgentTest, BridgesOutliveThePromptAndStopAtShutdown) {
  runtime_->streams = std::make_shared<fakeStreams>();
  runtime_->streams->frames = {{.Stream = "stdout", .Text = "working\n"}};
  // The subscription stays open after its one frame until the agent ends it.
  runtime_->streams->hang = true;
  auto a = agent();
  const std::string id = newSession(*a);
  Event call = bashCall("call-9", "in_progress");
  call.SessionID = id;
  auto cb = std::make_shared<recordingCallbacks>();
  // The run ends with the call still in progress, so its bridge has no exit frame to stop it.
  runtime_->scripts = {runScript{.events = {call}}};
  auto got = prompt(*a, id, cb);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->StopReason, "end_turn");
  // The output arrives after Prompt has returned, showing the bridge is not tied to the prompt.
  ASSERT_TRUE(cb->WaitFor([](const base::Json& n) {
    return n["update"].value("_meta", base::Json::object()).contains("terminal_output");
  })) << "the bridge goes on after its prompt";
  // Shutdown runs on another thread so that, if it blocked on the hanging bridge, the bounded wait
  // fails instead of the test hanging.
  auto stopped = std::async(std::launch::async, [&] { a->Shutdown(); });
  ASSERT_EQ(stopped.wait_for(kNoHang), std::future_status::ready) << "shutdown waits on a bridge";
}

}  // namespace
}  // namespace nuvrel::acpbridge::agentruntime
