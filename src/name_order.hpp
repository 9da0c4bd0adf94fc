// The order of a table's members: ascending by name, bytes as unsigned values, a prefix first,
// with every name once.
#pragma once

#include <string_view>
#include <vector>

#include "string_table.hpp"

// Puts `members`, given in document order, in ascending order of names and keeps, of every name,
// only its last member in the document. `document` is the text they were read from: where a
// member's texts lie in it tells which of two members of one name came later. Throws
// std::length_error for 2^32 - 1 members or more, and std::bad_alloc when memory runs out;
// `members` is then in no particular order, with some of them dropped.
void orderByName(std::vector<Member>& members, std::string_view document);
