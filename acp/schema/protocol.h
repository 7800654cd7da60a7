#pragma once
// What every part of the ACP wire schema shares: the protocol version, the
// method names, the names of update kinds, permission options and terminal
// `_meta` entries, and the empty result.
//
// Records convert with ToJson/FromJson. Writing keeps each record's keys in the
// protocol's order and sorts the keys of free-form objects; pass the result to
// base::Marshal for the bytes. Reading ignores unknown keys, accepts a key that
// differs only in letter case, reads null as empty, and fails the whole record
// on a value of the wrong JSON type; a failed read leaves `out` as it was.
// Parse incoming text with keep_number_text so raw values keep their digits.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/errors/errors.h"
#include "base/json/json.h"

namespace nuvrel::acp::schema {

// The JSON text of one value, kept unparsed and written back as it came.
using RawJson = std::string;

inline constexpr int kProtocolVersion = 1;

// Methods.
inline constexpr char kMethodInitialize[] = "initialize";
inline constexpr char kMethodAuthenticate[] = "authenticate";
inline constexpr char kMethodSessionNew[] = "session/new";
inline constexpr char kMethodSessionList[] = "session/list";
inline constexpr char kMethodSessionLoad[] = "session/load";
inline constexpr char kMethodSessionResume[] = "session/resume";
inline constexpr char kMethodSessionClose[] = "session/close";
inline constexpr char kMethodSessionSetMode[] = "session/set_mode";
inline constexpr char kMethodSessionSetModel[] = "session/set_model";
inline constexpr char kMethodSessionSetConfigOption[] = "session/set_config_option";
inline constexpr char kMethodSessionPrompt[] = "session/prompt";
inline constexpr char kMethodSessionCancel[] = "session/cancel";
inline constexpr char kMethodSessionUpdate[] = "session/update";
inline constexpr char kMethodSessionRequestPermission[] = "session/request_permission";
inline constexpr char kMethodFsReadTextFile[] = "fs/read_text_file";
inline constexpr char kMethodFsWriteTextFile[] = "fs/write_text_file";
inline constexpr char kMethodTerminalCreate[] = "terminal/create";
inline constexpr char kMethodTerminalOutput[] = "terminal/output";
inline constexpr char kMethodTerminalWaitForExit[] = "terminal/wait_for_exit";
inline constexpr char kMethodTerminalKill[] = "terminal/kill";
inline constexpr char kMethodTerminalRelease[] = "terminal/release";

// The `sessionUpdate` texts of the update variants.
inline constexpr char kUpdateUserMessageChunk[] = "user_message_chunk";
inline constexpr char kUpdateAgentMessageChunk[] = "agent_message_chunk";
inline constexpr char kUpdateAgentThoughtChunk[] = "agent_thought_chunk";
inline constexpr char kUpdateToolCall[] = "tool_call";
inline constexpr char kUpdateToolCallUpdate[] = "tool_call_update";
inline constexpr char kUpdatePlan[] = "plan";
inline constexpr char kUpdateCurrentMode[] = "current_mode_update";
inline constexpr char kUpdateSessionInfo[] = "session_info_update";
inline constexpr char kUpdateAvailableCommands[] = "available_commands_update";
// Not one of the Update variants: only the client reads it, into a record of its own.
inline constexpr char kUpdateConfigOption[] = "config_option_update";

// Permission option kinds that may be chosen without asking, the refusing
// option id, and the outcome of a choice.
inline constexpr char kPermissionAllowOnce[] = "allow_once";
inline constexpr char kPermissionAllowAlways[] = "allow_always";
inline constexpr char kPermissionRejectOnce[] = "reject_once";
inline constexpr char kOutcomeSelected[] = "selected";

// Content block and tool-call content types.
inline constexpr char kContentText[] = "text";
inline constexpr char kToolCallContentContent[] = "content";
inline constexpr char kToolCallContentTerminal[] = "terminal";

// `_meta` entries of a tool call that carry a command's live terminal output.
inline constexpr char kMetaTerminalInfo[] = "terminal_info";
inline constexpr char kMetaTerminalOutput[] = "terminal_output";
inline constexpr char kMetaTerminalExit[] = "terminal_exit";

// The result of methods that answer with nothing: written as {}, read by
// ignoring whatever came.
struct EmptyResponse {
  friend bool operator==(const EmptyResponse&, const EmptyResponse&) = default;
};
using AuthenticateResponse = EmptyResponse;
using CloseSessionResponse = EmptyResponse;
using SetSessionModeResponse = EmptyResponse;
using SetSessionModelResponse = EmptyResponse;
using WriteTextFileResponse = EmptyResponse;
using TerminalKillResponse = EmptyResponse;
using TerminalReleaseResponse = EmptyResponse;

base::Json ToJson(const EmptyResponse& v);
base::Status FromJson(const base::Json& json, EmptyResponse& out);

}  // namespace nuvrel::acp::schema
