#include "tests/support/acp_sdk.h"

#include <filesystem>
#include <utility>

#include "base/proc/look_path.h"

namespace nuvrel::testsupport {
namespace {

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
  if (!std::filesystem::is_directory(sdk.dir + "/node_modules/@agentclientprotocol/sdk", ec)) {
    sdk.error = "the ACP SDK is not installed in " + sdk.dir +
                ": run scripts/test, which installs it there with npm ci";
  }
  return sdk;
}

base::Result<AcpSdkPeer> StartAcpSdkScript(const AcpSdk& sdk, std::string_view script,
                                           const std::vector<std::string>& args) {
  base::SpawnOptions options;
  options.args = {sdk.node, sdk.dir + "/" + std::string(script)};
  options.dir = sdk.dir;
  options.stdin_mode = options.stdout_mode = options.stderr_mode = base::Stdio::kPipe;
  options.args.insert(options.args.end(), args.begin(), args.end());
  auto process = base::Spawn(options);
  if (!process) return std::unexpected(process.error());
  std::shared_ptr<base::Process> shared = std::move(*process);
  return AcpSdkPeer{.process = shared,
                    .output = std::make_shared<StdoutReader>(shared),
                    .input = std::make_shared<StdinWriter>(shared)};
}

}  // namespace nuvrel::testsupport
