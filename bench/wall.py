#!/usr/bin/env python3
"""Wall time of `set` on one of the benchmark files (the typical one unless FILE says), against
dd (conv=fsync) and the floor of a durable replace (bench/floor.c: read, write a temporary,
flush, rename, flush the folder), in paired rounds: each round runs every command once, in a new
random order, on a fresh copy of the file, so that whatever else the machine does falls on all
of them alike. Prints each command's median over the rounds and its ratio to dd's and to the
floor's. Runs inside tools/sandbox.

Usage: wall.py ROUNDS INPUT_DIR AGENT_DIR FLOOR_PROGRAM FILE BINARY [BINARY...]
"""
import os
import random
import shutil
import statistics
import sys
import time


def run_once(argv):
    """Runs argv, its output discarded, and returns the seconds it took."""
    out = os.open(os.devnull, os.O_WRONLY)
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, out, 1)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    os.close(out)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: %s" % " ".join(argv))
    return elapsed


def main():
    rounds = int(sys.argv[1])
    inputs, agent, floor, file_name = sys.argv[2:6]
    binaries = sys.argv[6:]
    source = os.path.join(inputs, file_name)
    details = os.path.join(agent, "conf", "SystemDetails.json")
    commands = {"dd": [shutil.which("dd"), "if=" + source, "of=" + details, "bs=4M", "conv=fsync",
                       "status=none"],
                "floor": [floor, details]}
    for binary in binaries:
        commands[binary] = [binary, "set"]
    times = {name: [] for name in commands}
    rng = random.Random(1)
    names = list(commands)
    for _ in range(rounds):
        rng.shuffle(names)
        for name in names:
            shutil.copyfile(source, details)
            times[name].append(run_once(commands[name]))
    dd = statistics.median(times["dd"])
    floor_time = statistics.median(times["floor"])
    print("%s, %d paired rounds, median wall time; %d cores; %s" % (
        file_name, rounds, os.cpu_count(), os.uname().release))
    for name in commands:
        median = statistics.median(times[name])
        print("%-40s %8.3f ms  %5.2fx dd  %5.2fx floor" % (
            name, median * 1000, median / dd, median / floor_time))


if __name__ == "__main__":
    main()
