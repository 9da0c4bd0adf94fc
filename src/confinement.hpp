// Confining the run. The privileged process, which opens, writes and renames the agent's files
// but never interprets their bytes, runs under an allow-list of the calls it makes, with the
// arguments pinned where an argument decides what a call does; once the folder that holds the
// system details file is open it also keeps only the rewrite's capabilities and, through
// Landlock, file access beneath that folder. Its bounding set is emptied first of all: it executes
// nothing, so the set bounds nothing it does. The parser, a child process that reads the bytes a
// non-root user may have written, holds nothing: no capability in any set, no file-system right,
// no descriptor but its answer's pipe, and an allow-list of its own memory, that pipe and ending
// itself. Each layer is best effort: one the kernel lacks or refuses is skipped, and nothing is
// printed, so that a run succeeds the same with all, some or none of them.
#pragma once

#include "trusted_file.hpp"

// Which layers took effect; for tests and debugging, never printed.
struct Confinement {
  bool noNewPrivileges = false;
  bool capabilities = false;      // the capability sets and the bounding set hold only what is kept
  bool boundingSetEmpty = false;  // so every process forked after it starts with none
  int landlockAbi = 0;            // the Landlock ABI whose rights were enforced; 0 for none
  bool seccomp = false;
};

// The errno a call outside an allow-list fails with: the answer of a kernel that lacks the call,
// which the C library and any caller already handle.
inline constexpr int kRefusedCall = 38;  // ENOSYS

// Confines the privileged process to the calls the marking makes, before any byte of the agent's
// files is read: an empty bounding set, no new privileges, and the allow-list.
Confinement confineCalls();

// Narrows the privileged process to rewriting `file`: the capabilities a rewrite uses (and
// CAP_SYS_ADMIN or CAP_SETFCAP only when the file's own extended attributes need them to be
// copied), and reading, writing, making, linking, renaming and removing regular files beneath
// `file.folder` alone. Where confineCalls could not empty the bounding set (`boundingSetEmpty`
// false), it keeps CAP_SETPCAP too, for the parser to try again.
Confinement confineTo(const FileAt& file, bool boundingSetEmpty);

// Confines a parser process that answers on `answer` to nothing else: every other descriptor is
// closed, every capability dropped, no file may be opened, and only writing to `answer`, its
// own memory and ending itself are allowed. It may use `cpuSeconds` of processor time, so that
// one taken over cannot keep the tool waiting for ever, and dumps no core. A bounding set its
// parent emptied (`boundingSetEmpty`) it inherits empty, and is not emptied twice.
Confinement confineParser(int answer, unsigned cpuSeconds, bool boundingSetEmpty);
