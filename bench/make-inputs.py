#!/usr/bin/env python3
"""Writes the three system details files the benchmarks use, the same bytes every time:

  typical.json   40 members, about 2.4 KB, as an agent writes it
  members-100k.json, members.json, members-4m.json
                 100,000, 1,000,000 and 4,000,000 members in random order, about 6.4, 64 and
                 256 MB, to show how the cost grows
  value.json     IsImagedComputer and one 64 MiB value

Usage: bench/make-inputs.py DIRECTORY [NAME...]   (NAME: only those files)
"""
import os
import random
import sys


def typical():
    rng = random.Random(40)
    members = {"IsImagedComputer": "false", "HostName": "build-17.lab.example",
               "OsName": "Debian GNU/Linux 12 (bookworm)", "Notes": "<lab & staging>"}
    while len(members) < 40:
        name = "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") for _ in range(14))
        members[name] = "".join(rng.choice("0123456789abcdef-./ ") for _ in range(36))
    body = ",\n".join('    "%s": "%s"' % item for item in members.items())
    return ("{\n" + body + "\n}\n").encode()


def many_members(count):
    rng = random.Random(count)
    order = list(range(count))
    rng.shuffle(order)
    lines = ['"IsImagedComputer": "false"']
    for i in order:
        lines.append('"Member%07d": "%s"' % (i, "%044x" % rng.getrandbits(176)))
    return ("{" + ",".join(lines) + "}").encode()


def one_value():
    return b'{"IsImagedComputer": "false", "Blob": "' + b"abcdefgh" * (8 << 20) + b'"}'


def main():
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    files = (("typical.json", typical), ("members-100k.json", lambda: many_members(100_000)),
             ("members.json", lambda: many_members(1_000_000)),
             ("members-4m.json", lambda: many_members(4_000_000)), ("value.json", one_value))
    wanted = sys.argv[2:]
    for name, make in files:
        if wanted and name not in wanted:
            continue
        path = os.path.join(directory, name)
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(make())
        print("%-13s %11d bytes" % (name, os.path.getsize(path)))


if __name__ == "__main__":
    main()
