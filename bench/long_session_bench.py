#!/usr/bin/env python3
"""What a turn costs as its session grows, measured from outside the release
binary: an ACP prompt in `nuvrel acp`, and one headless turn resuming a
stored session.

  cmake --preset release && cmake --build --preset release --target nuvrel
  python3 bench/long_session_bench.py [--binary build/release/cmd/nuvrel/nuvrel]
      [--acp-events 800] [--sizes 10,1000,10000] [--runs 5] [--only acp|headless]
      [--instructions]

ACP: one `nuvrel acp` over a fresh store. A new session takes --runs prompts
(each a tool round: a READ call, its result and an answer, four stored
events), then as many more as bring it to --acp-events stored events, then
--runs prompts again. Reported: the median prompt latency (send to reply)
and the process's mean CPU per prompt (from its CPU-time clock), fresh and at --acp-events, and their ratios (goal: 1.5 at
most). The latency holds the store's fsyncs, so on a busy disk the CPU is
the steadier figure. Then `session/load` of that session in a second
`nuvrel acp` (the history is sent once, as expected) and the first prompts
after it.

Headless: for each of --sizes, a session of that many stored events is
written straight in the store's format (a real stored tool round, repeated
under fresh ids), and `nuvrel -session ID -p go` resumes it --runs times,
each time on a fresh copy of the document. Reported: median wall time, CPU
(user+system, with the children it waited for, from its rusage) and peak
RSS, and each size's wall time and CPU against the smallest
(goal: 1.5 at most at 1,000 events; at 10,000 the first turn in 1.10 s of
wall time at most). Then the same with one command the approval reviewer
judges (`-p escalate`), whose review reads the whole history. On a busy
machine the CPU time swings with the load; --instructions runs each turn once
more under callgrind and reports the instructions it ran, which repeat.

The model is a loopback fake that answers at once, so the figures are the
binary's own cost. The store lives beside the build (a temporary directory
is refused as a store). Needs only Python's standard library, /usr/bin/time
(and valgrind for --instructions).
"""

import argparse
import glob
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

from acp_pipe import Agent

GNU_TIME = "/usr/bin/time"
VALGRIND = "valgrind"


def text_of(content):
    if isinstance(content, str):
        return content
    return "".join(p.get("text", "") for p in content or [] if isinstance(p, dict))


class FakeModel(http.server.BaseHTTPRequestHandler):
    """OpenAI-compatible chat completions. A last user message "tools ..."
    gets a READ call of notes.md, "escalate ..." a BASH call that asks to run
    outside the sandbox; the approval reviewer allows; anything else "ok"."""

    protocol_version = "HTTP/1.1"

    def do_POST(self):  # noqa: N802 (http.server's name)
        request = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
        messages = request.get("messages") or [{}]
        last = messages[-1]
        system = "".join(text_of(m.get("content")) for m in messages if m.get("role") == "system")
        asked = text_of(last.get("content")) if last.get("role") == "user" else ""
        if "You judge one planned action" in system:
            message = {"role": "assistant",
                       "content": '{"outcome":"allow","risk_level":"low","rationale":"bench"}'}
            finish = "stop"
        elif asked.startswith("escalate"):
            arguments = {"command": "true", "justification": "bench",
                         "sandbox_permissions": "require_escalated"}
            message = {"role": "assistant", "content": "",
                       "tool_calls": [{"id": f"call_{time.monotonic_ns()}", "type": "function",
                                       "function": {"name": "BASH",
                                                    "arguments": json.dumps(arguments)}}]}
            finish = "tool_calls"
        elif asked.startswith("tools"):
            message = {"role": "assistant", "content": "reading the notes",
                       "tool_calls": [{"id": f"call_{time.monotonic_ns()}", "type": "function",
                                       "function": {"name": "READ",
                                                    "arguments": json.dumps({"path": "notes.md"})}}]}
            finish = "tool_calls"
        else:
            message, finish = {"role": "assistant", "content": "ok, the notes say hello"}, "stop"
        usage = {"prompt_tokens": 7, "completion_tokens": 3, "total_tokens": 10}
        if request.get("stream"):
            delta = dict(message)
            if "tool_calls" in delta:
                delta["tool_calls"] = [dict(c, index=0) for c in delta["tool_calls"]]
            chunks = [{"choices": [{"index": 0, "delta": delta}]},
                      {"choices": [{"index": 0, "delta": {}, "finish_reason": finish}]},
                      {"choices": [], "usage": usage}]
            body = "".join(f"data: {json.dumps(c)}\n\n" for c in chunks) + "data: [DONE]\n\n"
            content_type = "text/event-stream"
        else:
            body = json.dumps({"id": "bench", "object": "chat.completion", "model": "m",
                               "choices": [{"index": 0, "finish_reason": finish,
                                            "message": message}],
                               "usage": usage})
            content_type = "application/json"
        data = body.encode()
        # One write: headers and body apart would wait out the delayed ACK.
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n%s"
                         % (content_type.encode(), len(data), data))
        self.wfile.flush()

    def log_message(self, *args):
        pass


class Bench:
    def __init__(self, binary, root, port):
        self.binary = os.path.abspath(binary)
        self.root = root
        self.home = os.path.join(root, "home")
        self.work = os.path.join(root, "w")
        self.store = os.path.join(root, "store")
        os.makedirs(self.home)
        os.makedirs(self.work)
        with open(os.path.join(self.work, "notes.md"), "w") as f:
            f.write("hello\n")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("NUVREL_", "CODEFREE_")) and not k.endswith("_API_KEY")}
        env.update(HOME=self.home, NUVREL_STORE_DIR=self.store)
        self.env = env
        self.model_flags = ["-provider", "openai", "-model", "m", "-token", "t",
                            "-base-url", f"http://127.0.0.1:{port}/v1"]

    def acp(self):
        return Agent([self.binary, "acp"] + self.model_flags, self.env, self.work)

    def document(self, session_id):
        return next(p for p in glob.glob(os.path.join(self.store, "**", "*.json"), recursive=True)
                    if p.endswith(f"-{session_id}.json"))

    def headless(self, session_id, prompt, instructions=False, keep_profile=None):
        """Wall, CPU seconds and peak RSS (KiB) of one headless turn; with
        `instructions`, the turn runs under callgrind and its CPU is the
        instructions it ran (its profile copied to `keep_profile` if given)."""
        argv = [self.binary] + self.model_flags + ["-p", prompt]
        if session_id:
            argv[1:1] = ["-session", session_id]
        with tempfile.TemporaryDirectory() as scratch, \
                tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            peak = os.path.join(scratch, "peak")
            counts = os.path.join(scratch, "callgrind.out")
            if instructions:
                argv = [VALGRIND, "--tool=callgrind", "--quiet",
                        f"--callgrind-out-file={counts}"] + argv
            # GNU time for the peak RSS: a child forked from this (large)
            # process would carry its high-water mark across exec.
            argv = [GNU_TIME, "-f", "%M", "-o", peak] + argv
            started = time.perf_counter()
            proc = subprocess.Popen(argv, env=self.env, cwd=self.work, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err)
            # Reaped here rather than by Popen, for the rusage (in
            # microseconds) of GNU time and the turn it waited for.
            _, status, usage = os.wait4(proc.pid, 0)
            wall = time.perf_counter() - started
            if os.waitstatus_to_exitcode(status) != 0:
                err.seek(0)
                sys.exit(f"headless turn failed: {err.read().decode(errors='replace').strip()}")
            cpu = usage.ru_utime + usage.ru_stime
            if instructions:
                cpu = instructions_in(counts)
                if keep_profile:
                    shutil.copyfile(counts, keep_profile)
            with open(peak) as f:
                rss = int(f.read().split()[-1])
            out.seek(0)
            return wall, cpu, rss, out.read().decode()


def instructions_in(path):
    """The instructions a callgrind profile counted."""
    with open(path) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    sys.exit(f"no instruction count in {path}")


def grow_document(seed_path, path, session_id, events_wanted):
    """The seed document under `session_id` at `path`, its events repeated
    under fresh event, turn and call ids in whole rounds until it holds
    `events_wanted` or a few more. Its size in bytes and its events."""
    with open(seed_path) as f:
        seed = json.load(f)
    events = seed["events"]
    text = [json.dumps(e) for e in events]
    grown = []
    round_no = 0
    while len(grown) < events_wanted:
        round_no += 1
        for e in text:
            # Ids are rewritten in the text so every place that names them agrees.
            e = e.replace(seed["session"]["session_id"], session_id)
            event = json.loads(e)
            n = len(grown) + 1
            event["id"] = f"event-{n}"
            turn = (event.get("scope") or {}).get("turn_id")
            if turn:
                event["scope"]["turn_id"] = f"turn-b{round_no}"
            grown.append(event)
    # Tool call ids must be unique in the conversation.
    out = []
    for event in grown:
        round_tag = event.get("scope", {}).get("turn_id", "")
        out.append(json.loads(json.dumps(event).replace('"call_', f'"call_{round_tag}_')))
    doc = dict(seed)
    doc["session"] = dict(seed["session"], session_id=session_id)
    doc["events"] = out
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    with open(path, "w") as f:
        f.write(json.dumps(doc, indent=2) + "\n")
    os.chmod(path, 0o600)
    return os.path.getsize(path), len(out)


def stored_events(path):
    """The events of the document and of the journal lines that extend it."""
    with open(path) as f:
        count = len(json.load(f).get("events", []))
    try:
        with open(path + ".journal") as f:
            count += sum(1 for line in f if line.endswith("\n") and "event" in json.loads(line))
    except FileNotFoundError:
        pass
    return count


def bench_acp(bench, args):
    agent = bench.acp()
    try:
        agent.call("initialize", {"protocolVersion": 1, "clientCapabilities": {}})
        _, made = agent.call("session/new", {"cwd": bench.work, "mcpServers": []})
        session_id = made["sessionId"]
        prompt = {"sessionId": session_id, "prompt": [{"type": "text", "text": "tools go"}]}

        def timed(n):
            walls, cpus, updates = [], [], []
            for _ in range(n):
                cpu, before = agent.cpu_seconds(), agent.updates
                took, _ = agent.call("session/prompt", prompt)
                walls.append(took)
                cpus.append(agent.cpu_seconds() - cpu)
                updates.append(agent.updates - before)
            return statistics.median(walls), statistics.mean(cpus), statistics.median(updates)

        fresh = timed(args.runs)
        path = bench.document(session_id)
        while stored_events(path) < args.acp_events - 4 * args.runs:
            for _ in range(20):
                agent.call("session/prompt", prompt)
        count = stored_events(path)
        grown = timed(args.runs)
        print(f"ACP prompt, fresh session        median {fresh[0] * 1000:7.1f} ms"
              f"  CPU {fresh[1] * 1000:6.1f} ms/prompt  ({fresh[2]:.0f} updates)")
        print(f"ACP prompt, after {count:5d} events  median {grown[0] * 1000:7.1f} ms"
              f"  CPU {grown[1] * 1000:6.1f} ms/prompt  ({grown[2]:.0f} updates)"
              f"  = {grown[0] / fresh[0]:.2f}x fresh, CPU {grown[1] / max(fresh[1], 1e-3):.2f}x"
              f" (goal: 1.50x at most)")
    finally:
        agent.close()

    agent = bench.acp()
    try:
        agent.call("initialize", {"protocolVersion": 1, "clientCapabilities": {}})
        before = agent.updates
        took, _ = agent.call("session/load", {"sessionId": session_id, "cwd": bench.work,
                                              "mcpServers": []})
        replayed = agent.updates - before
        cpu = agent.cpu_seconds()
        walls = [agent.call("session/prompt", prompt)[0] for _ in range(args.runs)]
        per = (agent.cpu_seconds() - cpu) / args.runs
        print(f"ACP session/load of {stored_events(path):5d} events  {took * 1000:7.1f} ms"
              f"  ({replayed} updates); prompts after it median"
              f" {statistics.median(walls) * 1000:7.1f} ms  CPU {per * 1000:6.1f} ms/prompt")
    finally:
        agent.close()


def bench_headless(bench, args):
    _, _, _, _ = bench.headless("", "tools seed")
    seed_path = max(glob.glob(os.path.join(bench.store, "**", "*.json"), recursive=True),
                    key=os.path.getmtime)
    sizes = [int(s) for s in args.sizes.split(",")]
    smallest = {}
    for size in sizes:
        session_id = f"s-bench{size:07d}"
        path = os.path.join(os.path.dirname(seed_path), f"rollout-bench-{session_id}.json")
        keep = path + ".orig"
        size_bytes, count = grow_document(seed_path, keep, session_id, size)
        for prompt, what in (("go", "turn"), ("escalate", "reviewed")):
            walls, cpus, rss, counts = [], [], [], []
            for _ in range(args.runs):
                shutil.copyfile(keep, path)
                os.chmod(path, 0o600)
                wall, cpu, peak, _ = bench.headless(session_id, prompt)
                walls.append(wall)
                cpus.append(cpu)
                rss.append(peak)
            if args.instructions:
                shutil.copyfile(keep, path)
                os.chmod(path, 0o600)
                profile = None
                if args.profiles:
                    os.makedirs(args.profiles, exist_ok=True)
                    profile = os.path.join(args.profiles, f"callgrind.{prompt}.{count}")
                counts.append(bench.headless(session_id, prompt, instructions=True,
                                             keep_profile=profile)[1])
            wall, cpu = statistics.median(walls), statistics.median(cpus)
            first = smallest.setdefault(prompt, (wall, cpu, counts[0] if counts else 0))
            line = (f"headless {what:8s} {count:6d} events ({size_bytes / 1e6:5.1f} MB)  median wall"
                    f" {wall * 1000:7.1f} ms  CPU {cpu * 1000:7.1f} ms"
                    f"  peak RSS {statistics.median(rss) / 1024:6.1f} MiB"
                    f"  = {wall / first[0]:.2f}x wall, {cpu / first[1]:.2f}x CPU of the smallest")
            if counts:
                line += f"; {counts[0] / 1e6:7.1f} M instructions = {counts[0] / first[2]:.2f}x"
            print(line)
        os.remove(keep)
        os.remove(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default="build/release/cmd/nuvrel/nuvrel")
    parser.add_argument("--acp-events", type=int, default=800)
    parser.add_argument("--sizes", default="10,1000,10000")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", choices=["acp", "headless"])
    parser.add_argument("--instructions", action="store_true",
                        help="also count each headless turn's instructions under callgrind")
    parser.add_argument("--profiles", metavar="DIR",
                        help="with --instructions, keep each callgrind profile in DIR")
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeModel)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    # Not in a temporary directory: the binary refuses a store there.
    parent = os.path.join(os.path.dirname(os.path.abspath(args.binary)), "..", "..")
    root = tempfile.mkdtemp(prefix="long-session-bench-", dir=os.path.abspath(parent))
    try:
        bench = Bench(args.binary, root, server.server_address[1])
        print(f"{args.binary}")
        if args.only in (None, "acp"):
            bench_acp(bench, args)
        if args.only in (None, "headless"):
            bench_headless(bench, args)
    finally:
        server.shutdown()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
