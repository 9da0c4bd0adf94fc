// The agent's data files: finding its installation directory through its settings file, and
// reading and rewriting its system details file.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "confined_parser.hpp"
#include "trusted_file.hpp"

// Where the agent may keep its settings file, in the order they are tried.
inline constexpr std::array<std::string_view, 3> kAgentSettingsLocations = {
    "/etc/vorn_agent/vornagentsettings.json",
    "/etc/brimvale/vorn_agent/vornagentsettings.json",
    "/etc/marrowgateagent/mgagentsettings.json",
};

// The system details file, relative to the agent's installation directory.
inline constexpr std::string_view kSystemDetailsRelativePath = "conf/SystemDetails.json";

// The settings member naming the agent's installation directory.
inline constexpr std::string_view kDirectoryPathMember = "DIRECTORY_PATH";

// How many times the marking reads, marks and writes the system details while another writer
// keeps changing the file, before it gives up and leaves the file to that writer.
inline constexpr int kWriteAttempts = 3;

// The system details file as it was read: resolved once, its folder held open so that the write
// lands exactly where the read was, and the status and bytes of the version read, so that a
// change by another writer in between is seen and never overwritten.
struct SystemDetailsFile {
  FileAt file;
  std::optional<struct stat> versionRead;
  std::string bytesRead;
};

// The one change the marking makes to the system details: a member and its new value.
struct MemberChange {
  std::string_view name;
  std::string_view value;
};

// The process-wide state the operations share; it lives until the process ends. The tables the
// files hold never reach this process: the confined parser reads them, and answers with the
// agent's directory, and with the system details marked and laid out.
struct RunState {
  std::string agentSettingsPath{kAgentSettingsLocations[0]};
  std::string systemDetailsPath{kSystemDetailsRelativePath};
  SystemDetailsFile systemDetailsFile;
  MemberChange change;
  ParserHelper parserHelper;          // forked before any byte is read; forks each parser
  ParserProcess systemDetailsLayout;  // the marked table's layout, until it is written
  bool boundingSetEmpty = false;      // emptied at the start, before the helper is forked
};

// Built at start-up and never destroyed: the process's end takes back its memory and descriptors
// whole, so nothing is freed or closed piece by piece on the way out. A parser still at work when
// the run ends is stopped and waited for by main, not by a destructor.
extern RunState& runState;

// Why an operation failed: the call or the rule that failed, and the errno or the byte offset.
// It is kept for tests and debugging and never printed, and holds no memory of its own, so that
// a failure can always be reported, even when memory has run out.
struct Error {
  const char* what = "";
  std::size_t code = 0;
};

using Result = std::expected<void, Error>;

// How a rewrite of the system details ended.
enum class WriteOutcome : std::uint8_t {
  written,
  changedMeanwhile,  // another writer changed the file since it was read; nothing was written
  failed,            // the failure's lines are printed
};

// What a change by another writer since the read means to writeSystemDetails: start over from
// reading, or give up on the file.
enum class OnChange : std::uint8_t { tryAgain, giveUp };

// False only when the path (links followed) does not exist; any other failure counts as present.
bool IsPathExists(const std::string& path);

// Reads a whole regular file, following only trusted links on its path. A path holding a NUL
// byte is a file that cannot be read.
std::expected<std::string, Error> readWholeFile(const std::string& path);

// Forks the helper that forks each parser, into runState.parserHelper; the helper overwrites its
// copy of `arguments` (the command line's). Called before any byte of the agent's files is read;
// where it fails, every parser fails to start, and the step that starts one prints its lines.
void startAgentFileParsers(std::span<char* const> arguments = {});

// Stops the parser still at work, if any, and the helper: no process of the tool's outlives the
// run.
void stopAgentFileParsers();

// Picks the agent settings file, has the confined parser read it and answer with its
// DIRECTORY_PATH, and builds runState.systemDetailsPath from that. Prints its own failure lines,
// running out of memory included.
Result loadAgentDirectory();

// Resolves runState.systemDetailsPath and opens the folder that holds the file, once: every later
// read and the write work in that folder. Prints the read-failure lines when it cannot, running
// out of memory included.
Result openSystemDetailsFolder();

// Reads runState.systemDetailsPath, and has the confined parser read its bytes into a table, make
// `change` in it and lay it out, ready for writeSystemDetails. The path is resolved on the first
// call only; a later call reads the same file again. Prints its own failure lines, the table's
// (corrupted, or no memory for the change) and running out of memory included.
Result readSystemDetails(const MemberChange& change);

// Replaces the file read with the layout of the marked table. When another writer has changed
// the file since it was read, nothing is written, and the outcome is changedMeanwhile, printing
// nothing, or, for OnChange::giveUp, a failure. Prints its own failure lines; on failure the file
// is left as it was and no other file remains.
WriteOutcome writeSystemDetails(OnChange onChange);
