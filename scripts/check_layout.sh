#!/usr/bin/env bash
# Fails when a package reaches up past its place in the house. Each rule names
# a folder and a folder above it: no source under the first may include a
# header of the second, and no CMakeLists.txt under it may link one of the
# second's libraries.
set -euo pipefail
cd "$(dirname "$0")/.."

rules=(
  "acp sdk"  # the ACP protocol stands on base/ alone
)

status=0
for rule in "${rules[@]}"; do
  read -r below above <<<"$rule"
  target="nuvrel_${above//\//_}"
  if grep -rnE --include='*.h' --include='*.cpp' "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]$above/" "$below"; then
    echo "check_layout: $below/ includes headers of $above/ (above)" >&2
    status=1
  fi
  if grep -rnE --include=CMakeLists.txt "\\b${target}(_|\\b)" "$below"; then
    echo "check_layout: $below/ links libraries of $above/ (above)" >&2
    status=1
  fi
done
exit $status
