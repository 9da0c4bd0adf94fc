#include "agent_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "atomic_file.hpp"
#include "layout_writer.hpp"
#include "output.hpp"

// Its first values are built at start-up; failing to allocate them ends the process, as it should.
RunState runState;  // NOLINT(cert-err58-cpp)

namespace {

constexpr std::string_view kAgentMissingHint = "Make sure agent is installed, before proceeding.";

// The size of the pieces in which the layout goes to disk, so a large table is never held twice.
constexpr std::size_t kWriteChunk = 1 << 16;

Error describe(const SystemError& error) {
  return Error{error.call + ": " + std::strerror(error.code)};
}

Error describe(const ParseError& error) {
  return Error{"offset " + std::to_string(error.offset) + ": " + error.reason};
}

std::string chooseAgentSettingsPath() {
  for (std::size_t i = 0; i + 1 < kAgentSettingsLocations.size(); ++i) {
    const std::string candidate(kAgentSettingsLocations[i]);
    if (IsPathExists(candidate)) return candidate;
  }
  // The last location is taken untested: if it is missing too, reading it says so.
  return std::string(kAgentSettingsLocations.back());
}

// Streams the layout of `table` into the pending file.
std::expected<void, SystemError> writeLayout(PendingFile& file, const StringTable& table) {
  std::string chunk;
  chunk.reserve(kWriteChunk + 4096);
  LayoutCursor cursor;
  while (appendLayout(table, cursor, chunk, kWriteChunk)) {
    if (auto written = writePending(file, chunk); !written) return written;
    chunk.clear();
  }
  return {};
}

// Writes the layout, failing as a write would when memory runs out on the way.
std::expected<void, SystemError> writeLayoutWithinMemory(PendingFile& file,
                                                         const StringTable& table) {
  try {
    return writeLayout(file, table);
  } catch (const std::bad_alloc&) {
    return std::unexpected(SystemError{"write", ENOMEM});
  }
}

std::expected<void, ReplaceError> replaceWithLayout(const FileAt& target, const StringTable& table,
                                                    const std::optional<struct stat>& versionRead) {
  auto file = beginReplace(target);
  if (!file) return std::unexpected(ReplaceError{file.error()});
  if (auto written = writeLayoutWithinMemory(*file, table); !written) {
    abandonReplace(*file);
    return std::unexpected(ReplaceError{written.error()});
  }
  return commitReplace(*file, versionRead);
}

// Whether a document was read: the table, or why it was refused. Nothing when the table did not
// fit in memory.
using ParseOutcome = std::optional<std::expected<StringTable, ParseError>>;

// A table too large for the memory the process may have is a file that cannot be read.
ParseOutcome parseWithinMemory(std::string document) {
  try {
    return parseStringTable(std::move(document));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

// The system details file, its path resolved the first time only: every later read and the
// write work in the folder found then.
std::expected<const FileAt*, Error> systemDetailsFile() {
  SystemDetailsFile& details = runState.systemDetailsFile;
  if (!details.file.folder.isOpen()) {
    auto file = resolveTrusted(runState.systemDetailsPath);
    if (!file) return std::unexpected(describe(file.error()));
    details.file = std::move(*file);
  }
  return &details.file;
}

std::expected<FileContent, Error> readSystemDetailsFile() {
  auto file = systemDetailsFile();
  if (!file) return std::unexpected(file.error());
  auto content = readRegularFile(**file);
  if (!content) return std::unexpected(describe(content.error()));
  return std::move(*content);
}

// Holds back the signals a user or service manager sends to stop a process, so that the
// rewrite cannot be cut off between creating the temporary file and removing or renaming it.
struct HeldSignals {
  sigset_t previous{};
};

HeldSignals holdStopSignals() {
  HeldSignals held;
  sigset_t stop;
  sigemptyset(&stop);
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&stop, signal);
  sigprocmask(SIG_BLOCK, &stop, &held.previous);
  return held;
}

void releaseSignals(const HeldSignals& held) {
  sigprocmask(SIG_SETMASK, &held.previous, nullptr);
}

}  // namespace

bool IsPathExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::expected<std::string, Error> readWholeFile(const std::string& path) {
  auto file = resolveTrusted(path);
  if (!file) return std::unexpected(describe(file.error()));
  auto content = readRegularFile(*file);
  if (!content) return std::unexpected(describe(content.error()));
  return std::move(content->bytes);
}

Result loadAgentDirectory() {
  runState.agentSettingsPath = chooseAgentSettingsPath();
  auto content = readWholeFile(runState.agentSettingsPath);
  auto table = content ? parseWithinMemory(std::move(*content)) : ParseOutcome{};
  if (!content || !table) {
    printLine("Unable to determine Agent Installed Directory.");
    printLine(kAgentMissingHint);
    return std::unexpected(content ? Error{"out of memory"} : content.error());
  }
  if (!*table) {
    printLine("Corrupted Agent Settings File :", runState.agentSettingsPath);
    return std::unexpected(describe(table->error()));
  }
  runState.agentSettings = std::move(**table);
  // Joined as they stand: the agent's directory is used exactly as it wrote it.
  runState.systemDetailsPath = lookupMember(runState.agentSettings, kDirectoryPathMember) + "/" +
                               std::string(kSystemDetailsRelativePath);
  return {};
}

Result readSystemDetails() {
  auto content = readSystemDetailsFile();
  auto table = content ? parseWithinMemory(std::move(content->bytes)) : ParseOutcome{};
  if (!content || !table) {
    printLine("Unable to read the System Details :", runState.systemDetailsPath);
    printLine(kAgentMissingHint);
    return std::unexpected(content ? Error{"out of memory"} : content.error());
  }
  if (!*table) {
    printLine("Corrupted System Details File :", runState.systemDetailsPath);
    return std::unexpected(describe(table->error()));
  }
  runState.systemDetails = std::move(**table);
  runState.systemDetailsFile.versionRead = content->status;
  return {};
}

Result writeSystemDetails() {
  // An absent table has no layout; writing null would wipe out the agent's data.
  if (!runState.systemDetails.present) {
    printLine("Unable to Marshal the System Details.");
    return std::unexpected(Error{"no table to write"});
  }
  auto file = systemDetailsFile();
  if (!file) {
    printLine("Unable to write the updated System Details File :", runState.systemDetailsPath);
    return std::unexpected(file.error());
  }
  SystemDetailsFile& details = runState.systemDetailsFile;
  ++details.writeAttempts;
  const HeldSignals held = holdStopSignals();
  auto replaced = replaceWithLayout(**file, runState.systemDetails, details.versionRead);
  releaseSignals(held);
  if (!replaced) {
    // Another writer changed the file since it was read: its change is kept, and the marking
    // starts over from reading it, unless it keeps changing.
    if (replaced.error().changed && details.writeAttempts < kWriteAttempts) {
      return std::unexpected(Error{"changed by another writer", true});
    }
    printLine("Unable to write the updated System Details File :", runState.systemDetailsPath);
    return std::unexpected(describe(replaced.error().error));
  }
  return {};
}
