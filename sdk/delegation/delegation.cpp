/*
 * Implements the trimming copies and the JSON codec for the delegation records. Each ToJson builds
 * an object one key at a time through the base Put helpers. Each FromJson hands DecodeRecord the
 * record's type name and a lambda that reads each key into its field. Decode and encode use the
 * same key names, so a record written by ToJson reads back through FromJson.
 */
#include "sdk/delegation/delegation.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/json/record_reader.h"

namespace nuvrel::sdk::delegation {
namespace {

using base::Json;
using base::DecodeRecord;
using FieldReader = base::RecordReader;

}  // namespace

// Builds a fresh record from the trimmed fields; for example " planner " becomes "planner".
Agent NormalizeAgent(const Agent& agent) {
  return Agent{
      .Name = base::TrimSpace(agent.Name),
      .Description = base::TrimSpace(agent.Description),
  };
}

// Built field by field because every one of Anchor's four fields is trimmed.
Anchor CloneAnchor(const Anchor& anchor) {
  return Anchor{
      .TaskID = base::TrimSpace(anchor.TaskID),
      .SessionID = base::TrimSpace(anchor.SessionID),
      .Agent = base::TrimSpace(anchor.Agent),
      .AgentID = base::TrimSpace(anchor.AgentID),
  };
}

// Starts from a full copy so that Running, Yielded and UpdatedAt carry over unchanged; only the
// four text fields are then replaced by trimmed values.
Result CloneResult(const Result& result) {
  Result out = result;
  out.TaskID = base::TrimSpace(result.TaskID);
  out.State = base::TrimSpace(result.State);
  out.OutputPreview = base::TrimSpace(result.OutputPreview);
  out.Result = base::TrimSpace(result.Result);
  return out;
}

Json ToJson(const Agent& agent) {
  Json out = Json::object();
  base::PutString(out, "name", agent.Name);
  base::PutString(out, "description", agent.Description);
  return out;
}

Json ToJson(const Request& request) {
  Json out = Json::object();
  base::PutString(out, "agent", request.Agent);
  base::PutString(out, "prompt", request.Prompt);
  return out;
}

Json ToJson(const ContinueRequest& request) {
  Json out = Json::object();
  base::PutString(out, "agent", request.Agent);
  base::PutString(out, "prompt", request.Prompt);
  base::PutInt(out, "yield_time_ms", request.YieldTimeMS);
  return out;
}

Json ToJson(const Anchor& anchor) {
  Json out = Json::object();
  base::PutString(out, "task_id", anchor.TaskID);
  base::PutString(out, "session_id", anchor.SessionID);
  base::PutString(out, "agent", anchor.Agent);
  base::PutString(out, "agent_id", anchor.AgentID);
  return out;
}

Json ToJson(const Result& result) {
  Json out = Json::object();
  base::PutString(out, "task_id", result.TaskID);
  base::PutString(out, "state", result.State);
  base::PutBool(out, "running", result.Running);
  base::PutBool(out, "yielded", result.Yielded);
  base::PutString(out, "output_preview", result.OutputPreview);
  base::PutString(out, "result", result.Result);
  // Assigned directly rather than through a Put helper, so updated_at is written even for a zero
  // time, as the header's rule requires.
  out["updated_at"] = result.UpdatedAt.FormatRFC3339Nano();
  return out;
}

base::Status FromJson(const Json& json, Agent& out) {
  // The reader fills fields on the record DecodeRecord hands it; per the header, `out` changes
  // only when the whole decode succeeds.
  return DecodeRecord(json, "delegation.Agent", out, [](FieldReader& r, Agent& v) {
    r.String("name", v.Name);
    r.String("description", v.Description);
  });
}

base::Status FromJson(const Json& json, Request& out) {
  return DecodeRecord(json, "delegation.Request", out, [](FieldReader& r, Request& v) {
    r.String("agent", v.Agent);
    r.String("prompt", v.Prompt);
  });
}

base::Status FromJson(const Json& json, ContinueRequest& out) {
  return DecodeRecord(json, "delegation.ContinueRequest", out, [](FieldReader& r, ContinueRequest& v) {
    r.String("agent", v.Agent);
    r.String("prompt", v.Prompt);
    r.Int("yield_time_ms", v.YieldTimeMS);
  });
}

base::Status FromJson(const Json& json, Anchor& out) {
  return DecodeRecord(json, "delegation.Anchor", out, [](FieldReader& r, Anchor& v) {
    r.String("task_id", v.TaskID);
    r.String("session_id", v.SessionID);
    r.String("agent", v.Agent);
    r.String("agent_id", v.AgentID);
  });
}

base::Status FromJson(const Json& json, Result& out) {
  return DecodeRecord(json, "delegation.Result", out, [](FieldReader& r, Result& v) {
    r.String("task_id", v.TaskID);
    r.String("state", v.State);
    r.Bool("running", v.Running);
    r.Bool("yielded", v.Yielded);
    r.String("output_preview", v.OutputPreview);
    r.String("result", v.Result);
    // Reads back the RFC 3339 text that ToJson writes for updated_at.
    r.Time("updated_at", v.UpdatedAt);
  });
}

}  // namespace nuvrel::sdk::delegation
