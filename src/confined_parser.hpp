// Reading the bytes of the agent's files in a process that holds nothing. A helper is forked at
// the start, before any byte of either file is read: it wipes what it inherited of root's (the
// environment), drops every capability and file right, and from then on only forks parsers. Each
// parser is handed one file's bytes on a pipe, reads them whole, confines itself to writing its
// answer on another pipe, using its own memory and ending itself, and only then parses. So what a
// parser holds before its first byte is read is the program and that one file's bytes. The
// privileged process never interprets those bytes; it takes the parser's answer, which the
// file's owner could have written anyway.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "trusted_file.hpp"

// What the parser made of the bytes: the first byte of every answer.
enum class Verdict : char {
  parsed = 'p',        // the rest of the answer follows
  corrupted = 'c',     // the bytes break the reading rules
  unmarshalled = 'm',  // no memory for the change or the layout
  none = 0,            // no verdict: the parser ran out of memory or ended before giving one
};

// How a parser ended: having sent its whole answer, or cut short.
inline constexpr int kAnswered = 0;
inline constexpr int kCutShort = 1;
inline constexpr int kRanOutOfMemory = 2;

// The work a parser does: the file's bytes, which it may consume, the job's argument, and the
// descriptor of its answer. Returns how it ended, unless it ends the process itself through
// endParser.
using ParserJob = int (*)(int answer, std::string& bytes, std::string_view argument);

// The longest argument a job may be given.
inline constexpr std::size_t kMaxJobArgument = 256;

// The helper, as the privileged process knows it: its process and the socket its jobs and their
// endings go on. Stopping it (closing the socket and waiting) is the last thing a run does.
class ParserHelper {
 public:
  ParserHelper() = default;
  ParserHelper(pid_t pid, Descriptor jobs) : pid_(pid), jobs_(std::move(jobs)) {}
  ParserHelper(ParserHelper&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), jobs_(std::move(other.jobs_)) {}
  ParserHelper& operator=(ParserHelper&& other) noexcept;
  ParserHelper(const ParserHelper&) = delete;
  ParserHelper& operator=(const ParserHelper&) = delete;
  ~ParserHelper();

  bool isRunning() const { return pid_ > 0; }
  int jobs() const { return jobs_.get(); }

  // Closes the socket, so that the helper ends, and waits for it.
  void stop();

 private:
  pid_t pid_ = -1;
  Descriptor jobs_;
};

// A parser at work in a process of its own, the pipe its answer comes on, and the helper that
// reports how it ended. Dropping it closes the pipe, so that a parser still writing ends, and
// takes the helper's report.
class ParserProcess {
 public:
  ParserProcess() = default;
  ParserProcess(int helper, Descriptor answer) : helper_(helper), answer_(std::move(answer)) {}
  ParserProcess(ParserProcess&& other) noexcept;
  ParserProcess& operator=(ParserProcess&& other) noexcept;
  ParserProcess(const ParserProcess&) = delete;
  ParserProcess& operator=(const ParserProcess&) = delete;
  ~ParserProcess();

  bool isRunning() const { return helper_ >= 0; }

  // The verdict that opens the answer.
  Verdict receiveVerdict();

  // The next piece of the answer, at most `buffer`'s size; 0 at its end.
  std::expected<std::size_t, SystemError> receive(std::span<char> buffer);

  // Waits for the process to end; true when it ended having sent its whole answer.
  bool finish();

 private:
  int helper_ = -1;
  Descriptor answer_;
};

// Sends `bytes` on the answer's pipe; false when the reader has gone.
bool sendAnswer(int answer, std::string_view bytes);

// Sends the verdict that opens an answer.
bool sendVerdict(int answer, Verdict verdict);

// Ends the parser's process at once, from within its job, as `ending` says. What the job still
// holds (the document, its table, the layout's buffer) goes back with the process's memory,
// whole, instead of being freed piece by piece only to be dropped a moment later.
[[noreturn]] void endParser(int ending);

// Forks the helper, which runs `jobs[n]` for a job numbered n. Called before any byte of the
// agent's files is read, and before the privileged process confines its calls: the helper
// confines itself, emptying its bounding set unless it comes empty (`boundingSetEmpty`), and
// overwrites its copy of the environment and of `arguments` (the command line's, which it has no
// use for). `jobs` must outlive the process (a static table).
std::expected<ParserHelper, SystemError> startParserHelper(std::span<const ParserJob> jobs,
                                                           bool boundingSetEmpty,
                                                           std::span<char* const> arguments);

// Has the helper fork a parser for job `job` with `argument` (at most kMaxJobArgument bytes), and
// hands it `bytes`, which bound the processor time it may take. Running out of memory in the job
// ends it with kRanOutOfMemory.
std::expected<ParserProcess, SystemError> startParser(const ParserHelper& helper, std::uint32_t job,
                                                      std::string_view bytes,
                                                      std::string_view argument);
