#include "sdk/sandbox/terminal_ref.h"

#include <nlohmann/json.hpp>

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

base::Status FromJson(const base::Json& json, TerminalRef& out) {
  if (auto ok = base::CheckObject(json, "sandbox.TerminalRef"); !ok) return ok;
  TerminalRef ref;
  auto backend = base::GetString(json, "backend");
  if (!backend) return std::unexpected(backend.error());
  auto session_id = base::GetString(json, "session_id");
  if (!session_id) return std::unexpected(session_id.error());
  auto terminal_id = base::GetString(json, "terminal_id");
  if (!terminal_id) return std::unexpected(terminal_id.error());
  ref.Backend = std::move(*backend);
  ref.SessionID = std::move(*session_id);
  ref.TerminalID = std::move(*terminal_id);
  out = std::move(ref);
  return base::Ok();
}

}  // namespace nuvrel::sdk::sandbox
