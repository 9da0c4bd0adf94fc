#include "agent_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "atomic_file.hpp"
#include "json_reader.hpp"
#include "layout_answer.hpp"
#include "layout_writer.hpp"
#include "output.hpp"
#include "string_table.hpp"

// Its first values are built at start-up; failing to allocate them ends the process, as it should.
// Built in storage of its own, where no destructor is registered for it.
alignas(RunState) unsigned char runStateStorage[sizeof(RunState)];
RunState& runState = *new (runStateStorage) RunState;  // NOLINT(cert-err58-cpp)

namespace {

constexpr std::string_view kAgentMissingHint = "Make sure agent is installed, before proceeding.";

// The size of the pieces in which the parser sends the layout, so a large table is never held
// twice.
constexpr std::size_t kWriteChunk = kLayoutPiece;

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

constexpr Error kOutOfMemory{"out of memory", ENOMEM};

// Each candidate is tried in `path` itself, which holds the first location from the start, so
// that the usual case allocates nothing.
void chooseAgentSettingsPath(std::string& path) {
  for (std::size_t i = 0; i + 1 < kAgentSettingsLocations.size(); ++i) {
    path.assign(kAgentSettingsLocations[i]);
    if (IsPathExists(path)) return;
  }
  // The last location is taken untested: if it is missing too, reading it says so.
  path.assign(kAgentSettingsLocations.back());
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

// --- In the confined parser ---------------------------------------------------------------------

// The settings file's DIRECTORY_PATH, as the answer after the verdict, NUL bytes and all.
int answerDirectory(int answer, std::string& bytes, std::string_view /*argument*/) {
  auto table = parseStringTable(std::move(bytes));
  if (!table) return sendVerdict(answer, Verdict::corrupted) ? kAnswered : kCutShort;
  const std::string_view directory = lookupMember(*table, kDirectoryPathMember);
  if (!sendVerdict(answer, Verdict::parsed) || !sendAnswer(answer, directory)) return kCutShort;
  endParser(kAnswered);
}

// The member's name and value, as a job's argument: the name, a NUL byte and the value.
std::string_view packChange(const MemberChange& change, std::array<char, kMaxJobArgument>& room) {
  const std::size_t size = change.name.size() + 1 + change.value.size();
  if (size > room.size()) return {};
  char* end = std::copy(change.name.begin(), change.name.end(), room.data());
  *end++ = '\0';
  std::copy(change.value.begin(), change.value.end(), end);
  return {room.data(), size};
}

MemberChange unpackChange(std::string_view argument) {
  const std::size_t split = std::min(argument.find('\0'), argument.size());
  return {argument.substr(0, split), argument.substr(std::min(split + 1, argument.size()))};
}

// The system details with the change the argument names made, in the fixed layout, as the answer
// after the verdict.
int answerMarkedLayout(int answer, std::string& bytes, std::string_view argument) {
  const MemberChange change = unpackChange(argument);
  auto table = parseStringTable(std::move(bytes));
  if (!table) return sendVerdict(answer, Verdict::corrupted) ? kAnswered : kCutShort;
  // An absent table has no layout; writing null would wipe out the agent's data.
  if (!setMember(*table, change.name, change.value) || !table->present) {
    return sendVerdict(answer, Verdict::unmarshalled) ? kAnswered : kCutShort;
  }
  if (!sendVerdict(answer, Verdict::parsed)) return kCutShort;
  // Room for a piece and the end of the line that completes it, or, for a small table, for a
  // layout twice its document (escapes can make more, and the buffer then grows).
  std::string chunk;
  chunk.reserve(std::min(kWriteChunk, 2 * table->document->size()) + 4096);
  // The privileged process holds the bytes this table was read from, so a long value written as
  // it stands there need not cross the pipe.
  LayoutCursor cursor(LongValues::referred);
  while (appendLayout(*table, cursor, chunk, kWriteChunk)) {
    if (!sendAnswer(answer, chunk)) return kCutShort;
    chunk.clear();
  }
  endParser(kAnswered);
}

// The parsers' jobs, by number.
constexpr std::uint32_t kDirectoryJob = 0;
constexpr std::uint32_t kMarkedLayoutJob = 1;
constexpr ParserJob kParserJobs[] = {answerDirectory, answerMarkedLayout};

// --- In the privileged process ------------------------------------------------------------------

// What a parser can truthfully answer about a file of `size` bytes: every byte of it decoded
// becomes at most three (U+FFFD for a stray byte), and written at most six (\u003c, \ufffd);
// a member's punctuation grows from six bytes to eight; the member set and the braces add a
// few more. An answer longer than that comes from a parser taken over, and is refused.
constexpr std::size_t kDecodedGrowth = 3;
constexpr std::size_t kLayoutGrowth = 6;
constexpr std::size_t kAnswerSlack = 256;

// The directory the parser found in the settings file's bytes: the verdict and, once parsed,
// the text.
std::expected<std::string, Verdict> askDirectory(std::string& bytes) {
  auto parser = startParser(runState.parserHelper, kDirectoryJob, bytes, {});
  if (!parser) return std::unexpected(Verdict::none);
  const Verdict verdict = parser->receiveVerdict();
  if (verdict != Verdict::parsed) {
    return std::unexpected(parser->finish() ? verdict : Verdict::none);
  }
  const std::size_t limit = bytes.size() * kDecodedGrowth + kAnswerSlack;
  std::string directory;
  char piece[4096];
  while (true) {
    auto got = parser->receive(piece);
    if (!got || directory.size() + *got > limit) return std::unexpected(Verdict::none);
    if (*got == 0) break;
    directory.append(piece, *got);
  }
  if (!parser->finish()) return std::unexpected(Verdict::none);
  return directory;
}

Result loadAgentDirectoryWithinMemory() {
  chooseAgentSettingsPath(runState.agentSettingsPath);
  auto content = readWholeFile(runState.agentSettingsPath);
  if (!content) return unableToDetermineAgentDirectory(content.error());
  auto directory = askDirectory(*content);
  if (!directory && directory.error() == Verdict::corrupted) {
    printLine("Corrupted Agent Settings File :", runState.agentSettingsPath);
    return std::unexpected(Error{"corrupted", 0});
  }
  if (!directory) return unableToDetermineAgentDirectory(kOutOfMemory);
  // Joined as they stand: the agent's directory is used exactly as it wrote it.
  std::string& path = runState.systemDetailsPath;
  path.clear();
  path.reserve(directory->size() + 1 + kSystemDetailsRelativePath.size());
  path.append(*directory).append(1, '/').append(kSystemDetailsRelativePath);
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

// Starts the parser on the bytes read, and takes its verdict: on success the marked layout
// waits in runState.systemDetailsLayout.
Verdict startMarkedLayout() {
  std::array<char, kMaxJobArgument> room{};
  const std::string_view change = packChange(runState.change, room);
  if (change.empty()) return Verdict::unmarshalled;
  auto parser = startParser(runState.parserHelper, kMarkedLayoutJob,
                            runState.systemDetailsFile.bytesRead, change);
  if (!parser) return Verdict::none;
  const Verdict verdict = parser->receiveVerdict();
  if (verdict == Verdict::parsed) {
    runState.systemDetailsLayout = std::move(*parser);
    return verdict;
  }
  return parser->finish() ? verdict : Verdict::none;
}

Result readSystemDetailsWithinMemory(const MemberChange& change) {
  runState.systemDetailsLayout = ParserProcess();
  auto file = systemDetailsFile();
  if (!file) return unableToReadSystemDetails(file.error());
  auto content = readRegularFile(**file);
  if (!content) return unableToReadSystemDetails(describe(content.error()));
  runState.systemDetailsFile.bytesRead = std::move(content->bytes);
  runState.systemDetailsFile.versionRead = content->status;
  runState.change = change;
  switch (startMarkedLayout()) {
    case Verdict::parsed:
      return {};
    case Verdict::corrupted:
      printLine("Corrupted System Details File :", runState.systemDetailsPath);
      return std::unexpected(Error{"corrupted", 0});
    case Verdict::unmarshalled:
      printLine("Unable to Marshal the System Details.");
      return std::unexpected(kOutOfMemory);
    case Verdict::none:
      break;
  }
  return unableToReadSystemDetails(kOutOfMemory);
}

// Streams the parser's layout into the pending file in whole pieces, however the pipe splits it,
// so that a run makes the same writes every time. A reference in it may point at the bytes read
// for the parser, and nothing else: the layout is still what the file's owner could have written.
std::expected<void, AnswerFault> writeLayout(PendingFile& file) {
  ParserProcess& parser = runState.systemDetailsLayout;
  if (!parser.isRunning()) return std::unexpected(AnswerFault::unsound);
  const std::string_view bytesRead = runState.systemDetailsFile.bytesRead;
  const auto write = [](void* context, std::string_view piece) {
    return writePending(*static_cast<PendingFile*>(context), piece).has_value();
  };
  LayoutAnswer answer(bytesRead, bytesRead.size() * kLayoutGrowth + kAnswerSlack, write, &file);
  while (true) {
    auto got = parser.receive(answer.room());
    if (!got) return std::unexpected(AnswerFault::unwritten);
    if (*got == 0) break;
    if (auto taken = answer.received(*got); !taken) return taken;
  }
  if (auto ended = answer.end(); !ended) return ended;
  if (!parser.finish()) return std::unexpected(AnswerFault::unsound);
  return {};
}

// Puts the new file, complete, in the target's place unless the file changed since it was read:
// how that ended. Where the kernel refused to name an unnamed file, `namingRefused` is set and
// the file is left open, complete, for its content to be copied under a temporary name.
WriteOutcome commitLayout(PendingFile& file, bool& namingRefused) {
  namingRefused = false;
  std::optional<FileVersion> expected;
  if (const auto& status = runState.systemDetailsFile.versionRead) {
    expected = FileVersion{*status, runState.systemDetailsFile.bytesRead};
  }
  auto committed = commitReplace(file, expected);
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

// Where the unnamed file cannot be named (an older kernel, root without CAP_DAC_READ_SEARCH),
// its content, complete and flushed, is copied into a file made under a temporary name, which
// then takes the target's place in the same way. The unnamed file goes as the copy is made.
WriteOutcome commitUnderTemporaryName(const FileAt& target, PendingFile& unnamed) {
  auto file = beginReplace(target, Naming::namedOnly);
  if (!file) return unableToWriteSystemDetails();
  if (!copyPending(unnamed, *file)) return unableToWriteSystemDetails();
  unnamed.fd = Descriptor();
  bool namingRefused = false;
  return commitLayout(*file, namingRefused);
}

WriteOutcome writeSystemDetailsWithinMemory(OnChange onChange) {
  if (!runState.systemDetailsLayout.isRunning()) return unableToMarshal();
  auto target = systemDetailsFile();
  if (!target) return unableToWriteSystemDetails();
  auto file = beginReplace(**target, Naming::unnamedFirst);
  if (!file) return unableToWriteSystemDetails();
  if (auto written = writeLayout(*file); !written) {
    return written.error() == AnswerFault::unsound ? unableToMarshal()
                                                   : unableToWriteSystemDetails();
  }
  bool namingRefused = false;
  WriteOutcome outcome = commitLayout(*file, namingRefused);
  if (namingRefused) outcome = commitUnderTemporaryName(**target, *file);
  if (outcome == WriteOutcome::changedMeanwhile && onChange == OnChange::giveUp) {
    return unableToWriteSystemDetails();
  }
  return outcome;
}

}  // namespace

void startAgentFileParsers(std::span<char* const> arguments) {
  auto helper = startParserHelper(kParserJobs, runState.boundingSetEmpty, arguments);
  if (helper) runState.parserHelper = std::move(*helper);
}

void stopAgentFileParsers() {
  runState.systemDetailsLayout = ParserProcess();
  runState.parserHelper.stop();
}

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

Result readSystemDetails(const MemberChange& change) {
  return withinMemory([&] { return readSystemDetailsWithinMemory(change); },
                      [] { return unableToReadSystemDetails(kOutOfMemory); });
}

WriteOutcome writeSystemDetails(OnChange onChange) {
  return withinMemory([&] { return writeSystemDetailsWithinMemory(onChange); },
                      unableToWriteSystemDetails);
}
