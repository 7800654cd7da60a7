#pragma once
// PLAN: the model keeps an explicit plan for multi-step work. Each call
// replaces the whole plan; the tool only checks and trims the entries and
// hands them back, and the runtime turns a successful result into the
// session's plan.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "sdk/tool/tool.h"

namespace nuvrel::sdk::tool::builtin::plan {

inline constexpr char kName[] = "PLAN";

using Status = std::string;
inline constexpr char kStatusPending[] = "pending";
inline constexpr char kStatusInProgress[] = "in_progress";
inline constexpr char kStatusCompleted[] = "completed";

struct Entry {
  std::string Content{};
  plan::Status Status{};

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The call's arguments.
struct Args {
  std::string Explanation{};
  std::vector<Entry> Entries{};

  friend bool operator==(const Args&, const Args&) = default;
};

// Stateless: one instance serves any number of calls.
class Tool final : public tool::Tool {
 public:
  tool::Definition Definition() const override;
  // Validates the entries (blank content, an unknown status, or more than one
  // entry in progress fail the call) and answers with the trimmed plan.
  base::Result<tool::Result> Call(const base::Context& ctx, const tool::Call& call) override;
};

base::Json ToJson(const Entry& v);
base::Status FromJson(const base::Json& json, Entry& out);
// A missing or null "entries" is an empty list; unknown keys are ignored.
base::Status FromJson(const base::Json& json, Args& out);

}  // namespace nuvrel::sdk::tool::builtin::plan
