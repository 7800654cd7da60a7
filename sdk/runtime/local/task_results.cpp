/*
 * Turns a stored task snapshot into what the TASK tool returns, and reads fields out of the
 * loosely typed JSON maps a record holds. taskMapValue and its typed readers return nothing for a
 * map that is not an object, a missing key or a value of another type. The payload builders read
 * through them, trim the text and leave blank keys out. taskSnapshotToolResult joins a payload
 * from taskToolPayload, or its subagent form, with taskToolMeta into a tool::Result. The
 * compaction helpers cut long shell output to byte limits, keeping a head and a tail around a
 * marker.
 */
#include "sdk/runtime/local/task_results.h"

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "sdk/model/message.h"

namespace nuvrel::sdk::runtime::local {

namespace {

using base::Json;

// Both markers are 19 bytes. The line marker joins the two ends of one cut line; the block marker
// puts the cut of a whole block on a line of its own.
constexpr std::string_view kLineMarker = " ...[truncated]... ";
constexpr std::string_view kBlockMarker = "\n...[truncated]...\n";
// Bytes a cut line keeps from its start; the rest of the line budget goes to the marker and to the
// line's end.
constexpr std::size_t kLineHead = 70;

bool isSubagent(const task::Snapshot& snapshot) {
  return base::TrimSpace(snapshot.Kind) == task::kKindSubagent;
}

// The first of the texts that is not blank, trimmed.
std::string firstNonBlank(std::string_view a, std::string_view b) {
  std::string out = base::TrimSpace(a);
  return out.empty() ? base::TrimSpace(b) : out;
}

std::string terminalID(const task::Snapshot& snapshot) {
  return firstNonBlank(snapshot.Terminal.TerminalID, snapshot.Ref.TerminalID);
}

// A handle is shown without its leading "@" and in lower case, so "@Reviewer " becomes "reviewer".
std::string normalizeHandle(std::string_view handle) {
  std::string out = base::TrimSpace(handle);
  if (!out.empty() && out.front() == '@') out.erase(0, 1);
  return base::ToLower(out);
}

// The result's "result", else its output compacted.
std::string finalResultText(const base::JSONMap& result) {
  // A stored "result" wins even when stdout or stderr are also present; only a blank one falls
  // back to the compacted output.
  std::string text = base::TrimSpace(taskMapText(result, "result"));
  if (!text.empty()) return text;
  return compactFinalOutput(base::TrimSpace(taskMapText(result, "stdout")),
                            base::TrimSpace(taskMapText(result, "stderr")));
}

// A blank text leaves the key absent rather than writing "", so a reader can tell a missing field
// by presence alone.
void putNonBlank(Json& out, const char* key, std::string text) {
  if (!text.empty()) out[key] = std::move(text);
}

void putStoreError(Json& out, const task::Snapshot& snapshot) {
  putNonBlank(out, kTaskStoreErrorKey,
              base::TrimSpace(taskMapText(snapshot.Result, kTaskStoreErrorKey)));
}

}  // namespace

// The pointer is into the map's own JSON, so it is valid only while the map lives unchanged. A map
// that is not an object, or that lacks the key, gives nullptr.
const Json* taskMapValue(const base::JSONMap& map, std::string_view key) {
  const Json& value = map.Get();
  if (!value.is_object()) return nullptr;
  auto it = value.find(std::string(key));
  return it == value.end() ? nullptr : &*it;
}

// A value that is not a string, such as a number or null, reads as empty text, just like a missing
// key.
std::string taskMapText(const base::JSONMap& map, std::string_view key) {
  const Json* value = taskMapValue(map, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Only a JSON boolean counts, so a stored string "true" gives nullopt.
std::optional<bool> taskMapBool(const base::JSONMap& map, std::string_view key) {
  const Json* value = taskMapValue(map, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// A copy of the object, or an empty object when the map holds anything else, so callers can always
// add keys to the result.
Json taskMapObject(const base::JSONMap& map) {
  return map->is_object() ? map.Get() : Json::object();
}

// A subagent is shown by its handle, taken from the result first and then from the metadata; every
// other task, or a subagent without a handle, is shown by its trimmed task id.
std::string taskVisibleID(const task::Snapshot& snapshot) {
  if (isSubagent(snapshot)) {
    std::string handle = firstNonBlank(taskMapText(snapshot.Result, "handle"),
                                       taskMapText(snapshot.Metadata, "handle"));
    if (!handle.empty()) return normalizeHandle(handle);
  }
  return base::TrimSpace(snapshot.Ref.TaskID);
}

Json taskToolPayload(const task::Snapshot& snapshot) {
  if (isSubagent(snapshot)) return subagentTaskToolPayload(snapshot);
  const base::JSONMap& result = snapshot.Result;
  const bool running = snapshot.Running;
  Json out = Json::object();
  out["task_id"] = taskVisibleID(snapshot);
  out["state"] = snapshot.State;
  out["running"] = running;
  // The result's "supports_cancel" overrides the snapshot only while the task runs. A finished
  // task always reports false, even with a stored true.
  bool cancel = snapshot.SupportsCancel && running;
  if (auto flag = taskMapBool(result, "supports_cancel"); flag && running) cancel = *flag;
  out["supports_cancel"] = cancel;
  putNonBlank(out, "terminal_id", terminalID(snapshot));
  for (const char* key : {"handle", "mention", "agent"}) {
    putNonBlank(out, key,
                firstNonBlank(taskMapText(result, key), taskMapText(snapshot.Metadata, key)));
  }
  // Zero cursors are left out, so a task that has read no output shows no cursor keys.
  if (snapshot.StdoutCursor > 0) out["stdout_cursor"] = snapshot.StdoutCursor;
  if (snapshot.StderrCursor > 0) out["stderr_cursor"] = snapshot.StderrCursor;
  // A running task shows its preview and whether it takes input. A finished one shows its final
  // text, exit code, error and sandbox denial instead.
  if (running) {
    putNonBlank(out, "output_preview", base::TrimSpace(taskMapText(result, "output_preview")));
    if (auto flag = taskMapBool(result, "supports_input")) out["supports_input"] = *flag;
  } else {
    putNonBlank(out, "result", finalResultText(result));
    // Presence decides: an exit code of 0 is news too.
    if (const Json* code = taskMapValue(result, "exit_code")) out["exit_code"] = *code;
    putNonBlank(out, "error", base::TrimSpace(taskMapText(result, "error")));
    if (auto flag = taskMapBool(result, "sandbox_permission_denied")) {
      out["sandbox_permission_denied"] = *flag;
    }
  }
  // A store error is reported in both states, so a failed write stays visible on a running task
  // too.
  putStoreError(out, snapshot);
  return out;
}

// The subagent form has no terminal, cursors or exit code, and its cancel flag comes from the
// snapshot field alone.
Json subagentTaskToolPayload(const task::Snapshot& snapshot) {
  const base::JSONMap& result = snapshot.Result;
  Json out = Json::object();
  out["task_id"] = taskVisibleID(snapshot);
  out["state"] = snapshot.State;
  out["running"] = snapshot.Running;
  if (snapshot.Running) {
    out["supports_cancel"] = snapshot.SupportsCancel;
    putNonBlank(out, "output_preview", base::TrimSpace(taskMapText(result, "output_preview")));
  } else {
    putNonBlank(out, "result", finalResultText(result));
    putNonBlank(out, "error", base::TrimSpace(taskMapText(result, "error")));
  }
  putStoreError(out, snapshot);
  return out;
}

Json taskToolMeta(const task::Snapshot& snapshot) {
  Json out = Json::object();
  // A subagent's meta holds only its prompt, with metadata preferred over the result.
  if (isSubagent(snapshot)) {
    putNonBlank(out, "prompt",
                firstNonBlank(taskMapText(snapshot.Metadata, "prompt"),
                              taskMapText(snapshot.Result, "prompt")));
    return out;
  }
  // Metadata keys win over result keys of the same name, because result keys are added only where
  // metadata lacks them.
  out = taskMapObject(snapshot.Metadata);
  if (snapshot.Result->is_object()) {
    for (const auto& [key, value] : snapshot.Result->items()) {
      if (!out.contains(key)) out[key] = value;
    }
  }
  return out;
}

tool::Result taskSnapshotToolResult(const tool::Definition& definition, const tool::Call& call,
                                    const task::Snapshot& snapshot) {
  const Json payload = taskToolPayload(snapshot);
  Json meta = taskToolMeta(snapshot);
  // Payload keys fill only the gaps in meta. The fixed keys below are then set regardless, so a
  // stored "state" or "task_id" can never mask the snapshot's own.
  for (const auto& [key, value] : payload.items()) {
    if (!meta.contains(key)) meta[key] = value;
  }
  const std::string name = base::TrimSpace(definition.Name);
  const std::string call_id = base::TrimSpace(call.ID);
  const std::string visible_id = taskVisibleID(snapshot);
  meta["tool_name"] = name;
  meta["tool_call_id"] = call_id;
  meta["state"] = snapshot.State;
  meta["running"] = snapshot.Running;
  meta["task_id"] = visible_id;
  // Shell cursors and terminal are set again because a same-named key carried over from metadata
  // or the result would otherwise have blocked the payload's value during the merge.
  if (!isSubagent(snapshot)) {
    if (snapshot.StdoutCursor > 0) meta["stdout_cursor"] = snapshot.StdoutCursor;
    if (snapshot.StderrCursor > 0) meta["stderr_cursor"] = snapshot.StderrCursor;
    putNonBlank(meta, "terminal_id", terminalID(snapshot));
  }
  tool::Result out;
  out.ID = call_id;
  out.Name = name;
  // The encoder writes a cut UTF-8 sequence as U+FFFD and never throws; the
  // payload holds no NaN, so it never fails either.
  out.Content.push_back(
      model::Part{.Kind = model::kPartJSON,
                  .JSON = model::JSONPart{.Value = base::MustMarshal(base::SortKeys(payload))}});
  out.Meta = std::move(meta);
  // A running task is never an error; a finished one is an error unless it completed, so a failed
  // or interrupted task is flagged.
  out.IsError = !snapshot.Running && snapshot.State != task::kStateCompleted;
  return out;
}

Json taskToolResultEventMeta(const base::JSONMap& metadata, std::string_view action,
                             std::string_view input, const task::Snapshot& snapshot) {
  Json out = taskMapObject(metadata);
  // The action is trimmed and lowercased, so "WRITE" also records the input. Any existing "nuvrel"
  // key in the metadata is replaced.
  const std::string verb = base::ToLower(base::TrimSpace(action));
  Json tool = Json::object();
  tool["name"] = "TASK";
  tool["action"] = verb;
  tool["target_kind"] = base::TrimSpace(snapshot.Kind);
  tool["target_id"] = taskVisibleID(snapshot);
  if (verb == "write") tool["input"] = base::TrimSpace(input);
  out["nuvrel"] = Json{{"version", 1}, {"runtime", Json{{"tool", std::move(tool)}}}};
  return out;
}

std::string compactLine(std::string_view line) {
  std::string text = base::TrimSpace(line);
  if (text.size() <= kTaskPreviewLineBytes) return text;
  // A cut line is exactly kTaskPreviewLineBytes long: 70 head bytes, the 19-byte marker, and the
  // tail taken from the line's end.
  const std::size_t tail = kTaskPreviewLineBytes - kLineHead - kLineMarker.size();
  std::string out = text.substr(0, kLineHead);
  out += kLineMarker;
  out += text.substr(text.size() - tail);
  return out;
}

namespace {

// The pieces joined (already trimmed as a whole), cut as compactBlock cuts:
// only the bytes that are kept are copied, so a long output costs its
// limit, not its length.
std::string compactJoined(std::initializer_list<std::string_view> pieces, std::int64_t limit) {
  std::size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  // Walks the pieces while tracking the offset where each one starts, and copies count bytes from
  // logical offset from across piece boundaries. For pieces "abcd" and "ef", from 3 with count 2
  // gives "d" and then "e".
  const auto copy = [&](std::size_t from, std::size_t count, std::string& out) {
    std::size_t at = 0;
    for (std::string_view piece : pieces) {
      if (count == 0) return;
      if (from < at + piece.size()) {
        const std::size_t start = from > at ? from - at : 0;
        const std::size_t n = std::min(count, piece.size() - start);
        out.append(piece.substr(start, n));
        from += n;
        count -= n;
      }
      at += piece.size();
    }
  };
  std::string out;
  // A limit of zero or below means no cut, and so does output that already fits.
  if (limit <= 0 || static_cast<std::int64_t>(total) <= limit) {
    out.reserve(total);
    copy(0, total, out);
    return out;
  }
  // Half the limit goes to the head; the tail gets the rest minus the marker. For a limit of 100
  // over 500 bytes, that is a head of 50, a tail of 31 from offset 469, and 100 bytes out. If the
  // marker leaves no room, the tail is 0.
  const auto head = static_cast<std::size_t>(limit / 2);
  const auto tail = static_cast<std::size_t>(
      std::max<std::int64_t>(0, limit - limit / 2 - static_cast<std::int64_t>(kBlockMarker.size())));
  copy(0, head, out);
  out += kBlockMarker;
  copy(total - tail, tail, out);
  return out;
}

// Trims without copying, so the compaction helpers copy only what they keep.
std::string_view trimmedView(std::string_view text) {
  return base::TrimRightSpace(base::TrimLeftSpace(text));
}

}  // namespace

std::string compactBlock(std::string_view text_in, std::int64_t limit) {
  const std::string_view text = trimmedView(text_in);
  if (text.empty()) return "";
  return compactJoined({text}, limit);
}

// The limit covers the labels too. When both streams are present, stderr follows stdout under its
// own label; stderr alone still carries the "stderr:" prefix.
std::string compactFinalOutput(std::string_view stdout_text, std::string_view stderr_text) {
  const std::string_view out = trimmedView(stdout_text);
  const std::string_view err = trimmedView(stderr_text);
  if (!out.empty() && !err.empty()) {
    return compactJoined({out, "\nstderr:\n", err}, kTaskFinalOutputBytes);
  }
  if (!out.empty()) return compactJoined({out}, kTaskFinalOutputBytes);
  if (!err.empty()) return compactJoined({"stderr:\n", err}, kTaskFinalOutputBytes);
  return "";
}

// Every line is trimmed and cut on its own, blank lines are dropped and stderr lines are prefixed.
// Only the last kTaskPreviewLines are kept across both streams, so with room for 4, three stdout
// lines and two stderr lines lose the first stdout line.
std::string taskOutputPreview(std::string_view stdout_text, std::string_view stderr_text) {
  std::vector<std::string> lines;
  const auto add = [&](std::string_view text, std::string_view prefix) {
    const std::string trimmed = base::TrimSpace(text);
    if (trimmed.empty()) return;
    for (const std::string& raw : base::Split(trimmed, "\n")) {
      std::string line = compactLine(raw);
      if (!line.empty()) lines.push_back(std::string(prefix) + line);
    }
  };
  add(stdout_text, "");
  add(stderr_text, "stderr: ");
  if (lines.size() > kTaskPreviewLines) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kTaskPreviewLines));
  }
  return base::Join(lines, "\n");
}

std::int64_t taskJSONInt(const Json* value) {
  return task::StoredInt(value);
}

}  // namespace nuvrel::sdk::runtime::local
