#include "atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <vector>

namespace {

std::unexpected<SystemError> systemError(std::string call) {
  return std::unexpected(SystemError{std::move(call), errno});
}

std::unexpected<ReplaceError> replaceError(std::string call) {
  return std::unexpected(ReplaceError{SystemError{std::move(call), errno}});
}

std::string randomSuffix() {
  std::uint64_t value = 0;
  if (getrandom(&value, sizeof value, 0) != sizeof value) {
    value = static_cast<std::uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull ^
            static_cast<std::uint64_t>(time(nullptr));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix;
  for (int i = 0; i < 16; ++i, value >>= 4) suffix += kHex[value & 0xF];
  return suffix;
}

// The names of the extended attributes of an open file; none where the file system has none.
std::expected<std::vector<std::string>, SystemError> attributeNames(int fd) {
  while (true) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0 && errno == ENOTSUP) return std::vector<std::string>{};
    if (size < 0) return systemError("flistxattr");
    std::vector<char> buffer(static_cast<std::size_t>(size));
    const ssize_t got = flistxattr(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == ERANGE) continue;  // an attribute was added meanwhile
    if (got < 0) return systemError("flistxattr");
    std::vector<std::string> names;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got); at += names.back().size() + 1) {
      names.emplace_back(buffer.data() + at);
    }
    return names;
  }
}

std::expected<std::string, SystemError> attributeValue(int fd, const std::string& name) {
  while (true) {
    const ssize_t size = fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return systemError("fgetxattr");
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return systemError("fgetxattr");
    value.resize(static_cast<std::size_t>(got));
    return value;
  }
}

// Gives `to` exactly the extended attributes of `from` (ACLs, security labels, ...), including
// dropping any it inherited from a default ACL of the directory that the original never had.
std::expected<void, SystemError> copyAttributes(int from, int to) {
  auto wanted = attributeNames(from);
  if (!wanted) return std::unexpected(wanted.error());
  for (const std::string& name : *wanted) {
    auto value = attributeValue(from, name);
    if (!value) return std::unexpected(value.error());
    if (fsetxattr(to, name.c_str(), value->data(), value->size(), 0) != 0) {
      return systemError("fsetxattr");
    }
  }
  auto present = attributeNames(to);
  if (!present) return std::unexpected(present.error());
  for (const std::string& name : *present) {
    if (std::find(wanted->begin(), wanted->end(), name) != wanted->end()) continue;
    if (fremovexattr(to, name.c_str()) != 0) return systemError("fremovexattr");
  }
  return {};
}

std::expected<void, SystemError> copyExtendedAttributes(const PendingFile& file) {
  const int original = openat(file.target->folder.get(), file.target->name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (original < 0) return systemError("openat");
  const Descriptor open(original);
  return copyAttributes(original, file.fd.get());
}

mode_t creationMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// The mode goes on last: a change of owner clears the set-id bits, and an ACL rewrites the
// group bits.
std::expected<void, SystemError> copyOwnership(const PendingFile& file) {
  if (!file.targetExists) {
    if (fchmod(file.fd.get(), creationMode()) != 0) return systemError("fchmod");
    return {};
  }
  if (fchown(file.fd.get(), file.original.st_uid, file.original.st_gid) != 0) {
    return systemError("fchown");
  }
  if (auto copied = copyExtendedAttributes(file); !copied) return copied;
  if (fchmod(file.fd.get(), file.original.st_mode & 07777) != 0) return systemError("fchmod");
  return {};
}

// A file system that cannot make a file without a name answers one of these.
bool noUnnamedFiles(int code) {
  return code == EOPNOTSUPP || code == EISDIR || code == EINVAL;
}

// A file with no name in the target's folder: if the tool dies before naming it, nothing is left.
bool createUnnamed(PendingFile& file) {
  const int fd =
      openat(file.target->folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return false;
  file.fd = Descriptor(fd);
  file.unnamed = true;
  return true;
}

std::string temporaryName(const FileAt& target) {
  return "." + target.name + "." + randomSuffix() + ".tmp";
}

// O_EXCL with O_CREAT never opens an existing name, link or not, so nothing placed in the folder
// beforehand can be written through.
std::expected<void, SystemError> createNamed(PendingFile& file) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string candidate = temporaryName(*file.target);
    const int fd = openat(file.target->folder.get(), candidate.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
      file.fd = Descriptor(fd);
      file.tempName = std::move(candidate);
      return {};
    }
    if (errno != EEXIST) break;
  }
  return systemError("openat");
}

// Gives the complete, flushed unnamed file a temporary name, from which it is renamed at once.
// Linking the descriptor itself needs CAP_DAC_READ_SEARCH, which root has; the other way, through
// /proc/self/fd, is refused across mounts of the same file system.
std::expected<void, SystemError> nameUnnamed(PendingFile& file) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string candidate = temporaryName(*file.target);
    if (linkat(file.fd.get(), "", file.target->folder.get(), candidate.c_str(), AT_EMPTY_PATH) ==
        0) {
      file.tempName = std::move(candidate);
      return {};
    }
    if (errno != EEXIST) break;
  }
  return systemError("linkat");
}

// Whether the file now at the target's name is the version that was read; a file that has gone
// counts as changed.
std::expected<bool, SystemError> isUnchanged(const PendingFile& file, const struct stat& expected) {
  struct stat now {};
  if (fstatat(file.target->folder.get(), file.target->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) !=
      0) {
    if (errno == ENOENT) return false;
    return systemError("fstatat");
  }
  return isSameFileVersion(expected, now);
}

}  // namespace

std::expected<PendingFile, SystemError> beginReplace(const FileAt& target) {
  PendingFile file;
  file.target = &target;
  if (fstatat(target.folder.get(), target.name.c_str(), &file.original, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(file.original.st_mode)) {
      errno = S_ISDIR(file.original.st_mode) ? EISDIR : EINVAL;
      return systemError("fstatat");
    }
    file.targetExists = true;
  } else if (errno != ENOENT) {
    return systemError("fstatat");
  }
  if (createUnnamed(file)) return file;
  if (!noUnnamedFiles(errno)) return systemError("openat");
  if (auto created = createNamed(file); !created) return std::unexpected(created.error());
  return file;
}

std::expected<void, SystemError> writePending(PendingFile& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(file.fd.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return systemError("write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// The calling sequence: copy owner, group, attributes and mode -> fsync -> check that the target
// is still the version read -> name the new file -> close -> rename over the target -> fsync the
// folder. The fsync comes before the naming so that a crash can never leave the target naming a
// file whose data is not yet on disk; the check comes last before the rename so that another
// writer's change is never overwritten unseen.
std::expected<void, ReplaceError> commitReplace(PendingFile& file,
                                                const std::optional<struct stat>& expected) {
  const auto fail = [&](std::expected<void, ReplaceError> result) {
    abandonReplace(file);
    return result;
  };
  if (auto copied = copyOwnership(file); !copied)
    return fail(std::unexpected(ReplaceError{copied.error()}));
  if (fsync(file.fd.get()) != 0) return fail(replaceError("fsync"));
  if (expected) {
    auto unchanged = isUnchanged(file, *expected);
    if (!unchanged) return fail(std::unexpected(ReplaceError{unchanged.error()}));
    if (!*unchanged) return fail(std::unexpected(ReplaceError{SystemError{"fstatat", 0}, true}));
  }
  if (file.unnamed) {
    if (auto named = nameUnnamed(file); !named)
      return fail(std::unexpected(ReplaceError{named.error()}));
  }
  if (close(file.fd.release()) != 0) return fail(replaceError("close"));
  const int folder = file.target->folder.get();
  if (renameat(folder, file.tempName.c_str(), folder, file.target->name.c_str()) != 0) {
    return fail(replaceError("renameat"));
  }
  file.tempName.clear();
  // Best effort: the new content is in place, and a failure to flush the folder must not be
  // reported as a failure to write.
  fsync(folder);
  return {};
}

void abandonReplace(PendingFile& file) {
  file.fd = Descriptor();
  if (!file.tempName.empty()) {
    unlinkat(file.target->folder.get(), file.tempName.c_str(), 0);
    file.tempName.clear();
  }
}
