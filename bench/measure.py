#!/usr/bin/env python3
"""Times the whole tool on the three benchmark files against two yardsticks measured in the same
run: the floor, copying the same bytes with a flush to disk (dd conv=fsync), and jq setting the
same member. Prints mean times, the ratios and peak memory. Runs inside tools/sandbox.

Usage: measure.py BINARY INPUT_DIR AGENT_DIR
"""
import os
import shutil
import statistics
import sys
import time

RUNS = {"typical.json": 200, "members.json": 7, "value.json": 7}


def run_once(argv, stdout_path=None):
    """Runs argv; returns (seconds, peak resident kilobytes)."""
    out = os.open(stdout_path or os.devnull, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    start = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, out, 1)])
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    os.close(out)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: %s" % " ".join(argv))
    return elapsed, usage.ru_maxrss


def measure(name, runs, prepare, command):
    times, peak = [], 0
    for _ in range(runs):
        prepare()
        elapsed, rss = command()
        times.append(elapsed)
        peak = max(peak, rss)
    return statistics.mean(times), peak


def main():
    binary, inputs, agent = sys.argv[1:4]
    details = os.path.join(agent, "conf", "SystemDetails.json")
    print("%-13s %9s | %9s %9s %9s | %8s %8s | %9s %9s" % (
        "file", "size", "tool", "floor", "jq", "tool/flr", "jq/tool", "tool RSS", "jq RSS"))
    for name, runs in RUNS.items():
        source = os.path.join(inputs, name)
        size = os.path.getsize(source)

        def restore():
            shutil.copyfile(source, details)

        def tool():
            return run_once([binary, "set"])

        def floor():
            return run_once(["dd", "if=" + source, "of=" + details, "bs=4M", "conv=fsync", "status=none"])

        def jq():
            elapsed, rss = run_once(["jq", '.IsImagedComputer = "true"', details], details + ".new")
            start = time.perf_counter()
            os.replace(details + ".new", details)
            return elapsed + time.perf_counter() - start, rss

        tool_time, tool_rss = measure(name, runs, restore, tool)
        floor_time, _ = measure(name, runs, restore, floor)
        jq_time, jq_rss = measure(name, max(3, runs // 20), restore, jq)
        print("%-13s %9d | %8.4fs %8.4fs %8.4fs | %8.2f %8.1f | %7d KB %6d KB" % (
            name, size, tool_time, floor_time, jq_time, tool_time / floor_time, jq_time / tool_time,
            tool_rss, jq_rss))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
