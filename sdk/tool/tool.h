#pragma once
// The contract every tool implements: how it describes itself (Definition),
// how it is invoked (Call) and what it answers (Result), the observer that
// receives interim results while a call runs, the model's tool specs built
// from a tool list, and the copies through which these records cross package
// boundaries.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "sdk/model/message.h"
#include "sdk/model/request.h"

namespace nuvrel::sdk::tool {

class Observer;

// What a tool tells the model and the runtime about itself.
struct Definition {
  std::string Name{};         // upper-case words for the built-in tools ("BASH")
  std::string Description{};  // for the model
  base::JSONMap InputSchema{};
  base::JSONMap Metadata{};

  friend bool operator==(const Definition&, const Definition&) = default;
};

// One invocation.
struct Call {
  std::string ID{};  // the model's id of the call
  std::string Name{};
  std::string Input{};  // raw JSON: the arguments after raw-input wrapping
  // Per-call context from the runtime ("sandbox_constraints", "policy_metadata").
  base::JSONMap Metadata{};
  // Receives interim results of this call; not serialised.
  std::shared_ptr<tool::Observer> Observer{};

  friend bool operator==(const Call&, const Call&) = default;
};

// The answer of one call.
struct Result {
  std::string ID{};
  std::string Name{};
  // What the model receives; when empty the runtime sends Meta as one JSON part.
  std::vector<model::Part> Content{};
  base::JSONMap Meta{};  // the structured result, shown as the call's raw output
  bool IsError = false;
  base::JSONMap Metadata{};  // merged into the `_meta` of the tool-result event
};

class Tool {
 public:
  virtual ~Tool() = default;
  // Runs the call. A failure comes back as an error; the chat agent turns it
  // into an error result so the model sees it either way.
  virtual base::Result<tool::Result> Call(const base::Context& ctx, const tool::Call& call) = 0;
  virtual tool::Definition Definition() const = 0;
};

// Receives the interim results of a running call.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void ObserveToolResult(const Result& result) = 0;
};

// CloneDefinition of each present tool's definition, in order; null entries
// are skipped.
std::vector<Definition> Definitions(const std::vector<std::shared_ptr<Tool>>& tools);
// One "function" `ToolSpec` per definition: trimmed name and description, and the
// input schema's top-level entries as parameters (none for an empty schema).
std::vector<model::ToolSpec> ModelSpecs(const std::vector<std::shared_ptr<Tool>>& tools);

// Name and description trimmed.
Definition CloneDefinition(const Definition& definition);
// Name trimmed; the id is kept as it is and the observer is shared.
Call CloneCall(const Call& call);
// Name trimmed; id, flag and content kept as they are.
Result CloneResult(const Result& result);

// Keys are left out when empty; maps are written with sorted keys and the raw
// input as its exact bytes (null when it is not valid JSON). The observer has
// no JSON form and comes out empty. A failed decode leaves `out` as it was.
base::Json ToJson(const Definition& definition);
base::Json ToJson(const Call& call);
base::Json ToJson(const Result& result);

base::Status FromJson(const base::Json& json, Definition& out);
base::Status FromJson(const base::Json& json, Call& out);
base::Status FromJson(const base::Json& json, Result& out);

}  // namespace nuvrel::sdk::tool
