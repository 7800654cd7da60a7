"""`nuvrel acp` over its pipes for the benchmarks: requests by id, replies
with the time they arrived, a count of session updates, and the process's
CPU time and threads."""

import json
import os
import subprocess
import threading
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def process_cpu_clock(pid):
    """The clock id of another process's CPU time, as clock_getcpuclockid(3)
    makes it on Linux (a scheduler clock over the whole process)."""
    return (~pid << 3) | 2


class Agent:
    def __init__(self, argv, env, cwd):
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.next_id = 0
        self.replies = {}
        self.updates = 0
        self.cond = threading.Condition()
        self.write_lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            message = json.loads(line)
            with self.cond:
                if "id" in message and "method" not in message:
                    self.replies[message["id"]] = (time.perf_counter(), message)
                    self.cond.notify_all()
                elif message.get("method") == "session/update":
                    self.updates += 1

    def send(self, method, params):
        """Sends a request without waiting: its id and when it went."""
        with self.write_lock:
            self.next_id += 1
            request_id = self.next_id
            line = json.dumps({"jsonrpc": "2.0", "id": request_id, "method": method,
                               "params": params}) + "\n"
            sent = time.perf_counter()
            self.proc.stdin.write(line.encode())
            self.proc.stdin.flush()
        return request_id, sent

    def wait(self, request_id, timeout=3600):
        with self.cond:
            if not self.cond.wait_for(lambda: request_id in self.replies, timeout):
                raise TimeoutError(f"no reply to request {request_id} within {timeout} s")
            at, message = self.replies.pop(request_id)
        if "error" in message:
            raise RuntimeError(f"request {request_id} failed: {message['error']}")
        return at, message["result"]

    def call(self, method, params, timeout=3600):
        """The reply's latency and result."""
        request_id, sent = self.send(method, params)
        at, result = self.wait(request_id, timeout)
        return at - sent, result

    def cpu_seconds(self):
        """User and system CPU of the process, its ended threads included:
        from its CPU-time clock (nanoseconds), else /proc (clock ticks)."""
        try:
            return time.clock_gettime(process_cpu_clock(self.proc.pid))
        except OSError:
            with open(f"/proc/{self.proc.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS

    def threads(self):
        try:
            with open(f"/proc/{self.proc.pid}/status") as status:
                for line in status:
                    if line.startswith("Threads:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
