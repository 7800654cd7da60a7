#pragma once
// The name of a background command's terminal inside a sandbox backend, as task
// records carry it.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/errors/errors.h"
#include "base/json/json.h"

namespace nuvrel::sdk::sandbox {

struct TerminalRef {
  std::string Backend{};     // "host", "seatbelt", "bwrap", ...
  std::string SessionID{};   // the background sandbox session
  std::string TerminalID{};  // its terminal

  friend bool operator==(const TerminalRef&, const TerminalRef&) = default;
};

// A copy with all three fields trimmed.
TerminalRef CloneTerminalRef(const TerminalRef& ref);

// Each key is left out when empty, so an empty reference is `{}`.
base::Json ToJson(const TerminalRef& ref);
base::Status FromJson(const base::Json& json, TerminalRef& out);

}  // namespace nuvrel::sdk::sandbox
