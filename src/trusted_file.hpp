// Finding and reading a file the way a root tool must: the path is resolved once, one component
// at a time, into an open folder and a name in it; a symbolic link is followed only when whoever
// made it could make the same change without the tool; and only regular files are read, never by
// blocking.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <string>
#include <string_view>

// A failure of the operating system: the call that failed and its errno. It holds no memory of
// its own, so that reporting a failure never needs any.
struct SystemError {
  const char* call = "";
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

// How many symbolic links one path may lead through, as many as the kernel follows.
inline constexpr int kMaxLinks = 40;

// Opens the folder that holds the file `path` leads to, walking it one component at a time from
// "/" (or the working directory) and reading every symbolic link on the way itself, in the
// folders above as at the end. A link is followed only when its owner owns the folder that holds
// it, and, unless that owner is root, whatever it leads to as well: that owner could then make
// the same change without the tool, while a link planted in a folder others may write, or
// pointing at someone else's file or folder, cannot steer where root reads or writes (EACCES).
// A link on procfs is never followed: its text is not where the kernel would lead. The file
// itself need not exist; a missing file is judged by the folder it would be made in.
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
