#!/usr/bin/env python3
"""Start-up cost of the release binary, measured from outside.

  cmake --preset release && cmake --build --preset release
  python3 bench/cli_bench.py [--binary build/release/cmd/nuvrel/nuvrel] [--runs 40]
  python3 bench/cli_bench.py --against OTHER_BINARY [--runs 40]

Reports the median wall time and the median peak RSS of `nuvrel -h` and
`nuvrel doctor`, and of one headless turn (`-p`) against a loopback fake
provider that answers after a fixed delay; the turn's overhead is its wall
time minus that delay. With strace installed, one traced turn is broken down
into process start, stack build (configuration, prompt), each session-store
write, the request and the exit, with the sandbox probe placed where it
starts and ends (it runs beside the turn, which waits for it only before a
command; the doctor waits for it), so the largest cost is visible. Every run gets a fresh home and store; nothing of the user's
configuration is read. Needs only Python's standard library (and strace for
the breakdown).

With --resumed, one headless turn is timed on resumed sessions of 10 and
1,000 stored events (and --resumed-sizes others), each run on a fresh copy
of the session, so the cost that grows with the session's length shows.

With --against, only the turn is timed: the two binaries run in turns, one
run of each per pair, and the medians of each and of the pairs' differences
are reported, so that the load of a shared machine falls on both alike.
"""

import argparse
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

DELAY_S = 0.200  # the fake provider's fixed answer delay
GNU_TIME = "/usr/bin/time"


def answer(handler, message):
    """Sends `message` as an OpenAI chat completion's one choice."""
    body = json.dumps({
        "id": "bench", "object": "chat.completion", "model": "m",
        "choices": [{"index": 0, "finish_reason": "stop", "message": message}],
        "usage": {"prompt_tokens": 7, "completion_tokens": 1, "total_tokens": 8},
    }).encode()
    handler.send_response(200)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


class FakeProvider(http.server.BaseHTTPRequestHandler):
    """OpenAI-compatible chat completions, one fixed answer after DELAY_S."""

    protocol_version = "HTTP/1.1"

    def do_POST(self):  # noqa: N802 (http.server's name)
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        time.sleep(DELAY_S)
        answer(self, {"role": "assistant", "content": "ok"})

    def log_message(self, *args):
        pass


def clean_env(home):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("NUVREL_", "CODEFREE_")) and not k.endswith("_API_KEY")}
    env["HOME"] = home
    return env


def reaped_run(argv, env, cwd):
    """Wall seconds, CPU seconds (user + system, with the children it waited
    for) and standard output of one run; exits with its stderr when it fails."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        started = time.perf_counter()
        proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err)
        # Reaped here rather than by Popen, for the rusage of the run and of
        # what it waited for.
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - started
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            err.seek(0)
            sys.exit(f"{argv[0]}: run failed ({code}): "
                     f"{err.read().decode(errors='replace').strip()}")
        out.seek(0)
        return wall, usage.ru_utime + usage.ru_stime, out.read()


def run_once(argv, env, cwd):
    """Wall seconds and exit code of one run."""
    start = time.perf_counter()
    proc = subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
    return time.perf_counter() - start, proc.returncode, proc.stderr.decode(errors="replace")


def peak_rss_kib(argv, env, cwd):
    """Peak RSS of one run under GNU time: a child forked from Python would
    count Python's own pages (the kernel keeps the high-water mark across
    exec), one forked from time only its small own."""
    if not os.access(GNU_TIME, os.X_OK):
        return None
    with tempfile.NamedTemporaryFile(mode="r") as out:
        subprocess.run([GNU_TIME, "-f", "%M", "-o", out.name] + argv, env=env, cwd=cwd,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        text = out.read().strip().splitlines()
        return int(text[-1]) if text else None


def measure(name, argv, runs, root, subtract=0.0):
    """Median wall seconds (minus `subtract`) of `runs` runs, each in a fresh home."""
    walls, rss, codes, last_err = [], [], set(), ""
    for i in range(runs):
        for timed in (True, False):
            home = os.path.join(root, f"run-{i}")
            work = os.path.join(home, "w")
            os.makedirs(work)
            if timed:
                wall, code, err = run_once(argv, clean_env(home), work)
                walls.append(wall - subtract)
                codes.add(code)
                last_err = err
            else:
                peak = peak_rss_kib(argv, clean_env(home), work)
                if peak is not None:
                    rss.append(peak)
            shutil.rmtree(home, ignore_errors=True)
    median = statistics.median(walls)
    rss_text = f"{statistics.median(rss) / 1024:5.1f} MiB" if rss else "(no GNU time)"
    print(f"{name:<24} median {median * 1000:7.1f} ms"
          f"  (min {min(walls) * 1000:.1f}, max {max(walls) * 1000:.1f})"
          f"  peak RSS median {rss_text}  exit {sorted(codes)}")
    if codes != {0} and last_err.strip():
        print(f"  stderr: {last_err.strip().splitlines()[-1]}")
    return median


def compare(turn, other_turn, runs, root):
    """Median turn overheads of two binaries run in pairs, and of the differences."""
    mine, theirs = [], []
    for i in range(runs):
        for argv, walls in ((turn, mine), (other_turn, theirs)):
            home = os.path.join(root, f"pair-{i}")
            work = os.path.join(home, "w")
            os.makedirs(work)
            wall, code, err = run_once(argv, clean_env(home), work)
            shutil.rmtree(home, ignore_errors=True)
            if code != 0:
                sys.exit(f"{argv[0]} failed: {err.strip()}")
            walls.append(wall - DELAY_S)
    diffs = [a - b for a, b in zip(mine, theirs)]
    for name, walls in ((turn[0], mine), (other_turn[0], theirs)):
        print(f"headless turn - delay   median {statistics.median(walls) * 1000:7.1f} ms"
              f"  (min {min(walls) * 1000:.1f})  {name}")
    print(f"paired difference       median {statistics.median(diffs) * 1000:7.1f} ms"
          f" over {runs} pairs (first minus second)")


def breakdown(argv, root):
    """One strace'd turn, cut at the landmarks of its system calls."""
    home = os.path.join(root, "traced")
    work = os.path.join(home, "w")
    os.makedirs(work)
    trace = os.path.join(root, "trace.txt")
    subprocess.run(["strace", "-f", "--seccomp-bpf", "-ttt", "-qq", "-s", "512", "-o", trace,
                    "-e", "trace=execve,openat,renameat,renameat2,rename,connect,exit_group"] + argv,
                   env=clean_env(home), cwd=work, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    events = []  # (pid, time, call text)
    for line in open(trace):
        parts = line.split(None, 2)
        if len(parts) == 3 and "resumed>" not in parts[2]:
            events.append((parts[0], float(parts[1]), parts[2]))
    main_pid, t0 = events[0][0], events[0][1]
    marks = []

    def mark(label, test):
        for pid, t, call in events:
            if test(pid, call):
                marks.append((t, label))
                return pid
        return None

    mark("process start (exec, loading, flags) until config.json is read",
         lambda pid, call: "config.json" in call)
    probe = mark("... until the sandbox probe starts (it runs beside what follows)",
                 lambda pid, call: call.startswith("execve(") and "bwrap" in call.split(",")[0])
    if probe:
        mark("... until the sandbox probe (bwrap) exits",
             lambda pid, call: pid == probe and call.startswith("exit_group"))
    writes = [(t, call) for pid, t, call in events if call.startswith("rename") and "rollout-" in call]
    connect = next((t for pid, t, call in events if call.startswith("connect(") and "127.0.0.1" in call),
                   None)
    for n, (t, _) in enumerate(writes, 1):
        what = "after the request (includes the provider's delay)" if connect and t > connect else ""
        marks.append((t, f"session-store write {n} {what}".rstrip()))
    if connect:
        marks.append((connect, "the request is sent"))
    mark("exit", lambda pid, call: pid == main_pid and call.startswith("exit_group"))
    marks.sort()
    print(f"one traced turn (strace slows every traced call, the probe's shell most; read "
          f"the shares; the provider waits {DELAY_S * 1000:.0f} ms):")
    prev = t0
    for t, label in marks:
        print(f"  {(t - prev) * 1000:8.1f} ms  {label}")
        prev = t
    # The probe's own command, run again untraced.
    for pid, t, call in events:
        if pid == probe and call.startswith("execve("):
            probe_argv = json.loads("[" + call[call.index("[") + 1:call.index("]")] + "]")
            walls = [run_once(probe_argv, clean_env(home), work)[0] for _ in range(10)]
            print(f"  the probe alone, untraced: median {statistics.median(walls) * 1000:.1f} ms"
                  f" ({' '.join(probe_argv)})")
            break


def seed_session(turn, root, events):
    """A store holding one session of `events` stored events: one real turn,
    its events repeated under new ids. Returns (store dir, session id)."""
    home = os.path.join(root, f"seed-{events}")
    work = os.path.join(home, "w")
    store = os.path.join(home, "store")
    os.makedirs(work)
    wall, code, err = run_once(turn + ["-store-dir", store], clean_env(home), work)
    if code != 0:
        sys.exit(f"seeding turn failed: {err.strip()}")
    docs = []
    for dirpath, _, files in os.walk(store):
        for name in files:
            if name.endswith(".json"):
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8") as f:
                    try:
                        doc = json.load(f)
                    except ValueError:
                        continue
                if isinstance(doc, dict) and isinstance(doc.get("events"), list):
                    docs.append((path, doc))
    if len(docs) != 1:
        sys.exit(f"expected one session document in {store}, found {len(docs)}")
    path, doc = docs[0]
    one = [e for e in doc["events"] if e.get("type") in ("user", "assistant")]
    grown = []
    while len(grown) < events:
        for e in one:
            copy = dict(e)
            copy["id"] = f"{e.get('id', 'e')}-{len(grown)}"
            grown.append(copy)
    doc["events"] = grown[:events]
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2)
    session_id = doc.get("session", {}).get("session_id") or doc.get("session_id")
    if not session_id:
        sys.exit(f"no session id in {path}")
    return home, store, session_id


def resumed(turn, root, sizes, runs):
    """Median turn overhead on resumed sessions of each size."""
    medians = {}
    for size in sizes:
        home, store, session_id = seed_session(turn, root, size)
        walls = []
        for i in range(runs):
            copy = os.path.join(root, f"resumed-{size}-{i}")
            shutil.copytree(home, copy, symlinks=True)
            argv = turn + ["-store-dir", os.path.join(copy, "store"), "-session", session_id]
            wall, code, err = run_once(argv, clean_env(copy), os.path.join(copy, "w"))
            shutil.rmtree(copy, ignore_errors=True)
            if code != 0:
                sys.exit(f"resumed turn failed: {err.strip()}")
            walls.append(wall - DELAY_S)
        medians[size] = statistics.median(walls)
        print(f"resumed turn, {size:6d} events - delay  median {medians[size] * 1000:7.1f} ms"
              f"  (min {min(walls) * 1000:.1f}, max {max(walls) * 1000:.1f})")
    small = min(sizes)
    for size in sizes:
        if size != small:
            print(f"  {size} events / {small} events: {medians[size] / medians[small]:.2f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/release/cmd/nuvrel/nuvrel")
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--against", help="another binary whose turn is timed in pairs with this one")
    parser.add_argument("--resumed", action="store_true",
                        help="time a turn on resumed sessions of growing length")
    parser.add_argument("--resumed-sizes", default="10,1000",
                        help="stored events of the resumed sessions, comma-separated")
    parser.add_argument("--resumed-dir", default="build",
                        help="where the resumed sessions' stores go (not a temporary directory)")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        sys.exit(f"{binary}: not built; run cmake --preset release && cmake --build --preset release")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeProvider)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base_url = f"http://127.0.0.1:{server.server_address[1]}/v1"
    turn = [binary, "-provider", "openai", "-base-url", base_url, "-model", "m", "-p", "hi"]

    with tempfile.TemporaryDirectory(prefix="nuvrel-bench-") as root:
        # The token comes from the environment, never the command line.
        os.environ["BENCH_PROVIDER_TOKEN"] = "bench"
        turn += ["-token-env", "BENCH_PROVIDER_TOKEN"]
        if args.resumed:
            # A store may not lie in a temporary directory: these go under
            # --resumed-dir, removed at the end.
            sizes = [int(n) for n in args.resumed_sizes.split(",")]
            stores = tempfile.mkdtemp(prefix="nuvrel-bench-", dir=os.path.abspath(args.resumed_dir))
            try:
                resumed(turn, stores, sizes, max(5, args.runs // 4))
            finally:
                shutil.rmtree(stores, ignore_errors=True)
            server.shutdown()
            return
        if args.against:
            compare(turn, [os.path.abspath(args.against)] + turn[1:], args.runs, root)
            server.shutdown()
            return
        help_ms = measure("nuvrel -h", [binary, "-h"], args.runs, root)
        doctor_ms = measure("nuvrel doctor", [binary, "doctor"], args.runs, root)
        turn_ms = measure("headless turn - delay", turn, max(5, args.runs // 4), root,
                          subtract=DELAY_S)
        print("untraced breakdown of the turn's overhead, from the medians:")
        print(f"  {help_ms * 1000:8.1f} ms  process start and flags (nuvrel -h)")
        print(f"  {(doctor_ms - help_ms) * 1000:8.1f} ms  stack build and the sandbox probe "
              f"(doctor - -h; doctor builds the stack, waits for the probe's answer and stops)")
        print(f"  {(turn_ms - help_ms) * 1000:8.1f} ms  stack build, session start, the turn's "
              f"store writes, the request apart from the delay, exit; the probe runs beside "
              f"them (turn - delay - -h)")
        if shutil.which("strace"):
            breakdown(turn, root)
        else:
            print("strace not installed: no traced breakdown")
    server.shutdown()


if __name__ == "__main__":
    main()
