// The JSON text form of a table of string members: a strict reader and the fixed layout writer.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

// A stretch of a table's text: offsets below source.size() fall in source, the rest in extra.
struct Slice {
  std::size_t offset = 0;
  std::size_t size = 0;
};

// One member as it stood in the document.
struct Member {
  Slice name;
  Slice value;
};

// Sixteen bytes of a name as a big-endian number, zero-padded, for sorting.
struct NameKey {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend bool operator==(const NameKey&, const NameKey&) = default;
  friend auto operator<=>(const NameKey&, const NameKey&) = default;
};

// A member's place in name order; `key` is used while sorting.
struct NameEntry {
  NameKey key;
  std::size_t member = 0;  // index into StringTable::members
};

// A JSON object whose member values are all strings. Names and values that need no unescaping
// stay where they stand in the document, so a file of a million members costs a few large
// allocations instead of millions of small ones, and the members are put in order through a
// small index rather than moved about. A table that is not `present` is what a document
// holding only null yields.
struct StringTable {
  bool present = false;
  std::string source;  // the document as read
  std::string extra;   // unescaped texts that differ from their source, and texts set later
  std::vector<Member> members;    // in document order, names given twice included
  std::vector<NameEntry> byName;  // one per name, the last member of that name, ascending by name
};

// How many members the table has: one per distinct name.
std::size_t memberCount(const StringTable& table);

// The member at `position` in ascending order of names (bytes as unsigned values).
const Member& memberAt(const StringTable& table, std::size_t position);

// Why a document was refused: the byte offset of the first fault and what it was.
struct ParseError {
  std::size_t offset = 0;
  std::string reason;
};

// Reads a whole document: an object whose values are strings or null, or the literal null.
std::expected<StringTable, ParseError> parseStringTable(std::string document);

// The text a slice of `table` stands for.
std::string_view sliceText(const StringTable& table, Slice slice);

// The value of `name`, or the empty text when the member is missing or the table absent.
std::string_view lookupMember(const StringTable& table, std::string_view name);

// Gives `name` the value `value`, adding the member if missing; an absent table becomes empty
// first.
void setMember(StringTable& table, std::string_view name, std::string_view value);

// Appends `text` as a JSON string, escaped the way the agent's files are written.
void appendJSONString(std::string& out, std::string_view text);

// Appends `text` escaped as inside a JSON string, without the quotes.
void appendEscapedText(std::string& out, std::string_view text);

// Where the layout writer stands, so the layout can be produced piece by piece.
struct LayoutCursor {
  std::size_t next = 0;          // the member being written, in name order
  std::size_t valueWritten = 0;  // how much of its value is written, once its name is
  bool inValue = false;
  bool started = false;
  bool finished = false;
};

// Appends the next part of the table's layout to `out` until it holds at least `budget` bytes
// or the layout is complete; a long value may be cut into pieces. Returns false, appending
// nothing, once the layout is complete.
bool appendLayout(const StringTable& table, LayoutCursor& cursor, std::string& out,
                  std::size_t budget);

// Asks the kernel to back a large buffer with huge pages before it is first written: a 64 MB
// file otherwise costs tens of thousands of page faults, each dear on a virtual machine.
void preferHugePages(void* data, std::size_t bytes);

// The whole layout of a table at once.
std::string serializeStringTable(const StringTable& table);
