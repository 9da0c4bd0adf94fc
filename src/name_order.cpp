#include "name_order.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace {

// A member as the sort sees it: the first sixteen bytes of its name as a big-endian number,
// zero-padded, and its place in document order. Most names differ within sixteen bytes, so most
// comparisons never leave this array to read the names themselves.
struct SortEntry {
  std::uint64_t high;
  std::uint64_t low;
  std::uint32_t member;
};

// Marks, in the places the members go to, a member that a later one of the same name replaces.
constexpr std::uint32_t kDropped = std::numeric_limits<std::uint32_t>::max();

// The eight bytes of `name` from `from` on, as a big-endian number, zero-padded.
std::uint64_t bigEndianBytes(std::string_view name, std::size_t from) {
  if (from + 8 <= name.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, name.data() + from, sizeof word);
    return std::endian::native == std::endian::little ? std::byteswap(word) : word;
  }
  std::uint64_t value = 0;
  for (std::size_t i = from; i < from + 8; ++i) {
    value = value << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  }
  return value;
}

// The members' sort entries, in ascending order of names, and of equal names in document order.
std::vector<SortEntry> sortedEntries(const std::vector<Member>& members) {
  std::vector<SortEntry> entries;
  entries.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string_view name = members[i].name;
    entries.push_back({bigEndianBytes(name, 0), bigEndianBytes(name, 8),
                       static_cast<std::uint32_t>(i)});
  }
  std::sort(entries.begin(), entries.end(), [&](const SortEntry& a, const SortEntry& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    const int names = members[a.member].name.compare(members[b.member].name);
    return names != 0 ? names < 0 : a.member < b.member;
  });
  return entries;
}

// Where each member goes in name order, or kDropped when a later member has its name; and how
// many members are kept.
std::uint32_t placesByName(const std::vector<Member>& members,
                           const std::vector<SortEntry>& entries,
                           std::vector<std::uint32_t>& places) {
  places.assign(members.size(), kDropped);
  std::uint32_t kept = 0;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    // Of equal names the last in the document sorts last, and is the one kept.
    if (k + 1 < entries.size()) {
      const SortEntry& a = entries[k];
      const SortEntry& b = entries[k + 1];
      if (a.high == b.high && a.low == b.low &&
          members[a.member].name == members[b.member].name) {
        continue;
      }
    }
    places[entries[k].member] = kept++;
  }
  return kept;
}

// Moves every member to its place, in place: each swap puts one member where it belongs for good.
void moveToPlaces(std::vector<Member>& members, std::vector<std::uint32_t>& places) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    while (places[i] != kDropped && places[i] != i) {
      const std::uint32_t to = places[i];
      std::swap(members[i], members[to]);
      std::swap(places[i], places[to]);
    }
  }
}

}  // namespace

void orderByName(std::vector<Member>& members) {
  if (members.size() >= kDropped) throw std::length_error("too many members to order");
  std::vector<std::uint32_t> places;
  std::uint32_t kept = 0;
  {
    const std::vector<SortEntry> entries = sortedEntries(members);
    kept = placesByName(members, entries, places);
  }
  moveToPlaces(members, places);
  members.resize(kept);
}
