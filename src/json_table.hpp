// The JSON text form of a table of string members: a strict reader and the fixed layout writer.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

// Sixteen bytes of a name as a big-endian number, zero-padded, for sorting. Left uninitialised
// by default, so that a large spare array for sorting costs nothing until it is written.
struct NameKey {
  std::uint64_t high;
  std::uint64_t low;
  friend bool operator==(const NameKey&, const NameKey&) = default;
  friend auto operator<=>(const NameKey&, const NameKey&) = default;
};

// A member's place in name order. `at` is where the member's text starts: the opening quote of
// its name in the source, or, from the source's size on, a member set after reading, kept in
// StringTable::assigned. Places in the source grow in document order. `key` is used while
// sorting.
struct NameEntry {
  NameKey key;
  std::size_t at;
};

// A JSON object whose member values are all strings. A member is known by where its text
// starts in the document and read again from there when it is needed, so a file of a million
// members costs the document and one small entry per member, in two allocations, and writing
// the members in name order reads each one from a single place. A table that is not `present`
// is what a document holding only null yields.
struct StringTable {
  bool present = false;
  std::string source;             // the document as read
  std::string assigned;           // members set after reading: name size, name, value size, value
  std::vector<NameEntry> byName;  // one per name, the last member of that name, ascending by name
};

// Where a member's texts that needed unescaping are decoded to.
struct MemberScratch {
  std::string name;
  std::string value;
};

// A member's name and value, unescaped; they point into the table or into a MemberScratch.
struct MemberView {
  std::string_view name;
  std::string_view value;
};

// A member's name and value, unescaped, as copies.
struct MemberText {
  std::string name;
  std::string value;
};

// How many members the table has: one per distinct name.
std::size_t memberCount(const StringTable& table);

// The member at `position` in ascending order of names (bytes as unsigned values).
MemberText memberAt(const StringTable& table, std::size_t position);

// Why a document was refused: the byte offset of the first fault and what it was.
struct ParseError {
  std::size_t offset = 0;
  std::string reason;
};

// Reads a whole document: an object whose values are strings or null, or the literal null.
std::expected<StringTable, ParseError> parseStringTable(std::string document);

// The value of `name`, or the empty text when the member is missing or the table absent.
std::string lookupMember(const StringTable& table, std::string_view name);

// Gives `name` the value `value`, adding the member if missing; an absent table becomes empty
// first.
void setMember(StringTable& table, std::string_view name, std::string_view value);

// Appends `text` as a JSON string, escaped the way the agent's files are written.
void appendJSONString(std::string& out, std::string_view text);

// Appends `text` escaped as inside a JSON string, without the quotes.
void appendEscapedText(std::string& out, std::string_view text);

// Where the layout writer stands, so the layout can be produced piece by piece. It holds the
// member being written, which may point into itself, so it is never copied.
struct LayoutCursor {
  std::size_t next = 0;          // the member being written, in name order
  std::size_t valueWritten = 0;  // how much of its value is written, once its name is
  bool inValue = false;
  bool started = false;
  bool finished = false;
  MemberView current;           // the member being written, while inValue
  bool currentIsPlain = false;  // whether its value is written as it stands
  MemberScratch scratch;

  LayoutCursor() = default;
  LayoutCursor(const LayoutCursor&) = delete;
  LayoutCursor& operator=(const LayoutCursor&) = delete;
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
