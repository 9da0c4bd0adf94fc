// The fixed layout in which the system details file is written: a brace, one line per member in
// name order, each name and value escaped as the agent writes them, and a closing brace. It is
// written from the table's members alone, which are already decoded and in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "string_table.hpp"

// Appends `text` as a JSON string, escaped the way the agent's files are written.
void appendJSONString(std::string& out, std::string_view text);

// Appends `text` escaped as inside a JSON string, without the quotes.
void appendEscapedText(std::string& out, std::string_view text);

// Copies `text` as it stands to `to`, which has room for exactly its bytes, and returns the end of
// the copy. Nothing outside the text is read, and nothing outside its room written.
char* copyText(char* to, std::string_view text);

// How a long value that stands in the document as it is written may go into the layout: as its
// bytes, or, where whoever takes the layout holds the same document, as a reference to them. A
// reference is a NUL byte, which no layout holds (every control character is written escaped),
// then the text's offset in the document and its size, eight bytes each in the machine's order.
enum class LongValues : std::uint8_t { copied, referred };

// A value is referred to only from this size on: the layout's taker then meets at most one
// reference in a piece of this size.
inline constexpr std::size_t kReferredValueMinimum = 1 << 16;

inline constexpr char kReferenceMark = '\0';
inline constexpr std::size_t kReferenceFieldsSize = 2 * sizeof(std::uint64_t);

// Where the layout writer stands, so the layout can be produced piece by piece. A few numbers,
// held where the cursor is: only the writer reads or changes them.
class LayoutCursor {
 public:
  LayoutCursor() = default;
  explicit LayoutCursor(LongValues longValues) : longValues_(longValues) {}
  LayoutCursor(const LayoutCursor&) = delete;
  LayoutCursor& operator=(const LayoutCursor&) = delete;

 private:
  struct State {
    std::size_t next = 0;          // the member being written, in name order
    std::size_t valueWritten = 0;  // how much of its value is written, once its name is
    bool inValue = false;
    bool started = false;
    bool finished = false;
  };
  State state_;
  LongValues longValues_ = LongValues::copied;
  friend bool appendLayout(const StringTable&, LayoutCursor&, std::string&, std::size_t);
};

// Appends the next part of the table's layout to `out` until it holds at least `budget` bytes
// or the layout is complete; a long value may be cut into pieces, or referred to as the cursor
// allows. Returns false, appending nothing, once the layout is complete.
bool appendLayout(const StringTable& table, LayoutCursor& cursor, std::string& out,
                  std::size_t budget);

// The whole layout of a table at once.
std::string serializeStringTable(const StringTable& table);
