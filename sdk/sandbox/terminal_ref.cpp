/*
 * Copies, encodes and decodes the terminal reference that task records carry. The clone trims each
 * field, ToJson writes the three string keys through base::PutString, and FromJson fills them
 * through a record reader registered under the name sandbox.TerminalRef.
 */
#include "sdk/sandbox/terminal_ref.h"

#include <nlohmann/json.hpp>

#include "base/json/record_reader.h"
#include "base/text/text.h"

namespace nuvrel::sdk::sandbox {

TerminalRef CloneTerminalRef(const TerminalRef& ref) {
  return TerminalRef{
      .Backend = base::TrimSpace(ref.Backend),
      .SessionID = base::TrimSpace(ref.SessionID),
      .TerminalID = base::TrimSpace(ref.TerminalID),
  };
}

base::Json ToJson(const TerminalRef& ref) {
  base::Json out = base::Json::object();
  base::PutString(out, "backend", ref.Backend);
  base::PutString(out, "session_id", ref.SessionID);
  base::PutString(out, "terminal_id", ref.TerminalID);
  return out;
}

// The callback only names the keys and their targets; DecodeRecord decides key matching, nulls and
// failures, and the tests show a type mismatch leaves the target unchanged.
base::Status FromJson(const base::Json& json, TerminalRef& out) {
  return base::DecodeRecord(json, "sandbox.TerminalRef", out,
                            [](base::RecordReader& r, TerminalRef& v) {
                              r.String("backend", v.Backend);
                              r.String("session_id", v.SessionID);
                              r.String("terminal_id", v.TerminalID);
                            });
}

}  // namespace nuvrel::sdk::sandbox
