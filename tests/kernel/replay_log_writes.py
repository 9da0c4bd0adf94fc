#!/usr/bin/env python3
"""Replays a dm-log-writes log of a run of the tool onto a copy of the disk as it was before
the run, stops at every point a power cut could leave on disk, and checks what the agent's
installation holds there.

The log's format is the kernel's (Documentation/admin-guide/device-mapper/log-writes.rst,
https://docs.kernel.org/admin-guide/device-mapper/log-writes.html): a super block in the first
sector (magic, version, number of entries, sector size, all little-endian), then one sector per
entry (sector, number of sectors, flags, length of the data that follows the entry in its own
sector, as for a mark's name), each write's data in the sectors after its entry. Writes reach
the log only once a flush made them durable, so every prefix that ends at a flush, a FUA write
or a mark is a state the disk can be in after a power cut; with --every-write, so is every
prefix at all (the file system's journal must cope with a cut between any two writes).

Usage (as root, in a private mount namespace):
  replay_log_writes.py [--every-write] FS BASE_IMAGE LOG_IMAGE WORK_DIR LABEL

The guest (tests/kernel/powercut_guest.sh) marks the log "start", "set-start", "set-printed",
"reset-start", "reset-printed" and "end", and leaves copies of the system details file as the
tool wrote them in witness/{orig,set,reset}.json. The rules, for each state after "start":
the system details file holds exactly the bytes of one of the versions allowed at that point,
with the owner, group and mode it had; every other file of the agent is as it was; nothing is
left but, while a run is under way (from its "-start" mark to its "-printed" one), at most one
".quillfen." temporary file: a printed line means the rewrite is over, its temporary name gone.
From "set-printed" on, no state may hold the bytes from before set; from "reset-printed" on,
every state holds reset's bytes.
"""
import hashlib
import os
import struct
import subprocess
import sys

MAGIC = 0x6A736677736872
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8
DETAILS = "conf/SystemDetails.json"
TEMP_PREFIX = ".quillfen."


def read_log(path):
    """The entries of the log, each (sector, sectors, flags, data offset in the log, mark)."""
    with open(path, "rb") as log:
        magic, version, count, sector_size = struct.unpack("<QQQI", log.read(28))
        if magic != MAGIC or version != 1:
            sys.exit(f"replay: {path} holds no dm-log-writes log")
        if sector_size != 512:
            sys.exit(f"replay: sector size {sector_size}, only 512 is handled")
        entries = []
        position = sector_size
        for _ in range(count):
            log.seek(position)
            block = log.read(sector_size)
            sector, sectors, flags, data_length = struct.unpack("<QQQQ", block[:32])
            mark = block[32:32 + data_length].decode() if flags & MARK else None
            entries.append((sector, sectors, flags, position + sector_size, mark))
            position += sector_size
            if not flags & (DISCARD | MARK):
                position += sectors * sector_size
        return entries


def apply(entry, log, disk):
    sector, sectors, flags, data, _ = entry
    if flags & MARK or sectors == 0:
        return
    if flags & DISCARD:
        disk.seek(sector * 512)
        disk.write(bytes(sectors * 512))
        return
    log.seek(data)
    disk.seek(sector * 512)
    disk.write(log.read(sectors * 512))


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def copy(source, target):
    # Sparse: the images are mostly holes, and a state is copied for every point checked.
    run("cp", "--sparse=always", source, target)


def snapshot(root):
    """Every file and folder under root: type, mode, owner, group, a digest of the bytes, size."""
    tree = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            status = os.lstat(path)
            digest = size = None  # a folder's size follows the names it held, kept or not
            if os.path.isfile(path) and not os.path.islink(path):
                size = status.st_size
                with open(path, "rb") as handle:
                    digest = hashlib.sha256(handle.read()).hexdigest()
            tree[os.path.relpath(path, root)] = (status.st_mode, status.st_uid, status.st_gid,
                                                 digest, size)
    return tree


def mounted(fs, image, mount_point, look):
    """Calls look(mount_point) with the image mounted read-only (a journal or log is replayed
    into the image, as the kernel does after a power cut); returns its result, or the mount's
    error as a string."""
    loop = subprocess.run(["losetup", "-f", "--show", image], check=True, capture_output=True,
                          text=True).stdout.strip()
    try:
        mount = subprocess.run(["mount", "-t", fs, "-o", "ro", loop, mount_point],
                               capture_output=True, text=True)
        if mount.returncode != 0:
            return f"mount failed: {mount.stderr.strip()}"
        try:
            return look(mount_point)
        finally:
            run("umount", mount_point)
    finally:
        run("losetup", "-d", loop)


def main():
    args = sys.argv[1:]
    every_write = args[:1] == ["--every-write"]
    if every_write:
        args = args[1:]
    if len(args) != 5:
        sys.exit(__doc__)
    fs, base, log_path, work, label = args
    entries = read_log(log_path)
    marks = {entry[4]: index for index, entry in enumerate(entries) if entry[4] is not None}
    wanted = ["start", "set-start", "set-printed", "reset-start", "reset-printed", "end"]
    missing = [mark for mark in wanted if mark not in marks]
    if missing:
        sys.exit(f"replay: {label}: the log lacks the marks {missing}")
    os.makedirs(work, exist_ok=True)
    current = os.path.join(work, "current.img")
    state = os.path.join(work, "state.img")
    mount_point = os.path.join(work, "mnt")
    os.makedirs(mount_point, exist_ok=True)
    copy(base, current)
    with open(log_path, "rb") as log, open(current, "r+b") as disk:
        for entry in entries:
            apply(entry, log, disk)
    # The bytes the tool wrote, as the guest saw them, and the agent as it was before the run.
    versions = {}

    def witnesses(root):
        for name in ("orig", "set", "reset"):
            with open(os.path.join(root, "witness", name + ".json"), "rb") as handle:
                versions[name] = handle.read()
        return snapshot(os.path.join(root, "agent"))

    final = mounted(fs, current, mount_point, witnesses)
    if isinstance(final, str):
        sys.exit(f"replay: {label}: the last state: {final}")
    if len({versions["orig"], versions["set"], versions["reset"]}) < 2:
        sys.exit(f"replay: {label}: set and reset wrote nothing new")

    copy(base, current)
    failures = []
    checked = 0
    reference = None
    with open(log_path, "rb") as log, open(current, "r+b") as disk:
        for index, entry in enumerate(entries):
            apply(entry, log, disk)
            if index < marks["start"] or index > marks["end"]:
                continue
            flags = entry[2]
            if not (flags & (FLUSH | FUA | MARK) or (every_write and entry[1] > 0)):
                continue
            disk.flush()
            copy(current, state)
            tree = mounted(fs, state, mount_point, lambda root: snapshot(os.path.join(root, "agent")))
            checked += 1
            where = f"entry {index} ({'mark ' + entry[4] if entry[4] else f'flags {flags}'})"
            if isinstance(tree, str):
                failures.append(f"{where}: {tree}")
                continue
            if reference is None:
                reference = tree  # the state at the "start" mark
            if index < marks["set-printed"]:
                allowed = ["orig", "set"]
            elif index < marks["reset-start"]:
                allowed = ["set"]
            elif index < marks["reset-printed"]:
                allowed = ["set", "reset"]
            else:
                allowed = ["reset"]
            digests = {hashlib.sha256(versions[name]).hexdigest(): name for name in allowed}
            problems = []
            details = tree.get(DETAILS)
            expected = reference.get(DETAILS)
            if details is None:
                problems.append("no system details file")
            elif details[3] not in digests:
                held = [name for name in versions
                        if hashlib.sha256(versions[name]).hexdigest() == details[3]]
                what = f"the {held[0]} bytes" if held else f"neither version ({details[4]} bytes)"
                problems.append(f"the system details file holds {what}, allowed: "
                                f"{' or '.join(allowed)}")
            if details is not None and details[:3] != expected[:3]:
                problems.append(f"owner, group, mode {details[:3]}, were {expected[:3]}")
            temporaries = [path for path in tree if os.path.basename(path).startswith(TEMP_PREFIX)]
            rewriting = (marks["set-start"] <= index < marks["set-printed"]
                         or marks["reset-start"] <= index < marks["reset-printed"])
            if len(temporaries) > (1 if rewriting else 0):
                problems.append(f"temporary files left: {temporaries}")
            others = {path: value for path, value in tree.items()
                      if path != DETAILS and path not in temporaries}
            before = {path: value for path, value in reference.items() if path != DETAILS}
            for path in sorted(set(others) | set(before)):
                if others.get(path) != before.get(path):
                    problems.append(f"{path} changed: {before.get(path)} -> {others.get(path)}")
            if problems:
                failures.append(f"{where}: {'; '.join(problems)}")
    os.remove(state)
    os.remove(current)
    kind = "every write" if every_write else "every flush and FUA write"
    print(f"powercut: {label}: {checked} states checked ({kind} after the mark, "
          f"{len(entries) - marks['start']} log entries)")
    for failure in failures:
        print(f"powercut: {label}: FAIL {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
