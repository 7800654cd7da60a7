#!/usr/bin/env bash
# CPU time of the idle terminal demo over 10 seconds, inside tmux:
#   bench/term_idle_cpu.sh build/debug/base/term/nuvrel_term_demo
set -euo pipefail
demo=${1:?usage: $0 path/to/nuvrel_term_demo}
sock=nuvrel-idle-$$
trap 'tmux -L "$sock" kill-server 2>/dev/null || true' EXIT
tmux -L "$sock" -f /dev/null new-session -d -s t -x 120 -y 40 "$demo"
sleep 1
pid=$(tmux -L "$sock" display -p -t t '#{pane_pid}')
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
before=$(ticks)
sleep 10
after=$(ticks)
hz=$(getconf CLK_TCK)
echo "idle CPU over 10 s: $(( (after - before) * 1000 / hz )) ms"
