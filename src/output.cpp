#include "output.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <initializer_list>

namespace {

bool isOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Opens something harmless on the lowest free descriptor: /dev/null, or failing that a pipe,
// which needs no file system at all.
bool openPlaceholder() {
  if (open("/dev/null", O_RDWR | O_CLOEXEC) != -1) return true;
  int ends[2];
  if (pipe(ends) != 0) return false;
  for (int end : ends) {
    if (end > STDERR_FILENO) close(end);
  }
  return true;
}

// Writes the pieces and a newline as one line, with one call where the pipe takes it all.
// Nothing is allocated, so a line can still be printed once memory has run out.
void writeLine(std::initializer_list<std::string_view> pieces) {
  static char newline[] = "\n";
  std::array<iovec, 4> parts{};
  std::size_t count = 0;
  for (const std::string_view piece : pieces) {
    parts[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
  }
  parts[count++] = iovec{newline, 1};
  std::size_t first = 0;
  while (first < count) {
    const ssize_t written = writev(STDOUT_FILENO, &parts[first], static_cast<int>(count - first));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    // Skip what went out: whole pieces, then the start of the next one.
    auto left = static_cast<std::size_t>(written);
    while (first < count && left >= parts[first].iov_len) left -= parts[first++].iov_len;
    if (first < count) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
}

}  // namespace

void protectStandardStreams() {
  // Every descriptor below `fd` is open by then, so the placeholder takes exactly `fd`.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (isOpen(fd)) continue;
    // fail safe: without the placeholder a message line could land in the agent's file
    if (!openPlaceholder()) _exit(0);
  }
  // A reader that went away must not end the tool in the middle of its work.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
}

void printLine(std::string_view text) {
  writeLine({text});
}

void printLine(std::string_view text, std::string_view path) {
  writeLine({text, " ", path});
}
