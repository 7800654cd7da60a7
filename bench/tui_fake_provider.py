#!/usr/bin/env python3
"""A paced OpenAI-compatible model on 127.0.0.1 for the terminal UI benchmarks.

Prints its port on the first line of stdout, then serves until killed. The
last user message picks the reply:
  "fill N T"  a BASH call, then an answer of N Markdown lines (a heading,
              bullets, a table and a Go block) and "fill done T", at once
  "stream S"  an answer streamed for S seconds at --rate events per second
  "tools S"   for S seconds, turn after turn of a short streamed text and a
              BASH call plus a READ, then a last answer
  "shell N"   N rounds of one BASH call ("true"), then "shell done" (also
              without streaming, for headless runs)
Anything else gets "ok". Reviews of planned actions are allowed.
"""

import argparse
import json
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

RATE = 100.0
TOOLS_UNTIL = {}  # the "tools S" message -> when its turns stop


def markdown(lines):
    out, n = [], 0
    while n < lines:
        block = [
            f"## Section {n}",
            "",
            f"- point {n} with `inline code` and **bold**",
            "  - a nested point",
            "",
            "| name | size |",
            "| --- | --- |",
            f"| file{n}.txt | {n} |",
            "",
            "```go",
            f"func f{n}() int {{ return {n} }}",
            "```",
            "",
        ]
        out.extend(block)
        n += len(block)
    return "\n".join(out[:lines]) + "\n"


def text_of(content):
    if isinstance(content, str):
        return content
    return "".join(p.get("text", "") for p in content or [] if isinstance(p, dict))


def chunk(delta, finish=None):
    return "data: " + json.dumps({
        "id": "chatcmpl-bench", "object": "chat.completion.chunk", "model": "m",
        "choices": [{"index": 0, "delta": delta, "finish_reason": finish}],
    }) + "\n\n"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
        messages = body.get("messages", [])
        system = "".join(text_of(m.get("content")) for m in messages if m.get("role") == "system")
        if "You judge one planned action" in system:
            return self.whole('{"outcome":"allow","risk_level":"low","rationale":"bench"}')
        user = ""
        for m in messages:
            if m.get("role") == "user":
                user = text_of(m.get("content"))
        after_tool = bool(messages) and messages[-1].get("role") == "tool"
        word, _, arg = user.strip().partition(" ")
        if word == "shell":
            return self.shell(messages, int(arg or 1), bool(body.get("stream")))
        if not body.get("stream"):
            return self.whole("ok")
        self.begin()
        if word == "fill":
            if after_tool:
                lines, _, tag = arg.partition(" ")
                self.send(chunk({"content": markdown(int(lines or 500)) + f"\nfill done {tag}\n"}))
            else:
                self.calls([("BASH", {"command": "seq 1 30", "justification": "bench"})])
                return
        elif word == "stream":
            end = time.monotonic() + float(arg or 30)
            i = 0
            while time.monotonic() < end:
                piece = f"word{i} " if i % 12 else f"\n\nline {i} with `code` and more "
                self.send(chunk({"content": piece}))
                i += 1
                time.sleep(1.0 / RATE)
        elif word == "tools":
            until = TOOLS_UNTIL.setdefault(user, time.monotonic() + float(arg or 600))
            if time.monotonic() < until:
                for i in range(20):
                    self.send(chunk({"content": f"step {i} "}))
                    time.sleep(1.0 / RATE)
                self.calls([("BASH", {"command": "ls -la", "justification": "bench"}),
                            ("READ", {"path": "notes.md"})])
                return
            self.send(chunk({"content": "all turns done"}))
        else:
            self.send(chunk({"content": "ok"}))
        self.finish_stream("stop")

    def shell(self, messages, rounds, stream):
        """One BASH call per round until the turn holds `rounds` results."""
        done = 0
        for m in reversed(messages):
            if m.get("role") == "user":
                break
            done += m.get("role") == "tool"
        call = ("BASH", {"command": "true", "justification": "bench"})
        if not stream:
            if done < rounds:
                return self.whole(None, [call])
            return self.whole("shell done")
        self.begin()
        if done < rounds:
            return self.calls([call])
        self.send(chunk({"content": "shell done"}))
        self.finish_stream("stop")

    def whole(self, text, calls=None):
        message = {"role": "assistant", "content": text}
        if calls:
            message["tool_calls"] = [{
                "id": f"c{time.monotonic_ns()}_{i}", "type": "function",
                "function": {"name": name, "arguments": json.dumps(args)}}
                for i, (name, args) in enumerate(calls)]
        data = json.dumps({
            "id": "chatcmpl-bench", "object": "chat.completion", "model": "m",
            "choices": [{"index": 0, "message": message,
                         "finish_reason": "tool_calls" if calls else "stop"}],
            "usage": {"prompt_tokens": 7, "completion_tokens": 3, "total_tokens": 10},
        }).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def begin(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.send(chunk({"role": "assistant", "content": ""}))

    def send(self, text):
        data = text.encode()
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def calls(self, calls):
        for i, (name, args) in enumerate(calls):
            self.send(chunk({"tool_calls": [{
                "index": i, "id": f"c{time.monotonic_ns()}_{i}", "type": "function",
                "function": {"name": name, "arguments": json.dumps(args)}}]}))
        self.finish_stream("tool_calls")

    def finish_stream(self, reason):
        self.send(chunk({}, reason))
        self.send("data: " + json.dumps({
            "id": "chatcmpl-bench", "object": "chat.completion.chunk", "model": "m",
            "choices": [],
            "usage": {"prompt_tokens": 7, "completion_tokens": 3, "total_tokens": 10}}) + "\n\n")
        self.send("data: [DONE]\n\n")
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()


def main():
    global RATE
    p = argparse.ArgumentParser()
    p.add_argument("--rate", type=float, default=100.0)
    RATE = p.parse_args().rate
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
