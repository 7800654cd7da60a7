#!/usr/bin/env python3
"""What a large store adds to a headless turn, measured from outside the
release binary: the store check before the first byte looks at every folder
of sessions/ and tasks/.

  cmake --preset release && cmake --build --preset release --target nuvrel
  python3 bench/store_check_bench.py [--binary build/release/cmd/nuvrel/nuvrel]
      [--against OTHER_BINARY] [--sessions 2000] [--tasks 20000] [--runs 15]
      [--strace]

Two homes: one whose store holds nothing but what an untimed first turn
wrote, and one whose store holds --sessions sessions, each stored on a day
of its own (a folder each, as a store that has been used for years has) and
with its share of --tasks task records, all copied from a real turn that ran
one command; the sessions belong to --workspaces other workspaces (0: all to
the turn's own, whose folders the session store walks to place a new one). `nuvrel -p hello` runs --runs times in each, in turns, against
a loopback fake model that answers at once. Reported: the median CPU
(user+system, with the children it waited for, from its rusage) and wall
time in each, and the large store's CPU against the empty one's (goal: 1.5
at most). With --against, the other binary runs the same turns on the same
homes, interleaved. With --strace, one turn of each binary in each home is
counted under `strace -f -c`: its system calls, and the stat-like ones among
them.

The homes live beside the build (a temporary directory is refused as a
store). Needs only Python's standard library (and strace for --strace).
"""

import argparse
import datetime
import glob
import http.server
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading

import cli_bench  # beside this script
from long_session_bench import FakeModel

STAT_CALLS = ("stat", "lstat", "fstat", "newfstatat", "fstatat64", "statx", "readlink")


class Home:
    def __init__(self, root, name, port):
        self.home = os.path.join(root, name)
        self.work = os.path.join(self.home, "w")
        self.store = os.path.join(self.home, ".nuvrel")
        os.makedirs(self.work)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("NUVREL_", "CODEFREE_")) and not k.endswith("_API_KEY")}
        env["HOME"] = self.home
        self.env = env
        self.model_flags = ["-provider", "openai", "-model", "m", "-token", "t",
                            "-base-url", f"http://127.0.0.1:{port}/v1"]

    def argv(self, binary, prompt):
        return [binary] + self.model_flags + ["-p", prompt]

    def turn(self, binary, prompt="hello"):
        """Wall and CPU seconds of one headless turn."""
        wall, cpu, _ = cli_bench.reaped_run(self.argv(binary, prompt), self.env, self.work)
        return wall, cpu

    def syscalls(self, binary, root):
        """All system calls of one traced turn, and the stat-like ones."""
        out = os.path.join(root, "strace.txt")
        subprocess.run(["strace", "-f", "-c", "-o", out] + self.argv(binary, "hello"),
                       env=self.env, cwd=self.work, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        total = stats = 0
        with open(out) as f:
            for line in f:
                fields = line.split()
                # % time, seconds, usecs/call, calls, [errors], syscall
                if len(fields) < 5 or not fields[3].isdigit():
                    continue
                if fields[-1] == "total":
                    total = int(fields[3])
                elif fields[-1] in STAT_CALLS:
                    stats += int(fields[3])
        return total, stats


def fill(home, seed, sessions, tasks, workspaces):
    """`sessions` copies of the seed session, one a day going back from the
    seed's, each with tasks // sessions copies of the seed's task record,
    dealt out over `workspaces` other workspaces (none when 0: the seed's)."""
    docs = [p for p in glob.glob(os.path.join(seed.store, "sessions", "**", "rollout-*.json"),
                                 recursive=True)]
    indexes = glob.glob(os.path.join(seed.store, "tasks", "*.index.json"))
    if len(docs) != 1 or len(indexes) != 1:
        sys.exit(f"expected one session and one task index in {seed.store}, found "
                 f"{len(docs)} and {len(indexes)}")
    doc_text = open(docs[0]).read()
    session_id = json.loads(doc_text)["session"]["session_id"]
    match = re.match(r"rollout-(\d{4})-(\d\d)-(\d\d)T(.*)-" + re.escape(session_id) + r"\.json$",
                     os.path.basename(docs[0]))
    if not match:
        sys.exit(f"unexpected document name {docs[0]}")
    day = datetime.date(int(match[1]), int(match[2]), int(match[3]))
    workspace_dir = os.path.relpath(docs[0], os.path.join(seed.store, "sessions")).split(os.sep)[0]
    index = json.load(open(indexes[0]))
    if len(index["tasks"]) != 1:
        sys.exit(f"expected one task record in {indexes[0]}, found {len(index['tasks'])}")
    blobs_path = indexes[0][:-len(".index.json")] + ".blobs.jsonl"
    blobs_text = open(blobs_path).read() if os.path.exists(blobs_path) else ""
    record = json.dumps(index["tasks"][0])
    per_session = tasks // sessions
    tasks_dir = os.path.join(home.store, "tasks")
    os.makedirs(tasks_dir, mode=0o700)
    for i in range(sessions):
        sid = f"s-bench{i:05d}"
        d = day - datetime.timedelta(days=i // max(workspaces, 1) + 1)
        workspace = f"project-{i % workspaces}" if workspaces else workspace_dir
        folder = os.path.join(home.store, "sessions", workspace, f"{d.year:04d}",
                              f"{d.month:02d}", f"{d.day:02d}")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        name = f"rollout-{d.year:04d}-{d.month:02d}-{d.day:02d}T{match[4]}-{sid}.json"
        with open(os.path.join(folder, name), "w") as f:
            f.write(doc_text.replace(session_id, sid))
        kept = dict(index)
        kept["tasks"] = [json.loads(record.replace(session_id, sid)
                                    .replace(index["tasks"][0]["task_id"], f"task-{n + 1}"))
                         for n in range(per_session)]
        with open(os.path.join(tasks_dir, f"{sid}.index.json"), "w") as f:
            json.dump(json.loads(json.dumps(kept).replace(session_id, sid)), f, indent=2)
        if blobs_text:
            with open(os.path.join(tasks_dir, f"{sid}.blobs.jsonl"), "w") as f:
                f.write(blobs_text.replace(session_id, sid))
    for dirpath, dirnames, filenames in os.walk(home.store):
        os.chmod(dirpath, 0o700)
        for name in filenames:
            os.chmod(os.path.join(dirpath, name), 0o600)


def folders(store):
    return sum(len(d) for _, d, _ in os.walk(store))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/release/cmd/nuvrel/nuvrel")
    parser.add_argument("--against", help="another binary run on the same homes, in turns")
    parser.add_argument("--sessions", type=int, default=2000)
    parser.add_argument("--tasks", type=int, default=20000)
    parser.add_argument("--workspaces", type=int, default=20,
                        help="the other workspaces the sessions are dealt out over; 0 puts "
                             "them all in the turn's own workspace, whose folders the session "
                             "store then walks to place a new session")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--strace", action="store_true", help="count the system calls of a turn")
    parser.add_argument("--dir", default="build",
                        help="where the homes go (not a temporary directory)")
    args = parser.parse_args()
    binaries = [os.path.abspath(args.binary)]
    if args.against:
        binaries.append(os.path.abspath(args.against))
    for binary in binaries:
        if not os.access(binary, os.X_OK):
            sys.exit(f"{binary}: not built; run cmake --preset release && "
                     f"cmake --build --preset release --target nuvrel")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeModel)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    root = tempfile.mkdtemp(prefix="nuvrel-store-bench-", dir=os.path.abspath(args.dir))
    try:
        seed = Home(root, "seed", port)
        seed.turn(binaries[0], "escalate: one command, for its task record")
        empty = Home(root, "empty", port)
        big = Home(root, "big", port)
        fill(big, seed, args.sessions, args.tasks, args.workspaces)
        for home in (empty, big):
            for binary in binaries:
                home.turn(binary)  # untimed: makes the store, warms the caches
        where = (f"{args.workspaces} other workspaces" if args.workspaces
                 else "the turn's own workspace")
        print(f"empty store: {folders(empty.store)} folders; large store: {args.sessions} "
              f"sessions in {where}, {args.tasks // args.sessions * args.sessions} task "
              f"records, {folders(big.store)} folders")
        results = {(b, h): ([], []) for b in binaries for h in ("empty", "big")}
        for _ in range(args.runs):
            for binary in binaries:
                for name, home in (("empty", empty), ("big", big)):
                    wall, cpu = home.turn(binary)
                    results[(binary, name)][0].append(wall)
                    results[(binary, name)][1].append(cpu)
        for binary in binaries:
            print(binary)
            medians = {}
            for name in ("empty", "big"):
                walls, cpus = results[(binary, name)]
                medians[name] = statistics.median(cpus)
                print(f"  {name:<5} store: CPU median {medians[name] * 1000:7.1f} ms "
                      f"(min {min(cpus) * 1000:.1f}, max {max(cpus) * 1000:.1f}), "
                      f"wall median {statistics.median(walls) * 1000:7.1f} ms over {args.runs} turns")
            print(f"  large store / empty store CPU: {medians['big'] / medians['empty']:.2f}x "
                  f"(goal: 1.5 at most)")
            if args.strace:
                for name, home in (("empty", empty), ("big", big)):
                    total, stats = home.syscalls(binary, root)
                    print(f"  {name:<5} store: {total} system calls in a traced turn, "
                          f"{stats} of them stat, lstat, fstat, newfstatat, statx or readlink")
    finally:
        server.shutdown()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
