#!/usr/bin/env python3
"""Makes each file-related system call of the rewrite fail in turn, and separately kills the tool
at each of them, using strace's fault injection. After a failure the original file must be byte
identical, no temporary file may be left and the write-failure line must be printed; after a
kill the file must hold exactly the old or the new bytes, and a kill before the new file is
named must leave no other file at all. A signal that would end the process (a stop signal, and
each of the others in turn) at any of them must neither cut the rewrite short nor keep its success
line from being printed. All of it runs twice: as the rewrite normally goes, and with the naming of the
unnamed file refused, as before Linux 6.10 without CAP_DAC_READ_SEARCH, where a named temporary
file is written instead.

Then the limits and races of older kernels and smaller machines: O_TMPFILE refused, a file-size
limit, extended attribute sizes that change between the query and the read, getrandom without
entropy or missing, seccomp without SPEC_ALLOW, a Landlock ruleset refused at the newest ABI, and a sweep of
address-space limits from the smallest in which the tool prints a line to the first it succeeds
in, none of which may ever show standard error or a status other than 0; below that floor the C
library cannot start the tool, which must then print nothing and leave the file alone. The new
file must be flushed before it is named, on both naming paths, and a layout whose parser ran out
of memory while sending it must never be written.

Usage: tests/fault_injection_test.py QUILLFEN_BINARY [--no-memory-limits]
       (re-runs itself inside tools/sandbox; --no-memory-limits for a sanitized build, which cannot
       start under an address-space limit)
"""
import errno
import functools
import os
import re
import signal
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TRACED = ("openat,write,read,pread64,fchown,fchmod,flistxattr,fgetxattr,fsetxattr,fsync,newfstatat,"
          "linkat,close,renameat")
# The error each call is made to fail with: what a full, failing or read-only disk would give.
ERRORS = {"openat": "EROFS", "write": "ENOSPC", "read": "EIO", "pread64": "EIO", "fsync": "EIO",
          "close": "EIO",
          "renameat": "EROFS",
          "newfstatat": "EIO", "linkat": "ENOSPC",
          "fchown": "EPERM", "fchmod": "EPERM", "flistxattr": "EIO", "fgetxattr": "EIO",
          "fsetxattr": "ENOSPC"}

# Large enough to be written in several pieces.
OLD = (b'{\n  "Notes": "<lab & staging>",\n  "IsImagedComputer": "false"'
       + b"".join(b',\n  "Member%05d": "%s"' % (i, b"x" * 40) for i in range(4000)) + b"\n}\n")
# What `set` makes of it, written out here rather than taken from the tool's own first run: the
# members in byte order of their names, one a line, the marking's value, and the escapes.
NEW = (b'{\n"IsImagedComputer": "true",\n'
       + b"".join(b'"Member%05d": "%s",\n' % (i, b"x" * 40) for i in range(4000))
       + b'"Notes": "\\u003clab \\u0026 staging\\u003e"\n}')


def fixture(details):
    """A fresh system details file with a mode and, where the file system takes user attributes
    (tmpfs only from Linux 6.6), an extended attribute to carry over. Says whether it has one."""
    directory = os.path.dirname(details)
    for name in os.listdir(directory):
        os.unlink(os.path.join(directory, name))
    with open(details, "wb") as f:
        f.write(OLD)
    os.chmod(details, 0o640)
    try:
        os.setxattr(details, "user.quillfen", b"label")
        # A name long enough that the list of both outgrows the room kept for a short list.
        os.setxattr(details, "user.quillfen." + "n" * 240, b"long")
    except OSError as error:
        if error.errno != errno.EOPNOTSUPP:
            raise
        return False
    return True


# Naming the unnamed file refused, as an older kernel refuses root without CAP_DAC_READ_SEARCH.
NAMING_REFUSED = ["linkat:error=ENOENT:when=1"]


def traced(calls):
    """strace's trace= option for `calls`, and execve, which only the process strace starts
    makes, before any other: own_calls tells the tool's own process by it."""
    return "trace=execve," + calls


def injecting(injections):
    """strace, quiet, with `injections` (strace's inject= specifications), tracing just the calls
    they name, since strace injects only into traced calls; the command to run follows."""
    traced = ",".join(sorted({spec.split(":")[0] for spec in injections})) or "none"
    command = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + traced]
    for spec in injections:
        command += ["-e", "inject=" + spec]
    return command


# Far longer than any run takes, even on a loaded machine; a fault that makes the tool retry a
# call for ever fails its case instead of the whole tier.
RUN_SECONDS = 60


def run(binary, injections, prefix=()):
    """Runs the tool under strace with `injections`. One that runs too long is killed with strace
    and every process of the tool's: their own process group, since a tracee strace leaves behind
    goes on running."""
    command = [*prefix, *injecting(injections), binary, "set"]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    try:
        output, errors = process.communicate(timeout=RUN_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, errors = process.communicate()
        errors += b"killed after %d s" % RUN_SECONDS
    return output.decode("utf-8", "replace"), process.returncode, errors


def own_calls(lines):
    """The calls of the tool's own process, each on one line, in order, from a trace that has
    execve among its calls (see `traced`). strace counts the calls it injects into per process,
    and the helper and parsers the tool forks make calls of their own; a call that blocked while
    another process ran is split in two lines, joined here again."""
    main_pid, pending, calls = None, {}, []
    for line in lines:
        match = re.match(r"^(\d+)\s+(.*)$", line)
        if not match:
            continue
        pid, rest = match.groups()
        # The process strace started: the helper, forked first of all, can make its first
        # traced call before the tool makes its own, so the first line tells nothing.
        if main_pid is None and rest.startswith("execve("):
            main_pid = pid
            continue
        if pid != main_pid:
            continue
        if rest.endswith("<unfinished ...>"):
            pending[pid] = rest[: -len("<unfinished ...>")].rstrip()
            continue
        resumed = re.match(r"^<\.\.\. \w+ resumed>\s?(.*)$", rest)
        if resumed:
            rest = pending.pop(pid, "") + resumed.group(1)
        calls.append(rest)
    return calls


def trace_rewrite(binary, details, mode_args):
    """The rewrite's calls, in order, as (name, ordinal among calls of that name, description,
    phase, whether a failure there must be reported). With the naming refused, the rewrite is the
    named file's, which starts with its exclusive creation."""
    log = details + ".trace"
    fixture(details)
    injections = []
    for spec in mode_args:
        injections += ["-e", "inject=" + spec]
    subprocess.run(["strace", "-f", "-qq", "-e", traced(TRACED), *injections, "-o", log, binary,
                    "set"], check=True, stdout=subprocess.DEVNULL)
    with open(log) as f:
        lines = own_calls(f.read().splitlines())
    os.unlink(log)
    seen = {}
    calls = []
    temp_fd = None
    phase = "before"
    for line in lines:
        match = re.match(r"^(\w+)\((.*)\)\s+=\s+(-?\d+)", line)
        if not match:
            continue
        name, args, result = match.groups()
        seen[name] = seen.get(name, 0) + 1
        first = args.split(",")[0]
        # The named file's rewrite, as asked for, or where the kernel itself refuses to name the
        # unnamed file (before 6.10, without CAP_DAC_READ_SEARCH).
        if name == "openat" and "O_EXCL" in args:
            phase, temp_fd = "named", result
        elif not mode_args and name == "openat" and "O_TMPFILE" in args:
            phase, temp_fd = "rewrite", result
        if name == "write" and first == "1":
            break  # the success line: the file work is over
        if phase in ("before", "abandoned"):
            continue
        # A failed close of a descriptor only read from loses nothing, and is rightly ignored.
        can_fail = phase in ("rewrite", "named") and not (name == "close" and first != temp_fd)
        if name == "close" and first == temp_fd:
            temp_fd = None  # its number is free for the next file opened
        calls.append((name, seen[name], line[:100], phase, can_fail))
        if name == "linkat" and result.startswith("-"):
            # Refused: the unnamed file is abandoned, and its close loses nothing.
            phase = "abandoned"
        elif name == "linkat":
            phase = "named"
        if name == "renameat":
            phase = "after"
    return calls


def flushed_before_naming(binary, details, mode_args):
    """Whether the new file is flushed once written and before it gets the name it is renamed
    from: an unnamed file before it is linked, a file made under a temporary name before the
    rename. A power cut could otherwise leave the target naming a file whose data never reached
    the disk. Returns what went wrong, or None."""
    log = details + ".trace"
    fixture(details)
    command = ["strace", "-f", "-qq", "-e", traced("openat,write,fsync,linkat,renameat"), "-o",
               log]
    for spec in mode_args:
        command += ["-e", "inject=" + spec]
    subprocess.run([*command, binary, "set"], check=True, stdout=subprocess.DEVNULL)
    with open(log) as f:
        calls = own_calls(f.read().splitlines())
    os.unlink(log)
    new_fd, last_write, flushed = None, None, None

    def verdict(name):
        if last_write is None or flushed is None or flushed < last_write:
            return "%s with no fsync of the new file (descriptor %s) after its last write: %s" % (
                name, new_fd, calls)
        return None

    for index, line in enumerate(calls):
        match = re.match(r"^(\w+)\(([^,)]*)(.*)\)\s+=\s+(-?\d+)", line)
        if not match:
            continue
        name, first, rest, result = match.groups()
        if name == "openat" and ("O_TMPFILE" in rest or "O_EXCL" in rest):
            new_fd, last_write, flushed = result, None, None
        elif name == "write" and first == new_fd:
            last_write = index
        elif name == "fsync" and first == new_fd:
            flushed = index
        elif name == "linkat" and first == new_fd and result.startswith("-"):
            new_fd = None  # refused: the content is copied under a temporary name instead
        elif name == "linkat" and first == new_fd or name == "renameat":
            return verdict(name)
    return "the new file was never named: %s" % calls


def listing(details):
    return sorted(os.listdir(os.path.dirname(details)))


def content(details):
    with open(details, "rb") as f:
        return f.read()


def main():
    binary = os.path.realpath(sys.argv[1])
    memory_limits = "--no-memory-limits" not in sys.argv[2:]
    # A sanitized build can look for leaks only when not traced; the other tests look for them.
    # SIGBUS, one of the signals the sweep sends, is left to end the tool as in any other build:
    # the sanitizer's own handler would catch it and abort.
    os.environ["ASAN_OPTIONS"] = (os.environ.get("ASAN_OPTIONS", "") +
                                  ":detect_leaks=0:handle_sigbus=0")
    if "QUILLFEN_AGENT_DIR" not in os.environ:
        os.execv(os.path.join(ROOT, "tools", "sandbox"), ["sandbox", *sys.argv])
    details = os.path.join(os.environ["QUILLFEN_AGENT_DIR"], "conf", "SystemDetails.json")
    failure_line = "Unable to write the updated System Details File : %s\n" % details
    success_line = "Machine Marked as Image\n"
    failures = 0

    def expect(condition, what):
        nonlocal failures
        if not condition:
            failures += 1
            print("FAIL:", what)
        return condition

    fixture(details)
    output, status, _ = run(binary, [])
    expect(output == success_line and status == 0, "clean run: %r" % output)
    expect(content(details) == NEW, "clean run wrote %r" % content(details)[-120:])
    new = NEW

    for mode, mode_args in (("unnamed", []), ("naming refused", NAMING_REFUSED)):
        fixture(details)
        output, status, errors = run(binary, mode_args)
        ok = expect(output == success_line and status == 0 and not errors,
                    "%s: printed %r, status %d, %r" % (mode, output, status, errors))
        ok &= expect(content(details) == new, "%s: the file holds other bytes" % mode)
        ok &= expect(listing(details) == ["SystemDetails.json"],
                     "%s: left %s" % (mode, listing(details)))
        if ok:
            print("ok: %s: the file is rewritten, nothing else is left" % mode)
        unflushed = flushed_before_naming(binary, details, mode_args)
        if expect(unflushed is None, "%s: %s" % (mode, unflushed)):
            print("ok: %s: the new file is flushed before it is named" % mode)
        sweep(binary, details, mode, mode_args, new, failure_line, success_line, expect)

    # Each of these counts its failures through expect; none returns a count of its own.
    limits(binary, details, new, failure_line, success_line, expect)
    huge_pages_refused(binary, details, success_line, expect)
    filters_without_spec_allow(binary, details, success_line, expect)
    gone_at_the_check(binary, details, new, success_line, expect)
    unreadable_status_before_the_rewrite(binary, details, failure_line, expect)
    if memory_limits:
        floor = memory_sweep(binary, details, expect)
        below_the_floor(binary, details, expect, floor)
        memory_sweep(binary, details, expect, "naming refused", NAMING_REFUSED)
        answer_cut_short(binary, details, expect)
    print("%d failures" % failures)
    sys.exit(1 if failures else 0)


# Signals that end a process and can be held: the stop signals a user or a service manager
# sends, and the others, taken in turn, one at each call of the rewrite.
STOP_SIGNALS = ("TERM", "HUP", "INT", "QUIT")
OTHER_SIGNALS = ("USR1", "USR2", "ALRM", "VTALRM", "PROF", "IO", "PWR", "32", "33", "34", "64",
                 "BUS")


def sweep(binary, details, mode, mode_args, new, failure_line, success_line, expect):
    """Fails, kills and signals the tool at each call of the rewrite in turn."""
    calls = trace_rewrite(binary, details, mode_args)
    names = {call[0] for call in calls}
    wanted = ["openat", "write", "read", "fchown", "fchmod", "fsetxattr", "fsync", "newfstatat",
              "close", "renameat"]
    if mode_args:
        wanted.append("pread64")  # the refused unnamed file, copied under the temporary name
    else:
        wanted.append("linkat")
    for name in wanted:
        expect(name in names, "%s: the trace shows no %s in the rewrite: %s" % (mode, name, calls))
    for index, (name, ordinal, text, phase, can_fail) in enumerate(calls):
        which = "%s:when=%d" % (name, ordinal)
        if can_fail:
            fixture(details)
            output, status, _ = run(binary, mode_args + ["%s:error=%s" % (which, ERRORS[name])])
            ok = expect(output == failure_line and status == 0,
                        "%s: %s failing: printed %r" % (mode, text, output))
            ok &= expect(content(details) == OLD, "%s: %s failing: the file changed" % (mode, text))
            ok &= expect(listing(details) == ["SystemDetails.json"],
                         "%s: %s failing: left %s" % (mode, text, listing(details)))
            if ok:
                print("ok: %s: %-10s #%d fails with %s: original kept, no temporary file"
                      % (mode, name, ordinal, ERRORS[name]))

        fixture(details)
        run(binary, mode_args + ["%s:signal=KILL" % which])
        left = content(details)
        allowed = {"rewrite": [OLD], "named": [OLD], "after": [new]}[phase]
        if name == "renameat":
            allowed = [OLD, new]
        if phase == "rewrite":
            # Not yet named: the new file vanishes with the process.
            expect(listing(details) == ["SystemDetails.json"],
                   "%s: killed at %s: left %s" % (mode, text, listing(details)))
        if expect(left in allowed, "%s: killed at %s: the file holds %d other bytes"
                  % (mode, text, len(left))):
            print("ok: %s: %-10s #%d killed: the file holds the %s bytes"
                  % (mode, name, ordinal, "old" if left == OLD else "new"))

        # A signal that would end the process waits until the rewrite is over and its line is
        # printed, and then ends it: it never cuts the rewrite short, leaves a temporary name, ends
        # the run with the file rewritten and nothing said, or is lost.
        for sent in (STOP_SIGNALS[index % len(STOP_SIGNALS)],
                     OTHER_SIGNALS[index % len(OTHER_SIGNALS)]):
            fixture(details)
            output, status, _ = run(binary, mode_args + ["%s:signal=%s" % (which, sent)])
            number = int(sent) if sent.isdigit() else int(getattr(signal, "SIG" + sent))
            ok = expect(content(details) == new, "%s: SIG%s at %s: the rewrite was cut short"
                        % (mode, sent, text))
            ok &= expect(output == success_line, "%s: SIG%s at %s: printed %r"
                         % (mode, sent, text, output))
            # strace ends by the tracee's signal too, or, for the two real-time signals the C
            # library keeps for itself (32 and 33), which it cannot raise, with 128 and its number.
            ok &= expect(status in (-number, 128 + number), "%s: SIG%s at %s: the run ended with "
                         "%d, not by the signal once its line was out" % (mode, sent, text, status))
            ok &= expect(listing(details) == ["SystemDetails.json"],
                         "%s: SIG%s at %s: left %s" % (mode, sent, text, listing(details)))
            if ok:
                print("ok: %s: %-10s #%d SIG%s: the rewrite and its line came first"
                      % (mode, name, ordinal, sent))


def limits(binary, details, new, failure_line, success_line, expect):
    calls = trace_rewrite(binary, details, [])
    unnamed = [call for call in calls if call[0] == "openat" and "O_TMPFILE" in call[2]]
    if not expect(unnamed, "the trace shows no O_TMPFILE open: %s" % calls):
        return
    no_tmpfile = ["openat:error=EOPNOTSUPP:when=%d" % unnamed[0][1]]
    cases = [
        # (what, strace arguments, a program the tool runs under, line, bytes after)
        ("without O_TMPFILE", no_tmpfile, (), success_line, new),
        ("under a file-size limit", [], ("prlimit", "--fsize=4096"), failure_line, OLD),
        ("under a file-size limit, without O_TMPFILE", no_tmpfile, ("prlimit", "--fsize=4096"),
         failure_line, OLD),
    ]
    # Older kernels and early boot: no entropy yet for the temporary name (EAGAIN) or no
    # getrandom at all (before 3.17); no SECCOMP_FILTER_FLAG_SPEC_ALLOW (before 4.17); a Landlock
    # that reports an ABI whose ruleset it then refuses, as some vendor kernels do.
    cases += [
        ("getrandom without entropy yet", ["getrandom:error=EAGAIN"], (), success_line, new),
        ("getrandom missing, named fallback", ["getrandom:error=ENOSYS"] + NAMING_REFUSED, (),
         success_line, new),
        ("seccomp refusing SPEC_ALLOW", ["seccomp:error=EINVAL:when=1"], (), success_line, new),
        ("Landlock refusing the newest ruleset", ["landlock_create_ruleset:error=EINVAL:when=2"],
         (), success_line, new),
    ]
    # Every other call of the pipes, the files and the waits interrupted (EINTR), in every
    # process, on both paths: each is taken again, and the run goes on as if nothing happened.
    # Not in a dynamically linked build: its loader, which is not the tool's, runs first and takes
    # an interrupted read of a library as fatal. The static builds run these.
    interrupted = ["read,pread64,write,readv,writev,recvmsg,sendmsg,wait4:error=EINTR:when=1+2"]
    if not dynamically_linked(binary):
        cases += [
            ("every other call interrupted", interrupted, (), success_line, new),
            ("every other call interrupted, naming refused", interrupted + NAMING_REFUSED, (),
             success_line, new),
        ]
    # A security module refusing to name the unnamed file: the named temporary does the work.
    for code in ("EPERM", "EACCES"):
        cases.append(("naming refused with %s" % code, ["linkat:error=%s:when=1" % code], (),
                      success_line, new))
    for call in ("flistxattr", "fgetxattr"):
        for size in (0, 4096):
            cases.append(("%s reporting %d bytes at first" % (call, size),
                          ["%s:retval=%d:when=1" % (call, size)],
                          (), success_line, new))
    # The copy's list of the file's attributes (the third call: deciding the capabilities lists
    # them first, asking the size and then the list), its size first reported as none: the list
    # read into the room for a short one no longer fits (ERANGE), and is asked for again.
    cases.append(("the copy's flistxattr reporting 0 bytes at first",
                  ["flistxattr:retval=0:when=3"], (), success_line, new))
    # Out of descriptors (EMFILE) for a parser's pipes: the bytes' or the answer's, of the
    # settings file's parser and then of the system details' one. That step's lines, nothing else.
    unreadable = ("Unable to read the System Details : %s\n"
                  "Make sure agent is installed, before proceeding.\n" % details)
    undetermined = ("Unable to determine Agent Installed Directory.\n"
                    "Make sure agent is installed, before proceeding.\n")
    for number in (1, 2, 3, 4):
        cases.append(("pipe %d of the parsers refused" % number,
                      ["pipe2:error=EMFILE:when=%d" % number], (),
                      undetermined if number <= 2 else unreadable, OLD))
    for what, strace_args, prefix, line, after in cases:
        attributes = fixture(details)
        output, status, errors = run(binary, strace_args, prefix)
        ok = expect(output == line and status == 0 and not errors,
                    "%s: printed %r, status %d, %r" % (what, output, status, errors))
        ok &= expect(content(details) == after, "%s: the file holds other bytes" % what)
        ok &= expect(listing(details) == ["SystemDetails.json"],
                     "%s: left %s" % (what, listing(details)))
        ok &= expect(not attributes or os.getxattr(details, "user.quillfen") == b"label",
                     "%s: the attribute was not kept" % what)
        if ok:
            print("ok: %s: %s" % (what, line.strip()))


def gone_at_the_check(binary, details, new, success_line, expect):
    """The file gone when the check just before the rename opens it again (ENOENT, as when another
    writer removed it there): a change like any other, so the marking starts over and succeeds,
    rather than fail."""
    log = details + ".trace"
    fixture(details)
    subprocess.run(["strace", "-f", "-qq", "-e", traced("openat,renameat"), "-o", log, binary,
                    "set"], check=True, stdout=subprocess.DEVNULL)
    with open(log) as f:
        calls = own_calls(f.read().splitlines())
    os.unlink(log)
    renamed = [i for i, call in enumerate(calls) if call.startswith("renameat(")]
    if not expect(renamed, "the trace shows no rename: %s" % calls):
        return
    check = sum(1 for call in calls[:renamed[0]] if call.startswith("openat("))
    fixture(details)
    output, status, errors = run(binary, ["openat:error=ENOENT:when=%d" % check])
    ok = expect(output == success_line and status == 0 and not errors,
                "the file gone at the check: printed %r, status %d, %r" % (output, status, errors))
    ok &= expect(content(details) == new, "the file gone at the check: other bytes")
    ok &= expect(listing(details) == ["SystemDetails.json"],
                 "the file gone at the check: left %s" % listing(details))
    if ok:
        print("ok: the file gone at the check before the rename (open #%d): tried again" % check)


def unreadable_status_before_the_rewrite(binary, details, failure_line, expect):
    """The file's status unreadable (EIO) at the look just before the new file is made: the
    rewrite fails with its line and the file keeps its bytes, mode and owner, rather than be
    replaced by a file made as if there were none to copy them from."""
    log = details + ".trace"
    fixture(details)
    subprocess.run(["strace", "-f", "-qq", "-e", traced("openat,newfstatat"), "-o", log, binary,
                    "set"], check=True, stdout=subprocess.DEVNULL)
    with open(log) as f:
        calls = own_calls(f.read().splitlines())
    os.unlink(log)
    made = [i for i, call in enumerate(calls) if "O_TMPFILE" in call]
    if not expect(made, "the trace shows no O_TMPFILE open: %s" % calls):
        return
    look = sum(1 for call in calls[:made[0]] if call.startswith("newfstatat("))
    fixture(details)
    before = os.stat(details)
    output, status, errors = run(binary, ["newfstatat:error=EIO:when=%d" % look])
    after = os.stat(details)
    what = "the status unreadable before the new file is made"
    ok = expect(output == failure_line and status == 0 and not errors,
                "%s: printed %r, status %d, %r" % (what, output, status, errors))
    ok &= expect(content(details) == OLD, "%s: other bytes" % what)
    ok &= expect((after.st_mode, after.st_uid, after.st_ino) ==
                 (before.st_mode, before.st_uid, before.st_ino), "%s: the file was replaced" % what)
    ok &= expect(listing(details) == ["SystemDetails.json"],
                 "%s: left %s" % (what, listing(details)))
    if ok:
        print("ok: %s (newfstatat #%d): %s" % (what, look, failure_line.strip()))


def filters_without_spec_allow(binary, details, success_line, expect):
    """A kernel before 4.17 refuses SECCOMP_FILTER_FLAG_SPEC_ALLOW (EINVAL): every process whose
    filter was refused so (the tool, its helper, each parser) installs it again without the flag,
    rather than run on unfiltered."""
    log = details + ".trace"
    fixture(details)
    result = subprocess.run(["strace", "-f", "-qq", "-e", "trace=seccomp", "-e",
                             "inject=seccomp:error=EINVAL:when=1", "-o", log, binary, "set"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with open(log) as f:
        lines = f.read().splitlines()
    os.unlink(log)
    refused, installed, pending = set(), set(), {}
    for line in lines:
        # A call interrupted by another process's is split in two lines: joined here again.
        split = re.match(r"^(\d+)\s+(.*?)\s*<unfinished \.\.\.>$", line)
        if split:
            pending[split.group(1)] = split.group(2)
            continue
        resumed = re.match(r"^(\d+)\s+<\.\.\. \w+ resumed>\s?(.*)$", line)
        if resumed:
            line = "%s %s%s" % (resumed.group(1), pending.pop(resumed.group(1), ""),
                                resumed.group(2))
        match = re.match(r"^(\d+)\s+seccomp\(SECCOMP_SET_MODE_FILTER, (\w+),.*\)\s+=\s+(.*)$",
                         line)
        if not match:
            continue
        pid, flags, outcome = match.groups()
        if outcome.startswith("-1 EINVAL") and "INJECTED" in outcome:
            refused.add(pid)
        elif pid in refused and flags == "0" and outcome.strip() == "0":
            installed.add(pid)
    ok = expect(result.stdout.decode() == success_line, "seccomp refusing SPEC_ALLOW: printed %r"
                % result.stdout)
    ok &= expect(len(refused) >= 3 and refused == installed,
                 "seccomp refusing SPEC_ALLOW: refused in %d processes, installed again in %d: %s"
                 % (len(refused), len(installed), lines))
    if ok:
        print("ok: seccomp refusing SPEC_ALLOW: each of %d processes installed its filter without"
              " it" % len(refused))


def huge_pages_refused(binary, details, success_line, expect):
    """A kernel without transparent huge pages refuses the hint (EINVAL): a file large enough for
    every large buffer to ask for them is rewritten just as it is with them."""
    document = b"{" + b",".join(b'"M%07d":"%s"' % (i, b"v" * 40) for i in range(250000)) + b"}"
    log = details + ".trace"
    results = []
    for injections in ([], ["madvise:error=EINVAL"]):
        fixture(details)
        with open(details, "wb") as f:
            f.write(document)
        command = ["strace", "-f", "-qq", "-e", "trace=madvise", "-o", log,
                   *[arg for spec in injections for arg in ("-e", "inject=" + spec)], binary, "set"]
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with open(log) as f:
            hints = sum(1 for line in f if "MADV_HUGEPAGE" in line)
        os.unlink(log)
        results.append((result.stdout.decode("utf-8", "replace"), result.returncode,
                        result.stderr, content(details), listing(details), hints))
    (output, status, errors, after, left, hints), refused = results
    # The document and the members ask for them; the sort's entries, at most an eighth of the
    # members at a time, stay below the size that asks.
    ok = expect(hints >= 2, "huge pages: only %d hints asked for" % hints)
    ok &= expect(output == success_line and status == 0 and not errors,
                 "huge pages: printed %r, status %d, %r" % (output, status, errors))
    ok &= expect(refused[:5] == results[0][:5],
                 "huge pages refused: printed %r, status %d, %r, other bytes or files"
                 % refused[:3])
    if ok:
        print("ok: huge pages refused: %d hints, the same rewrite" % refused[5])


def exactly_full_index():
    """A document whose members fill exactly the room reserved for them once read (one member per
    32 bytes), so that adding IsImagedComputer must grow it."""
    members = [b'"K%07d":"%s"' % (i, b"v" * 18) for i in range(1 << 16)]
    return b"{" + b",".join(members) + b"}"


def memory_sweep(binary, details, expect, mode="unnamed", mode_args=()):
    """Every address-space limit, from the smallest in which the tool prints a line (returned) to
    the first in which it succeeds, ends with status 0, nothing on standard error, one of the
    tool's own outcomes, and the file either untouched or marked, with nothing else left. With
    `mode_args`, strace's injections, the tool runs under strace, which starts prlimit: the limit
    is the tool's alone."""
    tracer = injecting(mode_args) if mode_args else []
    document = exactly_full_index()
    directory = os.path.dirname(details)
    outcomes = {
        "Machine Marked as Image\n": "marked",
        "Unable to determine Agent Installed Directory.\n"
        "Make sure agent is installed, before proceeding.\n": "settings unreadable",
        "Unable to read the System Details : %s\n"
        "Make sure agent is installed, before proceeding.\n" % details: "unreadable",
        "Unable to Marshal the System Details.\n": "marshal",
        "Unable to write the updated System Details File : %s\n" % details: "write failed",
    }

    def attempt(limit, args=("set",)):
        for name in os.listdir(directory):
            os.unlink(os.path.join(directory, name))
        with open(details, "wb") as f:
            f.write(document)
        # Long attribute names, so that deciding the capabilities to keep, and copying the
        # attributes, need memory of their own (tmpfs takes user.* attributes from Linux 6.6).
        try:
            for i in range(200):
                os.setxattr(details, "user.q%03d%s" % (i, "x" * 190), b"v" * 20)
        except OSError as error:
            if error.errno != errno.EOPNOTSUPP:
                raise
        result = subprocess.run([*tracer, "prlimit", "--as=%d" % limit, binary, *args],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return result.stdout.decode("utf-8", "replace"), result.returncode, result.stderr

    def smallest(works, low, high):
        while high - low > 4096:
            middle = (low + high) // 2 // 4096 * 4096
            low, high = (low, middle) if works(middle) else (middle, high)
        return high

    def starts(limit):
        output, status, _ = attempt(limit, ())
        return status == 0 and output.startswith("Insufficient arguments")

    start = smallest(starts, 0, 1 << 30)
    marked = smallest(lambda limit: attempt(limit)[0] == "Machine Marked as Image\n", start, 1 << 30)
    seen = set()
    step = max(4096, (marked - start) // 400 // 4096 * 4096)
    for limit in range(start, marked + 8 * step, step):
        output, status, errors = attempt(limit)
        outcome = outcomes.get(output)
        seen.add(outcome)
        what = "%s: under an address-space limit of %d bytes" % (mode, limit)
        expect(status == 0 and not errors, "%s: status %d, %r" % (what, status, errors[:300]))
        expect(outcome is not None, "%s: printed %r" % (what, output))
        with open(details, "rb") as f:
            left = f.read()
        expect((left == document) != (outcome == "marked"),
               "%s: %s, yet the file holds %d bytes" % (what, outcome, len(left)))
        expect(os.listdir(directory) == ["SystemDetails.json"],
               "%s: left %s" % (what, os.listdir(directory)))
    expect({"unreadable", "marshal", "marked"} <= seen,
           "%s: the sweep from %d to %d bytes saw only %s" % (mode, start, marked, seen))
    print("ok: %s: address-space limits from %d to %d bytes, step %d: %s"
          % (mode, start, marked + 8 * step, step, ", ".join(sorted(str(s) for s in seen))))
    return start


# What the statically linked C library does where it has too little address space to start: it
# is killed by SIGSEGV, or it says so on standard error and ends with status 127, before the
# tool's own code runs.
CANNOT_START = {(-signal.SIGSEGV, b""),
                (127, b"Fatal glibc error: Cannot allocate TLS block\n")}
# A dynamically linked build (as distributions build it) has the loader, the libraries and the
# C++ runtime to start first, and each ends its own way: status 127 from the loader, or SIGABRT
# from the runtime's own start-up.
LOADER_CANNOT_START = re.compile(
    rb"(.*: error while loading shared libraries: [^:\n]+: failed to map segment from shared "
    rb"object|cannot allocate TLS data structures for initial thread)\n")
RUNTIME_CANNOT_START = b"terminate called without an active exception\n"


@functools.cache
def dynamically_linked(binary):
    """Whether `binary` names a program interpreter (PT_INTERP), the dynamic loader: a 64-bit
    little-endian ELF file, as every build here is."""
    with open(binary, "rb") as f:
        header = f.read(64)
        phoff = int.from_bytes(header[32:40], "little")
        phentsize = int.from_bytes(header[54:56], "little")
        phnum = int.from_bytes(header[56:58], "little")
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    return any(int.from_bytes(table[i:i + 4], "little") == 3  # PT_INTERP
               for i in range(0, len(table), phentsize))


def cannot_start(binary, ending):
    """Whether `ending` is one the C library, or a dynamic build's loader and runtime, gives when
    it cannot start the tool."""
    if ending in CANNOT_START:
        return True
    status, errors = ending
    if not dynamically_linked(binary):
        return False
    return (status == 127 and LOADER_CANNOT_START.fullmatch(errors) is not None or
            status == -signal.SIGABRT and errors == RUNTIME_CANNOT_START)


def below_the_floor(binary, details, expect, floor):
    """Under every address-space limit below the smallest in which the tool prints a line, the C
    library cannot start it: nothing on standard output, only the library's own ending, and the
    file left as it was, with nothing beside it."""
    document = b'{"IsImagedComputer": "false"}'
    directory = os.path.dirname(details)
    seen = set()
    step = 16 * 1024
    for limit in range(floor % step, floor, step):
        fixture(details)
        with open(details, "wb") as f:
            f.write(document)
        result = subprocess.run(["prlimit", "--as=%d" % limit, binary, "set"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ending = (result.returncode, result.stderr)
        seen.add(ending)
        what = "under an address-space limit of %d bytes, below the floor" % limit
        expect(result.stdout == b"", "%s: printed %r" % (what, result.stdout))
        expect(cannot_start(binary, ending), "%s: ended %r" % (what, ending))
        expect(content(details) == document, "%s: the file changed" % what)
        expect(os.listdir(directory) == ["SystemDetails.json"],
               "%s: left %s" % (what, os.listdir(directory)))
    print("ok: below %d bytes the C library cannot start the tool: %s; nothing printed, the "
          "file untouched" % (floor, sorted(seen)))


def answer_cut_short(binary, details, expect):
    """A parser that runs out of memory while it sends its layout has ended without its whole
    answer, and the layout written so far must never take the file's place: the marshal line, and
    the file as it was. One value of a million '<', whose layout is six times the file, so that
    the parser's memory runs out after its verdict under a band of limits just below the smallest
    that marks it; every limit from 2 MiB below that one up to it is tried."""
    document = b'{"v":"' + b"<" * 1000000 + b'"}'
    marked = b'{\n"IsImagedComputer": "true",\n"v": "' + b"\\u003c" * 1000000 + b'"\n}'
    success_line = b"Machine Marked as Image\n"
    marshal_line = b"Unable to Marshal the System Details.\n"
    directory = os.path.dirname(details)

    def attempt(limit):
        fixture(details)
        with open(details, "wb") as f:
            f.write(document)
        result = subprocess.run(["prlimit", "--as=%d" % limit, binary, "set"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return result.stdout, result.returncode, result.stderr, content(details)

    step = 64 * 1024
    low, high = 1 << 20, 1 << 28
    while high - low > step:
        middle = (low + high) // 2 // 4096 * 4096
        low, high = (low, middle) if attempt(middle)[0] == success_line else (middle, high)
    seen = set()
    for limit in range(max(step, high - (2 << 20)), high + step, step):
        output, status, errors, left = attempt(limit)
        seen.add(output)
        what = "a layout six times the file, under an address-space limit of %d bytes" % limit
        expect(status == 0 and not errors, "%s: status %d, %r" % (what, status, errors[:300]))
        if output == success_line:
            expect(left == marked, "%s: marked, yet the file holds %d other bytes"
                   % (what, len(left)))
        else:
            expect(left == document, "%s: printed %r, yet the file holds %d bytes"
                   % (what, output, len(left)))
        expect(os.listdir(directory) == ["SystemDetails.json"],
               "%s: left %s" % (what, os.listdir(directory)))
    if expect(marshal_line in seen, "a layout six times the file: from %d to %d bytes the parser "
              "never ran out while sending it: %s" % (high - (2 << 20), high, seen)):
        print("ok: a layout cut short by its parser's memory is never written: %s"
              % sorted(seen))


if __name__ == "__main__":
    main()
