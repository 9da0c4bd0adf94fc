// Replacing a file's whole content so that it holds either the old or the new bytes, never a mix,
// and never replacing a version of the file other than the one read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trusted_file.hpp"

// The version of a file that was read: its status and its bytes.
struct FileVersion {
  struct stat status {};
  std::string_view bytes;
};

// How the new file is made: without a name where the file system allows it, or under a
// temporary name from the start.
enum class Naming : std::uint8_t { unnamedFirst, namedOnly };

// A replacement in progress: the new content goes to a file in the target's folder that has no
// name yet (or, where that cannot be, a temporary one) and later takes the target's place. Until
// then, dropping it leaves the target as it was and no other file behind.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Removes the name the new file has, if any; the file itself goes with its descriptor.
  void removeName();

  const FileAt* target = nullptr;
  Descriptor fd;
  std::string tempName;     // the name the new file has in the target's folder, once it has one
  std::size_t written = 0;  // the bytes appended so far
  bool unnamed = false;     // made without a name, to be named when complete
  bool targetExists = false;
  struct stat original {};  // owner, group and mode to carry over when the target exists
};

// Why a replacement did not happen.
enum class ReplaceFailure : std::uint8_t {
  failed,         // a call failed: `error` says which
  changed,        // the file at the target's name is no longer the version read
  namingRefused,  // the unnamed file could not be given a name: copy it (copyPending) into a file
                  // made with Naming::namedOnly, and commit that
};

struct ReplaceError {
  SystemError error;
  ReplaceFailure kind = ReplaceFailure::failed;
};

// The names of the extended attributes of an open file; none where the file system has none.
std::expected<std::vector<std::string>, SystemError> listAttributeNames(int fd);

// Makes SIGXFSZ harmless, so that a write past the file-size limit fails with EFBIG like any
// other failed write instead of ending the process in the middle of a rewrite.
void ignoreFileSizeSignal();

// Starts replacing `target` with a new file in the same folder, made as `naming` says; a named
// one is made exclusively under an unpredictable name. Refused (EPERM) in an append-only or
// immutable folder, where the new file could be named but never renamed or removed.
std::expected<PendingFile, SystemError> beginReplace(const FileAt& target,
                                                     Naming naming = Naming::unnamedFirst);

// Appends `bytes` to the new file.
std::expected<void, SystemError> writePending(PendingFile& file, std::string_view bytes);

// Appends to `to` the whole content of `from`, a complete new file whose naming was refused, in
// pieces of at most kCopyPiece bytes.
inline constexpr std::size_t kCopyPiece = 1 << 16;
std::expected<void, SystemError> copyPending(const PendingFile& from, PendingFile& to);

// Gives the new file the target's owner, group, mode and extended attributes, flushes it, names
// it, and, unless the file at the target's name differs from `expected` (the version read) in
// status or bytes, renames it over the target. On failure no new file remains and the target is
// as it was.
std::expected<void, ReplaceError> commitReplace(PendingFile& file,
                                                const std::optional<FileVersion>& expected);
