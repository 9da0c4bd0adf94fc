#include "trusted_file.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <string.h>  // memrchr
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "huge_pages.hpp"

namespace {

std::unexpected<SystemError> systemError(const char* call) {
  return std::unexpected(SystemError{call, errno});
}

std::unexpected<SystemError> failWith(const char* call, int code) {
  return std::unexpected(SystemError{call, code});
}

// Components a path of the usual depth has, links' included: the walk makes room for them once.
constexpr std::size_t kUsualDepth = 16;

// A path being walked: the folder reached so far, its status, the components still to take
// (the next one last), and the owners of the links followed whose targets are not reached yet.
struct Walk {
  Descriptor folder;
  struct stat folderStatus {};
  std::vector<std::string> rest;
  // A link made by `owner` whose target is reached once `rest` is back to `restSize` components.
  struct PendingLink {
    uid_t owner;
    std::size_t restSize;
  };
  std::vector<PendingLink> links;
  int linksFollowed = 0;
};

// Where the last "/" before byte `end` of `path` is, or npos. The C library's memrchr looks at a
// vector's width of bytes at a time, where string_view's rfind takes them one by one.
std::size_t lastSlashBefore(std::string_view path, std::size_t end) {
  const void* const slash = memrchr(path.data(), '/', end);
  if (slash == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(slash) - path.data());
}

// Puts the components of `path` in front of those still to take. `rest` takes the first
// component last, so they go on from the end of the path backwards. A path that ends in "/" or
// "/." names a folder, so it keeps a final ".".
void pushComponents(Walk& walk, std::string_view path) {
  const std::string_view lastPart = path.substr(lastSlashBefore(path, path.size()) + 1);
  if (lastPart.empty() || lastPart == ".") walk.rest.emplace_back(".");
  std::size_t end = path.size();
  while (end > 0) {
    const auto slash = lastSlashBefore(path, end);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view part = path.substr(begin, end - begin);
    if (!part.empty() && part != ".") walk.rest.emplace_back(part);
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

// Moves the walk into the folder `fd`, which was opened with O_PATH.
std::expected<void, SystemError> enterFolder(Walk& walk, int fd, const struct stat& status) {
  Descriptor folder(fd);
  if (!S_ISDIR(status.st_mode)) return failWith("openat", ENOTDIR);
  walk.folder = std::move(folder);
  walk.folderStatus = status;
  return {};
}

std::expected<void, SystemError> enterFolder(Walk& walk, int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    close(fd);
    return systemError("fstat");
  }
  return enterFolder(walk, fd, status);
}

std::expected<void, SystemError> startAt(Walk& walk, std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  const int fd = openat(AT_FDCWD, absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return systemError("openat");
  return enterFolder(walk, fd);
}

// Every link whose target is what the walk has just reached must have been made by the owner of
// that file or folder.
std::expected<void, SystemError> checkReachedLinks(Walk& walk, const struct stat& reached) {
  while (!walk.links.empty() && walk.links.back().restSize >= walk.rest.size()) {
    if (walk.links.back().owner != reached.st_uid) return failWith("symlink target owner", EACCES);
    walk.links.pop_back();
  }
  return {};
}

// A link whose owner owns the folder that holds it, root's included: a folder's owner can move
// one of root's links in from anywhere, or hard-link one, so root owning a link says nothing of
// who put it there. A link not root's must also lead to what its owner owns, which
// checkReachedLinks sees once the walk gets there.
bool isTrustedLink(const struct stat& link, const struct stat& folder) {
  return link.st_uid == folder.st_uid;
}

// A link on procfs (/proc/PID/cwd, /proc/PID/root, /proc/self/fd/N, ...) does not mean its text:
// the kernel follows it to the very folder or file it names, which may be hidden under another
// mount or lie in another process's root. Its text would lead somewhere else.
bool isProcfsLink(int fd) {
  struct statfs fs {};
  return fstatfs(fd, &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC;
}

// The text of the link open as `fd` (O_PATH|O_NOFOLLOW), read through the descriptor so that it
// is the very link whose owner was checked.
std::expected<std::string, SystemError> linkTarget(int fd, const struct stat& st) {
  // st_size can be 0 for links on some file systems; grow until the target fits.
  std::string target(std::max<std::size_t>(static_cast<std::size_t>(st.st_size), 255) + 1, '\0');
  while (true) {
    const ssize_t length = readlinkat(fd, "", target.data(), target.size());
    if (length < 0) return systemError("readlinkat");
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

std::expected<void, SystemError> followLink(Walk& walk, int fd, const struct stat& link) {
  const Descriptor open(fd);
  if (++walk.linksFollowed > kMaxLinks) return failWith("readlinkat", ELOOP);
  if (!isTrustedLink(link, walk.folderStatus)) return failWith("symlink owner", EACCES);
  if (isProcfsLink(fd)) return failWith("symlink on procfs", EACCES);
  auto target = linkTarget(fd, link);
  if (!target) return std::unexpected(target.error());
  if (target->empty()) return failWith("readlinkat", ENOENT);
  if (link.st_uid != 0) walk.links.push_back({link.st_uid, walk.rest.size()});
  if (target->front() == '/') {
    if (auto started = startAt(walk, *target); !started) return started;
  }
  pushComponents(walk, *target);
  return checkReachedLinks(walk, walk.folderStatus);
}

// The folder the walk ended in, opened for reading so that it can be flushed once a file in it
// has been replaced. "." of the walk's own descriptor cannot lead anywhere else.
std::expected<FileAt, SystemError> finish(Walk& walk, std::string name) {
  const int fd = openat(walk.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return systemError("openat");
  return FileAt{Descriptor(fd), std::move(name)};
}

// Takes the next component: into a folder or through a link, returning nothing, or, at the end,
// to the file.
std::expected<std::optional<FileAt>, SystemError> step(Walk& walk) {
  std::string name = std::move(walk.rest.back());
  walk.rest.pop_back();
  const bool last = walk.rest.empty();
  if (last && (name == "." || name == "..")) return failWith("openat", EISDIR);
  if (name == "..") {
    const int fd = openat(walk.folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return systemError("openat");
    if (auto entered = enterFolder(walk, fd); !entered) return std::unexpected(entered.error());
  } else if (name != ".") {
    const int fd = openat(walk.folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno != ENOENT || !last)) return systemError("openat");
    if (fd < 0) {
      // Missing: reading says so, and writing would make it in this folder.
      if (auto checked = checkReachedLinks(walk, walk.folderStatus); !checked)
        return std::unexpected(checked.error());
      return finish(walk, std::move(name));
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      close(fd);
      return systemError("fstat");
    }
    if (S_ISLNK(st.st_mode)) {
      if (auto followed = followLink(walk, fd, st); !followed)
        return std::unexpected(followed.error());
      return std::nullopt;
    }
    if (last) {
      close(fd);
      if (auto checked = checkReachedLinks(walk, st); !checked)
        return std::unexpected(checked.error());
      return finish(walk, std::move(name));
    }
    if (auto entered = enterFolder(walk, fd, st); !entered) return std::unexpected(entered.error());
  }
  if (auto checked = checkReachedLinks(walk, walk.folderStatus); !checked)
    return std::unexpected(checked.error());
  return std::nullopt;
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
  if (path.empty() || path.find('\0') != std::string_view::npos) return failWith("openat", ENOENT);
  Walk walk;
  walk.rest.reserve(kUsualDepth);
  if (auto started = startAt(walk, path); !started) return std::unexpected(started.error());
  pushComponents(walk, path);
  while (true) {
    if (walk.rest.empty()) return failWith("openat", EISDIR);  // ".", or a link to "."
    auto reached = step(walk);
    if (!reached) return std::unexpected(reached.error());
    if (std::optional<FileAt>& file = *reached; file) return std::move(*file);
  }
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
