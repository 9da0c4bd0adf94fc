// Replacing a file's whole content so that it holds either the old or the new bytes, never a mix,
// and never replacing a version of the file that was not the one read.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "trusted_file.hpp"

// A replacement in progress: the new content goes to `fd`, a file with no name in the target's
// folder (or, where the file system cannot make one, a temporary name), which later takes the
// target's place.
struct PendingFile {
  const FileAt* target = nullptr;
  Descriptor fd;
  std::string tempName;  // the name the new file has in the target's folder, once it has one
  bool unnamed = false;  // whether it was made without a name, to be named when complete
  bool targetExists = false;
  struct stat original {};  // owner, group and mode to carry over when the target exists
};

// Why a replacement did not happen: the failing call, or `changed` when the file at the target's
// name is no longer the version that was read.
struct ReplaceError {
  SystemError error;
  bool changed = false;
};

// Starts replacing `target` with a new file in the same folder, made without a name where the
// file system allows, otherwise exclusively under an unpredictable one.
std::expected<PendingFile, SystemError> beginReplace(const FileAt& target);

// Appends `bytes` to the new file.
std::expected<void, SystemError> writePending(PendingFile& file, std::string_view bytes);

// Gives the new file the target's owner, group, mode and extended attributes, flushes it, and,
// unless the file at the target's name differs from `expected` (the version read), renames it
// over the target. On failure no new file remains and the target is as it was.
std::expected<void, ReplaceError> commitReplace(PendingFile& file,
                                                const std::optional<struct stat>& expected);

// Drops the new file; the target is left as it was.
void abandonReplace(PendingFile& file);
