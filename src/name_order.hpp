// The order of a table's names: its index sorted by the names' bytes as unsigned values, a
// prefix first, with every name once.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

struct StringTable;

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

// How many bytes of a name one key holds.
inline constexpr std::size_t kKeyBytes = 16;

// The eight bytes of `name` from `from` on, as a big-endian number, zero-padded.
inline std::uint64_t bigEndianBytes(std::string_view name, std::size_t from) {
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

// The sixteen bytes of `name` from `depth` on.
inline NameKey sortKey(std::string_view name, std::size_t depth) {
  return NameKey{bigEndianBytes(name, depth), bigEndianBytes(name, depth + 8)};
}

// Puts the table's name index in ascending order of names and keeps, of every name, only the
// entry of its last member in the document.
void orderByName(StringTable& table);
