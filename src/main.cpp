// Quillfen: records in the endpoint agent's own data whether this machine is an
// operating-system image.
#include <unistd.h>

#include <string_view>

#include "agent_files.hpp"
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

void markMachine(const Command& command) {
  if (!loadAgentDirectory()) return;
  // When another writer changes the file between reading and writing, its change is kept and
  // the marking starts over from reading; writeSystemDetails says when to give up.
  Result written;
  do {
    if (!readSystemDetails()) return;
    setMember(runState.systemDetails, kImageMember, command.value);
    written = writeSystemDetails();
  } while (!written && written.error().tryAgain);
  if (!written) return;
  printLine(command.successLine);
}

}  // namespace

// Every path ends with status 0: the printed line is the only report of the outcome.
int main(int argc, char* argv[]) {
  protectStandardStreams();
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
  markMachine(*command);
  return 0;
}
