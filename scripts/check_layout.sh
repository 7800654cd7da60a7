#!/usr/bin/env bash
# Fails when a package reaches up past its place in the house. Each rule names
# a folder and a folder above it: no source under the first may include a
# header of the second, and no CMakeLists.txt under it may link one of the
# second's libraries. Then the terminal UI's layering: the application
# (tui/tuiapp) sits on the concern libraries of tui/, never the other way
# round, and its model (tui/tuiapp/model.h) is reached only by the
# application and by what builds or drives the whole program (internal/cli,
# the end-to-end tests, the benchmarks).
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

# file:line:text of every include of `pattern` in the sources listed on stdin.
includes() { xargs -r grep -nE "^\s*#\s*include\s+\"$1" || true; }
report() {
  while IFS= read -r hit; do
    echo "check_layout: $hit: $1" >&2
    status=1
  done
}
report "a tui/ library includes the application; pass it what it needs instead" < <(
  git ls-files --cached --others --exclude-standard -- 'tui/*.h' 'tui/*.cpp' |
    grep -v '^tui/tuiapp/' | includes 'tui/tuiapp/')
report "only the application and what drives it include the model" < <(
  git ls-files --cached --others --exclude-standard -- '*.h' '*.cpp' |
    grep -vE '^(tui/tuiapp|internal/cli|tests/e2e|bench)/' | includes 'tui/tuiapp/model\.h')
exit $status
