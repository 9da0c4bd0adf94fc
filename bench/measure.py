#!/usr/bin/env python3
"""Times the whole tool on the three benchmark files against two yardsticks measured in the same
run: the floor, copying the same bytes with a flush to disk (dd conv=fsync), and jq setting the
same member. Prints mean times, the ratios and peak memory. Runs inside tools/sandbox.

Usage: measure.py BINARY INPUT_DIR AGENT_DIR SMALL_C_PROGRAM [--quick]

With --quick, only start-up and the typical file, plus callgrind's count of the instructions of
one run of the tool on the typical file against dd copying it.
"""
import os
import re
import shutil
import subprocess
import statistics
import sys
import tempfile
import time

RUNS = {"typical.json": 200, "members.json": 7, "value.json": 7}


def run_once(argv, stdout_path=None):
    """Runs argv and returns the seconds it took."""
    out = os.open(stdout_path or os.devnull, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    start = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, out, 1)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    os.close(out)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: %s" % " ".join(argv))
    return elapsed


def peak_memory(argv, stdout_path=None):
    """Peak resident kilobytes of one run, as GNU time reports it (a small forked parent, so
    nothing of this script is counted)."""
    report = stdout_path or os.devnull
    with tempfile.NamedTemporaryFile("r") as result:
        run_once(["/usr/bin/time", "-f", "%M", "-o", result.name] + argv, report)
        return int(result.read().split()[-1])


def measure(runs, prepare, command):
    times = []
    for _ in range(runs):
        prepare()
        times.append(command())
    return statistics.mean(times)


def startup(binary, small_c):
    """Start-up alone: the tool printing its usage lines against a small C program printing one."""
    def mean_of(argv):
        run_once(argv)
        return statistics.mean(run_once(argv) for _ in range(500))
    tool, small = mean_of([binary]), mean_of([small_c])
    print("start-up: tool %.2f ms, small C program %.2f ms (%.2fx)\n" % (tool * 1e3, small * 1e3, tool / small))


def instructions(argv):
    """The instructions one run executes, loader and C library included, as callgrind counts
    them: the same count every time for the same binary and input, whatever the machine does."""
    with tempfile.TemporaryDirectory() as out:
        result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=%s/cg" % out]
                                + argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        match = re.search(r"Collected : (\d+)", result.stderr)
        if not match:
            sys.exit("callgrind failed: %s" % result.stderr)
        return int(match.group(1))


def instruction_counts(binary, inputs, details):
    source = os.path.join(inputs, "typical.json")
    shutil.copyfile(source, details)
    tool = instructions([binary, "set"])
    dd = instructions(["dd", "if=" + source, "of=" + details, "bs=4M", "conv=fsync", "status=none"])
    print("instructions on typical.json (callgrind): tool %d, dd %d (%.2fx)\n" % (tool, dd, tool / dd))


def main():
    binary, inputs, agent, small_c = sys.argv[1:5]
    quick = "--quick" in sys.argv[5:]
    startup(binary, small_c)
    details = os.path.join(agent, "conf", "SystemDetails.json")
    if quick:
        instruction_counts(binary, inputs, details)
    print("%-13s %9s | %9s %9s %9s | %8s %8s | %9s %9s" % (
        "file", "size", "tool", "floor", "jq", "tool/flr", "jq/tool", "tool RSS", "jq RSS"))
    for name, runs in RUNS.items():
        if quick and name != "typical.json":
            continue
        source = os.path.join(inputs, name)
        size = os.path.getsize(source)

        def restore():
            shutil.copyfile(source, details)

        def tool():
            return run_once([binary, "set"])

        def floor():
            return run_once(["dd", "if=" + source, "of=" + details, "bs=4M", "conv=fsync", "status=none"])

        jq_argv = ["jq", '.IsImagedComputer = "true"', details]

        def jq():
            elapsed = run_once(jq_argv, details + ".new")
            start = time.perf_counter()
            os.replace(details + ".new", details)
            return elapsed + time.perf_counter() - start

        tool_time = measure(runs, restore, tool)
        floor_time = measure(runs, restore, floor)
        jq_time = measure(max(3, runs // 20), restore, jq)
        restore()
        tool_rss = peak_memory([binary, "set"])
        restore()
        jq_rss = peak_memory(jq_argv, details + ".new")
        print("%-13s %9d | %8.4fs %8.4fs %8.4fs | %8.2f %8.1f | %7d KB %6d KB" % (
            name, size, tool_time, floor_time, jq_time, tool_time / floor_time, jq_time / tool_time,
            tool_rss, jq_rss))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
