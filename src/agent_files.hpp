// The agent's data files: finding its installation directory through its settings file, and
// reading and rewriting its system details file.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "json_table.hpp"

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

// The process-wide state the operations share; it lives until the process ends.
struct RunState {
  std::string agentSettingsPath{kAgentSettingsLocations[0]};
  std::string systemDetailsPath{kSystemDetailsRelativePath};
  StringTable agentSettings;
  StringTable systemDetails;
};

extern RunState runState;

// Why an operation failed: the operating system's or the JSON reader's own account. It is
// kept for tests and debugging and never printed.
struct Error {
  std::string what;
};

using Result = std::expected<void, Error>;

// False only when the path (links followed) does not exist; any other failure counts as present.
bool IsPathExists(const std::string& path);

// Reads a whole file. A path holding a NUL byte is a file that cannot be read.
std::expected<std::string, Error> readWholeFile(const std::string& path);

// Picks the agent settings file, reads it into runState.agentSettings and builds
// runState.systemDetailsPath. Prints its own failure lines.
Result loadAgentDirectory();

// Reads runState.systemDetailsPath into runState.systemDetails. Prints its own failure lines.
Result readSystemDetails();

// Replaces the file at runState.systemDetailsPath with the layout of runState.systemDetails.
// Prints its own failure lines; on failure the file is left as it was.
Result writeSystemDetails();
