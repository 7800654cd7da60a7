#pragma once
// The ACP TypeScript SDK as a test peer: node runs a script of tests/acp_sdk
// from the build tree's copy, where scripts/test has installed the pinned
// packages with `npm ci`.
//
//   auto sdk = testsupport::FindAcpSdk();
//   if (!sdk.skip.empty()) GTEST_SKIP() << sdk.skip;
//   ASSERT_TRUE(sdk.error.empty()) << sdk.error;
//   auto peer = testsupport::StartAcpSdkScript(sdk, "sdk_client.mjs");

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// A script started by node in the SDK folder, its three streams piped.
struct AcpSdkPeer {
  std::shared_ptr<base::Process> process{};
  // The script's stdout and stdin as the streams of a connection.
  std::shared_ptr<acp::jsonrpc::Reader> output{};
  std::shared_ptr<acp::jsonrpc::Writer> input{};
};

base::Result<AcpSdkPeer> StartAcpSdkScript(const AcpSdk& sdk, std::string_view script,
                                           const std::vector<std::string>& args = {});

}  // namespace nuvrel::testsupport
