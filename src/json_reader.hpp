// The strict reader of the agent's files: an object whose member values are strings or null, or
// the literal null, as UTF-8 JSON text, with escapes and ill-formed UTF-8 decoded. It reads each
// member once, into the table, and hands the members to the name order.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "string_table.hpp"

// Why a document was refused: the byte offset of the first fault and what it was. It holds no
// memory of its own, so that reporting a refusal never needs any.
struct ParseError {
  std::size_t offset = 0;
  const char* reason = "";
};

// Reads a whole document: an object whose values are strings or null, or the literal null. The
// table keeps the document; its members are in name order, one per name, the last of each.
std::expected<StringTable, ParseError> parseStringTable(std::string document);
