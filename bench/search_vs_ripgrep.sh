#!/usr/bin/env bash
# SEARCH and GLOB beside ripgrep on one generated tree of about 20,000 files
# and 200 MB. Installs ripgrep (Debian package ripgrep) when it is missing:
# the benchmark needs it, the build never does. Builds the benchmarks and runs
# the side-by-side cases; their counters give each tool's time, ripgrep's on
# one thread and with its default threads, and the ratios.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if ! command -v rg >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get install -y ripgrep
fi

cmake --preset bench >/dev/null
cmake --build --preset bench --target nuvrel_bench
build/bench/bench/nuvrel_bench --benchmark_filter='BesideRipgrep' "$@"
