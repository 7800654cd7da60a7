/*
 * Holds the process-wide CodeFree service settings and hooks in function-local statics guarded by
 * one mutex. Reads return copies. Each setter swaps in a new value and hands back the old one, so
 * a caller can put it back later. CurrentCodeFreeHooks fills each empty hook with its default on
 * the returned copy only, so the store keeps exactly what was set. CodeFreeEnv reads an
 * environment variable and trims it.
 */
#include "sdk/model/providers/codefree_settings.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/text/text.h"
#include "base/time/clock.h"
#include "sdk/model/providers/codefree_login.h"
#include "sdk/model/providers/codefree_oauth.h"

namespace nuvrel::sdk::model::providers {

namespace {

// One mutex guards both the settings store and the hooks store.
std::mutex& SettingsMutex() {
  static std::mutex mu;
  return mu;
}

CodeFreeServiceSettings& SettingsStore() {
  static CodeFreeServiceSettings settings;
  return settings;
}

CodeFreeHooks& HooksStore() {
  static CodeFreeHooks hooks;
  return hooks;
}

}  // namespace

CodeFreeServiceSettings CodeFreeSettings() {
  std::lock_guard lock(SettingsMutex());
  return SettingsStore();
}

CodeFreeServiceSettings SetCodeFreeSettings(CodeFreeServiceSettings settings) {
  std::lock_guard lock(SettingsMutex());
  return std::exchange(SettingsStore(), std::move(settings));
}

CodeFreeHooks CurrentCodeFreeHooks() {
  CodeFreeHooks hooks;
  {
    std::lock_guard lock(SettingsMutex());
    hooks = HooksStore();
  }
  if (!hooks.LoginFlowFactory) hooks.LoginFlowFactory = NewCodeFreeLoginFlow;
  if (!hooks.BrowserOpener) hooks.BrowserOpener = DefaultCodeFreeOpenBrowser;
  if (!hooks.URLPrinter) hooks.URLPrinter = DefaultCodeFreePrintURL;
  if (!hooks.ControlHTTPClientFactory)
    hooks.ControlHTTPClientFactory = NewCodeFreeControlHTTPClient;
  // The default clock is consulted on every call rather than captured once.
  if (!hooks.Now) hooks.Now = [] { return base::SystemClock()->Now(); };
  return hooks;
}

CodeFreeHooks SetCodeFreeHooks(CodeFreeHooks hooks) {
  std::lock_guard lock(SettingsMutex());
  return std::exchange(HooksStore(), std::move(hooks));
}

std::string CodeFreeEnv(const char* name) {
  const char* value = std::getenv(name);
  // A variable holding only spaces yields the same empty string as one that is unset.
  return value == nullptr ? "" : base::TrimSpace(value);
}

}  // namespace nuvrel::sdk::model::providers
