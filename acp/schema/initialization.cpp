/*
 * Converts the "initialize" and "authenticate" records to and from JSON. Each ToJson builds a new
 * object with the record's keys in a fixed order. It nests capability records through their own
 * ToJson and uses the internal Put helpers to leave out optional or empty parts. Each FromJson
 * passes a lambda to base::DecodeRecord, which runs a RecordReader over the keys and nests records
 * through Record and Optional. Writers return Json directly, while readers report failure through
 * a Status.
 */
#include "acp/schema/initialization.h"

#include "acp/schema/internal.h"

namespace nuvrel::acp::schema {

using namespace internal;

Json ToJson(const Implementation& v) {
  Json out = Json::object();
  out["name"] = v.Name;
  // Title goes through base::PutString, while name and version are always written, even as empty
  // strings.
  base::PutString(out, "title", v.Title);
  out["version"] = v.Version;
  return out;
}

Json ToJson(const MCPCapabilities& v) {
  Json out = Json::object();
  // Both transport flags are always written, so a default record becomes
  // {"http":false,"sse":false}.
  out["http"] = v.HTTP;
  out["sse"] = v.SSE;
  return out;
}

Json ToJson(const PromptCapabilities& v) {
  Json out = Json::object();
  out["audio"] = v.Audio;
  out["embeddedContext"] = v.EmbeddedContext;
  out["image"] = v.Image;
  return out;
}

Json ToJson(const AgentCapabilities& v) {
  Json out = Json::object();
  // PutFreeObject skips an absent or empty JSONMap and otherwise writes it with its keys sorted,
  // so a default record carries no auth key.
  PutFreeObject(out, "auth", v.Auth);
  base::PutBool(out, "loadSession", v.LoadSession);
  out["mcpCapabilities"] = ToJson(v.MCPCapabilities);
  out["promptCapabilities"] = ToJson(v.PromptCapabilities);
  // RawObject embeds each entry's text as parsed JSON, and a text that is no JSON value becomes
  // null there rather than failing the write.
  if (!v.SessionCapabilities.empty()) {
    out["sessionCapabilities"] = RawObject(v.SessionCapabilities);
  }
  return out;
}

Json ToJson(const InitializeRequest& v) {
  Json out = Json::object();
  out["protocolVersion"] = v.ProtocolVersion;
  PutFreeObject(out, "clientCapabilities", v.ClientCapabilities);
  // clientInfo appears only when the optional holds an Implementation, and is then written through
  // that record's ToJson.
  PutIfSet(out, "clientInfo", v.ClientInfo);
  return out;
}

Json ToJson(const InitializeResponse& v) {
  Json out = Json::object();
  out["protocolVersion"] = v.ProtocolVersion;
  out["agentCapabilities"] = ToJson(v.AgentCapabilities);
  PutIfSet(out, "agentInfo", v.AgentInfo);
  // Each method is re-embedded from its raw text, keeping the order of the vector.
  if (!v.AuthMethods.empty()) out["authMethods"] = RawList(v.AuthMethods);
  return out;
}

Json ToJson(const AuthenticateRequest& v) {
  Json out = Json::object();
  out["methodId"] = v.MethodID;
  return out;
}

base::Status FromJson(const Json& json, Implementation& out) {
  // The lambda only says which key feeds which field: DecodeRecord does the lookup, including keys
  // that differ in letter case, and reports a wrong JSON type for the whole record.
  return base::DecodeRecord(json, "schema.Implementation", out,
                            [](RecordReader& r, Implementation& v) {
                              r.String("name", v.Name);
                              r.String("title", v.Title);
                              r.String("version", v.Version);
                            });
}

base::Status FromJson(const Json& json, MCPCapabilities& out) {
  return base::DecodeRecord(json, "schema.MCPCapabilities", out,
                            [](RecordReader& r, MCPCapabilities& v) {
                              r.Bool("http", v.HTTP);
                              r.Bool("sse", v.SSE);
                            });
}

base::Status FromJson(const Json& json, PromptCapabilities& out) {
  return base::DecodeRecord(json, "schema.PromptCapabilities", out,
                            [](RecordReader& r, PromptCapabilities& v) {
                              r.Bool("audio", v.Audio);
                              r.Bool("embeddedContext", v.EmbeddedContext);
                              r.Bool("image", v.Image);
                            });
}

base::Status FromJson(const Json& json, AgentCapabilities& out) {
  return base::DecodeRecord(json, "schema.AgentCapabilities", out,
                            [](RecordReader& r, AgentCapabilities& v) {
                              // auth is read as a free-key JSONMap, while sessionCapabilities
                              // keeps each entry as raw text; null for the latter reads as an
                              // empty map, and a non-object fails the record.
                              r.Value("auth", base::JSONMapValue, v.Auth);
                              r.Bool("loadSession", v.LoadSession);
                              r.Record("mcpCapabilities", v.MCPCapabilities);
                              r.Record("promptCapabilities", v.PromptCapabilities);
                              r.Value("sessionCapabilities", RawMapValue, v.SessionCapabilities);
                            });
}

base::Status FromJson(const Json& json, InitializeRequest& out) {
  return base::DecodeRecord(
      json, "schema.InitializeRequest", out, [](RecordReader& r, InitializeRequest& v) {
        // protocolVersion must be a JSON integer: a string such as "1" fails the whole request.
        r.Int("protocolVersion", v.ProtocolVersion);
        r.Value("clientCapabilities", base::JSONMapValue, v.ClientCapabilities);
        // For an Implementation, ReadIfSet goes through r.Optional, so null leaves ClientInfo
        // unset instead of holding an empty record.
        ReadIfSet(r, "clientInfo", v.ClientInfo);
      });
}

base::Status FromJson(const Json& json, InitializeResponse& out) {
  return base::DecodeRecord(json, "schema.InitializeResponse", out,
                            [](RecordReader& r, InitializeResponse& v) {
                              r.Int("protocolVersion", v.ProtocolVersion);
                              r.Record("agentCapabilities", v.AgentCapabilities);
                              ReadIfSet(r, "agentInfo", v.AgentInfo);
                              // RawListValue reads null as an empty list and fails on anything
                              // other than an array.
                              r.Value("authMethods", RawListValue, v.AuthMethods);
                            });
}

base::Status FromJson(const Json& json, AuthenticateRequest& out) {
  return base::DecodeRecord(
      json, "schema.AuthenticateRequest", out,
      [](RecordReader& r, AuthenticateRequest& v) { r.String("methodId", v.MethodID); });
}

}  // namespace nuvrel::acp::schema
