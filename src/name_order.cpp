#include "name_order.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "string_table.hpp"

namespace {

// Entries whose names agree on their first `depth` bytes, still to be put in order.
struct NameRange {
  std::size_t begin;
  std::size_t end;
  std::size_t depth;
};

constexpr std::size_t kDuplicate = SIZE_MAX;

// Byte `digit` of a key, most significant first.
unsigned keyByte(const NameKey& key, unsigned digit) {
  const std::uint64_t half = digit < 8 ? key.high : key.low;
  return static_cast<unsigned>(half >> (8 * (7 - digit % 8))) & 0xFF;
}

// The first byte in which some key of `entries` differs from the first, or 16 when all are equal.
unsigned firstVaryingByte(std::span<const NameEntry> entries) {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  for (const NameEntry& entry : entries) {
    high |= entry.key.high ^ entries.front().key.high;
    low |= entry.key.low ^ entries.front().key.low;
  }
  if (high != 0) return static_cast<unsigned>(std::countl_zero(high)) / 8;
  if (low != 0) return 8 + static_cast<unsigned>(std::countl_zero(low)) / 8;
  return 16;
}

// Below this many entries a comparison sort beats another pass of the radix sort.
constexpr std::size_t kSmallRange = 64;

using BucketBounds = std::array<std::size_t, 257>;

// Bucket b of `entries` by byte `digit` of their keys will be [bounds[b], bounds[b + 1]).
BucketBounds bucketBounds(std::span<const NameEntry> entries, unsigned digit) {
  BucketBounds bounds{};
  for (const NameEntry& entry : entries) ++bounds[keyByte(entry.key, digit) + 1];
  for (std::size_t b = 1; b < bounds.size(); ++b) bounds[b] += bounds[b - 1];
  return bounds;
}

// Puts the entries into their buckets by byte `digit` of their keys, in place: each entry is
// swapped straight into the next free place of its bucket.
void distributeInPlace(std::span<NameEntry> entries, unsigned digit, const BucketBounds& bounds) {
  std::array<std::size_t, 256> next{};
  std::copy_n(bounds.begin(), next.size(), next.begin());
  for (unsigned b = 0; b < 256; ++b) {
    while (next[b] < bounds[b + 1]) {
      NameEntry& entry = entries[next[b]];
      const unsigned home = keyByte(entry.key, digit);
      if (home == b) {
        ++next[b];
      } else {
        std::swap(entry, entries[next[home]++]);
      }
    }
  }
}

// Puts the entries in ascending order of their keys, one byte at a time, most significant first,
// through `spare`, as large: each pass streams the entries of a range from one array into
// buckets in the other, so no step waits on the one before it.
void sortThroughSpare(std::span<NameEntry> entries, std::span<NameEntry> spare) {
  struct Pending {
    std::size_t begin;
    std::size_t end;
    bool inSpare;  // where the range's entries are now
  };
  std::vector<Pending> pending{{0, entries.size(), false}};
  while (!pending.empty()) {
    const auto [begin, end, inSpare] = pending.back();
    pending.pop_back();
    const std::span<NameEntry> from = (inSpare ? spare : entries).subspan(begin, end - begin);
    const std::span<NameEntry> to = (inSpare ? entries : spare).subspan(begin, end - begin);
    const unsigned digit = from.size() < kSmallRange ? 16 : firstVaryingByte(from);
    if (digit == 16) {
      std::sort(from.begin(), from.end(),
                [](const NameEntry& a, const NameEntry& b) { return a.key < b.key; });
      if (inSpare) std::copy(from.begin(), from.end(), to.begin());
      continue;
    }
    const BucketBounds bounds = bucketBounds(from, digit);
    std::array<std::size_t, 256> next{};
    std::copy_n(bounds.begin(), next.size(), next.begin());
    for (const NameEntry& entry : from) to[next[keyByte(entry.key, digit)]++] = entry;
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

// The spare room the sort of `count` entries uses: an eighth of them, as most ranges shrink
// below that after a pass or two, and the rest are sorted in place. A spare as large as the
// entries would be the fastest, but on a large table its fresh memory costs more than it saves.
std::size_t spareSize(std::size_t count) {
  return std::min(count, std::max(count / 8, std::size_t{4096}));
}

// Puts the entries in ascending order of their keys. Ranges larger than `spare` are split in
// place by their first varying byte until they fit. Bytes that all keys of a range share are
// skipped in one pass.
void sortByKey(std::span<NameEntry> entries, std::span<NameEntry> spare) {
  std::vector<std::span<NameEntry>> pending{entries};
  while (!pending.empty()) {
    const std::span<NameEntry> range = pending.back();
    pending.pop_back();
    if (range.size() < kSmallRange || range.size() <= spare.size()) {
      sortThroughSpare(range, spare.first(std::min(range.size(), spare.size())));
      continue;
    }
    const unsigned digit = firstVaryingByte(range);
    if (digit == 16) continue;
    const BucketBounds bounds = bucketBounds(range, digit);
    distributeInPlace(range, digit, bounds);
    for (std::size_t b = 0; b < 256; ++b) {
      const std::size_t size = bounds[b + 1] - bounds[b];
      if (size > 1) pending.push_back(range.subspan(bounds[b], size));
    }
  }
}

// What the name sort knows of the entries in its care. An entry whose name goes on past the
// first sixteen bytes while others agree with it that far has the name read once and kept
// here, with `at` holding its index into `longNames` until the sort is done: reading it again
// from the document for every further sixteen bytes would cost its length each time.
struct NameSort {
  struct LongName {
    std::string_view name;
    std::size_t at;  // the entry's own place
  };

  const StringTable& table;
  std::vector<LongName> longNames;
  std::deque<std::string> decodedNames;  // those of the long names that needed unescaping
  std::vector<std::span<NameEntry>> longRanges;
  std::string scratch;

  // The name of an entry in a range whose names agree on their first `depth` bytes.
  std::string_view nameOf(const NameEntry& e, std::size_t depth) {
    return depth == 0 ? nameTextAt(table, e.at, scratch) : longNames[e.at].name;
  }

  // The entry's place, which grows in document order.
  std::size_t placeOf(const NameEntry& e, std::size_t depth) const {
    return depth == 0 ? e.at : longNames[e.at].at;
  }

  void markDuplicate(NameEntry& e, std::size_t depth) {
    (depth == 0 ? e.at : longNames[e.at].at) = kDuplicate;
  }

  // Reads the names of a range that goes on past the first sixteen bytes, once.
  void keepLongNames(std::span<NameEntry> range) {
    for (NameEntry& e : range) {
      std::string_view name = nameTextAt(table, e.at, scratch);
      if (name.data() == scratch.data()) name = decodedNames.emplace_back(name);
      longNames.push_back({name, e.at});
      e.at = longNames.size() - 1;
    }
    longRanges.push_back(range);
  }

  // Gives every entry whose long name was kept its own place back.
  void restorePlaces() {
    for (const std::span<NameEntry> range : longRanges) {
      for (NameEntry& e : range) e.at = longNames[e.at].at;
    }
  }
};

// Orders a run of entries whose keys at `depth` agree. Names that end within the key's bytes
// are prefixes of the longer ones: they come first, shorter first; names of equal length among
// them are equal, and of those the last in the document is kept, the others are marked
// kDuplicate. Returns where the longer names begin.
std::span<NameEntry>::iterator orderRun(NameSort& sort, std::span<NameEntry> run,
                                        std::size_t depth) {
  // The keys of a run agree, so from here on they hold each name's size instead.
  for (NameEntry& e : run) e.key = NameKey{sort.nameOf(e, depth).size(), 0};
  const auto longer = std::partition(
      run.begin(), run.end(), [&](const NameEntry& e) { return e.key.high <= depth + kKeyBytes; });
  std::sort(run.begin(), longer, [&](const NameEntry& a, const NameEntry& b) {
    return a.key.high != b.key.high ? a.key.high < b.key.high
                                    : sort.placeOf(a, depth) > sort.placeOf(b, depth);
  });
  for (auto it = run.begin(); it < longer && std::next(it) < longer; ++it) {
    if (std::next(it)->key.high == it->key.high) sort.markDuplicate(*std::next(it), depth);
  }
  return longer;
}

// Puts the name index in ascending order of names, bytes as unsigned values, and marks as
// kDuplicate every entry whose name a later member repeats. Names are compared sixteen bytes
// at a time as integers, most significant first, and only the entries whose sixteen bytes agree
// go on to the next sixteen: a million names that share a long prefix are not compared prefix
// and all twenty million times, and however long the names, the work stays in proportion to
// their bytes.
void sortByName(StringTable& table) {
  auto& entries = table.byName;
  NameSort sort{table, {}, {}, {}, {}};
  const std::size_t spareCount = spareSize(entries.size());
  const auto spare = std::make_unique_for_overwrite<NameEntry[]>(spareCount);
  std::vector<NameRange> pending{{0, entries.size(), 0}};
  while (!pending.empty()) {
    const NameRange range = pending.back();
    pending.pop_back();
    const std::span<NameEntry> all(entries.data() + range.begin, range.end - range.begin);
    // The first bytes of every name were taken while reading, when the name was at hand.
    if (range.depth > 0) {
      for (NameEntry& e : all) e.key = sortKey(sort.nameOf(e, range.depth), range.depth);
    }
    sortByKey(all, std::span(spare.get(), spareCount));
    for (auto run = all.begin(); run != all.end();) {
      const auto runEnd =
          std::find_if(run, all.end(), [&](const NameEntry& e) { return e.key != run->key; });
      if (runEnd - run > 1) {
        const auto longer = orderRun(sort, std::span(run, runEnd), range.depth);
        if (runEnd - longer > 1) {
          if (range.depth == 0) sort.keepLongNames(std::span(longer, runEnd));
          pending.push_back({static_cast<std::size_t>(&*longer - entries.data()),
                             static_cast<std::size_t>(&*longer - entries.data()) +
                                 static_cast<std::size_t>(runEnd - longer),
                             range.depth + kKeyBytes});
        }
      }
      run = runEnd;
    }
  }
  sort.restorePlaces();
}

}  // namespace

void orderByName(StringTable& table) {
  sortByName(table);
  std::erase_if(table.byName, [](const NameEntry& e) { return e.at == kDuplicate; });
}
