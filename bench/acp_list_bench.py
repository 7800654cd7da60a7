#!/usr/bin/env python3
"""session/list against long sessions, and a prompt racing listings, measured
from outside `nuvrel acp`.

  cmake --preset release && cmake --build --preset release
  python3 bench/acp_list_bench.py [--binary build/release/cmd/nuvrel/nuvrel]
      [--sessions 10] [--mb 5] [--lists 10] [--delay 1.0] [--runs 3]

One `nuvrel acp` serves a fresh home and store whose workspace holds
--sessions stored sessions of --mb MB each (a real stored turn, its answer
repeated). Reported, as medians over --runs:
  - one session/list alone;
  - one prompt alone, against a loopback fake model that answers after
    --delay seconds;
  - the same prompt sent right after --lists pipelined session/list
    requests, timed from its own send to its reply, and its ratio to the
    prompt alone (a listing must not hold up a prompt: the goal is 1.2 at
    most);
  - the most threads the process had meanwhile.
Needs only Python's standard library.
"""

import argparse
import glob
import http.server
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

from acp_pipe import Agent

DELAY_S = 1.0


class FakeModel(http.server.BaseHTTPRequestHandler):
    """OpenAI-compatible chat completions: "ok" after DELAY_S, streamed when asked."""

    protocol_version = "HTTP/1.1"

    def do_POST(self):  # noqa: N802 (http.server's name)
        request = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
        time.sleep(DELAY_S)
        if request.get("stream"):
            chunks = [
                {"choices": [{"index": 0, "delta": {"role": "assistant", "content": "ok"}}]},
                {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
                 "usage": {"prompt_tokens": 7, "completion_tokens": 1, "total_tokens": 8}},
            ]
            body = "".join(f"data: {json.dumps(c)}\n\n" for c in chunks) + "data: [DONE]\n\n"
            content_type = "text/event-stream"
        else:
            body = json.dumps({
                "id": "bench", "object": "chat.completion", "model": "m",
                "choices": [{"index": 0, "finish_reason": "stop",
                             "message": {"role": "assistant", "content": "ok"}}],
                "usage": {"prompt_tokens": 7, "completion_tokens": 1, "total_tokens": 8},
            })
            content_type = "application/json"
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def grow_sessions(store, seed_id, count, megabytes):
    """`count` copies of the seed session's document beside it, each of
    about `megabytes` MB: its events repeated under fresh ids."""
    seed_path = next(p for p in glob.glob(os.path.join(store, "**", "*.json"), recursive=True)
                     if p.endswith(f"-{seed_id}.json"))
    with open(seed_path) as f:
        seed = json.load(f)
    events = seed["events"]
    one = sum(len(json.dumps(e, indent=2)) for e in events)
    copies = max(1, megabytes * 1_000_000 // max(one, 1))
    for i in range(count):
        session_id = f"s-benchlist{i:04d}"
        doc = dict(seed)
        doc["session"] = dict(seed["session"], session_id=session_id)
        grown, n = [], 0
        for _ in range(copies):
            for event in events:
                n += 1
                grown.append(dict(event, id=f"event-{n}", session_id=session_id))
        doc["events"] = grown
        path = seed_path[: -len(f"{seed_id}.json")] + f"{session_id}.json"
        with open(path, "w") as f:
            f.write(json.dumps(doc, indent=2) + "\n")
        os.chmod(path, 0o600)
    return os.path.getsize(path)


def main():
    global DELAY_S
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default="build/release/cmd/nuvrel/nuvrel")
    parser.add_argument("--sessions", type=int, default=10)
    parser.add_argument("--mb", type=int, default=5)
    parser.add_argument("--lists", type=int, default=10)
    parser.add_argument("--delay", type=float, default=DELAY_S)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    DELAY_S = args.delay

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeModel)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    root = tempfile.mkdtemp(prefix="acp-list-bench-")
    home, work = os.path.join(root, "home"), os.path.join(root, "w")
    store = os.path.join(root, "store")
    os.makedirs(home)
    os.makedirs(work)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("NUVREL_", "CODEFREE_")) and not k.endswith("_API_KEY")}
    env.update(HOME=home, NUVREL_STORE_DIR=store)
    argv = [os.path.abspath(args.binary), "acp", "-provider", "openai", "-model", "m",
            "-token", "t", "-base-url", f"http://127.0.0.1:{server.server_address[1]}/v1"]
    agent = Agent(argv, env, work)
    try:
        agent.call("initialize", {"protocolVersion": 1, "clientCapabilities": {}})
        _, made = agent.call("session/new", {"cwd": work, "mcpServers": []})
        seed = made["sessionId"]
        agent.call("session/prompt", {"sessionId": seed,
                                      "prompt": [{"type": "text", "text": "seed"}]})
        size = grow_sessions(store, seed, args.sessions, args.mb)
        print(f"{args.binary}: {args.sessions} sessions of {size / 1e6:.1f} MB, "
              f"model delay {DELAY_S:.2f} s")

        listed = []
        for _ in range(args.runs):
            took, result = agent.call("session/list", {"cwd": work})
            listed.append(took)
        print(f"session/list alone       median {statistics.median(listed):8.3f} s"
              f"  ({len(result['sessions'])} sessions)")

        _, made = agent.call("session/new", {"cwd": work, "mcpServers": []})
        prompt = {"sessionId": made["sessionId"], "prompt": [{"type": "text", "text": "go"}]}
        alone = [agent.call("session/prompt", prompt)[0] for _ in range(args.runs)]
        print(f"prompt alone             median {statistics.median(alone):8.3f} s")

        racing, peak = [], 0
        for _ in range(args.runs):
            lists = [agent.send("session/list", {"cwd": work})[0] for _ in range(args.lists)]
            took = [None]

            def run_prompt():
                try:
                    took[0] = agent.call("session/prompt", prompt)[0]
                except (TimeoutError, RuntimeError) as err:
                    took[0] = err

            runner = threading.Thread(target=run_prompt)
            runner.start()
            while runner.is_alive():
                peak = max(peak, agent.threads())
                runner.join(0.02)
            if not isinstance(took[0], float):
                sys.exit(f"the racing prompt failed: {took[0]}")
            for request_id in lists:
                agent.wait(request_id)
            racing.append(took[0])
        ratio = statistics.median(racing) / statistics.median(alone)
        print(f"prompt racing {args.lists:2d} lists  median {statistics.median(racing):8.3f} s"
              f"  = {ratio:.2f}x alone  (goal: 1.20x at most)")
        print(f"threads of the process   at most {peak}")
    finally:
        agent.close()
        server.shutdown()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
