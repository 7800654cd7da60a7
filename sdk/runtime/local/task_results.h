#pragma once
// What a call of a task tool answers: the tool result built from a task's
// snapshot (the JSON payload the model reads, the raw output the transcript
// shows, the error flag), the event metadata of TASK results, and the
// compaction that keeps command output short: a three-line preview of a
// running command and a 1600-byte form of a final output. Every length and
// cut counts bytes; a cut through a UTF-8 sequence reaches JSON as U+FFFD.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json/json.h"
#include "base/json/json_map.h"
#include "sdk/task/task.h"
#include "sdk/tool/tool.h"

namespace nuvrel::sdk::runtime::local {

// A preview keeps this many lines of this many bytes at most.
inline constexpr std::size_t kTaskPreviewLines = 3;
inline constexpr std::size_t kTaskPreviewLineBytes = 160;
// A final output is cut to this many bytes.
inline constexpr std::int64_t kTaskFinalOutputBytes = 1600;
// A sub-agent's answer, the whole point of its task, is cut to this many.
inline constexpr std::int64_t kSubagentResultBytes = 12 * 1024;

// The result entry that reports a task record the store refused: the task
// runs on and stays registered, and the model still learns its id.
inline constexpr char kTaskStoreErrorKey[] = "store_error";

// The result of a BASH, SPAWN or TASK call (or of a progress report) for the
// snapshot: one "json" part holding the payload, the payload merged into the
// task's maps as Meta, and the error flag for a task that ended other than
// "completed".
tool::Result taskSnapshotToolResult(const tool::Definition& definition, const tool::Call& call,
                                    const task::Snapshot& snapshot);
// The object the model reads; a sub-agent's through subagentTaskToolPayload.
base::Json taskToolPayload(const task::Snapshot& snapshot);
base::Json subagentTaskToolPayload(const task::Snapshot& snapshot);
// Meta before the payload is merged in: a sub-agent's prompt only, else the
// task's metadata with every result entry it lacks.
base::Json taskToolMeta(const task::Snapshot& snapshot);
// A sub-agent's handle (trimmed, without one leading "@", lower-cased) when
// it has one, else the task id.
std::string taskVisibleID(const task::Snapshot& snapshot);
// A copy of `metadata` whose "nuvrel" entry tells the display which action
// TASK took on which task; the input only for "write".
base::Json taskToolResultEventMeta(const base::JSONMap& metadata, std::string_view action,
                                   std::string_view input, const task::Snapshot& snapshot);

// The last three non-blank lines of the output (stdout first, stderr lines
// prefixed "stderr: "), each cut by compactLine, joined by "\n".
std::string taskOutputPreview(std::string_view stdout_text, std::string_view stderr_text);
// Both streams trimmed and joined under a "stderr:" heading, cut to 1600 bytes.
std::string compactFinalOutput(std::string_view stdout_text, std::string_view stderr_text);
// The trimmed text; when longer than `limit` (above 0), its first half and
// its end around the 19-byte marker "\n...[truncated]...\n", `limit` bytes
// in all.
std::string compactBlock(std::string_view text, std::int64_t limit);
// The trimmed line; one over 160 bytes keeps its first 70 and last 71 bytes
// around " ...[truncated]... ".
std::string compactLine(std::string_view line);

// Reading the maps of task records, which came from JSON and may hold
// anything: an entry counts only when it has the expected type.
const base::Json* taskMapValue(const base::JSONMap& map, std::string_view key);
std::string taskMapText(const base::JSONMap& map, std::string_view key);  // untrimmed
std::optional<bool> taskMapBool(const base::JSONMap& map, std::string_view key);
// A JSON number truncated toward zero and clamped to 64 bits; 0 for
// anything else.
std::int64_t taskJSONInt(const base::Json* value);
// A copy of the map as an object; an empty one when it holds no object.
base::Json taskMapObject(const base::JSONMap& map);

}  // namespace nuvrel::sdk::runtime::local
