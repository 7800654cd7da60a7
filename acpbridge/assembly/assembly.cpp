/*
 * Turns the modes and config options of a resolved plugin assembly into the mode and config
 * providers an ACP client talks to. ProvidersFromAssembly trims and fills in the entries and
 * builds one provider for each non-empty list; both providers share an Owner that holds the
 * session service and the trimmed app and user names. Each provider checks a requested change
 * against its kept entries. It then writes the change into the session's state through UpdateState
 * or, with no session service, into its own map guarded by a shared mutex. Reads take the stored
 * choice and fall back to the default when no valid choice is stored.
 */
#include "acpbridge/assembly/assembly.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/agent.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"

namespace nuvrel::acpbridge::assembly {

namespace {

namespace schema = acp::schema;
using base::TrimSpace;
using sdk::session::SessionRef;
using Values = std::map<std::string, std::string>;

// Wraps a fixed message; the errors that name a value use base::Errorf with %q instead.
base::Error errorf(const char* message) {
  return base::Error::New(message);
}

// The reference the session service is addressed with: the provider's names
// fill in what the caller left empty.
struct Owner {
  std::shared_ptr<sdk::session::Service> sessions;
  std::string app_name;
  std::string user_id;

  // Normalises the reference first, then fills only the names the caller left empty, so a session
  // that carries its own app and user names keeps them.
  SessionRef refFor(const SessionRef& ref) const {
    SessionRef out = sdk::session::NormalizeSessionRef(ref);
    if (out.AppName.empty()) out.AppName = app_name;
    if (out.UserID.empty()) out.UserID = user_id;
    return out;
  }
  // Used for requests that carry just a session id; the workspace key is always left empty here.
  SessionRef refFor(std::string_view session_id) const {
    return SessionRef{.AppName = app_name,
                      .UserID = user_id,
                      .SessionID = std::string(session_id),
                      .WorkspaceKey = ""};
  }
};

// Serves the kept modes and reads the current mode back on every call instead of caching it, so a
// second provider over the same session service sees the same choice.
class modeProvider final : public providers::ModeProvider {
 public:
  modeProvider(std::vector<schema::SessionMode> modes, std::string default_id, Owner owner)
      : available_(std::move(modes)),
        default_id_(std::move(default_id)),
        owner_(std::move(owner)) {}

  // Returns no state at all when no mode was kept. Otherwise it returns the stored mode id, or the
  // default when none is stored.
  base::Result<std::optional<schema::SessionModeState>> SessionModes(
      const base::Context& ctx, const sdk::session::Session& session) override {
    if (available_.empty()) return std::nullopt;
    auto current = currentModeID(ctx, session.Ref());
    // A failed state read is passed on instead of being hidden behind the default.
    if (!current) return std::unexpected(current.error());
    return schema::SessionModeState{.AvailableModes = available_,
                                    .CurrentModeID = current->empty() ? default_id_ : *current};
  }

  base::Result<schema::SetSessionModeResponse> SetSessionMode(
      const base::Context& ctx, const schema::SetSessionModeRequest& request) override {
    if (available_.empty()) return std::unexpected(acp::ErrCapabilityUnsupported);
    const std::string session_id = TrimSpace(request.SessionID);
    const std::string mode_id = TrimSpace(request.ModeID);
    if (session_id.empty())
      return std::unexpected(errorf("acpbridge/assembly: session id is required"));
    if (mode_id.empty()) return std::unexpected(errorf("acpbridge/assembly: mode id is required"));
    bool offered = false;
    // The match is exact and case-sensitive: with "Default" offered, "default" is rejected, even
    // though picking the default at build time ignores case.
    for (const auto& mode : available_) offered = offered || mode.ID == mode_id;
    if (!offered)
      return std::unexpected(base::Errorf("acpbridge/assembly: mode %q not found", mode_id));
    // With a session service the choice goes only into the session state, and the memory map is
    // never written.
    if (owner_.sessions) {
      auto status = owner_.sessions->UpdateState(
          ctx, owner_.refFor(session_id),
          [&mode_id](const base::Json& state) -> base::Result<base::Json> {
            return sdk::plugin::SetCurrentModeID(state, mode_id);
          });
      if (!status) return std::unexpected(status.error());
    } else {
      // Exclusive lock for the write; currentModeID takes a shared lock on the same mutex for its
      // reads.
      std::unique_lock lock(mu_);
      current_[session_id] = mode_id;
    }
    return schema::SetSessionModeResponse{};
  }

 private:
  // A blank session id yields an empty string, which SessionModes turns into the default mode.
  base::Result<std::string> currentModeID(const base::Context& ctx, const SessionRef& ref) {
    const std::string session_id = TrimSpace(ref.SessionID);
    if (session_id.empty()) return std::string();
    if (!owner_.sessions) {
      std::shared_lock lock(mu_);
      auto it = current_.find(session_id);
      return it == current_.end() ? std::string() : TrimSpace(it->second);
    }
    auto state = owner_.sessions->SnapshotState(ctx, owner_.refFor(ref));
    if (!state) return std::unexpected(state.error());
    // State that is not an object, or that lacks a string under the mode key, counts as no choice
    // rather than an error.
    if (!state->is_object()) return std::string();
    auto it = state->find(sdk::plugin::kStateCurrentModeID);
    if (it == state->end() || !it->is_string()) return std::string();
    return TrimSpace(it->get<std::string>());
  }

  const std::vector<schema::SessionMode> available_;
  const std::string default_id_;
  const Owner owner_;
  std::shared_mutex mu_;
  std::map<std::string, std::string> current_;  // by session id, without a session service
};

// Serves the kept config options as select options. Like modeProvider, it keeps each choice either
// in the session state or in its own map for each session.
class configProvider final : public providers::ConfigProvider {
 public:
  configProvider(std::vector<sdk::plugin::ConfigOption> configs, Owner owner)
      : configs_(std::move(configs)), owner_(std::move(owner)) {}

  base::Result<std::vector<schema::SessionConfigOption>> SessionConfigOptions(
      const base::Context& ctx, const sdk::session::Session& session) override {
    // When no option was kept, reading gives an empty list rather than an error; only setting a
    // value reports ErrCapabilityUnsupported.
    if (configs_.empty()) return std::vector<schema::SessionConfigOption>{};
    auto values = currentValues(ctx, session.Ref());
    if (!values) return std::unexpected(values.error());
    return renderOptions(*values);
  }

  base::Result<schema::SetSessionConfigOptionResponse> SetSessionConfigOption(
      const base::Context& ctx, const schema::SetSessionConfigOptionRequest& request) override {
    if (configs_.empty()) return std::unexpected(acp::ErrCapabilityUnsupported);
    const std::string session_id = TrimSpace(request.SessionID);
    const std::string config_id = TrimSpace(request.ConfigID);
    if (session_id.empty())
      return std::unexpected(errorf("acpbridge/assembly: session id is required"));
    if (config_id.empty())
      return std::unexpected(errorf("acpbridge/assembly: config id is required"));
    // The value's type is checked before the config id is looked up, so a non-string value for an
    // unknown id reports the type error.
    if (!request.Value->is_string()) {
      return std::unexpected(
          base::Errorf("acpbridge/assembly: config value for %q must be a string", config_id));
    }
    const sdk::plugin::ConfigOption* option = nullptr;
    for (const auto& config : configs_) {
      if (config.ID == config_id) {
        option = &config;
        break;
      }
    }
    if (option == nullptr) {
      return std::unexpected(base::Errorf("acpbridge/assembly: config %q not found", config_id));
    }
    // The value is trimmed before the comparison, so " a " matches the choice "a"; the match
    // itself stays case-sensitive.
    const std::string value = TrimSpace(request.Value->get<std::string>());
    bool valid = false;
    for (const auto& choice : option->Options) valid = valid || choice.Value == value;
    if (!valid) {
      return std::unexpected(
          base::Errorf("acpbridge/assembly: invalid value %q for config %q", value, config_id));
    }
    Values values;
    if (owner_.sessions) {
      const SessionRef ref = owner_.refFor(session_id);
      auto status = owner_.sessions->UpdateState(
          ctx, ref, [&](const base::Json& state) -> base::Result<base::Json> {
            return sdk::plugin::SetCurrentConfigValue(state, config_id, value);
          });
      if (!status) return std::unexpected(status.error());
      // Reads the whole stored map back after the update, so the response shows every option's
      // current value as the store now holds it, not only the one just set.
      auto read = currentValues(ctx, ref);
      if (!read) return std::unexpected(read.error());
      values = std::move(*read);
    } else {
      std::unique_lock lock(mu_);
      // operator[] creates the session's map on its first write; the response is built from a copy
      // taken while the lock is held.
      Values& session_values = current_[session_id];
      session_values[config_id] = value;
      values = session_values;
    }
    return schema::SetSessionConfigOptionResponse{.ConfigOptions = renderOptions(values)};
  }

 private:
  base::Result<Values> currentValues(const base::Context& ctx, const SessionRef& ref) {
    const std::string session_id = TrimSpace(ref.SessionID);
    if (session_id.empty()) return Values{};
    if (!owner_.sessions) {
      std::shared_lock lock(mu_);
      auto it = current_.find(session_id);
      return it == current_.end() ? Values{} : it->second;
    }
    auto state = owner_.sessions->SnapshotState(ctx, owner_.refFor(ref));
    if (!state) return std::unexpected(state.error());
    // A state with no readable config values yields an empty map, so every option renders its
    // default.
    return sdk::plugin::CurrentConfigValues(*state).value_or(Values{});
  }

  // Renders every kept option in assembly order, each starting from its default. For example, a
  // stored "retired" for model, whose choices are "a" and "b", still renders as "b", because no
  // choice matches it.
  std::vector<schema::SessionConfigOption> renderOptions(const Values& values) const {
    std::vector<schema::SessionConfigOption> out;
    for (const auto& config : configs_) {
      schema::SessionConfigOption option{.Type = "select",
                                         .ID = config.ID,
                                         .Name = config.Name,
                                         .Description = config.Description,
                                         .Category = config.Category,
                                         .CurrentValue = base::Json(config.DefaultValue),
                                         .Options = {}};
      auto it = values.find(config.ID);
      const std::string chosen = it == values.end() ? "" : TrimSpace(it->second);
      for (const auto& choice : config.Options) {
        // A stored value no longer offered shows the default.
        if (choice.Value == chosen) option.CurrentValue = base::Json(chosen);
        option.Options.push_back(schema::SessionConfigSelectOption{
            .Value = choice.Value, .Name = choice.Name, .Description = choice.Description});
      }
      out.push_back(std::move(option));
    }
    return out;
  }

  const std::vector<sdk::plugin::ConfigOption> configs_;
  const Owner owner_;
  std::shared_mutex mu_;
  std::map<std::string, Values> current_;  // by session id, without a session service
};

// Skips entries whose trimmed id is empty and names a mode by its id when its name is blank.
std::shared_ptr<providers::ModeProvider> newModeProvider(
    const std::vector<sdk::plugin::ModeConfig>& configs, const Owner& owner) {
  std::vector<schema::SessionMode> modes;
  std::string default_id;
  for (const auto& config : configs) {
    std::string id = TrimSpace(config.ID);
    if (id.empty()) continue;
    std::string name = TrimSpace(config.Name);
    if (name.empty()) name = id;
    // The first kept id becomes the default unless an id equals "default" ignoring case, and then
    // the last such id wins: for "default", "x", "DEFAULT" the default is "DEFAULT".
    if (default_id.empty() || base::ToLower(id) == "default") default_id = id;
    modes.push_back(
        schema::SessionMode{.ID = id, .Name = name, .Description = TrimSpace(config.Description)});
  }
  return std::make_shared<modeProvider>(std::move(modes), std::move(default_id), owner);
}

// Keeps each option with every text field trimmed and drops options with a blank id or no choices.
// A blank name falls back to the id, a blank choice name to the choice value, and a blank default
// to the first choice's value: " effort " with choices " low " and "high" becomes "effort" with
// default "low".
std::shared_ptr<providers::ConfigProvider> newConfigProvider(
    const std::vector<sdk::plugin::ConfigOption>& configs, const Owner& owner) {
  std::vector<sdk::plugin::ConfigOption> kept;
  for (const auto& config : configs) {
    if (TrimSpace(config.ID).empty()) continue;
    sdk::plugin::ConfigOption option = sdk::plugin::CloneConfigOption(config);
    option.ID = TrimSpace(option.ID);
    option.Name = TrimSpace(option.Name);
    option.Description = TrimSpace(option.Description);
    option.Category = TrimSpace(option.Category);
    option.DefaultValue = TrimSpace(option.DefaultValue);
    for (auto& choice : option.Options) {
      choice.Value = TrimSpace(choice.Value);
      choice.Name = TrimSpace(choice.Name);
      choice.Description = TrimSpace(choice.Description);
      if (choice.Name.empty()) choice.Name = choice.Value;
    }
    // Choices themselves are never dropped, so only an option whose choice list is empty is
    // removed.
    if (option.Options.empty()) continue;
    if (option.Name.empty()) option.Name = option.ID;
    if (option.DefaultValue.empty()) option.DefaultValue = option.Options.front().Value;
    kept.push_back(std::move(option));
  }
  return std::make_shared<configProvider>(std::move(kept), owner);
}

}  // namespace

// Trims the app and user names once, so " app " and " u " address the same sessions as "app" and
// "u". A list that is empty in the assembly leaves its provider null.
Providers ProvidersFromAssembly(const sdk::plugin::ResolvedAssembly& assembly,
                                std::shared_ptr<sdk::session::Service> sessions,
                                std::string_view app_name, std::string_view user_id) {
  const sdk::plugin::ResolvedAssembly copy = sdk::plugin::CloneResolvedAssembly(assembly);
  const Owner owner{.sessions = std::move(sessions),
                    .app_name = TrimSpace(app_name),
                    .user_id = TrimSpace(user_id)};
  Providers out;
  if (!copy.Modes.empty()) out.Modes = newModeProvider(copy.Modes, owner);
  if (!copy.Configs.empty()) out.Config = newConfigProvider(copy.Configs, owner);
  return out;
}

}  // namespace nuvrel::acpbridge::assembly
