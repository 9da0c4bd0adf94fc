#!/usr/bin/env python3
"""Makes each file-related system call of the rewrite fail in turn, and separately kills the tool
at each of them, using strace's fault injection. After a failure the original file must be byte
identical, no temporary file may be left and the write-failure line must be printed; after a
kill the file must hold exactly the old or the new bytes, and a kill before the new file is
named must leave no other file at all.

Usage: tests/fault_injection_test.py QUILLFEN_BINARY   (re-runs itself inside tools/sandbox)
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TRACED = ("openat,write,fchown,fchmod,flistxattr,fgetxattr,fsetxattr,fsync,newfstatat,linkat,close,"
          "renameat")
# The error each call is made to fail with: what a full, failing or read-only disk would give.
ERRORS = {"openat": "EROFS", "write": "ENOSPC", "fsync": "EIO", "close": "EIO", "renameat": "EROFS",
          "newfstatat": "EIO", "linkat": "ENOSPC",
          "fchown": "EPERM", "fchmod": "EPERM", "flistxattr": "EIO", "fgetxattr": "EIO",
          "fsetxattr": "ENOSPC"}

# Large enough to be written in several pieces.
OLD = (b'{\n  "Notes": "<lab & staging>",\n  "IsImagedComputer": "false"'
       + b"".join(b',\n  "Member%05d": "%s"' % (i, b"x" * 40) for i in range(4000)) + b"\n}\n")


def fixture(details):
    """A fresh system details file with a mode and an extended attribute to carry over."""
    directory = os.path.dirname(details)
    for name in os.listdir(directory):
        os.unlink(os.path.join(directory, name))
    with open(details, "wb") as f:
        f.write(OLD)
    os.chmod(details, 0o640)
    os.setxattr(details, "user.quillfen", b"label")


def run(binary, strace_args):
    command = ["strace", "-f", "-qq", "-o", "/dev/null", *strace_args, binary, "set"]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return result.stdout.decode("utf-8", "replace"), result.returncode


def trace_rewrite(binary, details):
    """The rewrite's calls, in order, as (name, ordinal among calls of that name, description)."""
    log = details + ".trace"
    fixture(details)
    subprocess.run(["strace", "-f", "-qq", "-e", "trace=" + TRACED, "-o", log, binary, "set"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(log) as f:
        lines = f.read().splitlines()
    os.unlink(log)
    seen = {}
    calls = []
    temp_fd = None
    phase = "before"
    for line in lines:
        match = re.match(r"^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+)", line)
        if not match:
            continue
        name, args, result = match.groups()
        seen[name] = seen.get(name, 0) + 1
        first = args.split(",")[0]
        if name == "openat" and "O_TMPFILE" in args:
            phase, temp_fd = "rewrite", result
        if name == "write" and first == "1":
            break  # the success line: the file work is over
        if phase == "before":
            continue
        # A failed close of a descriptor only read from loses nothing, and is rightly ignored.
        can_fail = phase in ("rewrite", "named") and not (name == "close" and first != temp_fd)
        calls.append((name, seen[name], line[:100], phase, can_fail))
        if name == "linkat":
            phase = "named"
        if name == "renameat":
            phase = "after"
    return calls


def main():
    binary = os.path.realpath(sys.argv[1])
    # A sanitized build can look for leaks only when not traced; the other tests look for them.
    os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    if "QUILLFEN_AGENT_DIR" not in os.environ:
        os.execv(os.path.join(ROOT, "tools", "sandbox"), ["sandbox", sys.argv[0], binary])
    details = os.path.join(os.environ["QUILLFEN_AGENT_DIR"], "conf", "SystemDetails.json")
    failure_line = "Unable to write the updated System Details File : %s\n" % details
    new = None
    failures = 0

    def expect(condition, what):
        nonlocal failures
        if not condition:
            failures += 1
            print("FAIL:", what)
        return condition

    fixture(details)
    output, status = run(binary, [])
    expect(output == "Machine Marked as Image\n" and status == 0, "clean run: %r" % output)
    with open(details, "rb") as f:
        new = f.read()

    calls = trace_rewrite(binary, details)
    names = {call[0] for call in calls}
    for wanted in ("openat", "write", "fchown", "fchmod", "fsetxattr", "fsync", "newfstatat",
                   "linkat", "close", "renameat"):
        expect(wanted in names, "the trace shows no %s in the rewrite: %s" % (wanted, calls))
    for name, ordinal, text, phase, can_fail in calls:
        which = "%s:when=%d" % (name, ordinal)
        if can_fail:
            fixture(details)
            output, status = run(binary, ["-e", "trace=" + name,
                                          "-e", "inject=%s:error=%s" % (which, ERRORS[name])])
            with open(details, "rb") as f:
                left = f.read()
            ok = expect(output == failure_line and status == 0, "%s failing: printed %r" % (text, output))
            ok &= expect(left == OLD, "%s failing: the file changed" % text)
            ok &= expect(os.listdir(os.path.dirname(details)) == ["SystemDetails.json"],
                         "%s failing: left %s" % (text, os.listdir(os.path.dirname(details))))
            if ok:
                print("ok: %-10s #%d fails with %s: original kept, no temporary file"
                      % (name, ordinal, ERRORS[name]))

        fixture(details)
        run(binary, ["-e", "trace=" + name, "-e", "inject=%s:signal=KILL" % which])
        with open(details, "rb") as f:
            left = f.read()
        allowed = {"rewrite": [OLD], "named": [OLD], "after": [new]}[phase]
        if name == "renameat":
            allowed = [OLD, new]
        if phase == "rewrite":
            # Not yet named: the new file vanishes with the process.
            expect(os.listdir(os.path.dirname(details)) == ["SystemDetails.json"],
                   "killed at %s: left %s" % (text, os.listdir(os.path.dirname(details))))
        if expect(left in allowed, "killed at %s: the file holds %d other bytes" % (text, len(left))):
            print("ok: %-10s #%d killed: the file holds the %s bytes"
                  % (name, ordinal, "old" if left == OLD else "new"))

    # A file system that cannot make a file without a name: a named temporary file, then removed
    # by the rename.
    unnamed = [call for call in calls if call[0] == "openat" and "O_TMPFILE" in call[2]]
    if expect(unnamed, "the trace shows no O_TMPFILE open: %s" % calls):
        fixture(details)
        output, status = run(binary, ["-e", "trace=openat", "-e",
                                      "inject=openat:error=EOPNOTSUPP:when=%d" % unnamed[0][1]])
        with open(details, "rb") as f:
            left = f.read()
        ok = expect(output == "Machine Marked as Image\n", "without O_TMPFILE: printed %r" % output)
        ok &= expect(left == new, "without O_TMPFILE: the file holds other bytes")
        ok &= expect(os.listdir(os.path.dirname(details)) == ["SystemDetails.json"],
                     "without O_TMPFILE: left %s" % os.listdir(os.path.dirname(details)))
        if ok:
            print("ok: without O_TMPFILE a named temporary file takes the target's place")

    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
