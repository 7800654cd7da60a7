#!/usr/bin/env bash
# The interactive program (build it with the release preset) in tmux against a
# paced fake provider on 127.0.0.1, measured from procfs and the render
# diagnostics file:
#   bench/tui_program.sh build/release/cmd/nuvrel/nuvrel idle|resumed|echo|scale|endurance [n]
# idle       10 s without input: CPU time and frames drawn
# resumed    the same after resuming a session of [n] (10,000) stored events:
#            one turn of tool rounds, stored, then copied turn after turn
# echo       50 characters typed while an answer streams at 100 events/s
# scale      10,000 transcript lines, then a 30 s stream: frame durations and costs
# endurance  tool-heavy turns for [seconds] (600): slow frames, RSS, text size
set -euo pipefail
bin=$(realpath "${1:?usage: $0 path/to/nuvrel idle|resumed|echo|scale|endurance [n]}")
mode=${2:?mode}
secs=${3:-600}
here=$(cd "$(dirname "$0")" && pwd)
# The store refuses to live in a scratch root such as /tmp.
mkdir -p "$HOME/.cache"
tmp=$(mktemp -d -p "$HOME/.cache" nuvrel-tuibench.XXXXXX)
sock=nuvrel-tuibench-$$
# The per-frame diagnostics file is the bench's instrument, rewritten every
# frame: on tmpfs it stays out of the bytes the program writes to disk.
diag_dir=$tmp
if [[ -d /dev/shm && -w /dev/shm ]]; then diag_dir=$(mktemp -d -p /dev/shm nuvrel-tuibench.XXXXXX); fi
diag=$diag_dir/diag.json
mkdir -p "$tmp/home" "$tmp/w"
printf 'notes\n' >"$tmp/w/notes.md"

coproc PROVIDER { exec python3 "$here/tui_fake_provider.py" --rate 100; }
provider_pid=$PROVIDER_PID
read -r port <&"${PROVIDER[0]}"
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  kill "$provider_pid" 2>/dev/null || true
  rm -rf "$tmp"
  [[ $diag_dir == "$tmp" ]] || rm -rf "$diag_dir"
}
trap cleanup EXIT

start() { # extra flags
  tmux -L "$sock" -f /dev/null new-session -d -s t -x 120 -y 40 \
    "cd $tmp/w && env -i HOME=$tmp/home PATH=/usr/bin:/bin TERM=xterm-256color \
     NUVREL_TUI_RENDER_DEBUG_FILE=$diag $bin -provider openai -token t \
     -base-url http://127.0.0.1:$port/v1 -model m -permission-mode full_control $*; sleep 600"
  tmux -L "$sock" set-option -s escape-time 0 >/dev/null
}

screen() { tmux -L "$sock" capture-pane -p -t t; }
wait_for() { # text, seconds
  local until=$((SECONDS + ${2:-30}))
  until screen | grep -qF -- "$1"; do
    ((SECONDS < until)) || { echo "timed out waiting for: $1" >&2; screen >&2; exit 1; }
    sleep 0.1
  done
}
field() { jq -r ".$1" "$diag"; }
ms() { awk -v ns="$1" 'BEGIN { printf "%.2f ms", ns / 1e6 }'; }
say() {
  tmux -L "$sock" send-keys -t t -l "$1"
  tmux -L "$sock" send-keys -t t Enter
}
if [[ $mode == resumed ]]; then
  start -session bench-resumed
  wait_for "Type your message"
  say "tools 2"
  wait_for "all turns done" 60
  sleep 1
  tmux -L "$sock" kill-server
  # Copies of the stored turn (the document's events, then its journal's),
  # each with its own turn, call and event ids, written whole into the
  # document until it holds the events asked for.
  python3 - "$(find "$tmp/home" -name '*.json' -path '*sessions*' -type f)" "${3:-10000}" <<'PY'
import copy, json, os, sys
path, want = sys.argv[1], int(sys.argv[2])
with open(path) as f:
    doc = json.load(f)
turn = doc.get("events", [])
if os.path.exists(path + ".journal"):
    with open(path + ".journal") as f:
        for line in f.read().splitlines()[1:]:
            change = json.loads(line)
            for key in ("session", "state"):
                if key in change:
                    doc[key] = change[key]
            if "event" in change:
                turn.append(change["event"])
    os.remove(path + ".journal")
events = []
while len(events) < want:
    k = len(events) // len(turn)
    for e in turn[: want - len(events)]:
        e = copy.deepcopy(e)
        e["id"] = f"event-{len(events) + 1}"
        e["scope"]["turn_id"] = f"turn-{k}-{e['scope'].get('turn_id', '')}"
        update = e.get("protocol", {}).get("update", {})
        if "toolCallId" in update:
            update["toolCallId"] = f"{update['toolCallId']}-{k}"
        events.append(e)
# The document's own order of keys.
doc = {k: events if k == "events" else doc[k] for k in ("kind", "version", "session", "events", "state")}
with open(path + ".tmp", "w") as f:
    json.dump(doc, f, indent=2, ensure_ascii=False)
    f.write("\n")
os.replace(path + ".tmp", path)
PY
  start -session bench-resumed
else
  start
fi
wait_for "Type your message"
pid=$(pgrep -P "$(tmux -L "$sock" display -p -t t '#{pane_pid}')" -x nuvrel)
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)

case $mode in
idle | resumed)
  sleep 2
  frames0=$(field Frames) t0=$(ticks)
  sleep 10
  frames1=$(field Frames) t1=$(ticks)
  echo "$mode 10 s: CPU $(((t1 - t0) * 1000 / hz)) ms, frames drawn $((frames1 - frames0))"
  ;;
echo)
  say "stream 8"
  wait_for "word5"
  for i in $(seq 1 50); do
    tmux -L "$sock" send-keys -t t -l "x"
    sleep 0.05
  done
  echo "input to echo while streaming: P95InputLatency $(ms "$(field P95InputLatency)")," \
    "frames $(field Frames), slow $(field SlowFrames)"
  ;;
scale)
  for i in $(seq 1 20); do
    say "fill 500 t$i"
    wait_for "fill done t$i" 120
    sleep 0.5 # the turn's end after its last line
  done
  say "stream 30"
  wait_for "word5"
  samples=$tmp/samples
  end=$((SECONDS + 30))
  while ((SECONDS < end)); do
    jq -r '"\(.LastFrameDuration) \(.LastFrameCost)"' "$diag" 2>/dev/null >>"$samples" || true
    sleep 0.02
  done
  p95() { cut -d' ' -f"$1" "$samples" | sort -n | awk '{a[NR]=$1} END {print a[int(NR*0.95)]}'; }
  # The view alone, then the frame's whole cost: the updates and viewport
  # syncs since the frame before plus its view.
  echo "frame at scale: samples $(wc -l <"$samples"), p95 LastFrameDuration $(ms "$(p95 1)")," \
    "p95 LastFrameCost $(ms "$(p95 2)"), SlowFrames $(field SlowFrames)," \
    "AvgFrameDuration $(ms "$(field AvgFrameDuration)"), AvgFrameCost $(ms "$(field AvgFrameCost)")," \
    "MaxFrameDuration $(ms "$(field MaxFrameDuration)"), MaxFrameCost $(ms "$(field MaxFrameCost)")"
  ;;
endurance)
  written0=$(awk '/^write_bytes/ {print $2}' "/proc/$pid/io") t0=$(ticks)
  say "tools $secs"
  wait_for "all turns done" $((secs + 120))
  rss=$(awk '/VmRSS/ {print $2 " " $3}' "/proc/$pid/status")
  hwm=$(awk '/VmHWM/ {print $2 " " $3}' "/proc/$pid/status")
  anon=$(awk '/RssAnon/ {print $2 " " $3}' "/proc/$pid/status")
  written=$(($(awk '/^write_bytes/ {print $2}' "/proc/$pid/io") - written0))
  cpu=$((($(ticks) - t0) * 1000 / hz))
  # A session is stored as its document plus the journal of changes since
  # the document was last written whole.
  doc=$(find "$tmp/home" -name '*.json' -path '*session*' -printf '%s %p\n' | sort -n | tail -1)
  journal=$(stat -c %s "${doc#* }.journal" 2>/dev/null || echo 0)
  doc="${doc%% *} + journal $journal (stored $((${doc%% *} + journal))) bytes"
  text=$(tmux -L "$sock" capture-pane -p -S - -t t | wc -c)
  echo "endurance ${secs} s: SlowFrames $(field SlowFrames), MaxFrameDuration" \
    "$(ms "$(field MaxFrameDuration)"), frames $(field Frames), RSS $rss (anonymous $anon), peak RSS $hwm," \
    "session log $(du -sh "$tmp/home" | cut -f1), largest session: document $doc," \
    "bytes written $written, CPU $cpu ms, pane text $text bytes"
  ;;
*)
  echo "unknown mode $mode" >&2
  exit 2
  ;;
esac
