#!/usr/bin/env python3
"""Checks that the tests named for each promise can fail: every mutation of tests/mutations.txt (a
small, plausible fault put into one file) is applied, one at a time, to a copy of the tree, the
copy's build is brought up to date (only what the change touches is rebuilt), and only the tests
the row names are run. Every one of them must fail; a mutation that leaves one of them passing
has survived, and the run fails. Before any mutation, each copy runs the same tests unmutated, and
they must all pass there: a test that fails anyway proves nothing.

A copy holds the files git knows of (tracked or not ignored, with their times) and the build
folder; it is bound, in a private mount namespace, over the very paths of the tree and the build,
so that every absolute path the build recorded holds and nothing is rebuilt but what changed.
Copies work in parallel, one a core by default.

The table: blocks separated by blank lines, each a mutation, with these fields (one line each;
everything after "from: " or "to: " is the text, spaces included):
  id:      a short name, unique
  file:    the file to change, from the tree's root
  from:    text found exactly once in that file; a text not found, or found twice, fails the run
  to:      what it becomes
  occurrence: (optional) "N of M": the text is found exactly M times, and the Nth is changed;
           for a line the file repeats, such as a call made at two steps
  promise: the promise of doc/promises.md it breaks
  tests:   the CTest tests that must fail, separated by spaces
Lines starting with "#" are comments. Each id is named in the last column of doc/promises.md,
in the row of the promise it breaks, and the run fails when the two disagree.

Usage (as root: the copies need mount namespaces, and many of the tests need root):
  tests/mutation_test.py BUILD_DIR [--jobs N] [--only ID[,ID...]] [--table FILE]
                         [--clean-passed TEST[,TEST...]]
  --clean-passed names tests that have just passed on this very tree and build (CTest runs the
  release's test first, as a fixture), so that the copies need not run them unmutated again.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIELDS = ("id", "file", "from", "to", "promise", "tests")
OPTIONAL = ("occurrence",)


class TableError(Exception):
    pass


def read_table(path):
    """The mutations, each a dict of FIELDS, in the table's order."""
    mutations = []
    block = {}
    with open(path, encoding="utf-8") as table:
        lines = table.read().split("\n")
    for number, line in enumerate(lines + [""], 1):
        if line.startswith("#"):
            continue
        if not line.strip():
            if block:
                missing = [field for field in FIELDS if field not in block]
                if missing:
                    raise TableError(f"{path}:{number}: a mutation lacks {', '.join(missing)}")
                mutations.append(block)
                block = {}
            continue
        field, separator, value = line.partition(": ")
        if not separator or field not in FIELDS + OPTIONAL:
            raise TableError(f"{path}:{number}: not a field of a mutation: {line!r}")
        if field in block:
            raise TableError(f"{path}:{number}: {field} given twice")
        block[field] = value
    for mutation in mutations:
        mutation["tests"] = mutation["tests"].split()
    ids = [mutation["id"] for mutation in mutations]
    twice = sorted({name for name in ids if ids.count(name) > 1})
    if twice:
        raise TableError(f"{path}: ids given twice: {twice}")
    return mutations


def check_promises(path, mutations):
    """Every mutation is named in the last column of doc/promises.md, and every name there is a
    mutation of the table: the two never drift apart."""
    cited = set()
    with open(path, encoding="utf-8") as promises:
        for line in promises:
            cells = line.strip().strip("|").split("|")
            if line.startswith("| ") and len(cells) >= 3:
                cited |= set(re.findall(r"`([a-z0-9]+(?:-[a-z0-9]+)+)`", cells[-1]))
    ids = {mutation["id"] for mutation in mutations}
    if ids - cited:
        raise TableError(f"{path} names no row for the mutations {sorted(ids - cited)}")
    if cited - ids:
        raise TableError(f"{path} names mutations the table lacks: {sorted(cited - ids)}")


def mutated_text(root, mutation):
    """The file's text with the mutation applied; a text not found exactly once is an error, so
    that a table gone stale fails loudly instead of testing nothing."""
    path = os.path.join(root, mutation["file"])
    try:
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
    except OSError as error:
        raise TableError(f"{mutation['id']}: {mutation['file']}: {error.strerror}")
    found = text.count(mutation["from"])
    which, _, expected = mutation.get("occurrence", "1 of 1").partition(" of ")
    if not (which.isdigit() and expected.isdigit() and 1 <= int(which) <= int(expected)):
        raise TableError(f"{mutation['id']}: occurrence is not \"N of M\": "
                         f"{mutation['occurrence']!r}")
    if found != int(expected):
        raise TableError(f"{mutation['id']}: {mutation['file']} holds the text to change "
                         f"{found} times, not {expected}: {mutation['from']!r} (has the code "
                         "changed? then change the table's row with it)")
    at = -1
    for _ in range(int(which)):
        at = text.index(mutation["from"], at + 1)
    return text, text[:at] + mutation["to"] + text[at + len(mutation["from"]):]


def tree_files(root):
    """The files git knows of in the tree, tracked or not ignored."""
    listed = subprocess.run(["git", "-C", root, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], check=True, capture_output=True).stdout
    return [name for name in listed.decode().split("\0") if name]


def make_copy(root, build, slot):
    """A copy of the tree and of the build folder under `slot`, times kept."""
    source = os.path.join(slot, "source")
    for name in tree_files(root):
        origin = os.path.join(root, name)
        if not os.path.lexists(origin):
            continue  # deleted in the working tree
        target = os.path.join(source, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(origin, target, follow_symlinks=False)
    git = os.path.join(root, ".git")
    if os.path.isdir(git):
        os.makedirs(os.path.join(source, ".git"))  # the repository itself is bound there
    elif os.path.exists(git):
        shutil.copy2(git, os.path.join(source, ".git"))  # a worktree's pointer to its repository
    subprocess.run(["cp", "-a", build, os.path.join(slot, "build")], check=True)


def enter_copy(root, build, slot):
    """Binds the copy over the tree and the build, in this process's own mount namespace."""
    source = os.path.join(slot, "source")
    run = lambda *command: subprocess.run(command, check=True)
    run("mount", "--make-rprivate", "/")
    if os.path.isdir(os.path.join(root, ".git")):
        run("mount", "--bind", os.path.join(root, ".git"), os.path.join(source, ".git"))
    run("mount", "--rbind", source, root)
    os.makedirs(build, exist_ok=True)  # a build inside the tree has no folder in the copy yet
    run("mount", "--bind", os.path.join(slot, "build"), build)
    os.chdir(root)


def test_pattern(tests):
    return "^(" + "|".join(re.escape(test) for test in tests) + ")$"


def run_tests(build, tests, log):
    """Runs the tests; returns {test: "passed" | "failed" | why it is neither}."""
    junit = log + ".xml"
    with open(log, "a") as out:
        subprocess.run(["ctest", "--test-dir", build, "-R", test_pattern(tests),
                        "--output-on-failure", "--output-junit", junit],
                       stdout=out, stderr=subprocess.STDOUT)
    outcomes = {test: "not found among the build's tests" for test in tests}
    if os.path.exists(junit):
        for case in ElementTree.parse(junit).getroot().iter("testcase"):
            status = case.get("status")
            if case.find("skipped") is not None or status in ("notrun", "disabled"):
                outcome = "skipped or not run"
            elif status == "fail" or case.find("failure") is not None:
                outcome = "failed"
            elif status == "run":
                outcome = "passed"
            else:
                outcome = f"ended {status}"
            outcomes[case.get("name")] = outcome
        os.remove(junit)
    return outcomes


def test_targets(build):
    """The build target each test runs, by the program its command starts: a test program of
    the build (quillfen_tests, quillfen_e2e) is its own target; a script may use anything built,
    so it needs all of them."""
    listed = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], check=True,
                            capture_output=True, text=True).stdout
    targets = {}
    for test in json.loads(listed)["tests"]:
        program = (test.get("command") or [""])[0]
        inside = program.startswith(build + os.sep)
        targets[test["name"]] = os.path.basename(program) if inside else "all"
    return targets


def build_tree(build, targets, log):
    """Brings the build up to date for `targets` alone: only what the change touches and they
    need is rebuilt."""
    command = ["cmake", "--build", build, "-j1"]
    if "all" not in targets:
        command += ["--target", *sorted(targets)]
    with open(log, "a") as out:
        return subprocess.run(command, stdout=out, stderr=subprocess.STDOUT).returncode == 0


def tail(log, lines=60):
    with open(log, errors="replace") as handle:
        return "".join(handle.readlines()[-lines:])


def worker(args):
    """In a copy of its own: the clean run of its mutations' tests, then each mutation in turn.
    Prints one line a result: "RESULT <id> <killed|survived|error> <detail>"."""
    wanted = args.ids.split(",")
    mutations = sorted((m for m in read_table(args.table) if m["id"] in wanted),
                       key=lambda m: wanted.index(m["id"]))
    enter_copy(ROOT, args.build, args.slot)
    logs = os.path.join(args.slot, "logs")
    os.makedirs(logs, exist_ok=True)

    def report(mutation_id, verdict, detail):
        print(f"RESULT {mutation_id} {verdict} {detail}", flush=True)

    already = set(args.clean_passed.split(",")) if args.clean_passed else set()
    tests = sorted({test for mutation in mutations for test in mutation["tests"]} - already)
    clean_log = os.path.join(logs, "clean")
    clean = run_tests(args.build, tests, clean_log) if tests else {}
    broken = {test: outcome for test, outcome in clean.items() if outcome != "passed"}
    if broken:
        for mutation in mutations:
            report(mutation["id"], "error", f"unmutated, the tests did not all pass: {broken}\n"
                   + tail(clean_log))
        return 0
    targets = test_targets(args.build)
    for mutation in mutations:
        log = os.path.join(logs, mutation["id"])
        try:
            original, changed = mutated_text(ROOT, mutation)
        except TableError as error:
            report(mutation["id"], "error", str(error))
            continue
        path = os.path.join(ROOT, mutation["file"])
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(changed)
        try:
            needed = {targets.get(test, "all") for test in mutation["tests"]}
            if not build_tree(args.build, needed, log):
                report(mutation["id"], "error", "the mutated tree does not build (a mutation "
                       "must be a fault the compiler lets through)\n" + tail(log))
                continue
            outcomes = run_tests(args.build, mutation["tests"], log)
        finally:
            with open(path, "w", encoding="utf-8") as handle:
                handle.write(original)
        passed = [test for test, outcome in outcomes.items() if outcome == "passed"]
        odd = {test: outcome for test, outcome in outcomes.items()
               if outcome not in ("passed", "failed")}
        if odd:
            report(mutation["id"], "error", f"tests neither passed nor failed: {odd}\n" + tail(log))
        elif passed:
            report(mutation["id"], "survived", f"still passing: {' '.join(passed)}")
        else:
            report(mutation["id"], "killed", " ".join(mutation["tests"]))
    return 0


# What a test other than a GoogleTest case costs, unmutated and mutated, in the units of one
# mutation's rebuild and run: the release's test builds the release twice.
SCRIPT_COST = {"reproducible": 12}


def cost(mutation):
    return 1 + sum(SCRIPT_COST.get(test, 2) for test in mutation["tests"] if "." not in test)


def plan(mutations, jobs):
    """The mutations spread over at most `jobs` copies. Those that share a test script (the
    fault sweep, the package test) go to one copy, so that its clean run serves them all; groups
    go, the costliest first, to the copy with the least work. Within a copy the mutations of one
    file follow each other, so that undoing one and making the next rebuilds that file once."""
    groups = []
    for mutation in mutations:
        scripts = {test for test in mutation["tests"] if "." not in test}
        joined = [group for group in groups if scripts & group["scripts"]]
        merged = {"scripts": set(scripts), "members": [mutation]}
        for group in joined:
            merged["scripts"] |= group["scripts"]
            merged["members"] += group["members"]
            groups.remove(group)
        groups.append(merged)
    slots = [{"cost": 0, "members": []} for _ in range(max(1, min(jobs, len(groups))))]
    for group in sorted(groups, key=lambda g: sum(map(cost, g["members"])), reverse=True):
        slot = min(slots, key=lambda s: s["cost"])
        slot["members"] += group["members"]
        slot["cost"] += sum(map(cost, group["members"]))
    order = {mutation["id"]: index for index, mutation in enumerate(mutations)}
    return [[m["id"] for m in sorted(slot["members"], key=lambda m: (m["file"], order[m["id"]]))]
            for slot in slots if slot["members"]]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--only", default="")
    parser.add_argument("--table", default=os.path.join(ROOT, "tests", "mutations.txt"))
    parser.add_argument("--clean-passed", default="")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--slot", help=argparse.SUPPRESS)
    parser.add_argument("--ids", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.build = os.path.realpath(args.build)
    if args.worker:
        return worker(args)

    try:
        mutations = read_table(args.table)
        check_promises(os.path.join(ROOT, "doc", "promises.md"), mutations)
        if args.only:
            wanted = args.only.split(",")
            unknown = sorted(set(wanted) - {m["id"] for m in mutations})
            if unknown:
                raise TableError(f"no such mutations: {unknown}")
            mutations = [m for m in mutations if m["id"] in wanted]
        for mutation in mutations:  # every text must be found before any work starts
            mutated_text(ROOT, mutation)
    except TableError as error:
        print(f"FAIL: {error}")
        return 1
    if not mutations:
        print("FAIL: the table holds no mutations")
        return 1

    scratch = tempfile.mkdtemp(prefix="quillfen-mutation-")
    try:
        workers = []
        for index, ids in enumerate(plan(mutations, args.jobs)):
            slot = os.path.join(scratch, f"copy{index}")
            make_copy(ROOT, args.build, slot)
            command = ["unshare", "--mount", sys.executable, os.path.abspath(__file__),
                       args.build, "--worker", "--slot", slot, "--ids", ",".join(ids),
                       "--table", args.table, "--clean-passed", args.clean_passed]
            workers.append((ids, subprocess.Popen(command, stdout=subprocess.PIPE, text=True)))
        results = {}
        for ids, process in workers:
            output = process.communicate()[0]
            for record in ("\n" + output).split("\nRESULT ")[1:]:
                mutation_id, verdict, detail = (record.rstrip("\n").split(" ", 2) + [""])[:3]
                results[mutation_id] = (verdict, detail)
                print(f"{'ok' if verdict == 'killed' else 'FAIL'}: {mutation_id}: {verdict}: "
                      f"{detail}", flush=True)
            for mutation_id in ids:
                if mutation_id not in results:
                    results[mutation_id] = ("error", f"its copy ended with status "
                                                     f"{process.returncode} and no result")
                    print(f"FAIL: {mutation_id}: {results[mutation_id][1]}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    failed = sorted(mid for mid, (verdict, _) in results.items() if verdict != "killed")
    print(f"{len(results) - len(failed)} of {len(results)} mutations killed"
          + (f"; not killed: {' '.join(failed)}" if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
