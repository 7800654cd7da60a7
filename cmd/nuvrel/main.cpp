// The program: everything happens in the command-line runner; a failure is
// one line on standard error and exit status 1. An error may quote what a
// provider sent, so a terminal gets it without escape sequences. Whatever
// children it starts end with it.

#include <iostream>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/proc/child_groups.h"
#include "base/proc/orphans.h"
#include "headless/headless.h"
#include "internal/cli/cli.h"

int main(int argc, char** argv) {
  // First, before any thread: what a command leaves running when it ends
  // comes back to this program, and ends with it.
  const nuvrel::base::OrphanReaper orphans;
  nuvrel::base::EndChildrenOnSignals();
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto ran = nuvrel::internal::cli::run(nuvrel::base::Context::Background(), args, std::cin,
                                        std::cout, std::cerr);
  std::cout.flush();
  if (!ran) {
    std::cerr << nuvrel::headless::ForOutput(ran.error().Message(),
                                             nuvrel::headless::IsTerminal(2))
              << "\n";
    return 1;
  }
  return 0;
}
