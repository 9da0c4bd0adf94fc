#include "output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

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
  std::string line(text);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = write(STDOUT_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

void printLine(std::string_view text, std::string_view path) {
  std::string line(text);
  line += ' ';
  line += path;
  printLine(line);
}
