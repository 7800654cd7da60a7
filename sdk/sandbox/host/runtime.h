#pragma once
// The backend that runs commands and file accesses unconfined, as the user who
// runs the agent: a /bin/sh per command, blocking runs collected in memory,
// background sessions keeping the recent output of each stream.

#include <memory>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/time/clock.h"
#include "base/time/duration.h"
#include "sdk/sandbox/sandbox.h"

namespace nuvrel::sdk::sandbox::host {

struct Options {
  // Variables withheld from commands on top of the built-in credential list.
  std::vector<std::string> CredentialEnv{};
  // How long an exited background session stays readable, and how often the
  // exited ones are looked for.
  base::Duration Retention = std::chrono::minutes(30);
  base::Duration CleanupInterval = std::chrono::minutes(5);
  // Output kept per stream of a background session.
  std::int64_t OutputBufferCap = 1 << 20;
  std::shared_ptr<base::Clock> Clock{};  // the system clock when absent
  // Where the file system's writes in place keep their copies (see
  // base::EditFileAt); none when empty.
  base::EditJournal EditJournal{};
};

// A host runtime working in `cwd` (the process's working directory when
// empty), made absolute.
base::Result<std::shared_ptr<Runtime>> New(const std::string& cwd, Options options = {});

// The plain file system of the host: `cwd` is what Getwd gives; paths are
// used as given; writes in place keep their copies in `journal`. The sandbox
// backends build their checked file systems on it.
std::shared_ptr<FileSystem> NewFileSystem(std::string cwd, base::EditJournal journal = {});

// The factory registered under "host": Build is New with the configuration's
// working directory and credential names.
std::shared_ptr<BackendFactory> NewFactory();

// Registers the factory with sandbox::RegisterBackendFactory once; later calls
// do nothing. A failed registration stops the program.
void Register();

}  // namespace nuvrel::sdk::sandbox::host
