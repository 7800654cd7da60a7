/*
 * Declares the records of a client's file and terminal services as plain structs with defaulted
 * equality, plus a ToJson and a FromJson overload for each. Optional members mark keys that may be
 * missing, and some empty strings and vectors are left out when written, as the member comments
 * say.
 */
#pragma once
// The records of the services a client offers an agent: reading and writing
// text files, and terminals (create, output, wait for exit, kill, release).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "acp/schema/protocol.h"
#include "base/errors/errors.h"
#include "base/json/json.h"

namespace nuvrel::acp::schema {

struct ReadTextFileRequest {
  std::string SessionID{};
  std::string Path{};
  std::optional<std::int64_t> Line{};   // written when set, 0 included
  std::optional<std::int64_t> Limit{};  // written when set, 0 included

  friend bool operator==(const ReadTextFileRequest&, const ReadTextFileRequest&) = default;
};

struct ReadTextFileResponse {
  std::string Content{};

  friend bool operator==(const ReadTextFileResponse&, const ReadTextFileResponse&) = default;
};

// All three keys are always written, so an empty Content is sent as an empty string rather than
// left out.
struct WriteTextFileRequest {
  std::string SessionID{};
  std::string Path{};
  std::string Content{};

  friend bool operator==(const WriteTextFileRequest&, const WriteTextFileRequest&) = default;
};

// One entry of CreateTerminalRequest::Env; both keys are always written.
struct EnvVariable {
  std::string Name{};
  std::string Value{};

  friend bool operator==(const EnvVariable&, const EnvVariable&) = default;
};

struct CreateTerminalRequest {
  std::string SessionID{};
  std::string Command{};
  std::vector<std::string> Args{};  // left out when empty
  std::string CWD{};                // left out when empty
  std::vector<EnvVariable> Env{};   // left out when empty
  // Written only when set, so a limit of 0 is still sent.
  std::optional<std::int64_t> OutputByteLimit{};

  friend bool operator==(const CreateTerminalRequest&, const CreateTerminalRequest&) = default;
};

// TerminalID is always written, even when empty.
struct CreateTerminalResponse {
  std::string TerminalID{};

  friend bool operator==(const CreateTerminalResponse&, const CreateTerminalResponse&) = default;
};

// The four requests about one terminal carry the same two keys.
struct TerminalOutputRequest {
  // Both members are always written, even when empty.
  std::string SessionID{};
  std::string TerminalID{};

  friend bool operator==(const TerminalOutputRequest&, const TerminalOutputRequest&) = default;
};

// A distinct type with the same members as TerminalOutputRequest, so that ToJson and FromJson can
// be overloaded per request.
struct TerminalWaitForExitRequest {
  std::string SessionID{};
  std::string TerminalID{};

  friend bool operator==(const TerminalWaitForExitRequest&,
                         const TerminalWaitForExitRequest&) = default;
};

struct TerminalKillRequest {
  std::string SessionID{};
  std::string TerminalID{};

  friend bool operator==(const TerminalKillRequest&, const TerminalKillRequest&) = default;
};

struct TerminalReleaseRequest {
  std::string SessionID{};
  std::string TerminalID{};

  friend bool operator==(const TerminalReleaseRequest&, const TerminalReleaseRequest&) = default;
};

// How a terminal's command ended: each key written when set.
struct TerminalExitStatus {
  // Because these are optionals, exit code 0 stays distinct from no code; with both empty, the
  // status encodes as an empty object.
  std::optional<std::int64_t> ExitCode{};
  std::optional<std::string> Signal{};

  friend bool operator==(const TerminalExitStatus&, const TerminalExitStatus&) = default;
};

// Has the same members and encoding as TerminalExitStatus, but is a separate type with its own
// overloads.
struct TerminalWaitForExitResponse {
  std::optional<std::int64_t> ExitCode{};
  std::optional<std::string> Signal{};

  friend bool operator==(const TerminalWaitForExitResponse&,
                         const TerminalWaitForExitResponse&) = default;
};

// Output is always written, even when empty; ExitStatus, when set, nests a TerminalExitStatus
// object under exitStatus.
struct TerminalOutputResponse {
  std::string Output{};
  bool Truncated = false;  // always written
  std::optional<TerminalExitStatus> ExitStatus{};

  friend bool operator==(const TerminalOutputResponse&, const TerminalOutputResponse&) = default;
};

// Each ToJson writes required keys unconditionally and optional ones only when set.
base::Json ToJson(const ReadTextFileRequest& v);
base::Json ToJson(const ReadTextFileResponse& v);
base::Json ToJson(const WriteTextFileRequest& v);
base::Json ToJson(const EnvVariable& v);
base::Json ToJson(const CreateTerminalRequest& v);
base::Json ToJson(const CreateTerminalResponse& v);
base::Json ToJson(const TerminalOutputRequest& v);
base::Json ToJson(const TerminalWaitForExitRequest& v);
base::Json ToJson(const TerminalKillRequest& v);
base::Json ToJson(const TerminalReleaseRequest& v);
base::Json ToJson(const TerminalExitStatus& v);
base::Json ToJson(const TerminalWaitForExitResponse& v);
base::Json ToJson(const TerminalOutputResponse& v);

// Each FromJson fills out from json and reports any failure in the returned Status.
base::Status FromJson(const base::Json& json, ReadTextFileRequest& out);
base::Status FromJson(const base::Json& json, ReadTextFileResponse& out);
base::Status FromJson(const base::Json& json, WriteTextFileRequest& out);
base::Status FromJson(const base::Json& json, EnvVariable& out);
base::Status FromJson(const base::Json& json, CreateTerminalRequest& out);
base::Status FromJson(const base::Json& json, CreateTerminalResponse& out);
base::Status FromJson(const base::Json& json, TerminalOutputRequest& out);
base::Status FromJson(const base::Json& json, TerminalWaitForExitRequest& out);
base::Status FromJson(const base::Json& json, TerminalKillRequest& out);
base::Status FromJson(const base::Json& json, TerminalReleaseRequest& out);
base::Status FromJson(const base::Json& json, TerminalExitStatus& out);
base::Status FromJson(const base::Json& json, TerminalWaitForExitResponse& out);
base::Status FromJson(const base::Json& json, TerminalOutputResponse& out);

}  // namespace nuvrel::acp::schema
