#!/usr/bin/env python3
"""What other processes on the machine cost the program's shell calls.

  cmake --preset release && cmake --build --preset release --target nuvrel
  python3 bench/busy_machine_bench.py [--binary build/release/cmd/nuvrel/nuvrel]
                                      [--idle 2000] [--runs 9]

One headless turn of 5 BASH calls (each `echo`, run in the sandbox) against
a loopback fake provider, timed as the CPU (user + system) of the program
and of what it waited for, alternately on a quiet machine and with --idle
sleeping processes started by this script (not children of the program).
Reports the median CPU of each and their ratio. Sound behaviour: the
program looks only at its own children, so the idle processes cost at most
1.2x. Needs only Python's standard library.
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

import cli_bench  # beside this script

CALLS = 5


class FakeProvider(http.server.BaseHTTPRequestHandler):
    """OpenAI-compatible chat completions: CALLS shell calls, then "done"."""

    protocol_version = "HTTP/1.1"

    def do_POST(self):  # noqa: N802 (http.server's name)
        length = int(self.headers.get("Content-Length", "0"))
        request = json.loads(self.rfile.read(length) or b"{}")
        messages = request.get("messages", [])
        results = [m for m in messages if m.get("role") == "tool"]
        if "judge one planned action" in json.dumps(messages[:1]):
            message = {"role": "assistant", "content":
                       json.dumps({"outcome": "allow", "risk_level": "low", "rationale": "ok"})}
        elif len(results) < CALLS:
            n = len(results) + 1
            message = {"role": "assistant", "content": None, "tool_calls": [{
                "id": f"c{n}", "type": "function",
                "function": {"name": "BASH", "arguments": json.dumps(
                    {"command": f"echo call {n}", "justification": "bench"})}}]}
        else:
            message = {"role": "assistant", "content": "done"}
        cli_bench.answer(self, message)

    def log_message(self, *args):
        pass


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(here, "..", "build", "release", "cmd",
                                                         "nuvrel", "nuvrel"))
    parser.add_argument("--idle", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeProvider)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    # The store refuses to live in a scratch root such as /tmp.
    cache = os.path.join(os.path.expanduser("~"), ".cache")
    os.makedirs(cache, exist_ok=True)
    root = tempfile.mkdtemp(prefix="nuvrel-busybench-", dir=cache)
    quiet, busy = [], []
    try:
        for i in range(args.runs):
            quiet.append(cpu_of_turn(binary, port, root, f"q{i}"))
            sleepers = [subprocess.Popen(["sleep", "600"], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                        for _ in range(args.idle)]
            try:
                busy.append(cpu_of_turn(binary, port, root, f"b{i}"))
            finally:
                for s in sleepers:
                    s.kill()
                for s in sleepers:
                    s.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)
        server.shutdown()
    q, b = statistics.median(quiet), statistics.median(busy)
    print(f"{CALLS} shell calls, quiet machine:        median CPU {q * 1000:7.1f} ms"
          f"  (min {min(quiet) * 1000:.1f})")
    print(f"{CALLS} shell calls, {args.idle} idle processes: median CPU {b * 1000:7.1f} ms"
          f"  (min {min(busy) * 1000:.1f})")
    print(f"ratio {b / q:.2f}x over {args.runs} runs of each")


def cpu_of_turn(binary, port, root, tag):
    """CPU seconds (user + system) of one headless turn and of what it waited
    for, with a fresh home and store."""
    home = os.path.join(root, f"run-{tag}")
    work = os.path.join(home, "w")
    os.makedirs(work)
    env = cli_bench.clean_env(home)
    env["NUVREL_STORE_DIR"] = os.path.join(home, "store")
    argv = [binary, "-provider", "openai", "-model", "m", "-token", "t",
            "-base-url", f"http://127.0.0.1:{port}/v1", "-p", "run the calls"]
    _, cpu, said = cli_bench.reaped_run(argv, env, work)
    shutil.rmtree(home, ignore_errors=True)
    if b"done" not in said:
        sys.exit(f"the turn did not finish its calls: {said.decode(errors='replace').strip()}")
    return cpu


if __name__ == "__main__":
    main()
