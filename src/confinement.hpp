// Confining the run. The privileged process, which opens, writes and renames the agent's files
// but never interprets their bytes, runs under an allow-list of the calls it makes, with the
// arguments pinned where an argument decides what a call does; once the folder that holds the
// system details file is open it also keeps only the rewrite's capabilities, through Landlock
// file access beneath that folder alone, and a second filter that pins the new file's owner,
// group and set-id bits to the file it replaces. Its bounding set is emptied first of all: it
// executes nothing, so the set bounds nothing it does. The helper, forked before any byte is
// read, holds nothing: no capability in any set, no file-system right, no descriptor but its
// socket, and an allow-list of forking parsers and waiting for them. A parser, forked from it to
// read the bytes a non-root user may have written, adds an allow-list of its own memory, its
// answer's pipe and ending itself. Each layer is best effort: one the kernel lacks or refuses is
// skipped, and nothing is printed, so that a run succeeds the same with all, some or none of them.
#pragma once

#include "trusted_file.hpp"

// Which layers took effect; for tests and debugging, never printed.
struct Confinement {
  bool noNewPrivileges = false;
  bool capabilities = false;      // the capability sets and the bounding set hold only what is kept
  bool boundingSetEmpty = false;  // the helper's: emptied, by it or before it
  int landlockAbi = 0;            // the Landlock ABI whose rights were enforced; 0 for none
  bool seccomp = false;
  bool effectsPinned = false;  // the new file's owner, group and set-id bits
};

// The errno a call outside an allow-list fails with: the answer of a kernel that lacks the call,
// which the C library and any caller already handle.
inline constexpr int kRefusedCall = 38;  // ENOSYS

// Empties the bounding set, first of all: the tool executes nothing, so the set, which bounds only
// what executing a program gains, is of no use to it, and every process forked after it starts
// with none. False when the kernel refused (CAP_SETPCAP not effective, say).
bool dropBoundingSet();

// Confines the privileged process to the calls the marking makes, before any byte of the agent's
// files is read: no new privileges, and the allow-list.
Confinement confineCalls();

// Narrows the privileged process to rewriting `file`: the capabilities a rewrite uses (and
// CAP_SYS_ADMIN or CAP_SETFCAP only when the file's own extended attributes need them to be
// copied); reading, writing, making, linking, renaming and removing regular files beneath
// `file.folder` alone; and a new file given no owner or group but the file's own, nor a set-id
// bit the file lacks, as the file is now. `boundingSetEmpty`: dropBoundingSet emptied it.
Confinement confineTo(const FileAt& file, bool boundingSetEmpty);

// Confines the helper, which receives its jobs on `jobs`, to nothing else: every other descriptor
// is closed, every capability dropped (the bounding set's too, unless it came empty:
// `boundingSetEmpty`), no file may be opened, no core dumped, and only receiving a job, forking a
// parser, waiting for it and reporting its ending are allowed, with what a parser does before its
// own list takes over.
Confinement confineHelper(int jobs, bool boundingSetEmpty);

// Confines a parser, forked from the confined helper, that answers on `answer`: every other
// descriptor is closed, and only writing to `answer`, its own memory and ending itself are
// allowed. It may use `cpuSeconds` of processor time, so that one taken over cannot keep the tool
// waiting for ever.
Confinement confineParser(int answer, unsigned cpuSeconds);
