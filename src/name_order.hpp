// The order of a table's members: ascending by name, bytes as unsigned values, a prefix first,
// with every name once.
#pragma once

#include <cstdint>
#include <vector>

#include "string_table.hpp"

// The indices of `members`, given in document order, in ascending order of their names, with,
// of every name, only its last member in the document. Throws std::length_error for 2^32 - 1
// members or more, and std::bad_alloc when memory runs out.
std::vector<std::uint32_t> orderByName(const std::vector<Member>& members);
