/*
 * Converts each session-method record to a JSON object and back. Every ToJson assigns keys in a
 * fixed order and adds the header's optional fields through PutString, PutList or PutIfSet. Every
 * FromJson hands base::DecodeRecord a record name and a function that reads each field through a
 * RecordReader into the output. Load and resume requests share one template pair, and the three
 * responses carrying config options, modes and models share another. The round-trip test expects
 * keys in the order each ToJson assigns them, so reordering assignments changes the bytes it
 * compares.
 */
#include "acp/schema/session.h"

#include "acp/schema/internal.h"

namespace nuvrel::acp::schema {

using namespace internal;

namespace {

// An unset list becomes JSON null and a set list, even an empty one, becomes an array of its raw
// entries. The round-trip test expects null and [] each to come back as written after a read
// through OptionalRawListValue.
Json MCPServersValue(const MCPServerList& list) {
  return list ? RawList(*list) : Json();
}

// Load and resume share their request and their result.

template <typename Request>
Json SessionOpenToJson(const Request& v) {
  // Every key is written even when its value is empty, since none of the three is marked optional;
  // only the record type differs between the load and resume callers.
  Json out = Json::object();
  out["sessionId"] = v.SessionID;
  out["cwd"] = v.CWD;
  out["mcpServers"] = MCPServersValue(v.MCPServers);
  return out;
}

// One reader serves both request types; type_name is the only thing that sets the load and resume
// decodes apart.
template <typename Request>
base::Status SessionOpenFromJson(const Json& json, std::string_view type_name, Request& out) {
  return base::DecodeRecord(json, type_name, out, [](RecordReader& r, Request& v) {
    r.String("sessionId", v.SessionID);
    r.String("cwd", v.CWD);
    // The read-side counterpart of MCPServersValue: the round-trip rows expect null and [] to be
    // read into values that write the same token back.
    r.Value("mcpServers", OptionalRawListValue, v.MCPServers);
  });
}

// Writes only the shared optional triple, so a response with nothing set gives {}.
// NewSessionResponse merges this after its sessionId, and the load and resume responses return it
// as is.
template <typename Response>
Json SessionStateToJson(const Response& v) {
  Json out = Json::object();
  // PutList drops configOptions when the list is empty, unlike ListOf in
  // SetSessionConfigOptionResponse, which always writes it.
  PutList(out, "configOptions", v.ConfigOptions);
  // Modes and models are written only when their optional holds a value. A set but empty state
  // still appears, as in the load response row {"modes":{"availableModes":[],"currentModeId":""}}.
  PutIfSet(out, "modes", v.Modes);
  PutIfSet(out, "models", v.Models);
  return out;
}

// Reads the same three keys in the same order SessionStateToJson writes them. Its signature fits
// DecodeRecord's reader argument, so the load and resume decoders pass an instantiation of it
// directly.
template <typename Response>
void ReadSessionState(RecordReader& r, Response& v) {
  r.List("configOptions", v.ConfigOptions);
  ReadIfSet(r, "modes", v.Modes);
  ReadIfSet(r, "models", v.Models);
}

}  // namespace

// Only description is optional here; id and name are written even when empty.
Json ToJson(const SessionMode& v) {
  Json out = Json::object();
  out["id"] = v.ID;
  out["name"] = v.Name;
  base::PutString(out, "description", v.Description);
  return out;
}

Json ToJson(const SessionModeState& v) {
  Json out = Json::object();
  // ListOf always writes the array, so an empty mode list appears as [] and is not dropped.
  out["availableModes"] = ListOf(v.AvailableModes);
  out["currentModeId"] = v.CurrentModeID;
  return out;
}

Json ToJson(const ModelInfo& v) {
  Json out = Json::object();
  out["modelId"] = v.ModelID;
  out["name"] = v.Name;
  base::PutString(out, "description", v.Description);
  return out;
}

Json ToJson(const SessionModelState& v) {
  Json out = Json::object();
  out["currentModelId"] = v.CurrentModelID;
  out["availableModels"] = ListOf(v.AvailableModels);
  return out;
}

Json ToJson(const SessionConfigSelectOption& v) {
  Json out = Json::object();
  out["value"] = v.Value;
  out["name"] = v.Name;
  base::PutString(out, "description", v.Description);
  return out;
}

// Keys go out as type, id, name, description, category, currentValue, options, the order the
// select and boolean option rows of the round-trip test expect.
Json ToJson(const SessionConfigOption& v) {
  Json out = Json::object();
  out["type"] = v.Type;
  out["id"] = v.ID;
  out["name"] = v.Name;
  base::PutString(out, "description", v.Description);
  base::PutString(out, "category", v.Category);
  // AnyValue writes whatever JSON value the map holds; the test rows carry a string for a select
  // option and a boolean for a boolean one.
  out["currentValue"] = AnyValue(v.CurrentValue);
  // Dropped when empty, so the boolean option in the resume response row has no options key.
  PutList(out, "options", v.Options);
  return out;
}

Json ToJson(const NewSessionRequest& v) {
  Json out = Json::object();
  out["cwd"] = v.CWD;
  out["mcpServers"] = MCPServersValue(v.MCPServers);
  return out;
}

Json ToJson(const NewSessionResponse& v) {
  Json out = Json::object();
  out["sessionId"] = v.SessionID;
  // update copies the state keys in after sessionId, which keeps sessionId first.
  // SessionStateToJson never writes sessionId, so no key is overwritten.
  out.update(SessionStateToJson(v));
  return out;
}

// Both fields are optional, so a default request writes {}.
Json ToJson(const SessionListRequest& v) {
  Json out = Json::object();
  base::PutString(out, "cursor", v.Cursor);
  base::PutString(out, "cwd", v.CWD);
  return out;
}

Json ToJson(const SessionSummary& v) {
  Json out = Json::object();
  out["sessionId"] = v.SessionID;
  base::PutString(out, "cwd", v.CWD);
  base::PutString(out, "title", v.Title);
  base::PutString(out, "updatedAt", v.UpdatedAt);
  return out;
}

Json ToJson(const SessionListResponse& v) {
  Json out = Json::object();
  // sessions is always written, even as []; only nextCursor is dropped when empty.
  out["sessions"] = ListOf(v.Sessions);
  base::PutString(out, "nextCursor", v.NextCursor);
  return out;
}

Json ToJson(const LoadSessionRequest& v) {
  return SessionOpenToJson(v);
}
Json ToJson(const ResumeSessionRequest& v) {
  return SessionOpenToJson(v);
}
Json ToJson(const LoadSessionResponse& v) {
  return SessionStateToJson(v);
}
Json ToJson(const ResumeSessionResponse& v) {
  return SessionStateToJson(v);
}

Json ToJson(const CloseSessionRequest& v) {
  Json out = Json::object();
  out["sessionId"] = v.SessionID;
  return out;
}

Json ToJson(const SetSessionModeRequest& v) {
  Json out = Json::object();
  out["sessionId"] = v.SessionID;
  out["modeId"] = v.ModeID;
  return out;
}

Json ToJson(const SetSessionModelRequest& v) {
  Json out = Json::object();
  out["sessionId"] = v.SessionID;
  out["modelId"] = v.ModelID;
  return out;
}

Json ToJson(const SetSessionConfigOptionRequest& v) {
  Json out = Json::object();
  out["sessionId"] = v.SessionID;
  out["configId"] = v.ConfigID;
  // type is dropped when empty, but value is always written, as null when the map holds nothing.
  base::PutString(out, "type", v.Type);
  out["value"] = AnyValue(v.Value);
  return out;
}

Json ToJson(const SetSessionConfigOptionResponse& v) {
  Json out = Json::object();
  // Always writes configOptions, so an empty result is {"configOptions":[]}, not {}.
  out["configOptions"] = ListOf(v.ConfigOptions);
  return out;
}

// Each decoder gives DecodeRecord a "schema."-prefixed record name and reads keys in the order its
// ToJson writes them.
base::Status FromJson(const Json& json, SessionMode& out) {
  return base::DecodeRecord(json, "schema.SessionMode", out, [](RecordReader& r, SessionMode& v) {
    r.String("id", v.ID);
    r.String("name", v.Name);
    r.String("description", v.Description);
  });
}

base::Status FromJson(const Json& json, SessionModeState& out) {
  return base::DecodeRecord(json, "schema.SessionModeState", out,
                            [](RecordReader& r, SessionModeState& v) {
                              r.List("availableModes", v.AvailableModes);
                              r.String("currentModeId", v.CurrentModeID);
                            });
}

base::Status FromJson(const Json& json, ModelInfo& out) {
  return base::DecodeRecord(json, "schema.ModelInfo", out, [](RecordReader& r, ModelInfo& v) {
    r.String("modelId", v.ModelID);
    r.String("name", v.Name);
    r.String("description", v.Description);
  });
}

base::Status FromJson(const Json& json, SessionModelState& out) {
  return base::DecodeRecord(json, "schema.SessionModelState", out,
                            [](RecordReader& r, SessionModelState& v) {
                              r.String("currentModelId", v.CurrentModelID);
                              r.List("availableModels", v.AvailableModels);
                            });
}

base::Status FromJson(const Json& json, SessionConfigSelectOption& out) {
  return base::DecodeRecord(json, "schema.SessionConfigSelectOption", out,
                            [](RecordReader& r, SessionConfigSelectOption& v) {
                              r.String("value", v.Value);
                              r.String("name", v.Name);
                              r.String("description", v.Description);
                            });
}

base::Status FromJson(const Json& json, SessionConfigOption& out) {
  return base::DecodeRecord(json, "schema.SessionConfigOption", out,
                            [](RecordReader& r, SessionConfigOption& v) {
                              r.String("type", v.Type);
                              r.String("id", v.ID);
                              r.String("name", v.Name);
                              r.String("description", v.Description);
                              r.String("category", v.Category);
                              // AnyValueOf takes whatever JSON value sits under currentValue; it
                              // is the read side of AnyValue.
                              r.Value("currentValue", AnyValueOf, v.CurrentValue);
                              r.List("options", v.Options);
                            });
}

base::Status FromJson(const Json& json, NewSessionRequest& out) {
  return base::DecodeRecord(json, "schema.NewSessionRequest", out,
                            [](RecordReader& r, NewSessionRequest& v) {
                              r.String("cwd", v.CWD);
                              // The same optional list reader as load and resume, so null and []
                              // are handled alike for a new session.
                              r.Value("mcpServers", OptionalRawListValue, v.MCPServers);
                            });
}

base::Status FromJson(const Json& json, NewSessionResponse& out) {
  return base::DecodeRecord(json, "schema.NewSessionResponse", out,
                            [](RecordReader& r, NewSessionResponse& v) {
                              r.String("sessionId", v.SessionID);
                              // The shared triple is read after sessionId, the order in which this
                              // record's ToJson writes them.
                              ReadSessionState(r, v);
                            });
}

base::Status FromJson(const Json& json, SessionListRequest& out) {
  return base::DecodeRecord(json, "schema.SessionListRequest", out,
                            [](RecordReader& r, SessionListRequest& v) {
                              r.String("cursor", v.Cursor);
                              r.String("cwd", v.CWD);
                            });
}

base::Status FromJson(const Json& json, SessionSummary& out) {
  return base::DecodeRecord(json, "schema.SessionSummary", out,
                            [](RecordReader& r, SessionSummary& v) {
                              r.String("sessionId", v.SessionID);
                              r.String("cwd", v.CWD);
                              r.String("title", v.Title);
                              r.String("updatedAt", v.UpdatedAt);
                            });
}

base::Status FromJson(const Json& json, SessionListResponse& out) {
  return base::DecodeRecord(json, "schema.SessionListResponse", out,
                            [](RecordReader& r, SessionListResponse& v) {
                              r.List("sessions", v.Sessions);
                              r.String("nextCursor", v.NextCursor);
                            });
}

base::Status FromJson(const Json& json, LoadSessionRequest& out) {
  return SessionOpenFromJson(json, "schema.LoadSessionRequest", out);
}

base::Status FromJson(const Json& json, ResumeSessionRequest& out) {
  return SessionOpenFromJson(json, "schema.ResumeSessionRequest", out);
}

base::Status FromJson(const Json& json, LoadSessionResponse& out) {
  // The template function stands in for a lambda, since this response has no fields beyond the
  // shared triple.
  return base::DecodeRecord(json, "schema.LoadSessionResponse", out,
                            ReadSessionState<LoadSessionResponse>);
}

base::Status FromJson(const Json& json, ResumeSessionResponse& out) {
  return base::DecodeRecord(json, "schema.ResumeSessionResponse", out,
                            ReadSessionState<ResumeSessionResponse>);
}

base::Status FromJson(const Json& json, CloseSessionRequest& out) {
  return base::DecodeRecord(
      json, "schema.CloseSessionRequest", out,
      [](RecordReader& r, CloseSessionRequest& v) { r.String("sessionId", v.SessionID); });
}

base::Status FromJson(const Json& json, SetSessionModeRequest& out) {
  return base::DecodeRecord(json, "schema.SetSessionModeRequest", out,
                            [](RecordReader& r, SetSessionModeRequest& v) {
                              r.String("sessionId", v.SessionID);
                              r.String("modeId", v.ModeID);
                            });
}

base::Status FromJson(const Json& json, SetSessionModelRequest& out) {
  return base::DecodeRecord(json, "schema.SetSessionModelRequest", out,
                            [](RecordReader& r, SetSessionModelRequest& v) {
                              r.String("sessionId", v.SessionID);
                              r.String("modelId", v.ModelID);
                            });
}

base::Status FromJson(const Json& json, SetSessionConfigOptionRequest& out) {
  return base::DecodeRecord(json, "schema.SetSessionConfigOptionRequest", out,
                            [](RecordReader& r, SetSessionConfigOptionRequest& v) {
                              r.String("sessionId", v.SessionID);
                              r.String("configId", v.ConfigID);
                              r.String("type", v.Type);
                              // value takes any JSON value, such as the round-trip row's object
                              // holding arrays, numbers, strings, null and booleans.
                              r.Value("value", AnyValueOf, v.Value);
                            });
}

base::Status FromJson(const Json& json, SetSessionConfigOptionResponse& out) {
  return base::DecodeRecord(json, "schema.SetSessionConfigOptionResponse", out,
                            [](RecordReader& r, SetSessionConfigOptionResponse& v) {
                              r.List("configOptions", v.ConfigOptions);
                            });
}

}  // namespace nuvrel::acp::schema
