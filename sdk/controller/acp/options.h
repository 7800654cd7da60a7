#pragma once
// What a controlling agent can be steered with, in the controller's own
// records: its slash commands, session modes, configuration options and
// models, how lists from different moments are merged, how the model and the
// reasoning-effort option are found among the options, how a model id carries
// an effort as a "/effort" suffix, and how a wanted value is matched against
// what the agent offered. Every list returned is new; nothing is shared with
// the arguments, so a run can hand its lists out and replace them whole.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "acp/schema/session.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "sdk/controller/controller.h"

namespace nuvrel::sdk::controller::acp {

using ModelState = ::nuvrel::acp::schema::SessionModelState;
using ModeState = ::nuvrel::acp::schema::SessionModeState;
using ACPConfigOption = ::nuvrel::acp::schema::SessionConfigOption;

// ---------------------------------------------------------------------------
// Reading the agent's records

// A member of an object as text: a string trimmed, another value in its %v
// form trimmed; missing, null or no object give empty text.
std::string StringMapValue(const base::JSONMap& object, std::string_view key);
// The same rule for one value (an option's current value).
std::string StringFromACPValue(const base::Json& value);

// The command key: one leading "/" dropped, the first word, lower case.
std::string NormalizeACPCommandName(std::string_view name);
// Commands named by "name", "command", "id" or "title" (the first non-blank),
// described by "description" or "detail"; nameless and repeated keys dropped.
std::vector<ControllerCommand> ControllerCommandsFromACP(
    const std::vector<base::JSONMap>& commands);
// Every option, also one with a blank id; choices with a blank value dropped.
std::vector<ControllerConfigOption> ControllerConfigOptionsFromACP(
    const std::vector<ACPConfigOption>& options);
// The modes with a non-blank id, trimmed.
std::vector<ControllerMode> ControllerModesFromACP(const std::optional<ModeState>& state);

// A trimmed copy keeping the models with an id; none when nothing is left.
std::optional<ModelState> CloneACPSessionModelState(const std::optional<ModelState>& state);
// A copy (an empty state when none) whose current model is `model_id`, trimmed.
ModelState WithACPCurrentModelID(const std::optional<ModelState>& state, std::string_view model_id);

// ---------------------------------------------------------------------------
// Reasoning efforts

// One of "none", "minimal", "low", "medium", "high", "xhigh", "max" (any case,
// blanks ignored).
bool IsReasoningEffortValue(std::string_view value);
// "High" for "high" and so on; any other text trimmed, its case kept.
std::string ReasoningEffortDisplayName(std::string_view effort);

struct ModelEffort {
  std::string Model{};   // the base model id, trimmed
  std::string Effort{};  // lower case; empty when none
  bool OK = false;

  friend bool operator==(const ModelEffort&, const ModelEffort&) = default;
};

// "base/effort" splits at its last slash when that slash is neither the
// first nor the last character and an effort follows it; OK tells whether it
// did. Otherwise the trimmed id and no effort.
ModelEffort SplitACPModelIDEffort(std::string_view model_id);
// The current model of the state, split; OK when there is a current model.
ModelEffort SplitACPCurrentModelEffort(const std::optional<ModelState>& state);

// Lower-cased base model id -> its effort choices, in first-seen order.
using EffortChoicesByModel = std::map<std::string, std::vector<ControllerConfigChoice>>;
// Built from the models whose id carries an effort; none without models.
std::optional<EffortChoicesByModel> ControllerEffortChoicesByModelFromModels(
    const std::optional<ModelState>& state);
// A copy of the choices of one model (any case); empty when it has none.
std::vector<ControllerConfigChoice> ControllerEffortChoicesFromMap(
    const EffortChoicesByModel& choices, std::string_view model_id);
// The model id that selects `effort` for `model_id` (blank: the current
// model) when the agent offers efforts as model ids; none when it offers none.
std::optional<std::string> MatchACPModelIDForEffort(const std::optional<ModelState>& state,
                                                    std::string_view model_id,
                                                    std::string_view effort);

// ---------------------------------------------------------------------------
// The model and effort options

// Id, name, category and description, trimmed, joined by blanks, lower case.
std::string ControllerConfigOptionHaystack(const ControllerConfigOption& option);
// The rank of a model option (0: its id says so, 1: its text mentions a model
// and no reasoning or effort); none when it is no model option.
std::optional<int> MatchModelConfigOption(const ControllerConfigOption& option);
// The same for the effort option (0: its id, 1: its text mentions effort or
// reasoning).
std::optional<int> MatchEffortConfigOption(const ControllerConfigOption& option);
// The best-ranked option, the earlier on a tie; none when none matches.
std::optional<ControllerConfigOption> PickModelConfigOption(
    const std::vector<ControllerConfigOption>& options);
std::optional<ControllerConfigOption> PickEffortConfigOption(
    const std::vector<ControllerConfigOption>& options);
// The model option's current value, trimmed; empty without one.
std::string CurrentModelFromConfigOptions(const std::vector<ControllerConfigOption>& options);
// A copy whose model option holds `value` (trimmed) as its current value; a
// "model" option is appended when there is none. A blank value changes nothing.
std::vector<ControllerConfigOption> SetControllerConfigCurrentValue(
    const std::vector<ControllerConfigOption>& options, std::string_view value);

// The first choice whose value or name is `wanted` (any case, blanks ignored);
// the agent is sent the choice's own value, not the wanted text.
std::optional<ControllerConfigChoice> MatchControllerConfigChoice(
    const std::vector<ControllerConfigChoice>& choices, std::string_view wanted);
// The same over modes, by id or name.
std::optional<ControllerMode> MatchControllerMode(const std::vector<ControllerMode>& modes,
                                                  std::string_view wanted);

// ---------------------------------------------------------------------------
// Merging lists from different moments

// The base's choices, then incoming ones with a value not yet present (any
// case); an empty base takes the incoming list as it is.
std::vector<ControllerConfigChoice> MergeControllerConfigChoices(
    const std::vector<ControllerConfigChoice>& base,
    const std::vector<ControllerConfigChoice>& incoming);
// The update wins: non-blank incoming fields replace the base's, the current
// value is always replaced (also by an empty one), choices are merged.
ControllerConfigOption MergeControllerConfigOption(const ControllerConfigOption& base,
                                                   const ControllerConfigOption& incoming);
// Options matched by id (any case): matches merged in place, the rest appended.
std::vector<ControllerConfigOption> MergeControllerConfigOptions(
    const std::vector<ControllerConfigOption>& base,
    const std::vector<ControllerConfigOption>& incoming);
// What exists wins: only the base's blank fields take the fallback's.
ControllerConfigOption FillControllerConfigOption(const ControllerConfigOption& base,
                                                  const ControllerConfigOption& fallback);
std::vector<ControllerConfigOption> FillControllerConfigOptions(
    const std::vector<ControllerConfigOption>& base,
    const std::vector<ControllerConfigOption>& fallback);
// The base, then the incoming items whose key is new (a blank key always is).
std::vector<ControllerCommand> MergeControllerCommands(
    const std::vector<ControllerCommand>& base, const std::vector<ControllerCommand>& incoming);
std::vector<ControllerMode> MergeControllerModes(const std::vector<ControllerMode>& base,
                                                 const std::vector<ControllerMode>& incoming);

}  // namespace nuvrel::sdk::controller::acp
