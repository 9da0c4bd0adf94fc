// The strict reader of the agent's files: an object whose member values are strings or null, or
// the literal null, as UTF-8 JSON text, with escapes and ill-formed UTF-8 decoded.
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

// Reads a whole document: an object whose values are strings or null, or the literal null.
std::expected<StringTable, ParseError> parseStringTable(std::string document);

// The member whose text starts at `at` in a document that was read whole without fault: its
// name and value, unescaped, pointing into the document or into `scratch`.
MemberView readMemberBack(std::string_view document, std::size_t at, MemberScratch& scratch);

// The name of the member whose text starts at `at` in such a document, unescaped.
std::string_view readNameBack(std::string_view document, std::size_t at, std::string& scratch);
