#include "name_order.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "huge_pages.hpp"

namespace {

// A member as the sort sees it: the first sixteen bytes of its name as big-endian numbers,
// zero-padded, and its place in document order. Most names differ within sixteen bytes, so most
// comparisons never leave this array to read the names themselves. Twenty bytes, with no padding,
// as a million of them are held at once.
struct SortEntry {
  std::array<std::uint32_t, 4> key;
  std::uint32_t member;
};

// How many bytes of a name a key holds.
constexpr unsigned kKeyBytes = 16;

// The four bytes of `name` from `from` on, as a big-endian number, zero-padded.
std::uint32_t bigEndianWord(std::string_view name, std::size_t from) {
  if (from + 4 <= name.size()) {
    std::uint32_t word = 0;
    std::memcpy(&word, name.data() + from, sizeof word);
    return std::endian::native == std::endian::little ? std::byteswap(word) : word;
  }
  std::uint32_t value = 0;
  for (std::size_t i = from; i < from + 4; ++i) {
    value = value << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  }
  return value;
}

// Eight bytes of an entry's key, from word `from` on, as one number.
std::uint64_t keyHalf(const SortEntry& e, std::size_t from) {
  return std::uint64_t{e.key[from]} << 32 | e.key[from + 1];
}

bool keyLess(const SortEntry& a, const SortEntry& b) {
  return keyHalf(a, 0) != keyHalf(b, 0) ? keyHalf(a, 0) < keyHalf(b, 0)
                                        : keyHalf(a, 2) < keyHalf(b, 2);
}

bool keysEqual(const SortEntry& a, const SortEntry& b) {
  return keyHalf(a, 0) == keyHalf(b, 0) && keyHalf(a, 2) == keyHalf(b, 2);
}

// Byte `digit` of an entry's key, most significant first.
unsigned keyByte(const SortEntry& e, unsigned digit) {
  return e.key[digit / 4] >> (8 * (3 - digit % 4)) & 0xFF;
}

// The first byte in which some key of `entries` differs from the first, or kKeyBytes when all
// are equal.
unsigned firstVaryingByte(std::span<const SortEntry> entries) {
  std::array<std::uint32_t, 4> differ{};
  for (const SortEntry& e : entries) {
    for (std::size_t w = 0; w < 4; ++w) differ[w] |= e.key[w] ^ entries.front().key[w];
  }
  for (unsigned w = 0; w < 4; ++w) {
    if (differ[w] != 0) return 4 * w + static_cast<unsigned>(std::countl_zero(differ[w])) / 8;
  }
  return kKeyBytes;
}

// Below this many entries a comparison sort beats another radix pass.
constexpr std::size_t kSmallRange = 64;

using BucketBounds = std::array<std::size_t, 257>;

// Bucket b of `entries` by byte `digit` of their keys will be [bounds[b], bounds[b + 1]).
BucketBounds bucketBounds(std::span<const SortEntry> entries, unsigned digit) {
  BucketBounds bounds{};
  for (const SortEntry& e : entries) ++bounds[keyByte(e, digit) + 1];
  for (std::size_t b = 1; b < bounds.size(); ++b) bounds[b] += bounds[b - 1];
  return bounds;
}

// Puts the entries into their buckets by byte `digit` of their keys, in place: each entry is
// swapped straight into the next free place of its bucket.
void distributeInPlace(std::span<SortEntry> entries, unsigned digit, const BucketBounds& bounds) {
  std::array<std::size_t, 256> next{};
  std::copy_n(bounds.begin(), next.size(), next.begin());
  for (unsigned b = 0; b < 256; ++b) {
    while (next[b] < bounds[b + 1]) {
      SortEntry& e = entries[next[b]];
      const unsigned home = keyByte(e, digit);
      if (home == b) {
        ++next[b];
      } else {
        std::swap(e, entries[next[home]++]);
      }
    }
  }
}

// Sorts a range through `spare`, as large: each pass streams the entries of a range from one
// array into their buckets in the other, so no step waits on the one before it.
template <typename Before>
void sortThroughSpare(std::span<SortEntry> entries, std::span<SortEntry> spare, Before before) {
  struct Pending {
    std::size_t begin;
    std::size_t end;
    bool inSpare;  // where the range's entries are now
  };
  std::vector<Pending> pending{{0, entries.size(), false}};
  while (!pending.empty()) {
    const auto [begin, end, inSpare] = pending.back();
    pending.pop_back();
    const std::span<SortEntry> from = (inSpare ? spare : entries).subspan(begin, end - begin);
    const std::span<SortEntry> to = (inSpare ? entries : spare).subspan(begin, end - begin);
    const unsigned digit = from.size() < kSmallRange ? kKeyBytes : firstVaryingByte(from);
    if (digit == kKeyBytes) {
      std::sort(from.begin(), from.end(), before);
      if (inSpare) std::copy(from.begin(), from.end(), to.begin());
      continue;
    }
    const BucketBounds bounds = bucketBounds(from, digit);
    std::array<std::size_t, 256> next{};
    std::copy_n(bounds.begin(), next.size(), next.begin());
    for (const SortEntry& e : from) to[next[keyByte(e, digit)]++] = e;
    for (std::size_t b = 0; b < 256; ++b) {
      const std::size_t size = bounds[b + 1] - bounds[b];
      if (size == 1 && !inSpare) {
        entries[begin + bounds[b]] = to[bounds[b]];
      } else if (size > 1) {
        pending.push_back({begin + bounds[b], begin + bounds[b + 1], !inSpare});
      }
    }
  }
}

// Sorts the entries by name, then by document order, through `before`: one radix pass per key
// byte in which a range's keys differ, most significant first, and a comparison sort for small
// ranges and for ranges whose keys are all equal. Ranges larger than the spare room, an eighth of
// the entries, are split in place first.
template <typename Before>
void sortEntries(std::span<SortEntry> entries, Before before) {
  const std::size_t spareCount =
      std::min(entries.size(), std::max(entries.size() / 8, std::size_t{4096}));
  const auto spare = std::make_unique_for_overwrite<SortEntry[]>(spareCount);
  std::vector<std::span<SortEntry>> pending{entries};
  while (!pending.empty()) {
    const std::span<SortEntry> range = pending.back();
    pending.pop_back();
    if (range.size() <= spareCount) {
      sortThroughSpare(range, std::span(spare.get(), range.size()), before);
      continue;
    }
    const unsigned digit = firstVaryingByte(range);
    if (digit == kKeyBytes) {
      std::sort(range.begin(), range.end(), before);
      continue;
    }
    const BucketBounds bounds = bucketBounds(range, digit);
    distributeInPlace(range, digit, bounds);
    for (std::size_t b = 0; b < 256; ++b) {
      const std::size_t size = bounds[b + 1] - bounds[b];
      if (size > 1) pending.push_back(range.subspan(bounds[b], size));
    }
  }
}

// The members' sort entries, in ascending order of names, and of equal names in document order.
std::vector<SortEntry> sortedEntries(const std::vector<Member>& members) {
  std::vector<SortEntry> entries;
  entries.reserve(members.size());
  preferHugePages(entries.data(), entries.capacity() * sizeof(SortEntry));
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string_view name = members[i].name();
    entries.push_back({{bigEndianWord(name, 0), bigEndianWord(name, 4), bigEndianWord(name, 8),
                        bigEndianWord(name, 12)},
                       static_cast<std::uint32_t>(i)});
  }
  sortEntries(entries, [&](const SortEntry& a, const SortEntry& b) {
    if (!keysEqual(a, b)) return keyLess(a, b);
    const int names = members[a.member].name().compare(members[b.member].name());
    return names != 0 ? names < 0 : a.member < b.member;
  });
  return entries;
}

// Whether the entry at `k` is followed by one of the same name: then only the later, the name's
// later member in the document, is kept.
bool followedBySameName(const std::vector<Member>& members, std::span<const SortEntry> entries,
                        std::size_t k) {
  if (k + 1 == entries.size()) return false;
  const SortEntry& a = entries[k];
  const SortEntry& b = entries[k + 1];
  return keysEqual(a, b) && members[a.member].name() == members[b.member].name();
}

// The members' places in name order, and of each run of one name all but the last marked to be
// dropped. The sort entries go once this is known, before the members are moved, so that they
// are never held beside more than these four bytes a member and a bit.
struct Placement {
  std::vector<std::uint32_t> from;  // the member that goes to each place
  std::vector<bool> dropped;        // of each place, whether a later one has the same name
};

Placement placeByName(const std::vector<Member>& members) {
  const std::vector<SortEntry> entries = sortedEntries(members);
  Placement placement;
  placement.from.reserve(entries.size());
  placement.dropped.resize(entries.size());
  preferHugePages(placement.from.data(), placement.from.capacity() * sizeof(std::uint32_t));
  for (std::size_t k = 0; k < entries.size(); ++k) {
    placement.from.push_back(entries[k].member);
    placement.dropped[k] = followedBySameName(members, entries, k);
  }
  return placement;
}

// Moves every member to its place, in place: each cycle of the permutation is followed once,
// with one member held aside, and a place once filled is marked by pointing at itself. No second
// array of members is needed, which for a million members is 23 MiB less at the peak.
void permuteInPlace(std::vector<Member>& members, std::vector<std::uint32_t>& from) {
  for (std::size_t start = 0; start < from.size(); ++start) {
    if (from[start] == start) continue;
    const Member held = members[start];
    std::size_t place = start;
    while (true) {
      const std::size_t source = from[place];
      from[place] = static_cast<std::uint32_t>(place);
      if (source == start) {
        members[place] = held;
        break;
      }
      members[place] = members[source];
      place = source;
    }
  }
}

// Of each run of one name, only the member marked to stay, moved up to close the gaps.
void dropMarked(std::vector<Member>& members, const std::vector<bool>& dropped) {
  std::size_t kept = 0;
  for (std::size_t k = 0; k < members.size(); ++k) {
    if (!dropped[k]) members[kept++] = members[k];
  }
  members.resize(kept);
}

// A few members, as the agent's files hold, are sorted on the stack: no allocation at all, an
// eight-byte prefix of each name as the key and the names compared whole only where two agree.
constexpr std::size_t kFewMembers = 128;

struct FewEntry {
  std::uint64_t key;
  std::uint32_t member;
};

// The first eight bytes of `name` as a big-endian number, zero-padded.
std::uint64_t prefixKey(std::string_view name) {
  return std::uint64_t{bigEndianWord(name, 0)} << 32 | bigEndianWord(name, 4);
}

void orderFew(std::vector<Member>& members) {
  const std::size_t count = members.size();
  std::array<FewEntry, kFewMembers> entries;
  for (std::size_t i = 0; i < count; ++i) {
    entries[i] = {prefixKey(members[i].name()), static_cast<std::uint32_t>(i)};
  }
  std::sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(count),
            [&](const FewEntry& a, const FewEntry& b) {
              if (a.key != b.key) return a.key < b.key;
              const int names = members[a.member].name().compare(members[b.member].name());
              return names != 0 ? names < 0 : a.member < b.member;
            });
  // The members as they were: the loop below overwrites the vector while it still reads them.
  std::array<Member, kFewMembers> before;
  std::copy_n(members.begin(), count, before.begin());
  const auto sameName = [&](const FewEntry& a, const FewEntry& b) {
    return a.key == b.key && before[a.member].name() == before[b.member].name();
  };
  std::size_t kept = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (k + 1 < count && sameName(entries[k], entries[k + 1])) continue;
    members[kept++] = before[entries[k].member];
  }
  members.resize(kept);
}

}  // namespace

void orderByName(std::vector<Member>& members) {
  if (members.size() <= kFewMembers) {
    orderFew(members);
    return;
  }
  if (members.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("too many members to order");
  }
  // Everything that can run out of memory happens before the first member moves.
  Placement placement = placeByName(members);
  permuteInPlace(members, placement.from);
  dropMarked(members, placement.dropped);
}
