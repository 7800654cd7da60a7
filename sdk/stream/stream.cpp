/*
 * Copies, normalises, encodes and decodes the stream records declared in the header. CloneFrame
 * trims the three ids of a Ref and raises negative cursor counts to zero, and CloneSnapshot does
 * the same for the snapshot and passes every frame through CloneFrame. ToJson builds each object
 * key by key with the base Put helpers. FromJson passes each record to DecodeRecord with a lambda
 * that reads its fields through a RecordReader. Exit codes are written whenever present, zero
 * included, and result maps only when they are not empty.
 */
#include "sdk/stream/stream.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/json/record_reader.h"

namespace nuvrel::sdk::stream {
namespace {

using base::Json;
using base::DecodeRecord;
using Reader = base::RecordReader;

// Clamps each count at zero on its own and leaves positive values as they are, so there is no
// upper bound; e.g. {-5, 12, 0} becomes {0, 12, 0}.
Cursor NormalizeCursor(const Cursor& cursor) {
  return Cursor{
      .Stdout = std::max<std::int64_t>(cursor.Stdout, 0),
      .Stderr = std::max<std::int64_t>(cursor.Stderr, 0),
      .Events = std::max<std::int64_t>(cursor.Events, 0),
  };
}

// Writes the keys in sorted order so the encoded text is stable; an empty map leaves the key out
// rather than writing {}.
void PutMap(Json& obj, std::string_view key, const base::JSONMap& map) {
  if (!map.Empty()) obj[std::string(key)] = base::SortKeys(map.Get());
}

// Presence, not value, decides: an exit code of 0 is written, so a clean exit can be told apart
// from no exit code at all.
void PutExitCode(Json& obj, const std::optional<std::int64_t>& code) {
  if (code) obj["exit_code"] = *code;
}

// `v` starts as null, so a missing or null exit_code leaves `out` untouched rather than resetting
// it; a non-integer such as the string "1" is noted on the reader, which fails the decode.
void ReadExitCode(Reader& r, std::optional<std::int64_t>& out) {
  Json v;
  r.Raw("exit_code", v);
  if (v.is_null()) return;
  auto code = base::IntValue(v);
  if (!code) return r.Note(code.error());
  out = *code;
}

}  // namespace

Ref NormalizeRef(const Ref& ref) {
  return Ref{
      .SessionID = base::TrimSpace(ref.SessionID),
      .TaskID = base::TrimSpace(ref.TaskID),
      .TerminalID = base::TrimSpace(ref.TerminalID),
  };
}

// Starts from a full copy so that text, stream, state, result, flags, exit code and time carry
// over unchanged; only the ref, cursor and event are replaced.
Frame CloneFrame(const Frame& frame) {
  Frame out = frame;
  out.Ref = NormalizeRef(frame.Ref);
  out.Cursor = NormalizeCursor(frame.Cursor);
  // The event goes through the session clone so that its own normalisation applies, e.g. an actor
  // id " child-1 " comes out trimmed; a frame without an event keeps the copied empty optional.
  if (frame.Event) out.Event = session::CloneEvent(*frame.Event);
  return out;
}

// Built field by field rather than copied whole, so the frames vector holds only CloneFrame
// results; an empty frame list gives an empty vector.
Snapshot CloneSnapshot(const Snapshot& snapshot) {
  Snapshot out;
  out.Ref = NormalizeRef(snapshot.Ref);
  out.Cursor = NormalizeCursor(snapshot.Cursor);
  out.Frames.reserve(snapshot.Frames.size());
  for (const Frame& frame : snapshot.Frames) out.Frames.push_back(CloneFrame(frame));
  out.Result = snapshot.Result;
  out.Running = snapshot.Running;
  out.SupportsInput = snapshot.SupportsInput;
  out.ExitCode = snapshot.ExitCode;
  out.StartedAt = snapshot.StartedAt;
  out.UpdatedAt = snapshot.UpdatedAt;
  return out;
}

// The tests show PutString leaving out empty strings, so a Ref with blank ids encodes as {}.
Json ToJson(const Ref& ref) {
  Json out = Json::object();
  base::PutString(out, "session_id", ref.SessionID);
  base::PutString(out, "task_id", ref.TaskID);
  base::PutString(out, "terminal_id", ref.TerminalID);
  return out;
}

// Zero counts are left out, e.g. {10, 0, 0} encodes as {"stdout":10}.
Json ToJson(const Cursor& cursor) {
  Json out = Json::object();
  base::PutInt(out, "stdout", cursor.Stdout);
  base::PutInt(out, "stderr", cursor.Stderr);
  base::PutInt(out, "events", cursor.Events);
  return out;
}

Json ToJson(const ReadRequest& request) {
  Json out = Json::object();
  out["ref"] = ToJson(request.Ref);
  out["cursor"] = ToJson(request.Cursor);
  return out;
}

Json ToJson(const SubscribeRequest& request) {
  Json out = Json::object();
  out["ref"] = ToJson(request.Ref);
  out["cursor"] = ToJson(request.Cursor);
  // Written as the raw tick count; the tests show 250 ms encoded as 250000000.
  base::PutInt(out, "poll_interval", request.PollInterval.count());
  return out;
}

Json ToJson(const Frame& frame) {
  Json out = Json::object();
  out["ref"] = ToJson(frame.Ref);
  base::PutString(out, "stream", frame.Stream);
  base::PutString(out, "text", frame.Text);
  base::PutString(out, "state", frame.State);
  PutMap(out, "result", frame.Result);
  out["cursor"] = ToJson(frame.Cursor);
  base::PutBool(out, "running", frame.Running);
  base::PutBool(out, "closed", frame.Closed);
  PutExitCode(out, frame.ExitCode);
  if (frame.Event) out["event"] = session::ToJson(*frame.Event);
  // Always written, even for a zero time, so every frame carries updated_at.
  out["updated_at"] = frame.UpdatedAt.FormatRFC3339Nano();
  return out;
}

Json ToJson(const Snapshot& snapshot) {
  Json out = Json::object();
  out["ref"] = ToJson(snapshot.Ref);
  out["cursor"] = ToJson(snapshot.Cursor);
  // The frames key appears only when there is at least one frame; an empty array is never written.
  if (!snapshot.Frames.empty()) {
    Json frames = Json::array();
    for (const Frame& frame : snapshot.Frames) frames.push_back(ToJson(frame));
    out["frames"] = std::move(frames);
  }
  PutMap(out, "result", snapshot.Result);
  base::PutBool(out, "running", snapshot.Running);
  base::PutBool(out, "supports_input", snapshot.SupportsInput);
  PutExitCode(out, snapshot.ExitCode);
  out["started_at"] = snapshot.StartedAt.FormatRFC3339Nano();
  out["updated_at"] = snapshot.UpdatedAt.FormatRFC3339Nano();
  return out;
}

// The type name passed to DecodeRecord is the one the error messages mention, e.g. an array where
// a Ref belongs fails naming stream.Ref.
base::Status FromJson(const Json& json, Ref& out) {
  return DecodeRecord(json, "stream.Ref", out, [](Reader& r, Ref& v) {
    r.String("session_id", v.SessionID);
    r.String("task_id", v.TaskID);
    r.String("terminal_id", v.TerminalID);
  });
}

base::Status FromJson(const Json& json, Cursor& out) {
  return DecodeRecord(json, "stream.Cursor", out, [](Reader& r, Cursor& v) {
    r.Int("stdout", v.Stdout);
    r.Int("stderr", v.Stderr);
    r.Int("events", v.Events);
  });
}

base::Status FromJson(const Json& json, ReadRequest& out) {
  return DecodeRecord(json, "stream.ReadRequest", out, [](Reader& r, ReadRequest& v) {
    r.Record("ref", v.Ref);
    r.Record("cursor", v.Cursor);
  });
}

base::Status FromJson(const Json& json, SubscribeRequest& out) {
  return DecodeRecord(json, "stream.SubscribeRequest", out, [](Reader& r, SubscribeRequest& v) {
    r.Record("ref", v.Ref);
    r.Record("cursor", v.Cursor);
    r.Duration("poll_interval", v.PollInterval);
  });
}

base::Status FromJson(const Json& json, Frame& out) {
  return DecodeRecord(json, "stream.Frame", out, [](Reader& r, Frame& v) {
    r.Record("ref", v.Ref);
    r.String("stream", v.Stream);
    r.String("text", v.Text);
    r.String("state", v.State);
    r.Map("result", v.Result);
    r.Record("cursor", v.Cursor);
    r.Bool("running", v.Running);
    r.Bool("closed", v.Closed);
    // Read by hand so that a null exit code and a present zero stay distinct.
    ReadExitCode(r, v.ExitCode);
    // The tests show a null event decoding as no event.
    r.Optional("event", v.Event);
    r.Time("updated_at", v.UpdatedAt);
  });
}

base::Status FromJson(const Json& json, Snapshot& out) {
  return DecodeRecord(json, "stream.Snapshot", out, [](Reader& r, Snapshot& v) {
    r.Record("ref", v.Ref);
    r.Record("cursor", v.Cursor);
    // frames must be an array: an object here fails the whole snapshot decode.
    r.List("frames", v.Frames);
    r.Map("result", v.Result);
    r.Bool("running", v.Running);
    r.Bool("supports_input", v.SupportsInput);
    ReadExitCode(r, v.ExitCode);
    r.Time("started_at", v.StartedAt);
    r.Time("updated_at", v.UpdatedAt);
  });
}

}  // namespace nuvrel::sdk::stream
