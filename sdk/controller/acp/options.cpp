/*
 * Converts the agent's ACP session records (commands, configuration options, modes, models) into
 * controller records, trimming text and dropping entries whose key is blank, and merges such lists
 * taken at different times. The kEfforts table decides, through FindEffort, when
 * SplitACPModelIDEffort cuts a "/effort" suffix off a model id; that split feeds the per-model
 * choice map and the search for the id that selects an effort. PickIndex with the two Match
 * functions ranks options to find the model and effort options, and
 * SetControllerConfigCurrentValue uses the same ranking. CombineOptions serves option merge and
 * fill, MergeByKey serves commands and modes.
 */
#include "sdk/controller/acp/options.h"

#include <array>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "sdk/internal/acputil/acputil.h"

namespace nuvrel::sdk::controller::acp {
namespace {

using base::Json;
using internal::acputil::FirstNonBlank;

// Pairs the value an effort is sent and compared as with the name shown for it.
struct Effort {
  std::string_view value;
  std::string_view display;
};
// Values are lower case because lookups compare against a trimmed, lower-cased key; display names
// capitalize only the first letter, so "xhigh" shows as "Xhigh".
constexpr std::array<Effort, 7> kEfforts = {{{"none", "None"},
                                             {"minimal", "Minimal"},
                                             {"low", "Low"},
                                             {"medium", "Medium"},
                                             {"high", "High"},
                                             {"xhigh", "Xhigh"},
                                             {"max", "Max"}}};

// Linear scan of the seven entries; the pointer returned points into the static table and stays
// valid for the whole program, and unknown or blank text gives null.
const Effort* FindEffort(std::string_view value) {
  std::string key = base::ToLower(base::TrimSpace(value));
  for (const auto& effort : kEfforts) {
    if (effort.value == key) return &effort;
  }
  return nullptr;
}

// The normal form for every case-insensitive key in this file: " Model " and "model" both give
// "model".
std::string Key(std::string_view text) {
  return base::ToLower(base::TrimSpace(text));
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Exact comparison, so callers pass an already normalized value.
bool OneOf(std::string_view value, std::initializer_list<std::string_view> set) {
  for (std::string_view item : set) {
    if (value == item) return true;
  }
  return false;
}

// The index of the lowest-ranked matching option, the earlier on a tie.
template <typename Match>
std::optional<size_t> PickIndex(const std::vector<ControllerConfigOption>& options, Match match) {
  // best_rank is only read once best is set, so its start value never decides a result.
  std::optional<size_t> best;
  int best_rank = 0;
  for (size_t i = 0; i < options.size(); ++i) {
    std::optional<int> rank = match(options[i]);
    // Strict less-than keeps the earlier option on equal rank: ranks 1, none, 1 pick index 0,
    // while ranks 1, none, 0 pick index 2.
    if (rank && (!best || *rank < best_rank)) {
      best = i;
      best_rank = *rank;
    }
  }
  return best;
}

// The option list procedure merge and fill share: the base in order, each
// incoming option combined into the base option of the same id (any case) or
// appended, an appended one taking later options of its id.
template <typename Combine>
std::vector<ControllerConfigOption> CombineOptions(
    const std::vector<ControllerConfigOption>& base,
    const std::vector<ControllerConfigOption>& incoming, Combine combine) {
  // An empty side returns the other list as it is, so repeated ids inside that list are not
  // combined.
  if (incoming.empty()) return base;
  if (base.empty()) return incoming;
  std::vector<ControllerConfigOption> out = base;
  // Maps each base id's key to its position; blank ids are left out so nothing can match them, and
  // a repeated base id maps to its last position.
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < out.size(); ++i) {
    if (std::string key = Key(out[i].ID); !key.empty()) index[key] = i;
  }
  for (const auto& option : incoming) {
    std::string key = Key(option.ID);
    // A blank incoming id never finds an entry, since none is indexed, and falls through to the
    // append.
    if (auto it = index.find(key); !key.empty() && it != index.end()) {
      // The combined option replaces the base entry in place, so base order is kept.
      out[it->second] = combine(out[it->second], option);
      continue;
    }
    out.push_back(option);
    // Registering the appended option lets a later incoming option with the same id combine into
    // it: incoming "fast" then "Fast" end as one option.
    if (!key.empty()) index[key] = out.size() - 1;
  }
  return out;
}

// The base, then incoming items whose key is new; a blank key is always new.
template <typename T, typename KeyOf>
std::vector<T> MergeByKey(const std::vector<T>& base, const std::vector<T>& incoming,
                          KeyOf key_of) {
  if (base.empty()) return incoming;
  if (incoming.empty()) return base;
  std::vector<T> out = base;
  std::set<std::string> seen;
  // A blank base key is inserted too, but the check below lets blank incoming keys through anyway.
  for (const auto& item : base) seen.insert(key_of(item));
  for (const auto& item : incoming) {
    std::string key = key_of(item);
    // A failed insert means the key is already present, from the base or an earlier incoming item,
    // so the first copy wins.
    if (!key.empty() && !seen.insert(key).second) continue;
    out.push_back(item);
  }
  return out;
}

}  // namespace

std::string StringMapValue(const base::JSONMap& object, std::string_view key) {
  // Anything that is not a JSON object, such as a default map, reads as having no members.
  const Json& value = object.Get();
  if (!value.is_object()) return "";
  auto it = value.find(key);
  if (it == value.end()) return "";
  // A member present but holding null also gives empty text, through StringFromACPValue.
  return StringFromACPValue(*it);
}

std::string StringFromACPValue(const Json& value) {
  if (value.is_null()) return "";
  // Strings are only trimmed: " gpt-5 " gives "gpt-5".
  if (value.is_string()) return base::TrimSpace(value.get<std::string>());
  // Other kinds go through the shared text form; the tests show 42.0 as "42", true as "true" and
  // ["a",1] as "[a 1]".
  return base::TrimSpace(internal::acputil::DefaultText(value));
}

// Only one slash is removed, so "//x" gives "/x"; the rest is split into words and the first kept,
// so "/Review Now please" gives "review" and a lone "/" gives empty text.
std::string NormalizeACPCommandName(std::string_view name) {
  std::string trimmed = base::TrimSpace(name);
  std::string_view rest = trimmed;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  std::vector<std::string> words = base::Fields(rest);
  if (words.empty()) return "";
  return Key(words.front());
}

std::vector<ControllerCommand> ControllerCommandsFromACP(
    const std::vector<base::JSONMap>& commands) {
  std::vector<ControllerCommand> out;
  std::set<std::string> seen;
  for (const auto& command : commands) {
    // The first non-blank of name, command, id and title names the command: {"name":"
    // ","id":"Plan"} gives "plan".
    std::string name = NormalizeACPCommandName(
        FirstNonBlank({StringMapValue(command, "name"), StringMapValue(command, "command"),
                       StringMapValue(command, "id"), StringMapValue(command, "title")}));
    // Repeats are judged on the normalized key, so "/Review Now" and "review" collide and only the
    // earlier entry is kept.
    if (name.empty() || !seen.insert(name).second) continue;
    // The description falls back from "description" to "detail"; non-string values read as text.
    out.push_back({.Name = name,
                   .Description = FirstNonBlank({StringMapValue(command, "description"),
                                                 StringMapValue(command, "detail")})});
  }
  return out;
}

std::vector<ControllerConfigOption> ControllerConfigOptionsFromACP(
    const std::vector<ACPConfigOption>& options) {
  std::vector<ControllerConfigOption> out;
  out.reserve(options.size());
  // Options are kept even with a blank id, so the output has one entry per input option, in input
  // order.
  for (const auto& option : options) {
    // The current value goes through StringFromACPValue, so null gives empty text and a number or
    // boolean its text form.
    ControllerConfigOption converted{.ID = base::TrimSpace(option.ID),
                                     .Name = base::TrimSpace(option.Name),
                                     .Type = base::TrimSpace(option.Type),
                                     .Category = base::TrimSpace(option.Category),
                                     .Description = base::TrimSpace(option.Description),
                                     .CurrentValue = StringFromACPValue(option.CurrentValue.Get())};
    for (const auto& choice : option.Options) {
      std::string value = base::TrimSpace(choice.Value);
      // Matching and merging key choices on their value, so a choice without one is skipped.
      if (value.empty()) continue;
      converted.Options.push_back({.Value = value,
                                   .Name = base::TrimSpace(choice.Name),
                                   .Description = base::TrimSpace(choice.Description)});
    }
    out.push_back(std::move(converted));
  }
  return out;
}

std::vector<ControllerMode> ControllerModesFromACP(const std::optional<ModeState>& state) {
  std::vector<ControllerMode> out;
  if (!state) return out;
  for (const auto& mode : state->AvailableModes) {
    std::string id = base::TrimSpace(mode.ID);
    // Modes are keyed by id for matching and merging, so a blank-id mode is dropped even when it
    // has a name.
    if (id.empty()) continue;
    out.push_back({.ID = id,
                   .Name = base::TrimSpace(mode.Name),
                   .Description = base::TrimSpace(mode.Description)});
  }
  return out;
}

std::optional<ModelState> CloneACPSessionModelState(const std::optional<ModelState>& state) {
  if (!state) return std::nullopt;
  // The current id is kept, trimmed, even when no listed model carries it.
  ModelState out{.CurrentModelID = base::TrimSpace(state->CurrentModelID)};
  for (const auto& model : state->AvailableModels) {
    std::string id = base::TrimSpace(model.ModelID);
    if (id.empty()) continue;
    out.AvailableModels.push_back({.ModelID = id,
                                   .Name = base::TrimSpace(model.Name),
                                   .Description = base::TrimSpace(model.Description)});
  }
  // A state with neither a current id nor any model with an id counts as none.
  if (out.CurrentModelID.empty() && out.AvailableModels.empty()) return std::nullopt;
  return out;
}

ModelState WithACPCurrentModelID(const std::optional<ModelState>& state,
                                 std::string_view model_id) {
  // value_or turns a missing or emptied state into an empty one, so the result always exists, even
  // for a blank model_id.
  ModelState out = CloneACPSessionModelState(state).value_or(ModelState{});
  out.CurrentModelID = base::TrimSpace(model_id);
  return out;
}

bool IsReasoningEffortValue(std::string_view value) {
  return FindEffort(value) != nullptr;
}

std::string ReasoningEffortDisplayName(std::string_view effort) {
  if (const Effort* known = FindEffort(effort)) return std::string(known->display);
  return base::TrimSpace(effort);
}

ModelEffort SplitACPModelIDEffort(std::string_view model_id) {
  std::string id = base::TrimSpace(model_id);
  // rfind takes the last slash, so "openrouter/openai/gpt-5/max" splits into
  // "openrouter/openai/gpt-5" and "max".
  size_t slash = id.rfind('/');
  // A slash at the start or end leaves the id whole: "/high" and "gpt-5/" come back unsplit with
  // OK false.
  if (slash != std::string::npos && slash != 0 && slash + 1 != id.size()) {
    // The tail is trimmed and lower-cased before the check, so "gpt-5/  XHigh  " gives effort
    // "xhigh".
    std::string effort = Key(std::string_view(id).substr(slash + 1));
    if (IsReasoningEffortValue(effort)) {
      // The base part is trimmed again, so "gpt-5 /low" gives model "gpt-5".
      return {.Model = base::TrimSpace(std::string_view(id).substr(0, slash)),
              .Effort = effort,
              .OK = true};
    }
  }
  // A tail that is no effort, as in "openai/gpt-5", leaves the whole trimmed id as the model.
  return {.Model = id};
}

ModelEffort SplitACPCurrentModelEffort(const std::optional<ModelState>& state) {
  if (!state) return {};
  ModelEffort split = SplitACPModelIDEffort(state->CurrentModelID);
  if (split.OK) return split;
  // Unlike the plain split, OK here only needs a non-blank current id: " m " gives {"m", "",
  // true}, while an empty id keeps OK false.
  split.OK = !split.Model.empty();
  return split;
}

std::optional<EffortChoicesByModel> ControllerEffortChoicesByModelFromModels(
    const std::optional<ModelState>& state) {
  // No state or no models gives none; models that carry no effort give an empty map instead.
  if (!state || state->AvailableModels.empty()) return std::nullopt;
  EffortChoicesByModel out;
  for (const auto& model : state->AvailableModels) {
    ModelEffort split = SplitACPModelIDEffort(model.ModelID);
    // Plain ids are skipped; the map only records efforts offered as suffixes.
    if (!split.OK || split.Model.empty()) continue;
    // Keys are the lower-cased base, so "GPT-5/high" and "gpt-5/LOW" land in one list.
    auto& choices = out[base::ToLower(split.Model)];
    bool known = false;
    // Efforts are already lower case from the split, so exact comparison finds repeats; a repeat
    // keeps the first entry and its description.
    for (const auto& choice : choices) known = known || choice.Value == split.Effort;
    if (known) continue;
    choices.push_back({.Value = split.Effort,
                       .Name = ReasoningEffortDisplayName(split.Effort),
                       .Description = base::TrimSpace(model.Description)});
  }
  return out;
}

std::vector<ControllerConfigChoice> ControllerEffortChoicesFromMap(
    const EffortChoicesByModel& choices, std::string_view model_id) {
  // The lookup key is trimmed and folded like the map's keys; a blank id returns nothing rather
  // than looking up an empty key.
  std::string key = Key(model_id);
  if (key.empty()) return {};
  auto it = choices.find(key);
  if (it == choices.end()) return {};
  return it->second;
}

std::optional<std::string> MatchACPModelIDForEffort(const std::optional<ModelState>& state,
                                                    std::string_view model_id,
                                                    std::string_view effort) {
  if (!state) return std::nullopt;
  std::string model = base::TrimSpace(model_id);
  // A blank model takes the current model's base: with current "gpt-5/low" it becomes "gpt-5".
  if (model.empty()) model = SplitACPCurrentModelEffort(state).Model;
  std::string wanted = Key(effort);
  if (model.empty() || wanted.empty()) return std::nullopt;
  // A model that already carries an effort is returned as given when that effort is the wanted
  // one, without checking the available list, and otherwise yields none: "gpt-5/max" for "Max"
  // returns "gpt-5/max".
  if (ModelEffort own = SplitACPModelIDEffort(model); own.OK) {
    if (own.Effort == wanted && !own.Model.empty()) return model;
    return std::nullopt;
  }
  // Otherwise the first listed id whose base equals the model in any case and whose effort is
  // wanted is returned trimmed in the agent's case: "gpt-5" with "high" finds " GPT-5/High " and
  // returns "GPT-5/High".
  for (const auto& available : state->AvailableModels) {
    ModelEffort split = SplitACPModelIDEffort(available.ModelID);
    if (split.OK && base::EqualFold(split.Model, model) && split.Effort == wanted) {
      return base::TrimSpace(available.ModelID);
    }
  }
  return std::nullopt;
}

std::string ControllerConfigOptionHaystack(const ControllerConfigOption& option) {
  // Type and current value are left out, so an option whose current value is "model" is not taken
  // for a model option by its text.
  return base::ToLower(base::TrimSpace(option.ID) + " " + base::TrimSpace(option.Name) + " " +
                       base::TrimSpace(option.Category) + " " +
                       base::TrimSpace(option.Description));
}

std::optional<int> MatchModelConfigOption(const ControllerConfigOption& option) {
  // An exact id scores best; the id is trimmed and folded first, so " Model " and "MODEL_ID"
  // count.
  if (OneOf(Key(option.ID), {"model", "model_id", "modelid"})) return 0;
  std::string text = ControllerConfigOptionHaystack(option);
  // A mention of "reason", which also covers "reasoning", or of "effort" rules out a text-only
  // match, so an effort option that mentions models is not taken as the model option; the id match
  // above skips this check.
  if (Contains(text, "model") && !Contains(text, "reason") && !Contains(text, "effort")) return 1;
  return std::nullopt;
}

std::optional<int> MatchEffortConfigOption(const ControllerConfigOption& option) {
  if (OneOf(Key(option.ID), {"effort", "reasoning", "reasoningeffort", "reasoning_effort"})) {
    return 0;
  }
  std::string text = ControllerConfigOptionHaystack(option);
  // No exclusion here, so one option can rank as both: id "model" with "reasoning" in its
  // description is model rank 0 and effort rank 1.
  if (Contains(text, "effort") || Contains(text, "reasoning")) return 1;
  return std::nullopt;
}

std::optional<ControllerConfigOption> PickModelConfigOption(
    const std::vector<ControllerConfigOption>& options) {
  auto index = PickIndex(options, MatchModelConfigOption);
  if (!index) return std::nullopt;
  return options[*index];
}

std::optional<ControllerConfigOption> PickEffortConfigOption(
    const std::vector<ControllerConfigOption>& options) {
  auto index = PickIndex(options, MatchEffortConfigOption);
  if (!index) return std::nullopt;
  return options[*index];
}

std::string CurrentModelFromConfigOptions(const std::vector<ControllerConfigOption>& options) {
  auto option = PickModelConfigOption(options);
  // Trimmed here because a stored value may still carry blanks, such as " gpt-5 ".
  return option ? base::TrimSpace(option->CurrentValue) : "";
}

std::vector<ControllerConfigOption> SetControllerConfigCurrentValue(
    const std::vector<ControllerConfigOption>& options, std::string_view value) {
  // The copy comes first so the argument is never changed, also on the blank-value path.
  std::vector<ControllerConfigOption> out = options;
  std::string current = base::TrimSpace(value);
  if (current.empty()) return out;
  // The same ranking as PickModelConfigOption chooses the option to write, so
  // CurrentModelFromConfigOptions on the result returns the value just set.
  if (auto index = PickIndex(out, MatchModelConfigOption)) {
    out[*index].CurrentValue = current;
    return out;
  }
  // With no model option present, the appended one is the only match, and its id "model" ranks 0
  // on a later pick.
  out.push_back({.ID = "model",
                 .Name = "Model",
                 .Type = "select",
                 .Category = "model",
                 .CurrentValue = current});
  return out;
}

std::optional<ControllerConfigChoice> MatchControllerConfigChoice(
    const std::vector<ControllerConfigChoice>& choices, std::string_view wanted) {
  std::string want = base::TrimSpace(wanted);
  if (want.empty()) return std::nullopt;
  for (const auto& choice : choices) {
    std::string value = base::TrimSpace(choice.Value);
    // A choice without a value is skipped even when its name matches.
    if (value.empty()) continue;
    // Value and name are tested together per choice, so list order decides: a later choice whose
    // name equals an earlier choice's value never wins for that text.
    if (base::EqualFold(value, want) || base::EqualFold(base::TrimSpace(choice.Name), want)) {
      return choice;
    }
  }
  return std::nullopt;
}

std::optional<ControllerMode> MatchControllerMode(const std::vector<ControllerMode>& modes,
                                                  std::string_view wanted) {
  std::string want = base::TrimSpace(wanted);
  if (want.empty()) return std::nullopt;
  for (const auto& mode : modes) {
    std::string id = base::TrimSpace(mode.ID);
    // Modes without an id are skipped even when their name matches.
    if (id.empty()) continue;
    if (base::EqualFold(id, want) || base::EqualFold(base::TrimSpace(mode.Name), want)) {
      return mode;
    }
  }
  return std::nullopt;
}

std::vector<ControllerConfigChoice> MergeControllerConfigChoices(
    const std::vector<ControllerConfigChoice>& base,
    const std::vector<ControllerConfigChoice>& incoming) {
  // Only an empty base returns incoming unchanged, blanks included; an empty incoming just yields
  // a copy of the base.
  if (base.empty()) return incoming;
  std::vector<ControllerConfigChoice> out = base;
  std::set<std::string> seen;
  // Blank base values stay in the output and put an empty key in seen.
  for (const auto& choice : base) seen.insert(Key(choice.Value));
  for (const auto& choice : incoming) {
    std::string key = Key(choice.Value);
    // Blank incoming values are dropped, unlike blank keys in MergeByKey: base "High", "low" with
    // incoming " high ", " ", "max", "MAX" gains only "max".
    if (key.empty() || !seen.insert(key).second) continue;
    out.push_back(choice);
  }
  return out;
}

ControllerConfigOption MergeControllerConfigOption(const ControllerConfigOption& base,
                                                   const ControllerConfigOption& incoming) {
  ControllerConfigOption out = base;
  // take ignores a blank update and stores a used update trimmed.
  auto take = [](std::string& field, std::string_view update) {
    if (std::string value = base::TrimSpace(update); !value.empty()) field = std::move(value);
  };
  // The id is replaced too, so base "model" merged with incoming " MODEL " becomes "MODEL".
  take(out.ID, incoming.ID);
  take(out.Name, incoming.Name);
  take(out.Type, incoming.Type);
  take(out.Category, incoming.Category);
  take(out.Description, incoming.Description);
  // Assigned without the blank check, so an update with no value clears the current value.
  out.CurrentValue = base::TrimSpace(incoming.CurrentValue);
  // The base's choices come first and keep their spelling.
  out.Options = MergeControllerConfigChoices(base.Options, incoming.Options);
  return out;
}

std::vector<ControllerConfigOption> MergeControllerConfigOptions(
    const std::vector<ControllerConfigOption>& base,
    const std::vector<ControllerConfigOption>& incoming) {
  return CombineOptions(base, incoming, MergeControllerConfigOption);
}

ControllerConfigOption FillControllerConfigOption(const ControllerConfigOption& base,
                                                  const ControllerConfigOption& fallback) {
  ControllerConfigOption out = base;
  // A field counts as blank after trimming, but a non-blank base field is kept untrimmed, so "
  // keep " survives.
  auto fill = [](std::string& field, std::string_view other) {
    if (base::TrimSpace(field).empty()) field = base::TrimSpace(other);
  };
  fill(out.ID, fallback.ID);
  fill(out.Name, fallback.Name);
  fill(out.Type, fallback.Type);
  fill(out.Category, fallback.Category);
  fill(out.Description, fallback.Description);
  // Unlike merge, the current value is also only filled, so a set value is never overwritten.
  fill(out.CurrentValue, fallback.CurrentValue);
  // Choices combine as in merge: the base's first, then fallback values not yet present.
  out.Options = MergeControllerConfigChoices(base.Options, fallback.Options);
  return out;
}

std::vector<ControllerConfigOption> FillControllerConfigOptions(
    const std::vector<ControllerConfigOption>& base,
    const std::vector<ControllerConfigOption>& fallback) {
  return CombineOptions(base, fallback, FillControllerConfigOption);
}

std::vector<ControllerCommand> MergeControllerCommands(
    const std::vector<ControllerCommand>& base, const std::vector<ControllerCommand>& incoming) {
  return MergeByKey(base, incoming, [](const ControllerCommand& command) {
    // Keys come from the command-name normalizer, so "/Review" repeats "review", and a blank name
    // gives an empty key that is always appended.
    return NormalizeACPCommandName(command.Name);
  });
}

std::vector<ControllerMode> MergeControllerModes(const std::vector<ControllerMode>& base,
                                                 const std::vector<ControllerMode>& incoming) {
  // Modes repeat when their ids match after trimming and folding case.
  return MergeByKey(base, incoming, [](const ControllerMode& mode) { return Key(mode.ID); });
}

}  // namespace nuvrel::sdk::controller::acp
