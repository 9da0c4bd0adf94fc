// Confining the run, once the folder that holds the system details file is open and before any
// byte of that file is read, to what the rewrite needs: no new privileges, the few capabilities
// a rewrite uses, file access beneath that folder only, and none of the system calls a
// compromised reader would use to get out. Each layer is best effort: one the kernel lacks or
// refuses is skipped, and nothing is printed, so that a run succeeds the same with all, some or
// none of them.
#pragma once

#include "trusted_file.hpp"

// Which layers took effect; for tests and debugging, never printed.
struct Confinement {
  bool noNewPrivileges = false;
  bool capabilities = false;  // the capability sets and the bounding set hold only what is kept
  int landlockAbi = 0;        // the Landlock ABI whose rights were enforced; 0 for none
  bool seccomp = false;
};

// Confines the process to rewriting `file`: reading and writing files, making a regular file,
// and removing, linking and renaming one, beneath `file.folder` alone. The capabilities kept are
// those of the rewrite, and CAP_SYS_ADMIN or CAP_SETFCAP only when the file's own extended
// attributes need them to be copied.
Confinement confineTo(const FileAt& file);
