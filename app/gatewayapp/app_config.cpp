/*
 * Keeps the application configuration as config.json in a store directory: models, agents, agent
 * providers and the sandbox. Load parses the file, decodes each section with FromJson, then
 * normalises it: trimming, lower-casing, and keeping the first record of each id or name. Save and
 * Update pass the configuration through PrepareForSave and ToJson and replace the file atomically.
 * AppConfigStore serialises callers within the process with mu_. Save and Update also take a lock
 * file beside config.json across processes, and Update holds it from its load through the caller's
 * change to the save.
 */
#include "app/gatewayapp/app_config.h"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/fs/file_lock.h"
#include "base/fs/fs.h"
#include "base/fs/path_error.h"
#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "base/json/record_reader.h"

namespace nuvrel::app::gatewayapp {
namespace {

using base::Json;
using base::DecodeRecord;
using Reader = base::RecordReader;

// Joined to the store directory by NewAppConfigStore.
constexpr char kConfigFileName[] = "config.json";
// Beside config.json: serialises the load-replace-save cycles of every
// process sharing the store directory. The document itself is replaced by
// rename, so it cannot carry the lock.
constexpr char kLockSuffix[] = ".lock";
// Read and write for the owner only, for config.json, which the saved records can give tokens.
constexpr mode_t kFileMode = 0600;

// Metadata is held as Go holds a map[string]any: every number a double.
Json NumbersAsDoubles(const Json& value) {
  // Integers, signed or unsigned, become doubles, for example 3 becomes 3.0. Floats, strings,
  // booleans and null come back unchanged.
  if (value.is_number_integer() || value.is_number_unsigned()) {
    return Json(value.get<double>());
  }
  if (value.is_object() || value.is_array()) {
    Json out = value;
    // Recurses into every object value and array element, so nested numbers are converted too.
    for (auto& element : out) element = NumbersAsDoubles(element);
    return out;
  }
  return value;
}

// Drops entries with a blank id and keeps the first of each id compared
// without regard to case.
template <typename T>
std::vector<T> FirstOfEachID(std::vector<T> items) {
  std::vector<T> out;
  std::set<std::string> seen;
  for (T& item : items) {
    // Only the comparison key is trimmed and lower-cased. The kept item keeps its own spelling, so
    // of "A" and " a " the first is kept as "A".
    const std::string key = base::ToLower(base::TrimSpace(item.ID));
    if (key.empty() || !seen.insert(key).second) continue;
    out.push_back(std::move(item));
  }
  return out;
}

// A record read from the file with a token in it asks for the token to be
// written again.
template <typename T, typename Normalize>
std::vector<T> NormalizeLoaded(std::vector<T> items, Normalize normalize) {
  for (T& item : items) {
    // The token is tested on the raw record, before normalisation. PersistToken is set when a
    // token was present and is never cleared here.
    const bool had_token = !base::TrimSpace(item.Token).empty();
    item = normalize(std::move(item));
    if (had_token) item.PersistToken = true;
  }
  // Duplicates are removed after normalisation, so ids are compared in their normalised form.
  return FirstOfEachID(std::move(items));
}

// What Save writes for the configuration handed in.
AppConfig PrepareForSave(const AppConfig& config) {
  // Starts from an empty configuration. Only the fields copied below are written.
  AppConfig out;
  out.Models.DefaultAlias = config.Models.DefaultAlias;
  out.Models.DefaultID = config.Models.DefaultID;

  std::vector<ModelProfileConfig> profiles = config.Models.Profiles;
  for (const ModelConfig& model : config.Models.Configs) {
    // A model that carries profile fields also contributes a derived profile, placed after all the
    // listed profiles.
    if (ModelConfigCarriesProfileFields(model)) {
      profiles.push_back(ModelProfileFromModelConfig(model));
    }
  }
  std::vector<ModelConfig> configs;
  configs.reserve(config.Models.Configs.size());
  for (const ModelConfig& model : config.Models.Configs) {
    // Each model is sanitised before duplicates are removed, so the first model of each id is the
    // one written.
    configs.push_back(SanitizePersistedModelConfig(model));
  }
  out.Models.Configs = FirstOfEachID(std::move(configs));
  for (ModelProfileConfig& profile : profiles) {
    profile = SanitizePersistedModelProfile(std::move(profile));
  }
  // Listed profiles come first, so they win over ones derived above.
  out.Models.Profiles = FirstOfEachID(std::move(profiles));

  // Agents are normalised and deduplicated. Agent providers are copied unchanged.
  out.Agents = NormalizeAgentConfigs(config.Agents);
  out.AgentProviders = config.AgentProviders;
  out.Sandbox = NormalizeSandboxConfig(config.Sandbox);
  return out;
}

template <typename T>
Json ListToJson(const std::vector<T>& items) {
  // An empty list gives [], not null.
  Json out = Json::array();
  for (const T& item : items) out.push_back(ToJson(item));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sections

std::vector<std::string> DedupeStrings(const std::vector<std::string>& values) {
  // Trims, drops blanks and removes duplicates without regard to case, keeping the first spelling:
  // {" /a ", "/A", ""} gives {"/a"}.
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& value : values) {
    std::string trimmed = base::TrimSpace(value);
    if (trimmed.empty() || !seen.insert(base::ToLower(trimmed)).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

AgentConfig NormalizeAgentConfig(const AgentConfig& agent) {
  AgentConfig a;
  // Names are lower-cased here too, so a saved name always matches the NameKey form used when
  // assembling agents.
  a.Name = base::ToLower(base::TrimSpace(agent.Name));
  a.Description = base::TrimSpace(agent.Description);
  a.Command = base::TrimSpace(agent.Command);
  // Arguments are kept exactly, since spaces may matter to the command.
  a.Args = agent.Args;
  for (const auto& [key, value] : agent.Env) {
    std::string k = base::TrimSpace(key);
    // Two keys that differ only in blanks: the first in key order stays.
    if (!k.empty()) a.Env.emplace(std::move(k), value);
  }
  a.PassEnv = base::NormalizeNames(agent.PassEnv);
  a.WorkDir = base::TrimSpace(agent.WorkDir);
  // Negative timeouts become 0.
  a.StartupTimeoutMS = std::max<std::int64_t>(agent.StartupTimeoutMS, 0);
  a.Builtin = agent.Builtin;
  return a;
}

std::vector<AgentConfig> NormalizeAgentConfigs(const std::vector<AgentConfig>& agents) {
  std::vector<AgentConfig> out;
  std::set<std::string> seen;
  for (const AgentConfig& agent : agents) {
    AgentConfig a = NormalizeAgentConfig(agent);
    // Duplicates are judged on the normalised name. Blank names are dropped.
    if (a.Name.empty() || !seen.insert(a.Name).second) continue;
    out.push_back(std::move(a));
  }
  return out;
}

SandboxConfig NormalizeSandboxConfig(SandboxConfig sandbox) {
  // The requested type is trimmed and lower-cased.
  sandbox.RequestedType = base::ToLower(base::TrimSpace(sandbox.RequestedType));
  sandbox.HelperPath = base::TrimSpace(sandbox.HelperPath);
  sandbox.ReadableRoots = DedupeStrings(sandbox.ReadableRoots);
  sandbox.WritableRoots = DedupeStrings(sandbox.WritableRoots);
  sandbox.ReadOnlySubpaths = DedupeStrings(sandbox.ReadOnlySubpaths);
  return sandbox;
}

// ---------------------------------------------------------------------------
// JSON

Json ToJson(const PersistedModelConfig& models) {
  Json out = Json::object();
  base::PutString(out, "default_alias", models.DefaultAlias);
  base::PutString(out, "default_model_id", models.DefaultID);
  base::PutArray(out, "profiles", ListToJson(models.Profiles));
  base::PutArray(out, "configs", ListToJson(models.Configs));
  return out;
}

Json ToJson(const AgentConfig& agent) {
  Json out = Json::object();
  base::PutString(out, "name", agent.Name);
  base::PutString(out, "description", agent.Description);
  base::PutString(out, "command", agent.Command);
  base::PutStringList(out, "args", agent.Args);
  // "env" is written as an object when Env has entries and otherwise as the PassEnv list. When Env
  // has entries, PassEnv is not written. FromJson tells the two apart by the field's JSON type.
  if (agent.Env.empty()) {
    base::PutStringList(out, "env", agent.PassEnv);
  } else {
    base::PutStringMap(out, "env", agent.Env);
  }
  base::PutString(out, "work_dir", agent.WorkDir);
  base::PutInt(out, "startup_timeout_ms", agent.StartupTimeoutMS);
  base::PutBool(out, "builtin", agent.Builtin);
  return out;
}

Json ToJson(const AgentProviderConfig& provider) {
  Json out = Json::object();
  base::PutString(out, "id", provider.ID);
  base::PutString(out, "kind", provider.Kind);
  base::PutString(out, "label", provider.Label);
  base::PutString(out, "base_url", provider.BaseURL);
  base::PutString(out, "token_env", provider.TokenEnv);
  // Metadata is written only when non-empty, with its keys sorted.
  if (!provider.Metadata.Empty()) out["metadata"] = base::SortKeys(provider.Metadata.Get());
  return out;
}

Json ToJson(const SandboxConfig& sandbox) {
  Json out = Json::object();
  base::PutString(out, "requested_type", sandbox.RequestedType);
  base::PutString(out, "helper_path", sandbox.HelperPath);
  base::PutStringList(out, "readable_roots", sandbox.ReadableRoots);
  base::PutStringList(out, "writable_roots", sandbox.WritableRoots);
  base::PutStringList(out, "read_only_subpaths", sandbox.ReadOnlySubpaths);
  return out;
}

Json ToJson(const AppConfig& config) {
  Json out = Json::object();
  out["models"] = ToJson(config.Models);
  base::PutArray(out, "agents", ListToJson(config.Agents));
  base::PutArray(out, "agent_providers", ListToJson(config.AgentProviders));
  out["sandbox"] = ToJson(config.Sandbox);
  return out;
}

base::Status FromJson(const Json& json, PersistedModelConfig& out) {
  return DecodeRecord(json, "gatewayapp.persistedModelConfig", out,
                [](Reader& r, PersistedModelConfig& m) {
                  r.String("default_alias", m.DefaultAlias);
                  r.String("default_model_id", m.DefaultID);
                  r.List("profiles", m.Profiles);
                  r.List("configs", m.Configs);
                });
}

base::Status FromJson(const Json& json, AgentConfig& out) {
  return DecodeRecord(json, "gatewayapp.AgentConfig", out, [&json](Reader& r, AgentConfig& a) {
    r.String("name", a.Name);
    r.String("description", a.Description);
    r.String("command", a.Command);
    r.StringList("args", a.Args);
    // The raw JSON is inspected because "env" can be an array or an object. An array fills
    // PassEnv, and anything else goes to the map reader.
    if (const Json* env = base::Field(json, "env"); env != nullptr && env->is_array()) {
      r.StringList("env", a.PassEnv);
    } else {
      r.StringMap("env", a.Env);
    }
    r.String("work_dir", a.WorkDir);
    r.Int("startup_timeout_ms", a.StartupTimeoutMS);
    r.Bool("builtin", a.Builtin);
  });
}

base::Status FromJson(const Json& json, AgentProviderConfig& out) {
  return DecodeRecord(json, "gatewayapp.AgentProviderConfig", out, [](Reader& r, AgentProviderConfig& p) {
    r.String("id", p.ID);
    r.String("kind", p.Kind);
    r.String("label", p.Label);
    r.String("base_url", p.BaseURL);
    r.String("token_env", p.TokenEnv);
    r.Map("metadata", p.Metadata);
    // Converted right after reading, so every number in the metadata is held as a double.
    if (!p.Metadata.IsAbsent()) p.Metadata = NumbersAsDoubles(p.Metadata.Get());
  });
}

base::Status FromJson(const Json& json, SandboxConfig& out) {
  return DecodeRecord(json, "gatewayapp.SandboxConfig", out, [](Reader& r, SandboxConfig& s) {
    r.String("requested_type", s.RequestedType);
    r.String("helper_path", s.HelperPath);
    r.StringList("readable_roots", s.ReadableRoots);
    r.StringList("writable_roots", s.WritableRoots);
    r.StringList("read_only_subpaths", s.ReadOnlySubpaths);
  });
}

base::Status FromJson(const Json& json, AppConfig& out) {
  return DecodeRecord(json, "gatewayapp.AppConfig", out, [](Reader& r, AppConfig& c) {
    r.Record("models", c.Models);
    r.List("agents", c.Agents);
    r.List("agent_providers", c.AgentProviders);
    r.Record("sandbox", c.Sandbox);
  });
}

// ---------------------------------------------------------------------------
// Store

AppConfigStore::AppConfigStore(std::string path) : path_(std::move(path)) {}

// A blank store directory gives no store (nullptr), which callers must check.
std::shared_ptr<AppConfigStore> NewAppConfigStore(std::string_view store_dir) {
  const std::string dir = base::TrimSpace(store_dir);
  if (dir.empty()) return nullptr;
  return std::make_shared<AppConfigStore>(base::path::Join(dir, kConfigFileName));
}

base::Result<AppConfig> AppConfigStore::Load() {
  // Load takes mu_ but not the file lock. It reads whichever whole file the last atomic
  // replacement left.
  std::lock_guard lock(mu_);
  return loadLocked();
}

base::Status AppConfigStore::Save(const AppConfig& config) {
  std::lock_guard lock(mu_);
  // With a blank path, saving does nothing and reports success.
  if (base::TrimSpace(path_).empty()) return base::Ok();
  // The directory must exist before the lock file can be created inside it.
  if (auto ok = base::EnsurePrivateDir(base::path::Dir(path_)); !ok) return ok;
  auto file_lock = base::FileLock::Acquire(path_ + kLockSuffix);
  if (!file_lock) return std::unexpected(file_lock.error());
  return saveLocked(config);
}

base::Status AppConfigStore::Update(const std::function<base::Status(AppConfig&)>& change) {
  std::lock_guard lock(mu_);
  if (base::TrimSpace(path_).empty()) return base::Ok();
  if (auto ok = base::EnsurePrivateDir(base::path::Dir(path_)); !ok) return ok;
  auto file_lock = base::FileLock::Acquire(path_ + kLockSuffix);
  if (!file_lock) return std::unexpected(file_lock.error());
  // The load happens under the file lock, so the load, the change and the save form one cycle
  // across processes.
  auto config = loadLocked();
  if (!config) return std::unexpected(config.error());
  // The change edits the loaded configuration in place. If the change fails, nothing is written.
  if (auto ok = change(*config); !ok) return ok;
  return saveLocked(*config);
}

base::Result<AppConfig> AppConfigStore::loadLocked() {
  // A blank path or a missing file gives an empty configuration rather than an error.
  if (base::TrimSpace(path_).empty()) return AppConfig{};
  auto data = base::ReadFile(path_);
  if (!data) {
    if (base::IsNotExist(data.error())) return AppConfig{};
    return std::unexpected(data.error());
  }
  AppConfig config;
  auto decoded = base::Parse(*data);
  // Parse errors and decode errors are both wrapped in the same "decode app config" error.
  base::Status ok = decoded ? FromJson(*decoded, config) : std::unexpected(decoded.error());
  if (!ok) return std::unexpected(base::Errorf("gatewayapp: decode app config: %w", ok.error()));

  // Profiles and models are normalised and deduplicated by id after decoding, with PersistToken
  // set on records that carried a token.
  config.Models.Profiles =
      NormalizeLoaded(std::move(config.Models.Profiles), NormalizeModelProfileConfig);
  config.Models.Configs = NormalizeLoaded(std::move(config.Models.Configs), NormalizeModelConfig);
  config.Agents = NormalizeAgentConfigs(config.Agents);
  config.Sandbox = NormalizeSandboxConfig(std::move(config.Sandbox));
  return config;
}

// The caller holds mu_, made the directory and holds the file lock.
base::Status AppConfigStore::saveLocked(const AppConfig& config) {
  // Written as JSON with two-space indentation, after PrepareForSave.
  auto text = base::MarshalIndent(ToJson(PrepareForSave(config)), "", "  ");
  if (!text)
    return std::unexpected(base::Errorf("gatewayapp: encode app config: %w", text.error()));
  // Replaced whole: a crash or a failed write leaves the previous file.
  return base::WriteFileAtomic(path_, *text, kFileMode);
}

}  // namespace nuvrel::app::gatewayapp
