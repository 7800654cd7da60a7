/*
 * Provides the shared helpers for task records: JSON encoding and decoding of refs, entries,
 * snapshots and start or control requests, copies with trimmed strings, and the ordering rule that
 * decides whether a stored entry may be replaced. ToJson writes members in a fixed order and
 * leaves out empty strings and maps. CanonicalEntryHead checks that a stored entry record has
 * exactly that shape before pulling out the few fields it needs, so the two must change together.
 * MayReplace ranks updates by the spec's turn_seq first and by state rank second. SummarizeSession
 * uses a store's own summarizer when there is one, and otherwise builds the summary from a full
 * listing.
 */
#include "sdk/task/task.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/json/record_reader.h"

namespace nuvrel::sdk::task {
namespace {

using base::Json;

using base::DecodeRecord;
using Reader = base::RecordReader;

// Empty maps are left out entirely. Non-empty ones are written with sorted keys, which
// CanonicalEntryHead's ascending-key check expects of the spec, result and metadata members.
void PutMap(Json& obj, std::string_view key, const base::JSONMap& map) {
  if (!map.Empty()) obj[std::string(key)] = base::SortKeys(map.Get());
}

// Always writes the key, using the nanosecond RFC 3339 text that CanonicalTime requires to
// round-trip exactly.
void PutTime(Json& obj, std::string_view key, const base::Time& t) {
  obj[std::string(key)] = t.FormatRFC3339Nano();
}

}  // namespace

// Orders states for MayReplace: completed, failed and cancelled rank 2, interrupted ranks 1, and
// any other text, including empty or unknown states, ranks 0. Surrounding spaces are ignored, so "
// failed " still ranks 2.
int StateRank(std::string_view state) {
  const std::string s = base::TrimSpace(state);
  if (s == kStateCompleted || s == kStateFailed || s == kStateCancelled) return 2;
  if (s == kStateInterrupted) return 1;
  return 0;
}

// Reads a stored JSON number as int64 without throwing on odd input. Null or non-numbers give 0,
// integers pass through, and floats are truncated toward zero and clamped: 3.9 gives 3, -2.7 gives
// -2, 1e30 gives the int64 maximum, and NaN or infinity give 0.
std::int64_t StoredInt(const base::Json* value) {
  if (value == nullptr || !value->is_number()) return 0;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  const double d = std::trunc(value->get<double>());
  if (!std::isfinite(d)) return 0;
  // The int64 maximum converts to 2^63 as a double, so this also catches values just past it
  // before the cast below could overflow.
  if (d >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (d <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(d);
}

// Gives the turn number of a spec map; a non-object map or a missing turn_seq key counts as turn
// 0.
std::int64_t TurnSeqOf(const base::JSONMap& map) {
  const Json& obj = map.Get();
  if (!obj.is_object()) return 0;
  auto it = obj.find("turn_seq");
  return it == obj.end() ? 0 : StoredInt(&*it);
}

// SummarizeSession keeps the largest of these across a session's entries as LastTaskNumber.
std::uint64_t TaskNumberOf(std::string_view task_id) {
  return base::CounterOf(base::TrimSpace(task_id), "task-");
}

// Prefers the store's own SessionSummarizer when its dynamic type implements one. Otherwise it
// lists every entry of the session, counts them, keeps the highest task number and collects the
// running ones with trimmed ids. A listing error is returned unchanged, and an empty listing
// yields zero entries and no running tasks.
base::Result<SessionSummary> SummarizeSession(Store& store, const base::Context& ctx,
                                              const session::SessionRef& ref) {
  if (auto* summarizer = dynamic_cast<SessionSummarizer*>(&store)) {
    return summarizer->SummarizeSession(ctx, ref);
  }
  auto listed = store.ListSession(ctx, ref);
  if (!listed) return std::unexpected(listed.error());
  SessionSummary out;
  out.Entries = listed->size();
  for (const Entry& entry : *listed) {
    out.LastTaskNumber = std::max(out.LastTaskNumber, TaskNumberOf(entry.TaskID));
    if (entry.Running) {
      out.Running.push_back({.TaskID = base::TrimSpace(entry.TaskID), .Owner = entry.Owner});
    }
  }
  return out;
}

namespace {

// Whether `v` is a string ToJson writes: PutString leaves out an empty one.
bool CanonicalString(const Json& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty();
}

// Whether `obj` is a record whose members are all strings, named in order
// from `keys`, as PutString writes them.
bool CanonicalStrings(const Json& obj, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return false;
  auto key = keys.begin();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    while (key != keys.end() && *key != it.key()) ++key;
    if (key == keys.end() || !CanonicalString(it.value())) return false;
  }
  return true;
}

// The time of `v` when it is the text PutTime writes of it.
std::optional<base::Time> CanonicalTime(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& text = v.get_ref<const std::string&>();
  auto t = base::ParseRFC3339(text);
  if (!t || t->FormatRFC3339Nano() != text) return std::nullopt;
  return *t;
}

}  // namespace

// Accepts `json` only if it is exactly what ToJson(Entry) writes: members in kMembers order, no
// unknown ones, and every always-written one present. Strings must be non-empty, flags true,
// cursors nonzero integers, maps non-empty with ascending keys, and times must round-trip. On
// success it returns the head fields read from the record; any deviation gives nullopt.
std::optional<EntryHead> CanonicalEntryHead(const Json& json) {
  // ToJson's members in order; those it always writes are marked.
  enum Kind { kString, kSession, kBool, kTime, kInt, kMap, kTerminal };
  struct Member {
    std::string_view key;
    Kind kind;
    bool always;
  };
  static constexpr Member kMembers[] = {
      {"task_id", kString, false},      {"kind", kString, false},
      {"session", kSession, true},      {"title", kString, false},
      {"state", kString, false},        {"running", kBool, false},
      {"supports_input", kBool, false}, {"supports_cancel", kBool, false},
      {"created_at", kTime, true},      {"updated_at", kTime, true},
      {"heartbeat_at", kTime, true},    {"stdout_cursor", kInt, false},
      {"stderr_cursor", kInt, false},   {"event_cursor", kInt, false},
      {"spec", kMap, false},            {"result", kMap, false},
      {"metadata", kMap, false},        {"terminal", kTerminal, true},
      {"owner", kString, false},
  };
  if (!json.is_object()) return std::nullopt;
  EntryHead head;
  // m only moves forward, so a key seen out of order is rejected. If "kind" comes before
  // "task_id", the later scan for "task_id" starts past it, crosses the always-written "session"
  // and fails.
  std::size_t m = 0;
  for (auto it = json.begin(); it != json.end(); ++it) {
    for (; m < std::size(kMembers) && kMembers[m].key != it.key(); ++m) {
      if (kMembers[m].always) return std::nullopt;
    }
    // Reached when the key is unknown or was already passed.
    if (m == std::size(kMembers)) return std::nullopt;
    const Member& member = kMembers[m++];
    const Json& v = it.value();
    switch (member.kind) {
      case kString:
        if (!CanonicalString(v)) return std::nullopt;
        break;
      case kSession:
        if (!CanonicalStrings(v, {"app_name", "user_id", "session_id", "workspace_key"})) {
          return std::nullopt;
        }
        break;
      case kTerminal:
        if (!CanonicalStrings(v, {"backend", "session_id", "terminal_id"})) return std::nullopt;
        break;
      case kBool:
        // A false flag must be absent rather than written, so only true passes; this is why
        // Running can later be read from the key's presence alone.
        if (!v.is_boolean() || !v.get<bool>()) return std::nullopt;
        break;
      case kTime: {
        auto t = CanonicalTime(v);
        if (!t) return std::nullopt;
        // Only updated_at is kept; created_at and heartbeat_at are checked but discarded.
        if (member.key == "updated_at") head.UpdatedAt = *t;
        break;
      }
      case kInt: {
        // IntValue must also succeed and give a nonzero value, because a zero cursor is expected
        // to be omitted.
        if (!v.is_number_integer()) return std::nullopt;
        auto n = base::IntValue(v);
        if (!n || *n == 0) return std::nullopt;
        break;
      }
      case kMap:
        if (!v.is_object() || v.empty() || !base::KeysAscend(v)) return std::nullopt;
        // The turn is read only from spec, through StoredInt, so a missing turn_seq gives turn 0,
        // as in TurnSeqOf.
        if (member.key == "spec") {
          auto turn = v.find("turn_seq");
          head.Turn = turn == v.end() ? 0 : StoredInt(&*turn);
        }
        break;
    }
  }
  // Members after the last key still matter: a record that ends before "terminal" lacks an
  // always-written member and is rejected.
  for (; m < std::size(kMembers); ++m) {
    if (kMembers[m].always) return std::nullopt;
  }
  auto text = [&](const char* key) {
    auto it = json.find(key);
    // The get cannot meet a non-string here, since each of these keys, when present, already
    // passed CanonicalString.
    return it == json.end() ? std::string() : it->get<std::string>();
  };
  head.TaskID = text("task_id");
  head.State = text("state");
  head.Owner = text("owner");
  auto running = json.find("running");
  head.Running = running != json.end();
  return head;
}

// Decides whether `next` may overwrite a stored entry: a different turn wins only if it is higher,
// and within one turn the state may not fall in rank. With stored turn 4 completed, next turn 4
// running is refused (rank 0 < 2), next turn 5 running is accepted, and any turn 3 is refused.
bool MayReplace(std::string_view stored_state, std::int64_t stored_turn,
                std::string_view next_state, std::int64_t next_turn) {
  if (next_turn != stored_turn) return next_turn > stored_turn;
  return StateRank(next_state) >= StateRank(stored_state);
}

// The turns come from each entry's spec through TurnSeqOf, so entries without turn_seq compare as
// turn 0.
bool MayReplace(const Entry& stored, const Entry& next) {
  return MayReplace(stored.State, TurnSeqOf(stored.Spec), next.State, TurnSeqOf(next.Spec));
}

Ref CloneRef(const Ref& ref) {
  return Ref{
      .TaskID = base::TrimSpace(ref.TaskID),
      .SessionID = base::TrimSpace(ref.SessionID),
      .TerminalID = base::TrimSpace(ref.TerminalID),
  };
}

// Copies every field, then replaces the ref, title and terminal with trimmed or cloned forms; kind
// and state are copied as they are.
Snapshot CloneSnapshot(const Snapshot& snapshot) {
  Snapshot out = snapshot;
  out.Ref = CloneRef(snapshot.Ref);
  out.Title = base::TrimSpace(snapshot.Title);
  out.Terminal = sandbox::CloneTerminalRef(snapshot.Terminal);
  return out;
}

// Trims the id, kind, title and state, normalizes the session ref and clones the terminal; other
// fields, Owner among them, are copied unchanged.
Entry CloneEntry(const Entry& entry) {
  Entry out = entry;
  out.TaskID = base::TrimSpace(entry.TaskID);
  out.Kind = base::TrimSpace(entry.Kind);
  out.Session = session::NormalizeSessionRef(entry.Session);
  out.Title = base::TrimSpace(entry.Title);
  out.State = base::TrimSpace(entry.State);
  out.Terminal = sandbox::CloneTerminalRef(entry.Terminal);
  return out;
}

std::optional<Entry> CloneEntry(const std::optional<Entry>& entry) {
  if (!entry) return std::nullopt;
  return CloneEntry(*entry);
}

Json ToJson(const Ref& ref) {
  Json out = Json::object();
  base::PutString(out, "task_id", ref.TaskID);
  base::PutString(out, "session_id", ref.SessionID);
  base::PutString(out, "terminal_id", ref.TerminalID);
  return out;
}

// The member order here is the order CanonicalEntryHead's kMembers expects. Adding, removing or
// moving a member needs the same change there, or stored records stop passing that check. The
// session, the terminal and the three times are always written.
Json ToJson(const Entry& entry) {
  Json out = Json::object();
  base::PutString(out, "task_id", entry.TaskID);
  base::PutString(out, "kind", entry.Kind);
  out["session"] = session::ToJson(entry.Session);
  base::PutString(out, "title", entry.Title);
  base::PutString(out, "state", entry.State);
  base::PutBool(out, "running", entry.Running);
  base::PutBool(out, "supports_input", entry.SupportsInput);
  base::PutBool(out, "supports_cancel", entry.SupportsCancel);
  PutTime(out, "created_at", entry.CreatedAt);
  PutTime(out, "updated_at", entry.UpdatedAt);
  PutTime(out, "heartbeat_at", entry.HeartbeatAt);
  base::PutInt(out, "stdout_cursor", entry.StdoutCursor);
  base::PutInt(out, "stderr_cursor", entry.StderrCursor);
  base::PutInt(out, "event_cursor", entry.EventCursor);
  PutMap(out, "spec", entry.Spec);
  PutMap(out, "result", entry.Result);
  PutMap(out, "metadata", entry.Metadata);
  out["terminal"] = sandbox::ToJson(entry.Terminal);
  base::PutString(out, "owner", entry.Owner);
  return out;
}

Json ToJson(const Snapshot& snapshot) {
  Json out = Json::object();
  out["ref"] = ToJson(snapshot.Ref);
  base::PutString(out, "kind", snapshot.Kind);
  base::PutString(out, "title", snapshot.Title);
  base::PutString(out, "state", snapshot.State);
  base::PutBool(out, "running", snapshot.Running);
  base::PutBool(out, "supports_input", snapshot.SupportsInput);
  base::PutBool(out, "supports_cancel", snapshot.SupportsCancel);
  PutTime(out, "created_at", snapshot.CreatedAt);
  PutTime(out, "updated_at", snapshot.UpdatedAt);
  base::PutInt(out, "stdout_cursor", snapshot.StdoutCursor);
  base::PutInt(out, "stderr_cursor", snapshot.StderrCursor);
  base::PutInt(out, "event_cursor", snapshot.EventCursor);
  PutMap(out, "result", snapshot.Result);
  PutMap(out, "metadata", snapshot.Metadata);
  out["terminal"] = sandbox::ToJson(snapshot.Terminal);
  return out;
}

// Yield is written as its raw count, and FromJson reads it back through the reader's Duration, so
// both ends depend on the unit of the duration type.
Json ToJson(const ControlRequest& request) {
  Json out = Json::object();
  base::PutString(out, "task_id", request.TaskID);
  base::PutInt(out, "yield", request.Yield.count());
  base::PutString(out, "input", request.Input);
  base::PutString(out, "source", request.Source);
  base::PutString(out, "context_prelude", request.ContextPrelude);
  return out;
}

Json ToJson(const BashStartRequest& request) {
  Json out = Json::object();
  base::PutString(out, "command", request.Command);
  base::PutString(out, "workdir", request.Workdir);
  base::PutInt(out, "yield", request.Yield.count());
  base::PutInt(out, "timeout", request.Timeout.count());
  base::PutString(out, "parent_call", request.ParentCall);
  base::PutString(out, "parent_tool", request.ParentTool);
  return out;
}

Json ToJson(const SubagentStartRequest& request) {
  Json out = Json::object();
  base::PutString(out, "agent", request.Agent);
  base::PutString(out, "prompt", request.Prompt);
  base::PutString(out, "context_prelude", request.ContextPrelude);
  base::PutString(out, "parent_call", request.ParentCall);
  base::PutString(out, "parent_tool", request.ParentTool);
  base::PutString(out, "source", request.Source);
  base::PutString(out, "mode", request.Mode);
  return out;
}

// Each FromJson hands DecodeRecord a type label and a reader lambda that fills fields using the
// same keys the matching ToJson writes.
base::Status FromJson(const Json& json, Ref& out) {
  return DecodeRecord(json, "task.Ref", out, [](Reader& r, Ref& v) {
    r.String("task_id", v.TaskID);
    r.String("session_id", v.SessionID);
    r.String("terminal_id", v.TerminalID);
  });
}

// Reads every key ToJson(Entry) writes, including heartbeat_at, spec and owner, which the Snapshot
// record does not carry.
base::Status FromJson(const Json& json, Entry& out) {
  return DecodeRecord(json, "task.Entry", out, [](Reader& r, Entry& v) {
    r.String("task_id", v.TaskID);
    r.String("kind", v.Kind);
    r.Record("session", v.Session);
    r.String("title", v.Title);
    r.String("state", v.State);
    r.Bool("running", v.Running);
    r.Bool("supports_input", v.SupportsInput);
    r.Bool("supports_cancel", v.SupportsCancel);
    r.Time("created_at", v.CreatedAt);
    r.Time("updated_at", v.UpdatedAt);
    r.Time("heartbeat_at", v.HeartbeatAt);
    r.Int("stdout_cursor", v.StdoutCursor);
    r.Int("stderr_cursor", v.StderrCursor);
    r.Int("event_cursor", v.EventCursor);
    r.Map("spec", v.Spec);
    r.Map("result", v.Result);
    r.Map("metadata", v.Metadata);
    r.Record("terminal", v.Terminal);
    r.String("owner", v.Owner);
  });
}

base::Status FromJson(const Json& json, Snapshot& out) {
  return DecodeRecord(json, "task.Snapshot", out, [](Reader& r, Snapshot& v) {
    r.Record("ref", v.Ref);
    r.String("kind", v.Kind);
    r.String("title", v.Title);
    r.String("state", v.State);
    r.Bool("running", v.Running);
    r.Bool("supports_input", v.SupportsInput);
    r.Bool("supports_cancel", v.SupportsCancel);
    r.Time("created_at", v.CreatedAt);
    r.Time("updated_at", v.UpdatedAt);
    r.Int("stdout_cursor", v.StdoutCursor);
    r.Int("stderr_cursor", v.StderrCursor);
    r.Int("event_cursor", v.EventCursor);
    r.Map("result", v.Result);
    r.Map("metadata", v.Metadata);
    r.Record("terminal", v.Terminal);
  });
}

base::Status FromJson(const Json& json, ControlRequest& out) {
  return DecodeRecord(json, "task.ControlRequest", out, [](Reader& r, ControlRequest& v) {
    r.String("task_id", v.TaskID);
    r.Duration("yield", v.Yield);
    r.String("input", v.Input);
    r.String("source", v.Source);
    r.String("context_prelude", v.ContextPrelude);
  });
}

// yield and timeout are read as durations, mirroring the raw counts ToJson writes for them.
base::Status FromJson(const Json& json, BashStartRequest& out) {
  return DecodeRecord(json, "task.BashStartRequest", out, [](Reader& r, BashStartRequest& v) {
    r.String("command", v.Command);
    r.String("workdir", v.Workdir);
    r.Duration("yield", v.Yield);
    r.Duration("timeout", v.Timeout);
    r.String("parent_call", v.ParentCall);
    r.String("parent_tool", v.ParentTool);
  });
}

base::Status FromJson(const Json& json, SubagentStartRequest& out) {
  return DecodeRecord(json, "task.SubagentStartRequest", out, [](Reader& r, SubagentStartRequest& v) {
    r.String("agent", v.Agent);
    r.String("prompt", v.Prompt);
    r.String("context_prelude", v.ContextPrelude);
    r.String("parent_call", v.ParentCall);
    r.String("parent_tool", v.ParentTool);
    r.String("source", v.Source);
    r.String("mode", v.Mode);
  });
}

}  // namespace nuvrel::sdk::task
