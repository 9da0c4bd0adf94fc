#!/usr/bin/env python3
"""Times the whole tool on the benchmark files against two yardsticks measured in the same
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

# Each file, how many times the tool and the floor run on it, and how many times jq does.
RUNS = {"typical.json": (200, 10), "members-100k.json": (21, 3), "members.json": (7, 3),
        "members-4m.json": (3, 1), "value.json": (7, 3)}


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
    """Peak resident kilobytes of one run, the tool's processes together: each process's own
    peak (VmHWM) read from /proc while it runs, summed over the tool and any process it forks.
    A sum of peaks is an upper bound of the peak of the whole (pages a forked child still shares
    with its parent count twice), so a one-process design is never flattered against a
    two-process one. The figure for each process is returned too. The run is started by GNU
    time, a small forked parent (this script's own memory would otherwise count, as a spawned
    child starts out sharing it), whose figure, the peak of the largest process, stands for a
    run over before it is first seen. Also returns the largest sum, over the samples, of the
    processes' proportional sizes, which counts a shared page once."""
    out = os.open(stdout_path or os.devnull, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    with tempfile.NamedTemporaryFile("r") as result:
        timed = ["/usr/bin/time", "-f", "%M", "-o", result.name] + argv
        pid = os.posix_spawnp(timed[0], timed, os.environ,
                              file_actions=[(os.POSIX_SPAWN_DUP2, out, 1)])
        os.close(out)
        peaks = {}
        shared_fairly = 0
        while True:
            together = 0
            for process in descendants(pid):
                hwm = high_water_mark(process)
                if hwm is not None:
                    peaks[process] = max(peaks.get(process, 0), hwm)
                together += proportional_size(process)
            shared_fairly = max(shared_fairly, together)
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.0005)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("failed: %s" % " ".join(argv))
        largest = int(result.read().split()[-1])
    each = [peaks[p] for p in sorted(peaks)]
    return max(sum(each), largest), each, shared_fairly


def descendants(pid):
    """The processes below `pid`, as /proc lists each one's children."""
    found, queue = [], [pid]
    while queue:
        parent = queue.pop()
        try:
            with open("/proc/%d/task/%d/children" % (parent, parent)) as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            continue
        found += children
        queue += children
    return found


def proportional_size(pid):
    """A process's resident kilobytes with each page it shares divided among its sharers (Pss):
    summed over processes at one moment, pages a forked child shares with its parent count
    once. The kernel keeps no peak of it, so it is sampled; 0 once the process is gone."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            match = re.search(r"^Pss:\s+(\d+) kB", f.read(), re.M)
    except OSError:
        return 0
    return int(match.group(1)) if match else 0


def high_water_mark(pid):
    """A process's peak resident kilobytes so far, or None once it is gone (or a zombie)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            match = re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M)
    except OSError:
        return None
    return int(match.group(1)) if match else None


def gnu_time_peak(argv, stdout_path=None):
    """Peak resident kilobytes of one run as GNU time reports it (for jq, one process)."""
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


def instructions(argv, prefix=()):
    """The instructions one run executes, C library start-up included, as callgrind counts
    them: the same count every time for the same binary and input, whatever the machine does.
    Every process of the run is counted (a forked child writes its own output, named by its
    pid), and the run gets an empty environment, as `env -i` gives it. A forked child starts
    with a copy of its parent's counts, so each process dumps and zeroes its counts as it enters
    fork: the child then counts only what it runs itself, and the parent's parts add up to its
    whole. Returns the total and the count of each process (its parts summed)."""
    with tempfile.TemporaryDirectory() as out:
        command = list(prefix) + ["/usr/bin/env", "-i", shutil.which("valgrind"), "--tool=callgrind",
                                  "--trace-children=yes", "--dump-before=*fork",
                                  "--callgrind-out-file=%s/cg.%%p" % out] + argv
        result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        by_process = {}
        for name in os.listdir(out):
            with open(os.path.join(out, name)) as f:
                match = re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M)
            if match:
                pid = int(name.split(".")[1])
                by_process[pid] = by_process.get(pid, 0) + int(match.group(1))
        if not by_process or result.returncode != 0:
            sys.exit("callgrind failed: %s" % result.stderr)
        counts = [by_process[pid] for pid in sorted(by_process)]
        return sum(counts), counts


def instruction_counts(binary, inputs, details):
    """`set` on the typical file against dd copying it with a flush, on both ways of writing the
    new file: the unnamed file named at the end, and a hidden name renamed over the old one,
    which a kernel that refuses to name the unnamed file leads to (strace makes linkat fail, as
    such a kernel would; the layout is then written twice, so this is the dearer of the two)."""
    source = os.path.join(inputs, "typical.json")
    dd_argv = [shutil.which("dd"), "if=" + source, "of=" + details, "bs=4M", "conv=fsync", "status=none"]
    shutil.copyfile(source, details)
    dd, _ = instructions(dd_argv)
    paths = (("unnamed file", ()),
             ("unnamed refused, hidden name", ("strace", "-f", "-o", "/dev/null", "-e", "trace=linkat",
                                               "-e", "inject=linkat:error=ENOENT")))
    for label, prefix in paths:
        shutil.copyfile(source, details)
        tool, each = instructions([binary, "set"], prefix)
        print("instructions on typical.json (callgrind), %s: tool %d (%s), dd %d (%.3fx)" % (
            label, tool, " + ".join(str(c) for c in each), dd, tool / dd))
    print()


def main():
    binary, inputs, agent, small_c = sys.argv[1:5]
    quick = "--quick" in sys.argv[5:]
    startup(binary, small_c)
    details = os.path.join(agent, "conf", "SystemDetails.json")
    if quick:
        instruction_counts(binary, inputs, details)
    print("%-17s %10s | %9s %9s %9s | %8s %7s | %9s %6s %9s" % (
        "file", "size", "tool", "floor", "jq", "tool/flr", "jq/tool", "tool RSS", "/size", "jq RSS"))
    for name, (runs, jq_runs) in RUNS.items():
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
        jq_time = measure(jq_runs, restore, jq)
        restore()
        tool_rss, each, tool_pss = peak_memory([binary, "set"])
        restore()
        jq_rss = gnu_time_peak(jq_argv, details + ".new")
        print("%-17s %10d | %8.4fs %8.4fs %8.4fs | %8.2f %7.1f | %7d KB %6.2f %7d KB%s" % (
            name, size, tool_time, floor_time, jq_time, tool_time / floor_time, jq_time / tool_time,
            tool_rss, tool_rss * 1024 / size, jq_rss,
            "" if len(each) < 2 else "  (%s KB; sampled, shared pages once: %d KB, %.2f)" % (
                " + ".join(str(k) for k in each), tool_pss, tool_pss * 1024 / size)))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
