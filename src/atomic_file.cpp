#include "atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

namespace {

std::unexpected<SystemError> systemError(std::string call) {
  return std::unexpected(SystemError{std::move(call), errno});
}

std::string_view directoryOf(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view baseNameOf(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links at the end of `path` until it names something that is not a link, or
// nothing. Links met earlier in the path are left to the kernel.
std::expected<std::string, SystemError> resolveFinalLinks(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return systemError("readlink");
    if (static_cast<std::size_t>(length) >= target.size()) continue;  // changed under us; retry
    target.resize(static_cast<std::size_t>(length));
    if (target.empty() || target.front() != '/') {
      // A relative link is relative to the directory that holds it.
      std::string joined(directoryOf(path));
      joined += '/';
      joined += target;
      target = std::move(joined);
    }
    path = std::move(target);
  }
  errno = ELOOP;
  return systemError("readlink");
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

// O_EXCL with O_CREAT never opens an existing path, link or not, so nothing placed in the
// directory beforehand can be written through.
std::expected<void, SystemError> createTemporary(PendingFile& file) {
  std::string stem(directoryOf(file.targetPath));
  if (stem.back() != '/') stem += '/';
  stem += '.';
  stem += baseNameOf(file.targetPath);
  stem += '.';
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string candidate = stem;
    candidate += randomSuffix();
    candidate += ".tmp";
    const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        S_IRUSR | S_IWUSR);
    if (fd >= 0) {
      file.fd = fd;
      file.tempPath = std::move(candidate);
      return {};
    }
    if (errno != EEXIST) break;
  }
  return systemError("open");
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
  const int original =
      open(file.targetPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (original < 0) return systemError("open");
  auto copied = copyAttributes(original, file.fd);
  close(original);
  return copied;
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
    if (fchmod(file.fd, creationMode()) != 0) return systemError("fchmod");
    return {};
  }
  if (fchown(file.fd, file.original.st_uid, file.original.st_gid) != 0) {
    return systemError("fchown");
  }
  if (auto copied = copyExtendedAttributes(file); !copied) return copied;
  if (fchmod(file.fd, file.original.st_mode & 07777) != 0) return systemError("fchmod");
  return {};
}

// Best effort: once the rename has happened the new content is in place, and a failure to
// flush the directory must not be reported as a failure to write.
void syncDirectory(std::string_view filePath) {
  const int fd =
      open(std::string(directoryOf(filePath)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

std::expected<PendingFile, SystemError> beginReplace(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    errno = ENOENT;
    return systemError("open");
  }
  auto target = resolveFinalLinks(std::string(path));
  if (!target) return std::unexpected(target.error());
  PendingFile file;
  file.targetPath = std::move(*target);
  if (lstat(file.targetPath.c_str(), &file.original) == 0) {
    if (!S_ISREG(file.original.st_mode)) {
      errno = S_ISDIR(file.original.st_mode) ? EISDIR : EINVAL;
      return systemError("lstat");
    }
    file.targetExists = true;
  } else if (errno != ENOENT) {
    return systemError("lstat");
  }
  if (auto created = createTemporary(file); !created) return std::unexpected(created.error());
  return file;
}

std::expected<void, SystemError> writePending(PendingFile& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(file.fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return systemError("write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// The calling sequence: copy owner, group, attributes and mode -> fsync -> close -> rename over
// the target -> fsync the directory. The fsync comes before the rename so that a crash can
// never leave the target naming a file whose data is not yet on disk.
std::expected<void, SystemError> commitReplace(PendingFile& file) {
  std::expected<void, SystemError> result = copyOwnership(file);
  if (result && fsync(file.fd) != 0) result = systemError("fsync");
  if (result) {
    const int fd = file.fd;
    file.fd = -1;
    if (close(fd) != 0) result = systemError("close");
  }
  if (result && rename(file.tempPath.c_str(), file.targetPath.c_str()) != 0) {
    result = systemError("rename");
  }
  if (!result) {
    abandonReplace(file);
    return result;
  }
  file.tempPath.clear();
  syncDirectory(file.targetPath);
  return {};
}

void abandonReplace(PendingFile& file) {
  if (file.fd >= 0) {
    close(file.fd);
    file.fd = -1;
  }
  if (!file.tempPath.empty()) {
    unlink(file.tempPath.c_str());
    file.tempPath.clear();
  }
}
