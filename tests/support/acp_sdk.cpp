/*
 * Locates node, npm and the installed SDK packages, then runs SDK scripts under node with all
 * three streams piped. A script runs either as a live peer, whose stdout and stdin are wrapped as
 * the reader and writer of a JSON-RPC connection, or to its end, with its output collected. Both
 * start paths take the node path and folder from FindAcpSdk's result. AcpSdkAgentLog keeps only a
 * path and rereads the whole file on every query, so each call sees every line written so far, and
 * Clear empties it for later calls.
 */
#include "tests/support/acp_sdk.h"

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/proc/look_path.h"
#include "base/testing/deadline.h"
#include "base/text/text.h"

namespace nuvrel::testsupport {
namespace {

// Adapts the process's stdout to the connection's Reader; the shared pointer keeps the process
// alive while this adapter, the writer or the peer still holds it.
class StdoutReader final : public acp::jsonrpc::Reader {
 public:
  explicit StdoutReader(std::shared_ptr<base::Process> process) : process_(std::move(process)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return process_->ReadStdout(buf, n); }

 private:
  std::shared_ptr<base::Process> process_;
};

class StdinWriter final : public acp::jsonrpc::Writer {
 public:
  explicit StdinWriter(std::shared_ptr<base::Process> process) : process_(std::move(process)) {}
  base::Status Write(std::string_view data) override { return process_->WriteStdin(data); }

 private:
  std::shared_ptr<base::Process> process_;
};

}  // namespace

AcpSdk FindAcpSdk() {
  AcpSdk sdk{.dir = NUVREL_ACP_SDK_DIR};
  // A missing node sets skip and returns at once, so node stays empty; npm is only checked for
  // presence and its path is not kept.
  auto node = base::LookPath("node");
  if (!node) {
    sdk.skip = "node is not installed (" + node.error().Message() +
               "); scripts/setup installs Debian's nodejs";
    return sdk;
  }
  sdk.node = *node;
  if (auto npm = base::LookPath("npm"); !npm) {
    sdk.skip =
        "npm is not installed (" + npm.error().Message() + "); scripts/setup installs Debian's npm";
    return sdk;
  }
  std::error_code ec;
  // The error_code overload keeps a filesystem failure from throwing; any failure counts as not
  // installed and sets error, not skip, so a machine with node and npm fails the test instead of
  // skipping it.
  if (!std::filesystem::is_directory(sdk.dir + "/node_modules/@agentclientprotocol/sdk", ec)) {
    sdk.error = "the ACP SDK is not installed in " + sdk.dir +
                ": run scripts/test, which installs it there with npm ci";
  }
  return sdk;
}

std::int64_t AcpSdkStartupTimeoutMS() {
  return base::testkit::Deadline(std::chrono::minutes(2)).count();
}

base::Result<AcpSdkPeer> StartAcpSdkScript(const AcpSdk& sdk, std::string_view script,
                                           const std::vector<std::string>& args) {
  base::SpawnOptions options;
  // node runs the script by its full path from the SDK folder, so its imports resolve against that
  // folder's node_modules; the caller's arguments follow the script at 288.
  options.args = {sdk.node, sdk.dir + "/" + std::string(script)};
  options.dir = sdk.dir;
  options.stdin_mode = options.stdout_mode = options.stderr_mode = base::Stdio::kPipe;
  options.args.insert(options.args.end(), args.begin(), args.end());
  auto process = base::Spawn(options);
  if (!process) return std::unexpected(process.error());
  // The process goes into a shared pointer so the peer and both adapters share one owner count.
  std::shared_ptr<base::Process> shared = std::move(*process);
  return AcpSdkPeer{.process = shared,
                    .output = std::make_shared<StdoutReader>(shared),
                    .input = std::make_shared<StdinWriter>(shared)};
}

AcpSdkRun RunAcpSdkScript(const AcpSdk& sdk, std::string_view script,
                          const std::vector<std::string>& args, std::chrono::seconds limit) {
  AcpSdkRun run;
  auto peer = StartAcpSdkScript(sdk, script, args);
  if (!peer) {
    run.error = peer.error();
    return run;
  }
  // Closing stdin first gives a script that reads stdin an end of input instead of a wait that
  // never ends.
  peer->process->CloseStdin();
  // stderr is drained on its own thread while this one reads stdout to its end, so neither pipe
  // can fill and stall the script; the thread writes into run by reference and is joined before
  // run is returned.
  std::thread errors([&] {
    char buf[4096];
    for (;;) {
      auto n = peer->process->ReadStderr(buf, sizeof buf);
      // A read error or a zero-byte read (end of stream) ends the drain.
      if (!n || *n == 0) return;
      run.err.append(buf, *n);
    }
  });
  auto out = peer->process->ReadAllStdout();
  auto status = peer->process->WaitFor(base::testkit::Deadline(limit));
  // A script still running after the limit is killed and status stays empty.
  if (!status) peer->process->Kill();
  errors.join();
  // A stdout read failure sets error, yet a status that did arrive is still recorded.
  if (out) {
    run.out = std::move(*out);
  } else {
    run.error = out.error();
  }
  if (status) run.status = *status;
  return run;
}

std::vector<base::Json> AcpSdkAgentLog::Received(std::string_view event) const {
  std::vector<base::Json> out;
  auto text = base::ReadFile(path_);
  if (!text) return out;
  for (const auto& line : base::Split(*text, "\n")) {
    if (base::TrimSpace(line).empty()) continue;
    // Parsing without exceptions turns a malformed line into a discarded value, which is not an
    // object and so is skipped.
    base::Json entry = base::Json::parse(line, nullptr, false);
    if (entry.is_object() && entry.value("event", "") == event) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<base::Json> AcpSdkAgentLog::Await(std::string_view event, std::size_t count) const {
  std::vector<base::Json> got;
  // Every poll rereads the file; if fewer than count entries come in time the result is empty, not
  // partial, e.g. asking for 3 with 2 logged gives none.
  if (base::testkit::WaitUntil([&] { return (got = Received(event)).size() >= count; })) return got;
  return {};
}

std::vector<int> AcpSdkAgentLog::Pids() const {
  std::vector<int> pids;
  // An initialize entry without a pid yields 0.
  for (const auto& entry : Received("initialize")) pids.push_back(entry.value("pid", 0));
  return pids;
}

std::vector<std::string> AcpSdkAgentLog::PromptTexts(std::size_t index) const {
  std::vector<std::string> texts;
  auto prompts = Received("prompt");
  // An index past the last prompt gives none; a block without text yields an empty string in its
  // place.
  if (prompts.size() <= index) return texts;
  for (const auto& block : prompts[index]["params"]["prompt"]) {
    texts.push_back(block.value("text", ""));
  }
  return texts;
}

void AcpSdkAgentLog::Clear() const {
  (void)base::WriteFile(path_, "", 0600);
}

}  // namespace nuvrel::testsupport
