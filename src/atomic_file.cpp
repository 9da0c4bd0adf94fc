#include "atomic_file.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace {

std::unexpected<SystemError> systemError(const char* call) {
  return std::unexpected(SystemError{call, errno});
}

std::unexpected<ReplaceError> failed(SystemError error) {
  return std::unexpected(ReplaceError{error, ReplaceFailure::failed});
}

std::unexpected<ReplaceError> failed(const char* call) {
  return failed(SystemError{call, errno});
}

// Only uniqueness is needed, and O_EXCL guards even that, so the name never waits for the
// kernel's entropy pool: on a clone's first boot it may not be ready yet.
std::uint64_t unpredictableNumber() {
  std::uint64_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) == sizeof value) return value;
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) now = timespec{};
  value = static_cast<std::uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull;
  value ^= static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'007ull;
  value ^= static_cast<std::uint64_t>(now.tv_nsec);
  return value;
}

// A short hidden name, so that it fits beside a target of any name's length.
std::string temporaryName() {
  static constexpr std::string_view kPrefix = ".quillfen.";
  static constexpr char kHex[] = "0123456789abcdef";
  constexpr std::size_t kDigits = 16;  // a hex digit for each four bits, lowest first
  std::string name(kPrefix.size() + kDigits, '.');
  std::copy(kPrefix.begin(), kPrefix.end(), name.begin());
  const std::uint64_t value = unpredictableNumber();
  for (std::size_t i = 0; i < kDigits; ++i)
    name[kPrefix.size() + i] = kHex[(value >> (4 * i)) & 0xF];
  return name;
}

// An attribute list or value can change between asking for its size and reading it. The buffer
// has a byte to spare, so that it is never empty and a read that no longer fits fails with ERANGE
// and is asked again, a few times.
constexpr int kAttributeAttempts = 8;

std::vector<std::string> splitNames(const char* list, std::size_t size) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at < size;) {
    const std::size_t length = strnlen(list + at, size - at);
    if (length > 0) names.emplace_back(list + at, length);
    at += length + 1;
  }
  return names;
}

std::expected<std::string, SystemError> attributeValue(int fd, const std::string& name) {
  for (int attempt = 0; attempt < kAttributeAttempts; ++attempt) {
    const ssize_t size = fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return systemError("fgetxattr");
    std::string value(static_cast<std::size_t>(size) + 1, '\0');
    const ssize_t got = fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return systemError("fgetxattr");
    value.resize(static_cast<std::size_t>(got));
    return value;
  }
  return std::unexpected(SystemError{"fgetxattr", ERANGE});
}

// Gives `to` exactly the extended attributes of `from` (ACLs, security labels, ...), including
// dropping any it inherited from a default ACL of the directory that the original never had.
std::expected<void, SystemError> copyAttributes(int from, int to) {
  auto wanted = listAttributeNames(from);
  if (!wanted) return std::unexpected(wanted.error());
  for (const std::string& name : *wanted) {
    auto value = attributeValue(from, name);
    if (!value) return std::unexpected(value.error());
    if (fsetxattr(to, name.c_str(), value->data(), value->size(), 0) != 0) {
      return systemError("fsetxattr");
    }
  }
  auto present = listAttributeNames(to);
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
  const mode_t mode = file.original.st_mode & 07777;
  if (fchmod(file.fd.get(), mode) != 0) return systemError("fchmod");
  // Without CAP_FSETID the kernel drops a set-group-id bit for a group the process is not in,
  // and says nothing: a file that lost it is not the file it replaces.
  struct stat made {};
  if (fstat(file.fd.get(), &made) != 0) return systemError("fstat");
  if ((made.st_mode & 07777) != mode) return std::unexpected(SystemError{"fchmod", EPERM});
  return {};
}

// A file system that cannot make a file without a name answers one of these.
bool noUnnamedFiles(int code) {
  return code == EOPNOTSUPP || code == EISDIR || code == EINVAL;
}

// Whether the folder is append-only or immutable (chattr +a, +i). In such a folder a new file can
// still be made and named, but neither renamed over the target nor removed again, so it would be
// left behind for good: nothing is begun there. A file system without such flags has none set.
bool refusesRemovingNames(int folder) {
  int flags = 0;
  if (ioctl(folder, FS_IOC_GETFLAGS, &flags) != 0) return false;
  return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

// A file with no name in the target's folder: if the tool dies before naming it, nothing is left.
// It is open for reading too, so that where the kernel refuses to name it, its complete content
// can be copied under a temporary name instead of being made again.
bool createUnnamed(PendingFile& file) {
  const int fd =
      openat(file.target->folder.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return false;
  file.fd = Descriptor(fd);
  file.unnamed = true;
  return true;
}

// O_EXCL with O_CREAT never opens an existing name, link or not, so nothing placed in the folder
// beforehand can be written through.
std::expected<void, SystemError> createNamed(PendingFile& file) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string candidate = temporaryName();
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

// Before Linux 6.10, linking a descriptor itself needs CAP_DAC_READ_SEARCH, which root in a
// container or under a narrowed capability set lacks: the kernel then answers ENOENT. A security
// module may answer EPERM or EACCES.
bool namingRefused(int code) {
  return code == ENOENT || code == EPERM || code == EACCES;
}

// Gives the complete, flushed unnamed file a temporary name, from which it is renamed at once.
// The other way, through /proc/self/fd, is refused across mounts of the same file system.
std::expected<void, ReplaceError> nameUnnamed(PendingFile& file) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string candidate = temporaryName();
    if (linkat(file.fd.get(), "", file.target->folder.get(), candidate.c_str(), AT_EMPTY_PATH) ==
        0) {
      file.tempName = std::move(candidate);
      return {};
    }
    if (errno != EEXIST) break;
  }
  if (namingRefused(errno)) {
    return std::unexpected(
        ReplaceError{SystemError{"linkat", errno}, ReplaceFailure::namingRefused});
  }
  return failed("linkat");
}

// Whether the file open as `fd` holds exactly `bytes`. It is read in pieces of at most a MiB, so
// that nothing the size of a large file is allocated a second time; a byte more than expected is
// asked for, so that a longer file shows. A file of a few KiB, as the agent's are, is read into a
// buffer on the stack, within what writing its layout has already used.
std::expected<bool, SystemError> holdsExactly(int fd, std::string_view bytes) {
  const std::size_t size = std::min(bytes.size() + 1, std::size_t{1} << 20);
  std::array<char, 4096> few;
  std::unique_ptr<char[]> many;
  char* piece = few.data();
  if (size > few.size()) {
    many = std::make_unique_for_overwrite<char[]>(size);
    piece = many.get();
  }
  while (true) {
    const ssize_t got = read(fd, piece, size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return systemError("read");
    if (got == 0) return bytes.empty();
    const std::string_view part(piece, static_cast<std::size_t>(got));
    if (!bytes.starts_with(part)) return false;
    bytes.remove_prefix(part.size());
  }
}

// Whether the file at the target's name has the status of the version that was read. A file
// that has gone counts as changed.
std::expected<bool, SystemError> hasStatusRead(const FileAt& target, const FileVersion& expected) {
  struct stat now {};
  if (fstatat(target.folder.get(), target.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return systemError("fstatat");
  }
  return isSameFileVersion(expected.status, now);
}

// Whether the file now at the target's name is the version that was read: the same file, status
// and bytes. File times can miss a change of the same size (coarse times, one clock tick before
// Linux 6.13, one made in the tick of the read; a store through a shared mapping, every store
// after a page's first), so the bytes are compared too; and since a change in place can land in
// bytes already compared while the rest are read, the status is looked at once more after the
// last byte. A file that has gone, or that is no longer a regular file, counts as changed; it is
// looked at before it is opened, as when it was read.
std::expected<bool, SystemError> isUnchanged(const FileAt& target, const FileVersion& expected) {
  auto same = hasStatusRead(target, expected);
  if (!same || !*same) return same;
  const int fd = openat(target.folder.get(), target.name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return false;
    return systemError("openat");
  }
  const Descriptor open(fd);
  struct stat now {};
  if (fstat(fd, &now) != 0) return systemError("fstat");
  if (!isSameFileVersion(expected.status, now)) return false;
  auto bytes = holdsExactly(fd, expected.bytes);
  if (!bytes || !*bytes) return bytes;
  return hasStatusRead(target, expected);
}

}  // namespace

std::expected<std::vector<std::string>, SystemError> listAttributeNames(int fd) {
  for (int attempt = 0; attempt < kAttributeAttempts; ++attempt) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0 && errno == ENOTSUP) return std::vector<std::string>{};
    if (size < 0) return systemError("flistxattr");
    // Most files have no attributes, or a few short ones: those are listed on the stack. The
    // kernel is given the size of the buffer it writes into, whichever that is.
    std::array<char, 256> few;
    std::vector<char> many;
    std::span<char> buffer(few);
    if (static_cast<std::size_t>(size) >= few.size()) {
      many.resize(static_cast<std::size_t>(size) + 1);
      buffer = many;
    }
    const ssize_t got = flistxattr(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return systemError("flistxattr");
    return splitNames(buffer.data(), static_cast<std::size_t>(got));
  }
  return std::unexpected(SystemError{"flistxattr", ERANGE});
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : target(std::exchange(other.target, nullptr)),
      fd(std::move(other.fd)),
      tempName(std::move(other.tempName)),
      written(other.written),
      unnamed(other.unnamed),
      targetExists(other.targetExists),
      original(other.original) {
  other.tempName.clear();
}

PendingFile::~PendingFile() {
  removeName();
}

void PendingFile::removeName() {
  if (target != nullptr && !tempName.empty()) {
    unlinkat(target->folder.get(), tempName.c_str(), 0);
  }
  tempName.clear();
}

void ignoreFileSizeSignal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, nullptr);
}

std::expected<PendingFile, SystemError> beginReplace(const FileAt& target, Naming naming) {
  if (refusesRemovingNames(target.folder.get()))
    return std::unexpected(SystemError{"ioctl", EPERM});
  PendingFile file;
  file.target = &target;
  if (fstatat(target.folder.get(), target.name.c_str(), &file.original, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(file.original.st_mode)) {
      return std::unexpected(
          SystemError{"fstatat", S_ISDIR(file.original.st_mode) ? EISDIR : EINVAL});
    }
    file.targetExists = true;
  } else if (errno != ENOENT) {
    return systemError("fstatat");
  }
  if (naming == Naming::unnamedFirst) {
    if (createUnnamed(file)) return file;
    if (!noUnnamedFiles(errno)) return systemError("openat");
  }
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
    file.written += static_cast<std::size_t>(written);
  }
  return {};
}

std::expected<void, SystemError> copyPending(const PendingFile& from, PendingFile& to) {
  // On the heap, where running out of memory is an outcome the caller reports, not a stack that
  // cannot grow under an address-space limit. No larger than the file: a typical one then fits
  // in memory the process already has, where a whole piece would first grow the heap and then
  // give it back. The copy reads to the end whatever the size, so it holds the whole file.
  const std::size_t size = std::clamp<std::size_t>(from.written, 1, kCopyPiece);
  const auto piece = std::make_unique_for_overwrite<char[]>(size);
  for (off_t offset = 0;;) {
    const ssize_t got = pread(from.fd.get(), piece.get(), size, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return systemError("pread");
    if (got == 0) return {};
    if (auto written =
            writePending(to, std::string_view(piece.get(), static_cast<std::size_t>(got)));
        !written) {
      return written;
    }
    offset += got;
  }
}

// The calling sequence: copy owner, group, attributes and mode -> fsync -> name the new file ->
// fsync it again, once named -> close -> check that the target is still the version read, in
// status and bytes -> rename over the target -> fsync the folder. The fsync comes before the
// naming so that a crash can never leave the target naming a file whose data is not yet on disk.
// The second one is for btrfs (6.1 at least): what an fsync logs of a file that has no name yet
// does not survive a power cut once the file is linked and renamed, which left the file empty
// after a printed success line; an fsync once it is named logs its data with the name. The check
// comes after everything
// but the rename, so that another writer's change can be lost only if it lands in the moment
// between the check and the rename: no design without a lock closes that window, and the agent
// takes none.
static std::expected<void, ReplaceError> commitSteps(PendingFile& file,
                                                     const std::optional<FileVersion>& expected) {
  if (auto copied = copyOwnership(file); !copied) return failed(copied.error());
  if (fsync(file.fd.get()) != 0) return failed("fsync");
  if (file.unnamed) {
    if (auto named = nameUnnamed(file); !named) return std::unexpected(named.error());
    if (fsync(file.fd.get()) != 0) return failed("fsync");
  }
  if (close(file.fd.release()) != 0) return failed("close");
  if (expected) {
    auto unchanged = isUnchanged(*file.target, *expected);
    if (!unchanged) return failed(unchanged.error());
    if (!*unchanged) {
      return std::unexpected(ReplaceError{SystemError{"compare", 0}, ReplaceFailure::changed});
    }
  }
  const int folder = file.target->folder.get();
  if (renameat(folder, file.tempName.c_str(), folder, file.target->name.c_str()) != 0) {
    return failed("renameat");
  }
  file.tempName.clear();
  // Best effort: the new content is in place, and a failure to flush the folder must not be
  // reported as a failure to write.
  fsync(folder);
  return {};
}

std::expected<void, ReplaceError> commitReplace(PendingFile& file,
                                                const std::optional<FileVersion>& expected) {
  auto committed = commitSteps(file, expected);
  if (!committed) file.removeName();
  return committed;
}
