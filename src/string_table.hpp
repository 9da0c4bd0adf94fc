// The table of a JSON object whose member values are all strings: its members, looking one up,
// setting one, and reading a member's text back from the document it was read from.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "name_order.hpp"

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

// The value of `name`, or the empty text when the member is missing or the table absent.
std::string lookupMember(const StringTable& table, std::string_view name);

// Gives `name` the value `value`, adding the member if missing; an absent table becomes empty
// first. False when memory ran out on the way; the table's members are then as they were.
bool setMember(StringTable& table, std::string_view name, std::string_view value);

// The document the table was read from, byte for byte.
std::string_view documentOf(const StringTable& table);

// The name and value of the member whose text starts at `at` (see NameEntry), unescaped; they
// point into the table or into `scratch`.
MemberView memberTextAt(const StringTable& table, std::size_t at, MemberScratch& scratch);

// The name of the member whose text starts at `at`, unescaped.
std::string_view nameTextAt(const StringTable& table, std::size_t at, std::string& scratch);
