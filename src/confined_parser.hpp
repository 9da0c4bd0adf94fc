// Reading the bytes of the agent's files in a process that holds nothing: a child forked for the
// purpose, with every capability dropped, no file it may open and no call but writing its answer
// on a pipe, using its own memory and ending itself. The privileged process never interprets
// those bytes; it takes the parser's answer, which the file's owner could have written anyway.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <span>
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

// A parser at work in a process of its own, and the pipe its answer comes on. Dropping it closes
// the pipe, so that a parser still writing ends, and waits for the process.
class ParserProcess {
 public:
  ParserProcess() = default;
  ParserProcess(pid_t pid, Descriptor answer) : pid_(pid), answer_(std::move(answer)) {}
  ParserProcess(ParserProcess&& other) noexcept;
  ParserProcess& operator=(ParserProcess&& other) noexcept;
  ParserProcess(const ParserProcess&) = delete;
  ParserProcess& operator=(const ParserProcess&) = delete;
  ~ParserProcess();

  bool isRunning() const { return pid_ > 0; }

  // The verdict that opens the answer.
  Verdict receiveVerdict();

  // The next piece of the answer, at most `buffer`'s size; 0 at its end.
  std::expected<std::size_t, SystemError> receive(std::span<char> buffer);

  // Waits for the process; true when it ended having sent its whole answer.
  bool finish();

 private:
  pid_t pid_ = -1;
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

// The work a parser does with the descriptor of its answer; returns how it ended, unless it ends
// the process itself through endParser.
using ParserJob = int (*)(int answer, void* context);

// Forks a child, confines it and runs `job` there on `inputBytes` bytes, which bound the
// processor time it may take; the child never returns. Running out of memory in the job ends it
// with kRanOutOfMemory. `boundingSetEmpty`: this process emptied its bounding set, so the child's
// comes empty.
std::expected<ParserProcess, SystemError> startParser(ParserJob job, void* context,
                                                      std::size_t inputBytes,
                                                      bool boundingSetEmpty);

// The same for any callable taking the answer's descriptor.
template <typename Job>
std::expected<ParserProcess, SystemError> startParser(Job& job, std::size_t inputBytes,
                                                      bool boundingSetEmpty) {
  return startParser(
      [](int answer, void* context) { return (*static_cast<Job*>(context))(answer); }, &job,
      inputBytes, boundingSetEmpty);
}
