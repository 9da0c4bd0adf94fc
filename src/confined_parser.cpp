// The parser's process: forked, confined, answering on a pipe. The pipe's traffic goes by readv
// and writev, so that a trace tells it from the reads and writes of the files themselves, whose
// count is then the same in every run, however the pipe happens to split the answer.
#include "confined_parser.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>

#include "confinement.hpp"

ParserProcess::ParserProcess(ParserProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), answer_(std::move(other.answer_)) {}

ParserProcess& ParserProcess::operator=(ParserProcess&& other) noexcept {
  if (this != &other) {
    finish();
    pid_ = std::exchange(other.pid_, -1);
    answer_ = std::move(other.answer_);
  }
  return *this;
}

ParserProcess::~ParserProcess() {
  finish();
}

Verdict ParserProcess::receiveVerdict() {
  char verdict = 0;
  auto got = receive(std::span<char>(&verdict, 1));
  if (!got || *got == 0) return Verdict::none;
  switch (static_cast<Verdict>(verdict)) {
    case Verdict::parsed:
    case Verdict::corrupted:
    case Verdict::unmarshalled:
      return static_cast<Verdict>(verdict);
    case Verdict::none:
      break;
  }
  return Verdict::none;
}

std::expected<std::size_t, SystemError> ParserProcess::receive(std::span<char> buffer) {
  while (true) {
    iovec piece{buffer.data(), buffer.size()};
    const ssize_t got = readv(answer_.get(), &piece, 1);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(SystemError{"read", errno});
  }
}

// The pipe is closed first: a parser blocked writing an answer no one reads then ends.
bool ParserProcess::finish() {
  if (pid_ <= 0) return false;
  answer_ = Descriptor();
  const pid_t pid = std::exchange(pid_, -1);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == kAnswered;
}

bool sendAnswer(int answer, std::string_view bytes) {
  while (!bytes.empty()) {
    iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
    const ssize_t written = writev(answer, &piece, 1);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool sendVerdict(int answer, Verdict verdict) {
  const char byte = static_cast<char>(verdict);
  return sendAnswer(answer, std::string_view(&byte, 1));
}

// _exit, not exit: nothing of the parent's (buffers, handlers) is run twice, and a call outside
// the parser's list would be refused anyway.
void endParser(int ending) {
  _exit(ending);
}

namespace {

// The child's whole life.
[[noreturn]] void runParser(int answer, ParserJob job, void* context, unsigned cpuSeconds,
                            bool boundingSetEmpty) {
  confineParser(answer, cpuSeconds, boundingSetEmpty);
  int ending = kCutShort;
  try {
    ending = job(answer, context);
  } catch (const std::bad_alloc&) {
    ending = kRanOutOfMemory;
  } catch (const std::length_error&) {
    ending = kRanOutOfMemory;
  }
  endParser(ending);
}

// A minute, and a second more for each MiB: many times what reading, ordering and laying out
// takes, even under emulation, and still an end.
unsigned cpuSecondsFor(std::size_t inputBytes) {
  constexpr unsigned kBase = 60;
  return kBase + static_cast<unsigned>(inputBytes >> 20);
}

}  // namespace

std::expected<ParserProcess, SystemError> startParser(ParserJob job, void* context,
                                                      std::size_t inputBytes,
                                                      bool boundingSetEmpty) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(SystemError{"pipe2", errno});
  Descriptor reading(ends[0]);
  Descriptor writing(ends[1]);
  const pid_t pid = fork();
  if (pid < 0) return std::unexpected(SystemError{"fork", errno});
  if (pid == 0) {
    // Its own end of the pipe would keep a parser writing to a parent that stopped reading.
    close(reading.release());
    runParser(writing.get(), job, context, cpuSecondsFor(inputBytes), boundingSetEmpty);
  }
  return ParserProcess(pid, std::move(reading));
}
