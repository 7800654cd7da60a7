#pragma once
// The ACP TypeScript SDK as a test peer: node runs a script of tests/acp_sdk
// from the build tree's copy, where scripts/test has installed the pinned
// packages with `npm ci`.
//
//   auto sdk = testsupport::FindAcpSdk();
//   if (!sdk.skip.empty()) GTEST_SKIP() << sdk.skip;
//   ASSERT_TRUE(sdk.error.empty()) << sdk.error;
//   auto peer = testsupport::StartAcpSdkScript(sdk, "sdk_client.mjs");

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

#include "acp/jsonrpc/stream.h"
#include "base/errors/errors.h"
#include "base/proc/process.h"

namespace nuvrel::testsupport {

struct AcpSdk {
  std::string node{};   // the node program
  std::string dir{};    // the scripts beside their node_modules
  std::string skip{};   // why the peer cannot run here: node or npm is missing
  std::string error{};  // node and npm are there but the packages are not installed
};

AcpSdk FindAcpSdk();

// The start-up time (milliseconds) to give an agent the tests run under
// node: node loading the SDK on a busy machine can take longer than the
// program's default allows a real agent, and a test bounds the start only to
// end a hang.
std::int64_t AcpSdkStartupTimeoutMS();

// A script started by node in the SDK folder, its three streams piped.
struct AcpSdkPeer {
  std::shared_ptr<base::Process> process{};
  // The script's stdout and stdin as the streams of a connection.
  std::shared_ptr<acp::jsonrpc::Reader> output{};
  std::shared_ptr<acp::jsonrpc::Writer> input{};
};

base::Result<AcpSdkPeer> StartAcpSdkScript(const AcpSdk& sdk, std::string_view script,
                                           const std::vector<std::string>& args = {});

// A script run to its end with its stdin closed: all it wrote on stdout and
// stderr and how it ended. `status` is empty (and the script killed) when it
// had not ended within `limit` (stretched by the machine's time scale, see
// base/testing/deadline.h); `error` is set when it could not be started
// or its stdout not read.
struct AcpSdkRun {
  std::string out{};
  std::string err{};
  std::optional<base::ExitStatus> status{};
  base::Error error{};
};
AcpSdkRun RunAcpSdkScript(const AcpSdk& sdk, std::string_view script,
                          const std::vector<std::string>& args, std::chrono::seconds limit);

// What the test agent (sdk_agent.mjs) wrote to the file named "log" in its
// setup: one JSON object per request it received, with its "event" kind.
class AcpSdkAgentLog {
 public:
  explicit AcpSdkAgentLog(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // The entries of one kind, in order.
  std::vector<base::Json> Received(std::string_view event) const;
  // Waits, 20 s at most, for `count` entries of the kind (a request that is
  // still running is logged already); none when they do not come.
  std::vector<base::Json> Await(std::string_view event, std::size_t count = 1) const;
  // The process id of each agent started, from its "initialize".
  std::vector<int> Pids() const;
  // The text blocks of the `index`th prompt; none when there is none.
  std::vector<std::string> PromptTexts(std::size_t index) const;
  // Forgets everything logged so far.
  void Clear() const;

 private:
  std::string path_;
};

}  // namespace nuvrel::testsupport
