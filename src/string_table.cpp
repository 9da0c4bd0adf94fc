#include "string_table.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace {

// The first block is small, as the agent's files need few texts kept, if any; each later block
// doubles, up to a mebibyte, so a million decoded texts cost a few dozen allocations.
constexpr std::size_t kFirstBlock = 1024;
constexpr std::size_t kLargestBlock = std::size_t{1} << 20;

// Members are numbered in 32 bits, which keeps the name order small.
constexpr std::size_t kMostMembers = std::numeric_limits<std::uint32_t>::max() - 1;

// The first place in name order whose name is not less than `name`.
std::vector<std::uint32_t>::const_iterator lowerBound(const StringTable& table,
                                                      std::string_view name) {
  return std::lower_bound(
      table.byName.begin(), table.byName.end(), name,
      [&](std::uint32_t member, std::string_view key) { return table.members[member].name < key; });
}

// Whether `place`, as lowerBound found it, is the place of `name`.
bool isPlaceOf(const StringTable& table, std::vector<std::uint32_t>::const_iterator place,
               std::string_view name) {
  return place != table.byName.end() && table.members[*place].name == name;
}

}  // namespace

std::string_view TextArena::keep(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > room_) {
    const std::size_t usual = blocks_.size() < 10 ? kFirstBlock << blocks_.size() : kLargestBlock;
    const std::size_t size = std::max(usual, text.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    free_ = blocks_.back().get();
    room_ = size;
  }
  std::memcpy(free_, text.data(), text.size());
  const std::string_view kept(free_, text.size());
  free_ += text.size();
  room_ -= text.size();
  return kept;
}

std::size_t memberCount(const StringTable& table) {
  return table.byName.size();
}

Member memberAt(const StringTable& table, std::size_t position) {
  return table.members[table.byName[position]];
}

std::string lookupMember(const StringTable& table, std::string_view name) {
  const auto found = lowerBound(table, name);
  if (!isPlaceOf(table, found, name)) return {};
  return std::string(table.members[*found].value);
}

bool setMember(StringTable& table, std::string_view name, std::string_view value) {
  // Keeping the texts or growing the members can run out of memory. Either fails before any
  // member points at what was kept, so the members stay as they were.
  try {
    const auto found = lowerBound(table, name);
    const std::string_view keptValue = table.arena.keep(value);
    if (isPlaceOf(table, found, name)) {
      table.members[*found].value = keptValue;
    } else {
      if (table.members.size() >= kMostMembers) return false;
      const Member member{table.arena.keep(name), keptValue};
      const auto place = found - table.byName.begin();
      table.byName.reserve(table.byName.size() + 1);
      table.members.push_back(member);
      // Cannot throw: the room was made above.
      table.byName.insert(table.byName.begin() + place,
                          static_cast<std::uint32_t>(table.members.size() - 1));
    }
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  table.present = true;
  return true;
}

std::string_view documentOf(const StringTable& table) {
  return table.document ? std::string_view(*table.document) : std::string_view();
}
