#pragma once
// config.json in the store directory: the configured models and their
// profiles, the registered external ACP agents, agent providers and the
// sandbox settings, and the store that reads and writes the file.
//
// Writers never save a copy they loaded earlier: each one goes through
// Update, which loads, lets the writer replace its own section and saves,
// all under the store's lock, so no writer loses another's section. The file
// is replaced whole (temporary file, fsync, rename), mode 0600 in a 0700
// directory, so a crash or a full disk never leaves a torn file behind.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/gatewayapp/model_config.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"

namespace nuvrel::app::gatewayapp {

// The models section ("models").
struct PersistedModelConfig {
  std::string DefaultAlias{};  // used only when DefaultID is blank
  std::string DefaultID{};
  std::vector<ModelProfileConfig> Profiles{};
  std::vector<ModelConfig> Configs{};
};

// A registered external ACP agent (an entry of "agents"); Name is its key.
struct AgentConfig {
  std::string Name{};
  std::string Description{};
  std::string Command{};
  std::vector<std::string> Args{};  // kept exactly as given
  // "env" as an object: variables set for the agent.
  std::map<std::string, std::string> Env{};
  // "env" as a list: variables of this process the agent inherits although
  // they hold this program's credentials (written as a list only when Env
  // is empty). Every other credential variable is withheld from it.
  std::vector<std::string> PassEnv{};
  std::string WorkDir{};
  // How long its start-up calls may take, in milliseconds; 0: the default.
  std::int64_t StartupTimeoutMS = 0;
  bool Builtin = false;  // registered from the built-in agent list
};

// An entry of "agent_providers": kept as read and written back unchanged.
struct AgentProviderConfig {
  std::string ID{};
  std::string Kind{};
  std::string Label{};
  std::string BaseURL{};
  std::string TokenEnv{};
  base::JSONMap Metadata{};  // any JSON values, numbers as doubles
};

// The sandbox section ("sandbox"); also the stack's merged sandbox settings.
struct SandboxConfig {
  std::string RequestedType{};
  std::string HelperPath{};
  std::vector<std::string> ReadableRoots{};
  std::vector<std::string> WritableRoots{};
  std::vector<std::string> ReadOnlySubpaths{};
};

// The whole file.
struct AppConfig {
  PersistedModelConfig Models{};
  std::vector<AgentConfig> Agents{};
  std::vector<AgentProviderConfig> AgentProviders{};
  SandboxConfig Sandbox{};
};

// Each text trimmed, blanks dropped, later duplicates (compared without
// regard to case) dropped; the first spelling stays, in first order.
std::vector<std::string> DedupeStrings(const std::vector<std::string>& values);

// The agent with its name trimmed and lower-cased, description, command and
// working directory trimmed, environment keys and passed names trimmed (blank
// ones dropped, passed names without repeats), arguments and values untouched.
AgentConfig NormalizeAgentConfig(const AgentConfig& agent);
// Each agent normalised; nameless entries and later duplicate names dropped.
std::vector<AgentConfig> NormalizeAgentConfigs(const std::vector<AgentConfig>& agents);
// Requested type trimmed and lower-cased, helper path trimmed, each list
// through DedupeStrings.
SandboxConfig NormalizeSandboxConfig(SandboxConfig sandbox);

// The file's JSON: keys in declaration order, empty fields left out except
// the "models" and "sandbox" objects, map keys sorted.
base::Json ToJson(const AppConfig& config);
// Reads a decoded file: unknown keys ignored, keys matched without regard to
// case when no exact match exists. Nothing is normalised here.
base::Status FromJson(const base::Json& json, AppConfig& out);

// The one store of a store directory's config.json.
class AppConfigStore {
 public:
  // The file `dir`/config.json; use NewAppConfigStore.
  explicit AppConfigStore(std::string path);

  // The configuration in the file, normalised; an empty one when there is no
  // file. Tokens found in the file are marked to be stored again.
  // Errors: the read error unchanged, or "gatewayapp: decode app config: %w".
  base::Result<AppConfig> Load();
  // Writes `config`: profiles derived from models that carry connection
  // fields, every record sanitised and de-duplicated, the directory made
  // 0700 and the file replaced with mode 0600.
  // Errors: the file system's, or "gatewayapp: encode app config: %w".
  base::Status Save(const AppConfig& config);
  // Loads, hands the configuration to `change` to replace its section, and
  // saves, as one step: no other Load, Save or Update of this store, nor an
  // Update or Save of another process on the same file, runs in between. A
  // load error, or an error of `change`, ends the update with nothing saved.
  base::Status Update(const std::function<base::Status(AppConfig&)>& change);

  const std::string& Path() const { return path_; }

 private:
  base::Result<AppConfig> loadLocked();
  base::Status saveLocked(const AppConfig& config);

  std::mutex mu_;
  std::string path_;
};

// The store of `store_dir` (trimmed) joined with "config.json"; null for a
// blank directory. Nothing is created until the first save.
std::shared_ptr<AppConfigStore> NewAppConfigStore(std::string_view store_dir);

}  // namespace nuvrel::app::gatewayapp
