#pragma once
// Records of a delegated child run: the agents offered for delegation, the
// requests that start and continue a child, the anchor that names it and the
// report on it, with the copies that trim them.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/time/time.h"

namespace nuvrel::sdk::delegation {

// The state of a child run.
using State = std::string;
inline constexpr char kStateRunning[] = "running";
inline constexpr char kStateCompleted[] = "completed";
inline constexpr char kStateFailed[] = "failed";
inline constexpr char kStateInterrupted[] = "interrupted";
inline constexpr char kStateCancelled[] = "cancelled";

// An agent offered for delegation.
struct Agent {
  std::string Name{};
  std::string Description{};  // what it is for, shown to the model

  friend bool operator==(const Agent&, const Agent&) = default;
};

// Starts a child.
struct Request {
  std::string Agent{};
  std::string Prompt{};

  friend bool operator==(const Request&, const Request&) = default;
};

// A follow-up prompt for a child that finished its previous one.
struct ContinueRequest {
  std::string Agent{};
  std::string Prompt{};
  // How long to wait for the child before reporting; zero or less reports at once.
  std::int64_t YieldTimeMS = 0;

  friend bool operator==(const ContinueRequest&, const ContinueRequest&) = default;
};

// Identifies a child.
struct Anchor {
  std::string TaskID{};     // the parent's task record for the child
  std::string SessionID{};  // the child's session
  std::string Agent{};
  std::string AgentID{};  // the runner's own id for the child

  friend bool operator==(const Anchor&, const Anchor&) = default;
};

// A report on a child. A report made while the child still runs has Running
// and Yielded set and no Result text.
struct Result {
  std::string TaskID{};
  delegation::State State{};
  bool Running = false;
  bool Yielded = false;  // the wait ran out before the child finished
  std::string OutputPreview{};
  std::string Result{};  // the final answer, once finished
  base::Time UpdatedAt{};

  friend bool operator==(const delegation::Result&, const delegation::Result&) = default;
};

// Name and description trimmed.
Agent NormalizeAgent(const Agent& agent);
// All four fields trimmed.
Anchor CloneAnchor(const Anchor& anchor);
// TaskID, State, OutputPreview and Result trimmed; flags and time unchanged.
Result CloneResult(const Result& result);

// Keys are left out when empty; "updated_at" is always written.
base::Json ToJson(const Agent& agent);
base::Json ToJson(const Request& request);
base::Json ToJson(const ContinueRequest& request);
base::Json ToJson(const Anchor& anchor);
base::Json ToJson(const Result& result);

// A failed decode leaves `out` as it was; fields without a JSON form come out empty.
base::Status FromJson(const base::Json& json, Agent& out);
base::Status FromJson(const base::Json& json, Request& out);
base::Status FromJson(const base::Json& json, ContinueRequest& out);
base::Status FromJson(const base::Json& json, Anchor& out);
base::Status FromJson(const base::Json& json, Result& out);

}  // namespace nuvrel::sdk::delegation
