#!/usr/bin/env python3
"""Cost of a sub-agent that says a lot, measured on the whole program.

  cmake --preset release && cmake --build --preset release --target nuvrel
  python3 bench/spawn_output_bench.py [--binary build/release/cmd/nuvrel/nuvrel]
                                      [--sizes 5,10,20] [--chunk-kib 64]

One headless turn per size: the model (a loopback fake provider) calls
SPAWN of an external ACP agent (tests/acp_sdk/flood_agent.mjs, a real child)
that answers its prompt with SIZE MB of text in CHUNK KiB message chunks,
then waits on it with TASK and ends. Reported per size: the wall time of the
turn, the program's peak RSS (GNU time, so the agent's own memory does not
count) and the bytes of the TASK result the model read. Sound behaviour:
time and peak memory grow linearly with the output (20 MB within 4x the time
of 5 MB, peak under 100 MB) and the result stays under 16 KB whatever the
size. Needs node, GNU time and Python's standard library.
"""

import argparse
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import cli_bench  # beside this script

GNU_TIME = "/usr/bin/time"

# The agent that floods its answer (tests/acp_sdk/flood_agent.mjs).
AGENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "acp_sdk",
                     "flood_agent.mjs")


class FakeProvider(http.server.BaseHTTPRequestHandler):
    """OpenAI-compatible chat completions: SPAWN, then TASK wait, then "done"."""

    protocol_version = "HTTP/1.1"
    task_results = []  # the content of the TASK result of each turn

    def do_POST(self):  # noqa: N802 (http.server's name)
        length = int(self.headers.get("Content-Length", "0"))
        request = json.loads(self.rfile.read(length) or b"{}")
        results = [m.get("content") or "" for m in request.get("messages", [])
                   if m.get("role") == "tool"]
        if "judge one planned action" in json.dumps(request.get("messages", [])[:1]):
            message = {"role": "assistant", "content":
                       json.dumps({"outcome": "allow", "risk_level": "low", "rationale": "ok"})}
        elif not results:
            message = self.call("c1", "SPAWN", {"agent": "flood", "prompt": "say a lot"})
        elif len(results) == 1:
            task_id = json.loads(results[0]).get("task_id", "")
            message = self.call("c2", "TASK", {"action": "wait", "task_id": task_id,
                                               "yield_time_ms": 600000})
        else:
            FakeProvider.task_results.append(results[1])
            message = {"role": "assistant", "content": "done"}
        cli_bench.answer(self, message)

    @staticmethod
    def call(call_id, name, arguments):
        return {"role": "assistant", "content": None, "tool_calls": [{
            "id": call_id, "type": "function",
            "function": {"name": name, "arguments": json.dumps(arguments)}}]}

    def log_message(self, *args):
        pass


def clean_env(home, store):
    env = cli_bench.clean_env(home)
    env["NUVREL_STORE_DIR"] = store
    return env


def run(binary, base_url, root, agent, mb, kib):
    """Wall seconds, peak RSS in KiB and the TASK result's bytes of one turn."""
    home = os.path.join(root, f"run-{mb}")
    work, store = os.path.join(home, "w"), os.path.join(home, "store")
    os.makedirs(work)
    os.makedirs(store, mode=0o700)
    config = {"agents": [{"name": "flood", "description": "says a lot", "command": "node",
                          "args": [agent, "text", str(mb), str(kib)]}]}
    with open(os.path.join(store, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f)
    argv = [binary, "-provider", "openai", "-base-url", base_url, "-model", "m",
            "-token", "bench", "-p", "ask the agent"]
    before = len(FakeProvider.task_results)
    with tempfile.NamedTemporaryFile(mode="r") as out:
        start = time.perf_counter()
        proc = subprocess.run([GNU_TIME, "-f", "%M", "-o", out.name] + argv,
                              env=clean_env(home, store), cwd=work, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        wall = time.perf_counter() - start
        lines = out.read().strip().splitlines()
    shutil.rmtree(home, ignore_errors=True)
    if proc.returncode != 0 or len(FakeProvider.task_results) == before:
        sys.exit(f"run of {mb} MB failed ({proc.returncode}): "
                 f"{proc.stderr.decode(errors='replace').strip()[-400:]}")
    result = FakeProvider.task_results[-1]
    state = json.loads(result).get("state", "")
    if state != "completed":
        sys.exit(f"run of {mb} MB: the child ended {state!r}, not completed")
    return wall, int(lines[-1]) if lines else 0, len(result.encode())


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", default="build/release/cmd/nuvrel/nuvrel")
    p.add_argument("--sizes", default="5,10,20", help="MB of output, comma-separated")
    p.add_argument("--chunk-kib", type=int, default=64)
    args = p.parse_args()
    if not os.access(GNU_TIME, os.X_OK) or not shutil.which("node"):
        sys.exit("needs GNU time (/usr/bin/time) and node")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeProvider)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base_url = f"http://127.0.0.1:{server.server_address[1]}/v1"
    root = tempfile.mkdtemp(prefix="spawn-output-bench-")
    try:
        agent = os.path.abspath(AGENT)
        rows = []
        for mb in [int(s) for s in args.sizes.split(",")]:
            wall, rss, result = run(os.path.abspath(args.binary), base_url, root, agent, mb,
                                    args.chunk_kib)
            rows.append((mb, wall, rss))
            print(f"{mb:3d} MB in {args.chunk_kib} KiB chunks: {wall:7.2f} s"
                  f"  peak RSS {rss / 1024:6.1f} MiB  TASK result {result:6d} bytes")
        if len(rows) > 1:
            (mb0, w0, _), (mb1, w1, _) = rows[0], rows[-1]
            print(f"time {mb1} MB / {mb0} MB: {w1 / w0:.2f}x (output {mb1 / mb0:.1f}x)")
    finally:
        server.shutdown()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
