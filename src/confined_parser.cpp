// The helper and its parsers: forked, confined, answering on pipes. The pipes' traffic and the
// helper's socket go by readv, writev, sendmsg and recvmsg, so that a trace tells them from the
// reads and writes of the files themselves, whose count is then the same in every run, however a
// pipe happens to split an answer.
#include "confined_parser.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "confinement.hpp"
#include "huge_pages.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

// A job as it crosses the helper's socket: this header, the argument's bytes after it, and the
// parser's two pipes (the bytes' reading end, the answer's writing end) as SCM_RIGHTS.
struct JobHeader {
  std::uint32_t job = 0;
  std::uint32_t argumentSize = 0;
  std::uint64_t inputBytes = 0;
};

constexpr std::size_t kJobDescriptors = 2;

// Room for the job's descriptors, aligned as the kernel's control messages are.
union JobControl {
  char room[CMSG_SPACE(kJobDescriptors * sizeof(int))];
  cmsghdr alignment;
};

// Waits for `pid`, however often a signal interrupts; its ending as a parser reports it.
int waitForEnding(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kCutShort;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : kCutShort;
}

// --- The parser ---------------------------------------------------------------------------------

// Reads exactly `size` bytes from `input` into `bytes`, without zeroing them first; false when the
// pipe ends early.
bool readInput(int input, std::size_t size, std::string& bytes) {
  bool complete = false;
  // The operation is told of the room as `size`, not its second argument: the C++ library may pass
  // the capacity there, which a read must not fill.
  bytes.resize_and_overwrite(size, [&](char* data, std::size_t /*capacity*/) {
    preferHugePages(data, size);
    std::size_t done = 0;
    while (done < size) {
      iovec piece{data + done, size - done};
      const ssize_t got = readv(input, &piece, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    complete = done == size;
    return done;
  });
  return complete;
}

// A minute, and a second more for each MiB: many times what reading, ordering and laying out
// takes, even under emulation, and still an end.
unsigned cpuSecondsFor(std::size_t inputBytes) {
  constexpr unsigned kBase = 60;
  return kBase + static_cast<unsigned>(inputBytes >> 20);
}

// The parser's whole life: the bytes are read whole while nothing of them has been looked at,
// then the process confines itself to its answer, and only then is the job run on them.
[[noreturn]] void runParser(int input, int answer, ParserJob job, std::size_t inputBytes,
                            std::string_view argument) {
  int ending = kCutShort;
  try {
    std::string bytes;
    if (!readInput(input, inputBytes, bytes)) endParser(kCutShort);
    confineParser(answer, cpuSecondsFor(inputBytes));
    ending = job(answer, bytes, argument);
  } catch (const std::bad_alloc&) {
    ending = kRanOutOfMemory;
  } catch (const std::length_error&) {
    ending = kRanOutOfMemory;
  }
  endParser(ending);
}

// --- The helper ---------------------------------------------------------------------------------

// Whatever the environment and the command line held is overwritten where it lies: the helper
// reads none of it, and a parser forked from here must not find it in its memory.
void wipeEnvironment(std::span<char* const> arguments) {
  for (char* argument : arguments) explicit_bzero(argument, strlen(argument));
  if (environ == nullptr) return;
  for (char** entry = environ; *entry != nullptr; ++entry) explicit_bzero(*entry, strlen(*entry));
  environ[0] = nullptr;
}

// The next job and its two descriptors; false when the privileged process is done, or sent
// something that is not a job (whose descriptors are then closed).
bool receiveJob(int jobs, JobHeader& header, std::array<char, kMaxJobArgument>& argument,
                std::array<int, kJobDescriptors>& descriptors) {
  std::array<iovec, 2> pieces{{{&header, sizeof header}, {argument.data(), argument.size()}}};
  JobControl control{};
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = pieces.size();
  message.msg_control = control.room;
  message.msg_controllen = sizeof control.room;
  ssize_t got = -1;
  do {
    got = recvmsg(jobs, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  const cmsghdr* rights = CMSG_FIRSTHDR(&message);
  if (rights == nullptr || rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS) {
    return false;
  }
  const bool whole = rights->cmsg_len == CMSG_LEN(kJobDescriptors * sizeof(int));
  std::memcpy(descriptors.data(), CMSG_DATA(rights), (whole ? kJobDescriptors : 1) * sizeof(int));
  const bool sound = whole && (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 &&
                     static_cast<std::size_t>(got) == sizeof header + header.argumentSize;
  if (!sound) {
    for (int fd : descriptors) close(fd);
  }
  return sound;
}

// Tells the privileged process how the job's parser ended.
void reportEnding(int jobs, int ending) {
  auto report = static_cast<std::int32_t>(ending);
  iovec piece{&report, sizeof report};
  while (writev(jobs, &piece, 1) < 0 && errno == EINTR) {
  }
}

// Forks a parser for each job, one at a time, until the privileged process closes the socket.
[[noreturn]] void serveJobs(int jobs, std::span<const ParserJob> table) {
  while (true) {
    JobHeader header;
    std::array<char, kMaxJobArgument> argument{};
    std::array<int, kJobDescriptors> descriptors{-1, -1};
    if (!receiveJob(jobs, header, argument, descriptors)) _exit(0);
    int ending = kCutShort;
    if (header.job < table.size()) {
      const pid_t parser = fork();
      if (parser == 0) {
        runParser(descriptors[0], descriptors[1], table[header.job], header.inputBytes,
                  std::string_view(argument.data(), header.argumentSize));
      }
      for (int fd : descriptors) close(fd);
      if (parser > 0) ending = waitForEnding(parser);
    } else {
      for (int fd : descriptors) close(fd);
    }
    reportEnding(jobs, ending);
  }
}

// --- The privileged process's side ------------------------------------------------------------

bool sendJob(int jobs, const JobHeader& header, std::string_view argument, int input, int answer) {
  std::array<iovec, 2> pieces{{{const_cast<JobHeader*>(&header), sizeof header},
                               {const_cast<char*>(argument.data()), argument.size()}}};
  JobControl control{};
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = argument.empty() ? 1 : 2;
  message.msg_control = control.room;
  message.msg_controllen = sizeof control.room;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(kJobDescriptors * sizeof(int));
  const std::array<int, kJobDescriptors> descriptors{input, answer};
  std::memcpy(CMSG_DATA(rights), descriptors.data(), sizeof descriptors);
  while (true) {
    if (sendmsg(jobs, &message, MSG_NOSIGNAL) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

ParserHelper& ParserHelper::operator=(ParserHelper&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    jobs_ = std::move(other.jobs_);
  }
  return *this;
}

ParserHelper::~ParserHelper() {
  stop();
}

void ParserHelper::stop() {
  jobs_ = Descriptor();
  const pid_t pid = std::exchange(pid_, -1);
  if (pid > 0) waitForEnding(pid);
}

ParserProcess::ParserProcess(ParserProcess&& other) noexcept
    : helper_(std::exchange(other.helper_, -1)), answer_(std::move(other.answer_)) {}

ParserProcess& ParserProcess::operator=(ParserProcess&& other) noexcept {
  if (this != &other) {
    finish();
    helper_ = std::exchange(other.helper_, -1);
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

// The pipe is closed first: a parser blocked writing an answer no one reads then ends, and the
// helper, having waited for it, reports how.
bool ParserProcess::finish() {
  if (helper_ < 0) return false;
  answer_ = Descriptor();
  const int helper = std::exchange(helper_, -1);
  std::int32_t ending = kCutShort;
  iovec piece{&ending, sizeof ending};
  ssize_t got = -1;
  do {
    got = readv(helper, &piece, 1);
  } while (got < 0 && errno == EINTR);
  return got == sizeof ending && ending == kAnswered;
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

std::expected<ParserHelper, SystemError> startParserHelper(std::span<const ParserJob> jobs,
                                                           bool boundingSetEmpty,
                                                           std::span<char* const> arguments) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return std::unexpected(SystemError{"socketpair", errno});
  }
  Descriptor ours(ends[0]);
  Descriptor theirs(ends[1]);
  const pid_t pid = fork();
  if (pid < 0) return std::unexpected(SystemError{"fork", errno});
  if (pid == 0) {
    close(ours.release());
    wipeEnvironment(arguments);
    confineHelper(theirs.get(), boundingSetEmpty);
    serveJobs(theirs.get(), jobs);
  }
  return ParserHelper(pid, std::move(ours));
}

std::expected<ParserProcess, SystemError> startParser(const ParserHelper& helper, std::uint32_t job,
                                                      std::string_view bytes,
                                                      std::string_view argument) {
  if (!helper.isRunning() || argument.size() > kMaxJobArgument) {
    return std::unexpected(SystemError{"startParser", EINVAL});
  }
  int input[2];
  if (pipe2(input, O_CLOEXEC) != 0) return std::unexpected(SystemError{"pipe2", errno});
  Descriptor inputRead(input[0]);
  Descriptor inputWrite(input[1]);
  int answer[2];
  if (pipe2(answer, O_CLOEXEC) != 0) return std::unexpected(SystemError{"pipe2", errno});
  Descriptor answerRead(answer[0]);
  Descriptor answerWrite(answer[1]);
  const JobHeader header{job, static_cast<std::uint32_t>(argument.size()), bytes.size()};
  if (!sendJob(helper.jobs(), header, argument, inputRead.get(), answerWrite.get())) {
    return std::unexpected(SystemError{"sendmsg", errno});
  }
  // Only the parser holds these ends now: the answer's pipe ends when it does, and its input
  // when this process is done writing.
  inputRead = Descriptor();
  answerWrite = Descriptor();
  ParserProcess parser(helper.jobs(), std::move(answerRead));
  // The parser reads every byte before it writes any of its answer, so all can be written first.
  // A parser that ended early (out of memory) leaves the rest unwritten, and its ending says why.
  sendAnswer(inputWrite.get(), bytes);
  return parser;
}
