/*
 * Converts the client-service records to and from JSON. Each ToJson builds an object whose
 * required keys are always present and writes optional fields only when they are set. Each
 * FromJson hands base::DecodeRecord a type name and a lambda that reads each key into its field
 * through a RecordReader. The four per-terminal requests share one template pair, and
 * TerminalExitStatus and TerminalWaitForExitResponse share another, because their fields have the
 * same names and keys.
 */
#include "acp/schema/client_services.h"

#include <string_view>

#include "acp/schema/internal.h"

namespace nuvrel::acp::schema {

using namespace internal;

namespace {

// Works for any record with SessionID and TerminalID string members, and writes both keys
// unconditionally, even when they are empty.
template <typename Request>
Json TerminalRequestToJson(const Request& v) {
  Json out = Json::object();
  out["sessionId"] = v.SessionID;
  out["terminalId"] = v.TerminalID;
  return out;
}

template <typename Request>
base::Status TerminalRequestFromJson(const Json& json, std::string_view type_name, Request& out) {
  return base::DecodeRecord(json, type_name, out, [](RecordReader& r, Request& v) {
    r.String("sessionId", v.SessionID);
    r.String("terminalId", v.TerminalID);
  });
}

// Each of exitCode and signal is written only when its optional holds a value, so an exit with
// code 0 becomes {"exitCode":0} and a status with neither becomes an empty object.
template <typename Status>
Json ExitStatusToJson(const Status& v) {
  Json out = Json::object();
  PutIfSet(out, "exitCode", v.ExitCode);
  PutIfSet(out, "signal", v.Signal);
  return out;
}

// Both keys go through ReadIfSet into the optional fields, the counterpart of PutIfSet in the
// encoder.
template <typename Status>
base::Status ExitStatusFromJson(const Json& json, std::string_view type_name, Status& out) {
  return base::DecodeRecord(json, type_name, out, [](RecordReader& r, Status& v) {
    ReadIfSet(r, "exitCode", v.ExitCode);
    ReadIfSet(r, "signal", v.Signal);
  });
}

}  // namespace

Json ToJson(const ReadTextFileRequest& v) {
  Json out = Json::object();
  out["sessionId"] = v.SessionID;
  out["path"] = v.Path;
  // Line and Limit are optional, so PutIfSet tells 0 apart from absent: Line = 0 writes "line":0,
  // while an empty optional writes nothing.
  PutIfSet(out, "line", v.Line);
  PutIfSet(out, "limit", v.Limit);
  return out;
}

Json ToJson(const ReadTextFileResponse& v) {
  Json out = Json::object();
  out["content"] = v.Content;
  return out;
}

Json ToJson(const WriteTextFileRequest& v) {
  Json out = Json::object();
  out["sessionId"] = v.SessionID;
  out["path"] = v.Path;
  out["content"] = v.Content;
  return out;
}

Json ToJson(const EnvVariable& v) {
  Json out = Json::object();
  out["name"] = v.Name;
  out["value"] = v.Value;
  return out;
}

Json ToJson(const CreateTerminalRequest& v) {
  Json out = Json::object();
  out["sessionId"] = v.SessionID;
  out["command"] = v.Command;
  // Args and CWD are left out when empty, and so is Env through PutList, while sessionId and
  // command are always written; OutputByteLimit appears only when set.
  base::PutStringList(out, "args", v.Args);
  base::PutString(out, "cwd", v.CWD);
  PutList(out, "env", v.Env);
  PutIfSet(out, "outputByteLimit", v.OutputByteLimit);
  return out;
}

Json ToJson(const CreateTerminalResponse& v) {
  Json out = Json::object();
  out["terminalId"] = v.TerminalID;
  return out;
}

Json ToJson(const TerminalOutputRequest& v) {
  return TerminalRequestToJson(v);
}
Json ToJson(const TerminalWaitForExitRequest& v) {
  return TerminalRequestToJson(v);
}
Json ToJson(const TerminalKillRequest& v) {
  return TerminalRequestToJson(v);
}
Json ToJson(const TerminalReleaseRequest& v) {
  return TerminalRequestToJson(v);
}
Json ToJson(const TerminalExitStatus& v) {
  return ExitStatusToJson(v);
}
Json ToJson(const TerminalWaitForExitResponse& v) {
  return ExitStatusToJson(v);
}

Json ToJson(const TerminalOutputResponse& v) {
  Json out = Json::object();
  out["output"] = v.Output;
  // truncated is written even when false, unlike the optional exitStatus, a nested object that is
  // encoded only when present.
  out["truncated"] = v.Truncated;
  PutIfSet(out, "exitStatus", v.ExitStatus);
  return out;
}

// Reads the same four keys the encoder writes, with line and limit going through ReadIfSet into
// their optionals.
base::Status FromJson(const Json& json, ReadTextFileRequest& out) {
  return base::DecodeRecord(json, "schema.ReadTextFileRequest", out,
                            [](RecordReader& r, ReadTextFileRequest& v) {
                              r.String("sessionId", v.SessionID);
                              r.String("path", v.Path);
                              ReadIfSet(r, "line", v.Line);
                              ReadIfSet(r, "limit", v.Limit);
                            });
}

base::Status FromJson(const Json& json, ReadTextFileResponse& out) {
  return base::DecodeRecord(
      json, "schema.ReadTextFileResponse", out,
      [](RecordReader& r, ReadTextFileResponse& v) { r.String("content", v.Content); });
}

base::Status FromJson(const Json& json, WriteTextFileRequest& out) {
  return base::DecodeRecord(json, "schema.WriteTextFileRequest", out,
                            [](RecordReader& r, WriteTextFileRequest& v) {
                              r.String("sessionId", v.SessionID);
                              r.String("path", v.Path);
                              r.String("content", v.Content);
                            });
}

base::Status FromJson(const Json& json, EnvVariable& out) {
  return base::DecodeRecord(json, "schema.EnvVariable", out, [](RecordReader& r, EnvVariable& v) {
    r.String("name", v.Name);
    r.String("value", v.Value);
  });
}

base::Status FromJson(const Json& json, CreateTerminalRequest& out) {
  return base::DecodeRecord(json, "schema.CreateTerminalRequest", out,
                            [](RecordReader& r, CreateTerminalRequest& v) {
                              r.String("sessionId", v.SessionID);
                              r.String("command", v.Command);
                              // Args and Env are read as lists with StringList and List, mirroring
                              // PutStringList and PutList in the encoder.
                              r.StringList("args", v.Args);
                              r.String("cwd", v.CWD);
                              r.List("env", v.Env);
                              ReadIfSet(r, "outputByteLimit", v.OutputByteLimit);
                            });
}

base::Status FromJson(const Json& json, CreateTerminalResponse& out) {
  return base::DecodeRecord(
      json, "schema.CreateTerminalResponse", out,
      [](RecordReader& r, CreateTerminalResponse& v) { r.String("terminalId", v.TerminalID); });
}

// The four per-terminal decoders differ only in the type name they pass.
base::Status FromJson(const Json& json, TerminalOutputRequest& out) {
  return TerminalRequestFromJson(json, "schema.TerminalOutputRequest", out);
}

base::Status FromJson(const Json& json, TerminalWaitForExitRequest& out) {
  return TerminalRequestFromJson(json, "schema.TerminalWaitForExitRequest", out);
}

base::Status FromJson(const Json& json, TerminalKillRequest& out) {
  return TerminalRequestFromJson(json, "schema.TerminalKillRequest", out);
}

base::Status FromJson(const Json& json, TerminalReleaseRequest& out) {
  return TerminalRequestFromJson(json, "schema.TerminalReleaseRequest", out);
}

// Both exit records pass their own type name to the shared decoder.
base::Status FromJson(const Json& json, TerminalExitStatus& out) {
  return ExitStatusFromJson(json, "schema.TerminalExitStatus", out);
}

base::Status FromJson(const Json& json, TerminalWaitForExitResponse& out) {
  return ExitStatusFromJson(json, "schema.TerminalWaitForExitResponse", out);
}

base::Status FromJson(const Json& json, TerminalOutputResponse& out) {
  return base::DecodeRecord(json, "schema.TerminalOutputResponse", out,
                            [](RecordReader& r, TerminalOutputResponse& v) {
                              r.String("output", v.Output);
                              // truncated is read with Bool into a plain field, while exitStatus
                              // decodes into an optional TerminalExitStatus.
                              r.Bool("truncated", v.Truncated);
                              ReadIfSet(r, "exitStatus", v.ExitStatus);
                            });
}

}  // namespace nuvrel::acp::schema
