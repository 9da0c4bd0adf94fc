// Message lines on standard output.
#pragma once

#include <string_view>

// Makes sure descriptors 0, 1 and 2 are open, so that no file the tool opens later can take
// one of their numbers and receive a message line; also keeps a closed reader on standard
// output from killing the tool.
void protectStandardStreams();

// Writes `text` and a newline to standard output at once. A failed write is ignored.
void printLine(std::string_view text);

// Writes `text`, one space, `path` and a newline, as one line.
void printLine(std::string_view text, std::string_view path);
