// Finding and reading a file the way a root tool must: the path is resolved once into an open
// folder and a name in it, symbolic links are followed only when whoever made them could have
// put the file there anyway, and only regular files are read, never by blocking.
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

// An open descriptor, closed when its owner goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  int get() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// A file known by the folder that holds it, held open, and its name there. Every later step
// works relative to the folder, so renaming a folder on the path cannot redirect it.
struct FileAt {
  Descriptor folder;
  std::string name;
};

// Opens the folder that holds the file `path` leads to, following symbolic links at its end one
// by one: a link is followed only when root owns it or the owner of its folder does, so a link
// planted in a folder that others may write cannot make root read or replace another file.
// Links within the folders above are left to the kernel. The file itself need not exist.
std::expected<FileAt, SystemError> resolveTrusted(std::string_view path);

// The content of a regular file, and its status when it was read.
struct FileContent {
  std::string bytes;
  struct stat status {};
};

// Reads the whole of `file`, which must be a regular file: a FIFO, socket, device or directory is
// refused at once, without being opened for reading or waited on. Running out of memory is a
// failure (ENOMEM), not an exception.
std::expected<FileContent, SystemError> readRegularFile(const FileAt& file);

// Whether `now` is still the very file whose status was `then`: same file, size and times.
bool isSameFileVersion(const struct stat& then, const struct stat& now);
