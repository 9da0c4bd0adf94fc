// Quillfen: records in the endpoint agent's own data whether this machine is an
// operating-system image.
#include <unistd.h>

#include <span>
#include <string_view>

#include "agent_files.hpp"
#include "atomic_file.hpp"
#include "confinement.hpp"
#include "held_signals.hpp"
#include "output.hpp"

namespace {

struct Command {
  std::string_view word;
  std::string_view value;  // stored as a JSON string, never a boolean
  std::string_view successLine;
};

constexpr Command kCommands[] = {
    {"set", "true", "Machine Marked as Image"},
    {"reset", "false", "Machine Marked as Not Image"},
};

constexpr std::string_view kUsage = "Usage : ./Quillfen set|reset";
constexpr std::string_view kImageMember = "IsImagedComputer";

const Command* findCommand(std::string_view word) {
  for (const Command& command : kCommands) {
    if (command.word == word) return &command;
  }
  return nullptr;
}

void markMachine(const Command& command, std::span<char* const> arguments) {
  // Before any byte of the agent's files is read, the helper that forks their parsers starts,
  // holding nothing of what this process will read (and inheriting an empty bounding set), and
  // this process keeps to the calls the marking makes.
  runState.boundingSetEmpty = dropBoundingSet();
  startAgentFileParsers(arguments);
  confineCalls();
  if (!loadAgentDirectory()) return;
  if (!openSystemDetailsFolder()) return;
  // From here on, the rewrite can reach nothing beyond the folder.
  confineTo(runState.systemDetailsFile.file, runState.boundingSetEmpty);
  // When another writer changes the file between reading and writing, its change is kept and
  // the marking starts over from reading; after the last attempt the file is left to it.
  for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
    // The parser sets the member in the table it reads, and lays the table out.
    if (!readSystemDetails(MemberChange{kImageMember, command.value})) return;
    const OnChange onChange = attempt < kWriteAttempts ? OnChange::tryAgain : OnChange::giveUp;
    // Until the line is printed, no signal can end the run between the rewrite and its report.
    const HeldSignals held;
    switch (writeSystemDetails(onChange)) {
      case WriteOutcome::written:
        printLine(command.successLine);
        return;
      case WriteOutcome::failed:
        return;
      case WriteOutcome::changedMeanwhile:
        break;
    }
  }
}

}  // namespace

// Every path ends with status 0: the printed line is the only report of the outcome.
int main(int argc, char* argv[]) {
  protectStandardStreams();
  // A write past a file-size limit fails like any other write, instead of killing the tool.
  ignoreFileSizeSignal();
  // The real user id, so that a set-user-id copy cannot be run by anyone else.
  if (getuid() != 0) {
    printLine("Please run with Super User privileges");
    return 0;
  }
  if (argc < 2) {
    printLine("Insufficient arguments to call.");
    printLine(kUsage);
    return 0;
  }
  const Command* command = findCommand(argv[1]);
  if (command == nullptr) {
    printLine("Incorrect argument");
    printLine(kUsage);
    return 0;
  }
  // Each step prints its own lines, running out of memory included; this is the last guard, so
  // that nothing a step missed can reach standard error or change the exit status.
  try {
    markMachine(*command, std::span<char* const>(argv + 1, argc - 1));
  } catch (...) {  // NOLINT(bugprone-empty-catch)
  }
  // No parser outlives the run: one whose layout was never taken is stopped and waited for, and
  // so is the helper.
  stopAgentFileParsers();
  return 0;
}
