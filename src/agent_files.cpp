#include "agent_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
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

// Each operation meets running out of memory as a failure of its own step, with that step's
// lines: a file too large for the memory the process may have cannot be read, and a table too
// large to lay out cannot be marshalled. Nothing allocates once a failure's lines are printed.
template <typename Step, typename OutOfMemory>
auto withinMemory(Step step, OutOfMemory outOfMemory) -> decltype(step()) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  } catch (const std::length_error&) {
    return outOfMemory();
  }
}

Error describe(const SystemError& error) {
  return Error{error.call, static_cast<std::size_t>(error.code)};
}

Error describe(const ParseError& error) {
  return Error{error.reason, error.offset};
}

constexpr Error kOutOfMemory{"out of memory", ENOMEM};

std::string chooseAgentSettingsPath() {
  for (std::size_t i = 0; i + 1 < kAgentSettingsLocations.size(); ++i) {
    const std::string candidate(kAgentSettingsLocations[i]);
    if (IsPathExists(candidate)) return candidate;
  }
  // The last location is taken untested: if it is missing too, reading it says so.
  return std::string(kAgentSettingsLocations.back());
}

Result unableToDetermineAgentDirectory(const Error& error) {
  printLine("Unable to determine Agent Installed Directory.");
  printLine(kAgentMissingHint);
  return std::unexpected(error);
}

Result unableToReadSystemDetails(const Error& error) {
  printLine("Unable to read the System Details :", runState.systemDetailsPath);
  printLine(kAgentMissingHint);
  return std::unexpected(error);
}

WriteOutcome unableToWriteSystemDetails() {
  printLine("Unable to write the updated System Details File :", runState.systemDetailsPath);
  return WriteOutcome::failed;
}

WriteOutcome unableToMarshal() {
  printLine("Unable to Marshal the System Details.");
  return WriteOutcome::failed;
}

Result loadAgentDirectoryWithinMemory() {
  runState.agentSettingsPath = chooseAgentSettingsPath();
  auto content = readWholeFile(runState.agentSettingsPath);
  if (!content) return unableToDetermineAgentDirectory(content.error());
  auto table = parseStringTable(std::move(*content));
  if (!table) {
    printLine("Corrupted Agent Settings File :", runState.agentSettingsPath);
    return std::unexpected(describe(table.error()));
  }
  runState.agentSettings = std::move(*table);
  // Joined as they stand: the agent's directory is used exactly as it wrote it.
  runState.systemDetailsPath = lookupMember(runState.agentSettings, kDirectoryPathMember) + "/" +
                               std::string(kSystemDetailsRelativePath);
  return {};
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

Result openSystemDetailsFolderWithinMemory() {
  auto file = systemDetailsFile();
  if (!file) return unableToReadSystemDetails(file.error());
  return {};
}

Result readSystemDetailsWithinMemory() {
  auto file = systemDetailsFile();
  if (!file) return unableToReadSystemDetails(file.error());
  auto content = readRegularFile(**file);
  if (!content) return unableToReadSystemDetails(describe(content.error()));
  auto table = parseStringTable(std::move(content->bytes));
  if (!table) {
    printLine("Corrupted System Details File :", runState.systemDetailsPath);
    return std::unexpected(describe(table.error()));
  }
  runState.systemDetails = std::move(*table);
  runState.systemDetailsFile.versionRead = content->status;
  return {};
}

// Why laying the table out into the pending file did not work: the layout itself (memory ran
// out), or the write.
enum class LayoutFailure : std::uint8_t { marshal, write };

// Streams the layout of `table` into the pending file.
std::expected<void, LayoutFailure> writeLayout(PendingFile& file, const StringTable& table) {
  return withinMemory(
      [&]() -> std::expected<void, LayoutFailure> {
        std::string chunk;
        chunk.reserve(kWriteChunk + 4096);
        LayoutCursor cursor;
        while (appendLayout(table, cursor, chunk, kWriteChunk)) {
          if (!writePending(file, chunk)) return std::unexpected(LayoutFailure::write);
          chunk.clear();
        }
        return {};
      },
      [] { return std::expected<void, LayoutFailure>(std::unexpected(LayoutFailure::marshal)); });
}

// One try at replacing the file with the table's layout: how it ended, once the pending file,
// and with it any name it had, is gone.
WriteOutcome replaceWithLayout(const FileAt& target, Naming naming, bool& namingRefused) {
  namingRefused = false;
  auto file = beginReplace(target, naming);
  if (!file) return unableToWriteSystemDetails();
  if (auto written = writeLayout(*file, runState.systemDetails); !written) {
    return written.error() == LayoutFailure::marshal ? unableToMarshal()
                                                     : unableToWriteSystemDetails();
  }
  std::optional<FileVersion> expected;
  if (const auto& status = runState.systemDetailsFile.versionRead) {
    expected = FileVersion{*status, documentOf(runState.systemDetails)};
  }
  auto committed = commitReplace(*file, expected);
  if (committed) return WriteOutcome::written;
  switch (committed.error().kind) {
    case ReplaceFailure::changed:
      return WriteOutcome::changedMeanwhile;
    case ReplaceFailure::namingRefused:
      namingRefused = true;
      return WriteOutcome::failed;
    case ReplaceFailure::failed:
      break;
  }
  return unableToWriteSystemDetails();
}

WriteOutcome writeSystemDetailsWithinMemory(OnChange onChange) {
  // An absent table has no layout; writing null would wipe out the agent's data.
  if (!runState.systemDetails.present) return unableToMarshal();
  auto file = systemDetailsFile();
  if (!file) return unableToWriteSystemDetails();
  bool namingRefused = false;
  WriteOutcome outcome = replaceWithLayout(**file, Naming::unnamedFirst, namingRefused);
  // Where the unnamed file cannot be named (an older kernel, root without CAP_DAC_READ_SEARCH),
  // the layout is written again under a temporary name.
  if (namingRefused) outcome = replaceWithLayout(**file, Naming::namedOnly, namingRefused);
  if (outcome == WriteOutcome::changedMeanwhile && onChange == OnChange::giveUp) {
    return unableToWriteSystemDetails();
  }
  return outcome;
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
  return withinMemory(loadAgentDirectoryWithinMemory,
                      [] { return unableToDetermineAgentDirectory(kOutOfMemory); });
}

Result openSystemDetailsFolder() {
  return withinMemory(openSystemDetailsFolderWithinMemory,
                      [] { return unableToReadSystemDetails(kOutOfMemory); });
}

Result readSystemDetails() {
  return withinMemory(readSystemDetailsWithinMemory,
                      [] { return unableToReadSystemDetails(kOutOfMemory); });
}

WriteOutcome writeSystemDetails(OnChange onChange) {
  return withinMemory([&] { return writeSystemDetailsWithinMemory(onChange); },
                      unableToWriteSystemDetails);
}
