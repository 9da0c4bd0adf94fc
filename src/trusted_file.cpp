#include "trusted_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>

#include "huge_pages.hpp"

namespace {

// As many links as the kernel follows before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

std::unexpected<SystemError> systemError(std::string call) {
  return std::unexpected(SystemError{std::move(call), errno});
}

std::unexpected<SystemError> failWith(std::string call, int code) {
  return std::unexpected(SystemError{std::move(call), code});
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

// A name that can only be a folder, never the file: "x/", "x/." or "x/..".
bool namesAFolder(std::string_view name) {
  return name.empty() || name == "." || name == "..";
}

// Opens `path` as a folder, relative to `base` when it is relative. Read access, not O_PATH, so
// that the folder can be flushed once a file in it has been replaced.
std::expected<Descriptor, SystemError> openFolder(int base, std::string_view path) {
  const std::string text(path);
  const int fd = openat(base, text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return systemError("openat");
  return Descriptor(fd);
}

// The rule of the kernel's fs.protected_symlinks, applied in every folder: root's links, and
// links whose owner owns the folder, since that owner could have put any file there anyway.
bool isTrustedLink(const struct stat& link, int folder) {
  if (link.st_uid == 0) return true;
  struct stat owner {};
  return fstat(folder, &owner) == 0 && owner.st_uid == link.st_uid;
}

std::expected<std::string, SystemError> linkTarget(const FileAt& link, const struct stat& st) {
  // st_size can be 0 for links on some file systems; grow until the target fits.
  std::string target(std::max<std::size_t>(static_cast<std::size_t>(st.st_size), 255) + 1, '\0');
  while (true) {
    const ssize_t length =
        readlinkat(link.folder.get(), link.name.c_str(), target.data(), target.size());
    if (length < 0) return systemError("readlinkat");
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Reads from `fd` to its end. A regular file's size is known up front, so a large file is read
// into one buffer of its size, with no copies on the way.
std::expected<std::string, SystemError> readAll(int fd, const struct stat& st) {
  std::size_t capacity = static_cast<std::size_t>(st.st_size) + 1;
  std::string content;
  std::size_t used = 0;
  while (true) {
    if (used == content.size()) {
      capacity = std::max(capacity, used * 2);  // the file grew meanwhile
      content.resize_and_overwrite(capacity, [](char* data, std::size_t size) {
        preferHugePages(data, size);
        return size;
      });
    }
    const ssize_t got = read(fd, content.data() + used, content.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return systemError("read");
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  content.resize(used);
  return content;
}

// A file too large for the memory the process may have is a file that cannot be read.
std::expected<std::string, SystemError> readAllWithinMemory(int fd, const struct stat& st) {
  try {
    return readAll(fd, st);
  } catch (const std::bad_alloc&) {
    return failWith("read", ENOMEM);
  } catch (const std::length_error&) {
    return failWith("read", ENOMEM);
  }
}

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) close(fd_);
}

int Descriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::expected<FileAt, SystemError> resolveTrusted(std::string_view path) {
  // The C library would stop the path at the NUL and find another file.
  if (path.find('\0') != std::string_view::npos) return failWith("openat", ENOENT);
  auto folder = openFolder(AT_FDCWD, directoryOf(path));
  if (!folder) return std::unexpected(folder.error());
  FileAt file{std::move(*folder), std::string(baseNameOf(path))};
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    if (namesAFolder(file.name)) return failWith("openat", EISDIR);
    struct stat st {};
    if (fstatat(file.folder.get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return file;  // missing: reading says so, writing creates it
      return systemError("fstatat");
    }
    if (!S_ISLNK(st.st_mode)) return file;
    if (!isTrustedLink(st, file.folder.get())) return failWith("symlink owner", EACCES);
    auto target = linkTarget(file, st);
    if (!target) return std::unexpected(target.error());
    const bool absolute = !target->empty() && target->front() == '/';
    auto next = openFolder(absolute ? AT_FDCWD : file.folder.get(), directoryOf(*target));
    if (!next) return std::unexpected(next.error());
    file.folder = std::move(*next);
    file.name = std::string(baseNameOf(*target));
  }
  return failWith("readlinkat", ELOOP);
}

std::expected<FileContent, SystemError> readRegularFile(const FileAt& file) {
  // Looked at before it is opened: opening a FIFO would wait for a writer, and opening a device
  // can itself do something.
  FileContent content;
  if (fstatat(file.folder.get(), file.name.c_str(), &content.status, AT_SYMLINK_NOFOLLOW) != 0) {
    return systemError("fstatat");
  }
  if (!S_ISREG(content.status.st_mode)) {
    return failWith("fstatat", S_ISDIR(content.status.st_mode) ? EISDIR : EINVAL);
  }
  // Should something else have taken its place since, O_NONBLOCK keeps a FIFO from blocking the
  // open, O_NOFOLLOW keeps a link from being followed, and fstat tells.
  const int fd = openat(file.folder.get(), file.name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return systemError("openat");
  const Descriptor open(fd);
  if (fstat(fd, &content.status) != 0) return systemError("fstat");
  if (!S_ISREG(content.status.st_mode)) return failWith("fstat", EINVAL);
  auto bytes = readAllWithinMemory(fd, content.status);
  if (!bytes) return std::unexpected(bytes.error());
  content.bytes = std::move(*bytes);
  return content;
}

bool isSameFileVersion(const struct stat& then, const struct stat& now) {
  const auto sameTime = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return then.st_dev == now.st_dev && then.st_ino == now.st_ino && then.st_size == now.st_size &&
         sameTime(then.st_mtim, now.st_mtim) && sameTime(then.st_ctim, now.st_ctim);
}
