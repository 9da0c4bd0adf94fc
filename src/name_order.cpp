#include "name_order.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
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

// Sort entries are smaller than members: room for `count` members, counted in entries.
std::size_t entriesRoomFor(std::size_t count) {
  return (count * sizeof(Member) + sizeof(SortEntry) - 1) / sizeof(SortEntry);
}

// Once the members are split, a stretch's names lie all over the document. While a batch of
// names is read, the first byte of each name of the next batch is loaded, so that those loads
// wait on memory side by side instead of one after another: plain loads, as hints for addresses
// all over a large document were mostly dropped on a virtual machine.
constexpr std::size_t kWarmBatch = 64;

// At the start of each batch, from member `i` on, loads the next batch's names.
void warmNextBatch(std::span<const Member> members, std::size_t i) {
  if (i % kWarmBatch != 0 || i + kWarmBatch >= members.size()) return;
  const std::size_t end = std::min(members.size(), i + 2 * kWarmBatch);
  for (std::size_t j = i + kWarmBatch; j < end; ++j) {
    const std::string_view name = members[j].name();
    if (!name.empty()) {
      volatile char first = name.front();
      static_cast<void>(first);
    }
  }
}

// The sort entries of `members`, whose names all agree on their first `depth` bytes, in
// ascending order of names and of equal names in document order, as `earlier` tells it. The keys
// hold the sixteen bytes from `depth` on, where the names start to differ.
template <typename Earlier>
std::vector<SortEntry> sortedEntries(std::span<const Member> members, std::size_t depth,
                                     Earlier earlier) {
  std::vector<SortEntry> entries;
  entries.reserve(entriesRoomFor(members.size()));
  preferHugePages(entries.data(), entries.capacity() * sizeof(SortEntry));
  for (std::size_t i = 0; i < members.size(); ++i) {
    warmNextBatch(members, i);
    const std::string_view name = members[i].name();
    entries.push_back({{bigEndianWord(name, depth), bigEndianWord(name, depth + 4),
                        bigEndianWord(name, depth + 8), bigEndianWord(name, depth + 12)},
                       static_cast<std::uint32_t>(i)});
  }
  sortEntries(entries, [&](const SortEntry& a, const SortEntry& b) {
    if (!keysEqual(a, b)) return keyLess(a, b);
    const std::string_view nameA = members[a.member].name();
    const std::string_view nameB = members[b.member].name();
    const int names = nameA.substr(std::min(depth, nameA.size()))
                          .compare(nameB.substr(std::min(depth, nameB.size())));
    return names != 0 ? names < 0 : earlier(a.member, b.member);
  });
  return entries;
}

// Whether the entry at `k` is followed by one of the same name: then only the later, the name's
// later member in the document, is kept.
bool followedBySameName(std::span<const Member> members, std::span<const SortEntry> entries,
                        std::size_t k) {
  if (k + 1 == entries.size()) return false;
  const SortEntry& a = entries[k];
  const SortEntry& b = entries[k + 1];
  return keysEqual(a, b) && members[a.member].name() == members[b.member].name();
}

// A member that is dropped, as a later one has its name; the members are closed up at the end.
// No kept member looks like it: every name read lies in the document or the arena.
bool isDropped(const Member& member) {
  return member.name().data() == nullptr;
}

// Of each run of one name in `entries` all but the last, the name's later member in the
// document, are dropped; the members are closed up at the end.
void dropEarlierOfOneName(std::span<Member> members, std::span<const SortEntry> entries) {
  for (std::size_t k = 0; k + 1 < entries.size(); ++k) {
    if (followedBySameName(members, entries, k)) members[entries[k].member] = Member();
  }
}

// Moves every member of `members` to its place in name order, in place: each cycle of the
// permutation is followed once, with one member held aside, and an entry once its place is
// filled is marked by pointing at that place. No second array of members is needed, which for a
// million members is 23 MiB less at the peak.
void placeInOrder(std::span<Member> members, std::span<SortEntry> entries) {
  dropEarlierOfOneName(members, entries);
  for (std::size_t start = 0; start < entries.size(); ++start) {
    if (entries[start].member == start) continue;
    const Member held = members[start];
    std::size_t place = start;
    while (true) {
      const std::size_t source = entries[place].member;
      entries[place].member = static_cast<std::uint32_t>(place);
      if (source == start) {
        members[place] = held;
        break;
      }
      members[place] = members[source];
      place = source;
    }
  }
}

// The same for a stretch of at most an eighth of the members, by gathering: each member is
// fetched in order, and the whole copied back. The fetches do not wait on each other, as each
// step of a cycle waits on the one before. They are gathered in the entries' own room, made
// large enough for them when the entries were (no more is touched than sorting them took): from
// the last down, each member goes where the entries from its own on lay, all read by then.
void gatherInOrder(std::span<Member> members, std::vector<SortEntry>& entries) {
  // A member placed from the last down covers only entries already read only if it is no
  // smaller than an entry.
  static_assert(sizeof(Member) >= sizeof(SortEntry));
  dropEarlierOfOneName(members, entries);
  const std::size_t count = entries.size();
  entries.resize(entriesRoomFor(count));
  auto* const room = reinterpret_cast<unsigned char*>(entries.data());
  for (std::size_t k = count; k-- > 0;) {
    std::uint32_t source = 0;
    std::memcpy(&source, room + k * sizeof(SortEntry) + offsetof(SortEntry, member), sizeof source);
    std::memcpy(room + k * sizeof(Member), &members[source], sizeof(Member));
  }
  std::memcpy(members.data(), room, count * sizeof(Member));
}

// Closes up the gaps the dropped members left.
void closeUp(std::vector<Member>& members) {
  members.erase(std::remove_if(members.begin(), members.end(), isDropped), members.end());
}

// Where a member stood in the document: the place of one of its texts there. Of two members,
// the one whose text lies earlier came first, as a member's texts lie within its own stretch
// of the document. Zero when both texts were decoded into the arena.
std::uintptr_t placeInDocument(const Member& member, std::string_view document) {
  const auto begin = reinterpret_cast<std::uintptr_t>(document.data());
  for (const std::string_view text : {member.name(), member.value()}) {
    const auto at = reinterpret_cast<std::uintptr_t>(text.data());
    if (text.data() != nullptr && at >= begin && at <= begin + document.size()) return at;
  }
  return 0;
}

// The bytes from `depth` on that all the names of `members` share.
std::size_t sharedPrefix(std::span<const Member> members, std::size_t depth) {
  const std::string_view first = members.front().name();
  std::size_t shared = first.size();
  for (const Member& member : members) {
    const std::string_view name = member.name();
    const std::size_t limit = std::min(shared, name.size());
    std::size_t k = depth;
    while (k < limit && name[k] == first[k]) ++k;
    shared = k;
    if (shared == depth) break;
  }
  return shared;
}

// Of members that all have one name, only the one that came last in the document stays.
void keepLastOfOneName(std::span<Member> members, std::string_view document) {
  std::size_t last = 0;
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (placeInDocument(members[i], document) > placeInDocument(members[last], document)) last = i;
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i != last) members[i] = Member();
  }
}

// A stretch of the members whose names agree on their first `depth` bytes.
struct Stretch {
  std::size_t begin;
  std::size_t end;
  std::size_t depth;
};

// The byte of `name` at `depth`, one up, or 0 where the name ends: the names that end there
// come first, and all have the same name.
std::uint16_t digitAt(std::string_view name, std::size_t depth) {
  return depth < name.size()
             ? static_cast<std::uint16_t>(static_cast<unsigned char>(name[depth]) + 1)
             : std::uint16_t{0};
}

// Splits a stretch larger than sort entries may take by the byte at `depth` of its names, in
// place, among the members themselves (the American flag sort's step): each member is swapped
// straight into the next free place of its bucket. The first split reads the names in document
// order; only a bucket still too large after it is split again.
void splitInPlace(std::span<Member> members, std::span<std::uint16_t> digits, std::size_t depth,
                  std::vector<Stretch>& pending, std::size_t offset, std::string_view document) {
  for (std::size_t i = 0; i < members.size(); ++i) digits[i] = digitAt(members[i].name(), depth);
  std::array<std::size_t, 258> bounds{};
  for (const std::uint16_t d : digits) ++bounds[d + 1];
  for (std::size_t b = 1; b < bounds.size(); ++b) bounds[b] += bounds[b - 1];
  std::array<std::size_t, 257> next{};
  std::copy_n(bounds.begin(), next.size(), next.begin());
  for (unsigned b = 0; b < 257; ++b) {
    while (next[b] < bounds[b + 1]) {
      const std::size_t i = next[b];
      const std::uint16_t home = digits[i];
      if (home == b) {
        ++next[b];
      } else {
        const std::size_t j = next[home]++;
        std::swap(members[i], members[j]);
        std::swap(digits[i], digits[j]);
      }
    }
  }
  if (bounds[1] > 1) keepLastOfOneName(members.subspan(0, bounds[1]), document);
  for (std::size_t b = 1; b < 257; ++b) {
    if (bounds[b + 1] - bounds[b] > 1) {
      pending.push_back({offset + bounds[b], offset + bounds[b + 1], depth + 1});
    }
  }
}

// Orders a table whose every member has a place in the document, so that members of one name
// can be told apart without their index. The members are split in place by their names' bytes
// until each stretch is at most an eighth of them, and each stretch is then sorted through sort
// entries of its own and gathered into order: beside the members, the memory for the largest
// stretch's entries, then its members gathered, or two bytes a member while splitting, not
// twenty bytes for every member.
void orderLocated(std::vector<Member>& members, std::string_view document) {
  const std::size_t largest = std::max(members.size() / 8, std::size_t{4096});
  std::vector<Stretch> pending{{0, members.size(), 0}};
  std::vector<Stretch> toSort;
  {
    std::vector<std::uint16_t> digits;
    while (!pending.empty()) {
      const Stretch stretch = pending.back();
      pending.pop_back();
      const std::span<Member> range(members.data() + stretch.begin, stretch.end - stretch.begin);
      if (range.size() <= largest) {
        toSort.push_back(stretch);
        continue;
      }
      if (digits.empty()) digits.resize(members.size());
      splitInPlace(range, std::span(digits.data() + stretch.begin, range.size()),
                   sharedPrefix(range, stretch.depth), pending, stretch.begin, document);
    }
  }
  for (const Stretch& stretch : toSort) {
    const std::span<Member> range(members.data() + stretch.begin, stretch.end - stretch.begin);
    const std::size_t depth = sharedPrefix(range, stretch.depth);
    std::vector<SortEntry> entries =
        sortedEntries(std::span<const Member>(range), depth, [&](std::uint32_t a, std::uint32_t b) {
          return placeInDocument(range[a], document) < placeInDocument(range[b], document);
        });
    gatherInOrder(range, entries);
  }
  closeUp(members);
}

// Orders any table: sort entries for all the members at once, ties by their index, which is
// their order in the document.
void orderByIndex(std::vector<Member>& members) {
  std::vector<SortEntry> entries = sortedEntries(
      std::span<const Member>(members), 0, [](std::uint32_t a, std::uint32_t b) { return a < b; });
  placeInOrder(members, entries);
  closeUp(members);
}

// A few members, as the agent's files hold, are sorted on the stack, with no allocation at all,
// each by one number: the first seven bytes of its name, big-endian, above its index in the
// document. Most of the order is then settled by comparing numbers alone; names that agree on
// their first seven bytes are put in order among themselves afterwards, compared whole.
constexpr std::size_t kFewMembers = 128;
static_assert(kFewMembers <= 0x100, "the index takes the key's last byte");

constexpr std::uint64_t kIndexBits = 0xFF;

std::uint64_t fewKey(std::string_view name, std::size_t index) {
  const std::uint64_t prefix = std::uint64_t{bigEndianWord(name, 0)} << 32 | bigEndianWord(name, 4);
  return (prefix & ~kIndexBits) | index;
}

// The member a key stands for.
std::size_t memberOf(std::uint64_t key) {
  return static_cast<std::size_t>(key & kIndexBits);
}

void orderFew(std::vector<Member>& members) {
  const std::size_t count = members.size();
  std::array<std::uint64_t, kFewMembers> keys;
  for (std::size_t i = 0; i < count; ++i) keys[i] = fewKey(members[i].name(), i);
  std::sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(count));
  const auto samePrefix = [&](std::size_t a, std::size_t b) {
    return ((keys[a] ^ keys[b]) & ~kIndexBits) == 0;
  };
  // Names that agree on their first seven bytes are put in order of the whole names, and of the
  // index (the key's low byte) among equal ones, so that the last of them is the one kept. Each
  // such run is sorted on its own, so that even many long names alike cost a sort, not more.
  for (std::size_t first = 0; first < count;) {
    std::size_t end = first + 1;
    while (end < count && samePrefix(first, end)) ++end;
    if (end - first > 1) {
      std::sort(
          keys.begin() + static_cast<std::ptrdiff_t>(first),
          keys.begin() + static_cast<std::ptrdiff_t>(end), [&](std::uint64_t a, std::uint64_t b) {
            const int names = members[memberOf(a)].name().compare(members[memberOf(b)].name());
            return names != 0 ? names < 0 : a < b;
          });
    }
    first = end;
  }
  // The members as they were: the loop below overwrites the vector while it still reads them.
  // Only those there are are copied (a member is copied as its bytes).
  alignas(Member) std::array<unsigned char, kFewMembers * sizeof(Member)> copy;
  std::memcpy(copy.data(), members.data(), count * sizeof(Member));
  const auto* const before = reinterpret_cast<const Member*>(copy.data());
  std::size_t kept = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (k + 1 < count && samePrefix(k, k + 1) &&
        before[memberOf(keys[k])].name() == before[memberOf(keys[k + 1])].name()) {
      continue;
    }
    members[kept++] = before[memberOf(keys[k])];
  }
  members.resize(kept);
}

}  // namespace

void orderByName(std::vector<Member>& members, std::string_view document) {
  // An empty object has nothing to order (and an empty vector may hold no array to copy from).
  if (members.empty()) return;
  if (members.size() <= kFewMembers) {
    orderFew(members);
    return;
  }
  if (members.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("too many members to order");
  }
  const bool located = std::all_of(members.begin(), members.end(), [&](const Member& member) {
    return placeInDocument(member, document) != 0;
  });
  if (located) {
    orderLocated(members, document);
  } else {
    orderByIndex(members);
  }
}
