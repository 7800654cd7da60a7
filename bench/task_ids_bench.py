#!/usr/bin/env python3
"""What shell calls cost as a session's stored tasks grow, measured from
outside the release binary.

  cmake --preset release && cmake --build --preset release --target nuvrel
  python3 bench/task_ids_bench.py [--binary build/release/cmd/nuvrel/nuvrel]
      [--against OTHER_BINARY] [--sizes 10,5000] [--calls 20] [--runs 5]
      [--instructions]

A first headless turn makes a session with one shell task. For each of
--sizes, its task index is then written straight in the store's format with
that many records (the stored task repeated under ids task-1 ... task-N,
finished), and `nuvrel -session ID -p "shell 20"` resumes it --runs times,
each time on a fresh copy of the store: one turn of --calls rounds, each a
BASH call of `true`. Every new task takes an id past the stored ones, and
the turn looks for the session's running tasks, so the cost that grows with
the stored records shows. Reported: the median CPU (user+system of the
process and the commands it waited for, from its rusage) per size and the
ratio of the largest to the smallest (goal: 1.5 at most); with --against,
the same of another binary, run in turns with this one so that the load of
a shared machine falls on both alike. --instructions runs each turn once more
under callgrind (the process alone, not its commands) and reports the
instructions it ran, which no load changes.

Each run checks that the turn stored --calls new tasks numbered past the
stored ones. The model is bench/tui_fake_provider.py, a loopback fake that
answers at once. The stores live under --dir (a temporary directory is
refused as a store) and are removed at the end.
"""

import argparse
import datetime
import glob
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import cli_bench  # beside this script

HERE = os.path.dirname(os.path.abspath(__file__))
VALGRIND = "valgrind"
EPOCH = datetime.datetime(2026, 1, 1)  # the stored records' update times count from here


def clean_env(home):
    env = cli_bench.clean_env(home)
    env["BENCH_PROVIDER_TOKEN"] = "bench"
    return env


def run_turn(binary, flags, home, prompt, session_id=None, instructions=False):
    """CPU seconds (or instructions under callgrind) of one headless turn."""
    argv = [binary] + flags + ["-store-dir", os.path.join(home, "store"), "-p", prompt]
    if session_id:
        argv[1:1] = ["-session", session_id]
    with tempfile.TemporaryDirectory() as scratch:
        counts = os.path.join(scratch, "callgrind.out")
        if instructions:
            argv = [VALGRIND, "--tool=callgrind", "--quiet",
                    f"--callgrind-out-file={counts}"] + argv
        _, cpu, _ = cli_bench.reaped_run(argv, clean_env(home), os.path.join(home, "w"))
        if not instructions:
            return cpu
        with open(counts) as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    return int(line.split()[1])
        sys.exit(f"no instruction count in {counts}")


def index_path(home):
    found = glob.glob(os.path.join(home, "store", "tasks", "*.index.json"))
    if len(found) != 1:
        sys.exit(f"expected one task index in {home}/store/tasks, found {found}")
    return found[0]


def read_index(home):
    """The task records of the session's index and its journal, by id."""
    path = index_path(home)
    with open(path, encoding="utf-8") as f:
        tasks = {t["task_id"]: t for t in json.load(f)["tasks"] if t}
    journal = path[:-len(".json")] + ".log"
    if os.path.exists(journal):
        with open(journal, encoding="utf-8") as f:
            for line in f.read().splitlines()[1:]:
                try:
                    task = json.loads(line)["task"]
                except (ValueError, KeyError):
                    continue
                tasks[task["task_id"]] = task
    return tasks


def seed(binary, flags, root, size):
    """A home whose store holds one session with `size` finished task records.
    Returns (home, session id)."""
    home = os.path.join(root, f"seed-{size}")
    os.makedirs(os.path.join(home, "w"))
    run_turn(binary, flags, home, "shell 1")
    path = index_path(home)
    session_id = os.path.basename(path)[:-len(".index.json")]
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    template = next(t for t in doc["tasks"] if t)
    tasks = []
    for n in range(size, 0, -1):  # newest update first, as the store keeps them
        task = json.loads(json.dumps(template))
        task["task_id"] = f"task-{n}"
        task["updated_at"] = (EPOCH + datetime.timedelta(seconds=n)).strftime("%Y-%m-%dT%H:%M:%SZ")
        tasks.append(task)
    doc["tasks"] = tasks
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2)
    for stale in glob.glob(path[:-len(".json")] + ".log"):
        os.remove(stale)
    return home, session_id


def one_run(binary, flags, root, seeded, size, calls, tag, instructions=False):
    home, session_id = seeded
    copy = os.path.join(root, f"run-{tag}-{size}")
    shutil.copytree(home, copy, symlinks=True)
    try:
        cpu = run_turn(binary, flags, copy, f"shell {calls}", session_id, instructions)
        tasks = read_index(copy)
        fresh = [n for n in (int(i.split("-")[1]) for i in tasks) if n > size]
        if len(tasks) != size + calls or sorted(fresh) != list(range(size + 1, size + calls + 1)):
            sys.exit(f"{tag}: expected tasks task-{size + 1} .. task-{size + calls} after "
                     f"{size} stored, found {len(tasks)} records, new {sorted(fresh)}")
        return cpu
    finally:
        shutil.rmtree(copy, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/release/cmd/nuvrel/nuvrel")
    parser.add_argument("--against", help="another binary, run in turns with this one")
    parser.add_argument("--sizes", default="10,5000")
    parser.add_argument("--calls", type=int, default=20)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--instructions", action="store_true")
    parser.add_argument("--dir", default="build", help="where the stores go (not a temporary directory)")
    args = parser.parse_args()
    binaries = {"this": os.path.abspath(args.binary)}
    if args.against:
        binaries["against"] = os.path.abspath(args.against)
    for path in binaries.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"{path}: not built")
    sizes = [int(n) for n in args.sizes.split(",")]

    provider = subprocess.Popen([sys.executable, os.path.join(HERE, "tui_fake_provider.py")],
                                stdout=subprocess.PIPE, text=True)
    root = tempfile.mkdtemp(prefix="nuvrel-task-ids-", dir=os.path.abspath(args.dir))
    try:
        port = int(provider.stdout.readline())
        flags = ["-provider", "openai", "-base-url", f"http://127.0.0.1:{port}/v1",
                 "-model", "m", "-token-env", "BENCH_PROVIDER_TOKEN"]
        seeded = {size: seed(binaries["this"], flags, root, size) for size in sizes}
        cpu = {(tag, size): [] for tag in binaries for size in sizes}
        for _ in range(args.runs):
            for size in sizes:
                for tag, binary in binaries.items():
                    cpu[tag, size].append(one_run(binary, flags, root, seeded[size], size,
                                                  args.calls, tag))
        small, large = min(sizes), max(sizes)
        for tag, binary in binaries.items():
            print(f"{tag}: {binary}")
            medians = {size: statistics.median(cpu[tag, size]) for size in sizes}
            for size in sizes:
                runs = cpu[tag, size]
                print(f"  {args.calls} shell calls, {size:6d} stored tasks: CPU median "
                      f"{medians[size] * 1000:7.1f} ms (min {min(runs) * 1000:.1f}, "
                      f"max {max(runs) * 1000:.1f})")
            print(f"  CPU {large} / {small} stored tasks: {medians[large] / medians[small]:.2f}x")
            if args.instructions:
                counts = {size: one_run(binary, flags, root, seeded[size], size, args.calls,
                                        tag, instructions=True) for size in sizes}
                for size in sizes:
                    print(f"  instructions, {size:6d} stored tasks: {counts[size]:,}")
                print(f"  instructions {large} / {small} stored tasks: "
                      f"{counts[large] / counts[small]:.2f}x")
    finally:
        provider.kill()
        provider.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
