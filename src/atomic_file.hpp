// Replacing a file's whole content so that it holds either the old or the new bytes, never a mix.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <string>
#include <string_view>

// A failure of the operating system: the call that failed and its errno.
struct SystemError {
  std::string call;
  int code = 0;
};

// A replacement in progress: the new content goes to `tempPath`, which later takes the place
// of `targetPath`.
struct PendingFile {
  int fd = -1;
  std::string tempPath;
  std::string targetPath;  // `path` with symbolic links at its end resolved
  bool targetExists = false;
  struct stat original {};  // owner, group and mode to carry over when the target exists
};

// Creates, exclusively and under an unpredictable name, a temporary file beside the file that
// `path` leads to (following symbolic links at its end, so a link stays a link).
std::expected<PendingFile, SystemError> beginReplace(std::string_view path);

// Appends `bytes` to the temporary file.
std::expected<void, SystemError> writePending(PendingFile& file, std::string_view bytes);

// Gives the temporary file the target's owner, group, mode and extended attributes, flushes it
// and renames it over the target. On failure the temporary file is removed and the target is
// as it was.
std::expected<void, SystemError> commitReplace(PendingFile& file);

// Drops the temporary file; the target is left as it was.
void abandonReplace(PendingFile& file);
