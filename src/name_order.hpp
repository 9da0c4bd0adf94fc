// The order of a table's members: ascending by name, bytes as unsigned values, a prefix first,
// with every name once.
#pragma once

#include <vector>

#include "string_table.hpp"

// Puts `members`, given in document order, in ascending order of names and keeps, of every name,
// only its last member in the document. Throws std::length_error for 2^32 - 1 members or more,
// and std::bad_alloc when memory runs out; `members` is then as it was.
void orderByName(std::vector<Member>& members);
