#include "agent_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "atomic_file.hpp"
#include "output.hpp"

// Its first values are built at start-up; failing to allocate them ends the process, as it should.
RunState runState;  // NOLINT(cert-err58-cpp)

namespace {

constexpr std::string_view kAgentMissingHint = "Make sure agent is installed, before proceeding.";

// The size of the pieces in which the layout goes to disk, so a large table is never held twice.
constexpr std::size_t kWriteChunk = 1 << 16;

Error errnoError(std::string_view call) {
  return Error{std::string(call) + ": " + std::strerror(errno)};
}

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

std::expected<void, SystemError> replaceWithLayout(const std::string& path,
                                                   const StringTable& table) {
  auto file = beginReplace(path);
  if (!file) return std::unexpected(file.error());
  if (auto written = writeLayout(*file, table); !written) {
    abandonReplace(*file);
    return written;
  }
  return commitReplace(*file);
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

// Reads from `fd` to its end. A regular file's size is known up front, so a large file is read
// into one buffer of its size, with no copies on the way.
std::expected<std::string, Error> readAll(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(errnoError("fstat"));
  std::size_t capacity = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
  std::string content;
  std::size_t used = 0;
  while (true) {
    if (used == content.size()) {
      capacity = std::max(capacity, used * 2);  // the file grew, or its size was not known
      content.resize_and_overwrite(capacity, [](char* data, std::size_t size) {
        preferHugePages(data, size);
        return size;
      });
    }
    const ssize_t got = read(fd, content.data() + used, content.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errnoError("read"));
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  content.resize(used);
  return content;
}

}  // namespace

bool IsPathExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::expected<std::string, Error> readWholeFile(const std::string& path) {
  // The C library would stop the path at the NUL and read another file.
  if (path.find('\0') != std::string::npos) return std::unexpected(Error{"path holds a NUL byte"});
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errnoError("open"));
  auto content = readAll(fd);
  close(fd);
  return content;
}

Result loadAgentDirectory() {
  runState.agentSettingsPath = chooseAgentSettingsPath();
  auto content = readWholeFile(runState.agentSettingsPath);
  if (!content) {
    printLine("Unable to determine Agent Installed Directory.");
    printLine(kAgentMissingHint);
    return std::unexpected(content.error());
  }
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

Result readSystemDetails() {
  auto content = readWholeFile(runState.systemDetailsPath);
  if (!content) {
    printLine("Unable to read the System Details :", runState.systemDetailsPath);
    printLine(kAgentMissingHint);
    return std::unexpected(content.error());
  }
  auto table = parseStringTable(std::move(*content));
  if (!table) {
    printLine("Corrupted System Details File :", runState.systemDetailsPath);
    return std::unexpected(describe(table.error()));
  }
  runState.systemDetails = std::move(*table);
  return {};
}

Result writeSystemDetails() {
  // An absent table has no layout; writing null would wipe out the agent's data.
  if (!runState.systemDetails.present) {
    printLine("Unable to Marshal the System Details.");
    return std::unexpected(Error{"no table to write"});
  }
  const HeldSignals held = holdStopSignals();
  auto replaced = replaceWithLayout(runState.systemDetailsPath, runState.systemDetails);
  releaseSignals(held);
  if (!replaced) {
    printLine("Unable to write the updated System Details File :", runState.systemDetailsPath);
    return std::unexpected(describe(replaced.error()));
  }
  return {};
}
