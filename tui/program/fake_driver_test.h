/*
 * Public fields serve two purposes: some script what an operation returns (status, agent_status,
 * agents, submit_result, stream, slash_args), and the rest record what the bridge passed in
 * (submissions, connected, slash_arg_asks and the counters). Each fake guards its recorded vectors
 * with its own mutex. The Submitted() accessors return copies taken under that lock, so a test can
 * read them while the bridge is still calling from another thread. A turn reaches the bridge only
 * through submit_result, which holds a null turn until a test sets it.
 */
#pragma once
// A Driver and a Turn for the bridge's tests: the operations the bridge
// calls are scripted, every other one fails; the turn records what is
// submitted on it and hands out the events the test pushes.

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "tui/driver/driver.h"

namespace nuvrel::tui::tuiapp::testing {

namespace core = gateway::core;

// The turn always reports the fixed ids "h1", "r1" and "t1" and an empty session ref.
class FakeTurn : public driver::Turn {
 public:
  // This reports success without stopping anything, and the events channel stays as it is.
  bool Cancel() override { return true; }
  // Close counts each call, so a test can see whether the bridge closed the turn and how many
  // times.
  base::Status Close() override {
    std::lock_guard lk(mu);
    ++closed;
    return base::Ok();
  }
  // The same channel is returned on every call, so events a test pushes in reach whoever reads
  // from the turn.
  base::Chan<core::EventEnvelope>& Events() override { return events; }
  std::string HandleID() const override { return "h1"; }
  std::string RunID() const override { return "r1"; }
  sdk::session::SessionRef SessionRef() const override { return {}; }
  // The request is recorded before submit_err is checked, so a failing submit still shows up in
  // Submitted().
  base::Status Submit(const base::Context&, const core::SubmitRequest& request) override {
    std::lock_guard lk(mu);
    submitted.push_back(request);
    if (submit_err) return std::unexpected(*submit_err);
    return base::Ok();
  }
  std::string TurnID() const override { return "t1"; }

  std::vector<core::SubmitRequest> Submitted() {
    std::lock_guard lk(mu);
    return submitted;
  }

  base::Chan<core::EventEnvelope> events{64};
  std::mutex mu;
  std::vector<core::SubmitRequest> submitted;
  std::optional<base::Error> submit_err;  // what every Submit fails with
  int closed = 0;
};

// The fake is both a Driver and a StreamDriver, so the bridge can ask it for tool-result streams
// as well.
class FakeDriver : public driver::Driver, public driver::StreamDriver {
 public:
  // Every operation without a script returns this error, so an unexpected call from the bridge
  // surfaces as a failure.
  static base::Error unused() { return base::Error::New("fake: not scripted"); }

  base::Result<driver::AgentStatusSnapshot> AddAgent(const base::Context&,
                                                     const std::string&) override {
    return std::unexpected(unused());
  }
  base::Result<driver::AgentStatusSnapshot> AddAgentWithOptions(
      const base::Context&, const std::string&, const driver::AgentAddOptions&) override {
    return std::unexpected(unused());
  }
  // Each read is counted, so a test can check how many times the bridge asked for the agent
  // status.
  base::Result<driver::AgentStatusSnapshot> AgentStatus(const base::Context&) override {
    ++agent_status_reads;
    return agent_status;
  }
  base::Status Compact(const base::Context&) override { return std::unexpected(unused()); }
  base::Result<std::vector<driver::CompletionCandidate>> CompleteFile(const base::Context&,
                                                                      const std::string&,
                                                                      int) override {
    return std::unexpected(unused());
  }
  base::Result<std::vector<driver::CompletionCandidate>> CompleteMention(const base::Context&,
                                                                         const std::string&,
                                                                         int) override {
    return std::unexpected(unused());
  }
  base::Result<std::vector<driver::ResumeCandidate>> CompleteResume(const base::Context&,
                                                                    const std::string&,
                                                                    int) override {
    return std::unexpected(unused());
  }
  base::Result<std::vector<driver::CompletionCandidate>> CompleteSkill(const base::Context&,
                                                                       const std::string&,
                                                                       int) override {
    return std::unexpected(unused());
  }
  // With no rows scripted at all, the call fails. Otherwise the ask is recorded and the key is
  // looked up up to its first ':', so "agent rm:x" finds the "agent rm" rows; a key with no ':' is
  // used whole, and an unknown key gives an empty list, not an error.
  base::Result<std::vector<driver::SlashArgCandidate>> CompleteSlashArg(const base::Context&,
                                                                        const std::string& command,
                                                                        const std::string& query,
                                                                        int) override {
    std::lock_guard lk(mu);
    if (slash_args.empty()) return std::unexpected(unused());
    slash_arg_asks.push_back(command + " " + query);
    // Keys are matched up to a ':' so one entry serves every payload.
    const auto it = slash_args.find(command.substr(0, command.find(':')));
    if (it == slash_args.end()) return std::vector<driver::SlashArgCandidate>{};
    return it->second;
  }
  // The config is counted and kept, but the call still fails, so tests check what was handed over
  // rather than a live connection.
  base::Result<driver::StatusSnapshot> Connect(const base::Context&,
                                               const driver::ConnectConfig& config) override {
    std::lock_guard lk(mu);
    ++connects;
    connected.push_back(config);
    return std::unexpected(unused());
  }
  base::Result<std::shared_ptr<driver::Turn>> ContinueSubagent(const base::Context&,
                                                               const std::string&,
                                                               const std::string&) override {
    return std::unexpected(unused());
  }
  // Cycling the mode returns the same scripted status that Status returns.
  base::Result<driver::StatusSnapshot> CycleSessionMode(const base::Context&) override {
    return status;
  }
  base::Status DeleteModel(const base::Context&, const std::string&) override {
    return std::unexpected(unused());
  }
  base::Result<driver::AgentStatusSnapshot> HandoffAgent(const base::Context&,
                                                         const std::string&) override {
    return std::unexpected(unused());
  }
  base::Status Interrupt(const base::Context&) override { return base::Ok(); }
  // The limit is ignored, and the scripted list is returned as it is.
  base::Result<std::vector<driver::AgentCandidate>> ListAgents(const base::Context&, int) override {
    return agents;
  }
  base::Result<std::vector<driver::ResumeCandidate>> ListSessions(const base::Context&,
                                                                  int) override {
    return std::unexpected(unused());
  }
  base::Result<sdk::session::Session> NewSession(const base::Context&) override {
    return std::unexpected(unused());
  }
  base::Result<driver::AgentStatusSnapshot> RemoveAgent(const base::Context&,
                                                        const std::string&) override {
    return std::unexpected(unused());
  }
  base::Result<std::vector<core::EventEnvelope>> ReplayEvents(const base::Context&) override {
    return std::unexpected(unused());
  }
  base::Result<sdk::session::Session> ResumeSession(const base::Context&,
                                                    const std::string&) override {
    return std::unexpected(unused());
  }
  base::Result<driver::StatusSnapshot> SetSandboxBackend(const base::Context&,
                                                         const std::string&) override {
    return std::unexpected(unused());
  }
  base::Result<driver::StatusSnapshot> SetSandboxMode(const base::Context&,
                                                      const std::string&) override {
    return std::unexpected(unused());
  }
  base::Result<std::shared_ptr<driver::Turn>> StartAgentSubagent(const base::Context&,
                                                                 const std::string&,
                                                                 const std::string&) override {
    return std::unexpected(unused());
  }
  base::Result<driver::StatusSnapshot> Status(const base::Context&) override { return status; }
  // Each submission is recorded and submit_result is returned; by default that is success with a
  // null turn.
  base::Result<std::shared_ptr<driver::Turn>> Submit(const base::Context&,
                                                     const driver::Submission& sub) override {
    std::lock_guard lk(mu);
    submissions.push_back(sub);
    return submit_result;
  }
  base::Result<driver::StatusSnapshot> UseModel(const base::Context&, const std::string&,
                                                const std::vector<std::string>&) override {
    return std::unexpected(unused());
  }
  // The workspace path is fixed, so tests can compare it against the status line.
  std::string WorkspaceDir() const override { return "/work/space"; }

  std::shared_ptr<base::Chan<core::EventEnvelope>> SubscribeStream(
      const base::Context&, const core::EventEnvelope& env) override {
    // Only tool-result envelopes get a stream; for any other kind this returns nullptr, and stream
    // itself stays null until a test sets it.
    if (env.Event.Kind != core::kEventToolResult) return nullptr;
    return stream;
  }

  std::vector<driver::Submission> Submitted() {
    std::lock_guard lk(mu);
    return submissions;
  }

  std::mutex mu;
  std::vector<driver::Submission> submissions;
  // The counter is raised once for each Connect call, including calls that fail.
  int connects = 0;
  std::vector<driver::ConnectConfig> connected;
  // Argument rows by command key (up to a colon); none scripted fails.
  std::map<std::string, std::vector<driver::SlashArgCandidate>> slash_args;
  std::vector<std::string> slash_arg_asks;  // "key query"
  base::Result<std::shared_ptr<driver::Turn>> submit_result = std::shared_ptr<driver::Turn>();
  // The status fields default to empty snapshots, so reads succeed unless a test puts an error in
  // them.
  base::Result<driver::StatusSnapshot> status = driver::StatusSnapshot{};
  base::Result<driver::AgentStatusSnapshot> agent_status = driver::AgentStatusSnapshot{};
  int agent_status_reads = 0;
  base::Result<std::vector<driver::AgentCandidate>> agents = std::vector<driver::AgentCandidate>{};
  std::shared_ptr<base::Chan<core::EventEnvelope>> stream;
};

}  // namespace nuvrel::tui::tuiapp::testing
