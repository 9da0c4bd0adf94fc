#include "json_table.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Byte classes, looked up once per byte in the two hot loops: scanning a string body, and
// copying the bytes a JSON string can hold as they are.
constexpr std::array<bool, 256> byteClass(std::string_view excluded) {
  std::array<bool, 256> table{};
  for (unsigned c = 0x20; c < 0x80; ++c)
    table[c] = excluded.find(static_cast<char>(c)) == std::string_view::npos;
  return table;
}
constexpr auto kPlainInString = byteClass("\"\\");   // ASCII a string body holds unescaped
constexpr auto kWrittenAsIs = byteClass("\"\\<>&");  // ASCII written unescaped

// The length of the well-formed UTF-8 sequence at `at`, or 0 when the byte there does not start
// one. Overlong forms, encoded surrogates and code points above U+10FFFF are ill-formed.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) -> unsigned {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0x100;
  };
  const unsigned lead = byte(0);
  const auto within = [](unsigned b, unsigned low, unsigned high) { return b >= low && b <= high; };
  const auto continuation = [&](std::size_t i) { return within(byte(i), 0x80, 0xBF); };
  if (lead < 0x80) return 1;
  if (within(lead, 0xC2, 0xDF)) return continuation(1) ? 2 : 0;
  if (within(lead, 0xE0, 0xEF)) {
    const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned high = lead == 0xED ? 0x9F : 0xBF;
    return within(byte(1), low, high) && continuation(2) ? 3 : 0;
  }
  if (within(lead, 0xF0, 0xF4)) {
    const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
    return within(byte(1), low, high) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// How many bytes of a name one key holds.
constexpr std::size_t kKeyBytes = 16;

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

// The sixteen bytes of `name` from `depth` on.
NameKey sortKey(std::string_view name, std::size_t depth) {
  return NameKey{bigEndianBytes(name, depth), bigEndianBytes(name, depth + 8)};
}

// A cursor over the document with one function per grammar rule. The grammar accepted here
// never nests (member values are strings or null), so nothing recurses and no input can
// exhaust the stack. The first fault wins.
struct Reader {
  std::string_view text;
  std::size_t pos = 0;
  std::vector<NameEntry>* entries = nullptr;  // where a whole document's members go
  MemberScratch* scratch = nullptr;           // texts that need unescaping, one member at a time
  std::optional<ParseError> error;

  bool fail(std::string reason) {
    if (!error) error = ParseError{pos, std::move(reason)};
    return false;
  }
  bool atEnd() const { return pos >= text.size(); }
  char peek() const { return atEnd() ? '\0' : text[pos]; }
};

void skipWhitespace(Reader& r) {
  while (!r.atEnd()) {
    const char c = r.text[r.pos];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++r.pos;
  }
}

bool expectLiteral(Reader& r, std::string_view literal) {
  if (r.text.substr(r.pos, literal.size()) != literal) return r.fail("invalid literal");
  r.pos += literal.size();
  return true;
}

std::optional<std::uint32_t> hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Four hex digits at `at`, if they are there.
std::optional<std::uint32_t> hexQuad(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto digit = hexDigit(text[at + i]);
    if (!digit) return std::nullopt;
    value = value * 16 + *digit;
  }
  return value;
}

bool isHighSurrogate(std::uint32_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(std::uint32_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// A \u escape, with r.pos on the 'u'. A surrogate that is not the first half of a pair
// followed by its second half becomes U+FFFD; the escape after it is read on its own.
bool readUnicodeEscape(Reader& r, std::string& out) {
  const auto unit = hexQuad(r.text, r.pos + 1);
  if (!unit) return r.fail("invalid \\u escape");
  r.pos += 5;
  if (!isHighSurrogate(*unit) && !isLowSurrogate(*unit)) {
    appendUtf8(out, *unit);
    return true;
  }
  if (isHighSurrogate(*unit) && r.text.substr(r.pos, 2) == "\\u") {
    const auto low = hexQuad(r.text, r.pos + 2);
    if (low && isLowSurrogate(*low)) {
      appendUtf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
      r.pos += 6;
      return true;
    }
  }
  out += kReplacementCharacter;
  return true;
}

// An escape, with r.pos on the backslash.
bool readEscape(Reader& r, std::string& out) {
  ++r.pos;
  if (r.atEnd()) return r.fail("unterminated string");
  const char c = r.text[r.pos];
  if (c == 'u') return readUnicodeEscape(r, out);
  static constexpr std::string_view kFrom = "\"\\/bfnrt";
  static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
  const auto which = kFrom.find(c);
  if (which == std::string_view::npos) return r.fail("invalid escape");
  out += kTo[which];
  ++r.pos;
  return true;
}

// Eight bytes at a time: long runs of plain text are checked a word at a time, each mask having
// the high bit set in the bytes it finds (and never when there are none).
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;

std::uint64_t loadWord(const char* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return word;
}

std::uint64_t bytesEqualTo(std::uint64_t word, char c) {
  const std::uint64_t x = word ^ (kOnes * static_cast<unsigned char>(c));
  return (x - kOnes) & ~x & kHigh;
}

// Control characters, and bytes above 0x7F.
std::uint64_t controlOrHighBytes(std::uint64_t word) {
  return ((word - kOnes * 0x20) & ~word & kHigh) | (word & kHigh);
}

// Whether any of the eight bytes at `p` is a quote, a backslash, a control character or above
// 0x7F.
bool needsCloserLook(const char* p) {
  const std::uint64_t w = loadWord(p);
  return (bytesEqualTo(w, '"') | bytesEqualTo(w, '\\') | controlOrHighBytes(w)) != 0;
}

// Whether any of the eight bytes at `p` is not written as it stands.
bool needsEscaping(const char* p) {
  const std::uint64_t w = loadWord(p);
  return (bytesEqualTo(w, '"') | bytesEqualTo(w, '\\') | bytesEqualTo(w, '<') |
          bytesEqualTo(w, '>') | bytesEqualTo(w, '&') | controlOrHighBytes(w)) != 0;
}

// Where the run of bytes written as they stand that starts at `from` in `text` ends.
std::size_t plainRunEnd(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end + 8 <= text.size() && !needsEscaping(text.data() + end)) end += 8;
  while (end < text.size() && kWrittenAsIs[static_cast<unsigned char>(text[end])]) ++end;
  return end;
}

// Moves r.pos over a string body that can be used as it stands (no escapes, only well-formed
// UTF-8) and returns true on its closing quote; returns false at the first byte that needs
// decoding, or at the end of the text, leaving r.pos there.
bool scanPlainString(Reader& r) {
  const std::string_view text = r.text;
  while (r.pos + 8 <= text.size() && !needsCloserLook(text.data() + r.pos)) r.pos += 8;
  while (r.pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[r.pos]);
    if (kPlainInString[c]) {
      ++r.pos;
      continue;
    }
    if (c == '"') return true;
    if (c < 0x80) return false;  // a backslash or a control character
    const std::size_t length = utf8SequenceLength(text, r.pos);
    if (length == 0) return false;
    r.pos += length;
  }
  return false;
}

// The body of a string that needs unescaping or repair, from r.pos to the closing quote.
bool decodeString(Reader& r, std::string& out) {
  while (!r.atEnd()) {
    const auto c = static_cast<unsigned char>(r.text[r.pos]);
    if (c == '"') return true;
    if (c < 0x20) return r.fail("control character in string");
    if (c == '\\') {
      if (!readEscape(r, out)) return false;
      continue;
    }
    const std::size_t length = utf8SequenceLength(r.text, r.pos);
    if (length == 0) {
      // Each byte that is not part of a well-formed sequence is replaced on its own.
      out += kReplacementCharacter;
      ++r.pos;
    } else {
      out.append(r.text.substr(r.pos, length));
      r.pos += length;
    }
  }
  return r.fail("unterminated string");
}

// A string, with r.pos on the opening quote. A plain string is used where it stands; the others
// are decoded into `decoded`.
bool readString(Reader& r, std::string& decoded, std::string_view& text) {
  if (r.peek() != '"') return r.fail("expected a string");
  const std::size_t body = ++r.pos;
  if (scanPlainString(r)) {
    text = r.text.substr(body, r.pos - body);
  } else {
    decoded.assign(r.text.substr(body, r.pos - body));
    if (!decodeString(r, decoded)) return false;
    text = decoded;
  }
  ++r.pos;  // the closing quote
  return true;
}

// A member value: a string, or null for the empty text. Anything else is refused.
bool readMemberValue(Reader& r, std::string& decoded, std::string_view& value) {
  if (r.peek() == '"') return readString(r, decoded, value);
  if (r.peek() == 'n') {
    value = {};
    return expectLiteral(r, "null");
  }
  return r.fail("member value is not a string or null");
}

// A member's name and value, with r.pos on the opening quote of its name.
bool readMemberText(Reader& r, MemberScratch& scratch, MemberView& member) {
  if (!readString(r, scratch.name, member.name)) return false;
  skipWhitespace(r);
  if (r.peek() != ':') return r.fail("expected ':'");
  ++r.pos;
  skipWhitespace(r);
  return readMemberValue(r, scratch.value, member.value);
}

// A member of the document: only where it starts and the first bytes of its name are kept.
bool readMember(Reader& r) {
  const std::size_t at = r.pos;
  MemberView member;
  if (!readMemberText(r, *r.scratch, member)) return false;
  r.entries->push_back(NameEntry{sortKey(member.name, 0), at});
  return true;
}

// An object, with r.pos on the opening brace.
bool readObject(Reader& r) {
  ++r.pos;
  skipWhitespace(r);
  if (r.peek() == '}') {
    ++r.pos;
    return true;
  }
  while (true) {
    skipWhitespace(r);
    if (!readMember(r)) return false;
    skipWhitespace(r);
    if (r.peek() == ',') {
      ++r.pos;
      continue;
    }
    if (r.peek() == '}') {
      ++r.pos;
      return true;
    }
    return r.fail("expected ',' or '}'");
  }
}

bool readDocument(Reader& r, bool& present) {
  skipWhitespace(r);
  if (r.peek() == '{') {
    present = true;
    if (!readObject(r)) return false;
  } else if (r.peek() == 'n') {
    if (!expectLiteral(r, "null")) return false;
  } else {
    return r.fail("the document is not an object or null");
  }
  skipWhitespace(r);
  if (!r.atEnd()) return r.fail("text after the document");
  return true;
}

// A member set after reading, at `offset` in the table's assigned members.
MemberView assignedMemberAt(const StringTable& table, std::size_t offset) {
  const auto text = [&](std::size_t& at) {
    std::size_t size = 0;
    std::memcpy(&size, table.assigned.data() + at, sizeof size);
    const std::string_view piece = std::string_view(table.assigned).substr(at + sizeof size, size);
    at += sizeof size + size;
    return piece;
  };
  MemberView member;
  member.name = text(offset);
  member.value = text(offset);
  return member;
}

// The name and value of the member whose text starts at `at`.
MemberView readMemberAt(const StringTable& table, std::size_t at, MemberScratch& scratch) {
  if (at >= table.source.size()) return assignedMemberAt(table, at - table.source.size());
  Reader r{table.source, at, nullptr, nullptr, std::nullopt};
  MemberView member;
  // The whole document was read once already, so this cannot fail.
  readMemberText(r, scratch, member);
  return member;
}

// The name of the member whose text starts at `at`.
std::string_view readNameAt(const StringTable& table, std::size_t at, std::string& scratch) {
  if (at >= table.source.size()) return assignedMemberAt(table, at - table.source.size()).name;
  Reader r{table.source, at, nullptr, nullptr, std::nullopt};
  std::string_view name;
  readString(r, scratch, name);
  return name;
}

// The string at r.pos when its body is written exactly as it stands in the document.
std::optional<std::string_view> readPlainString(Reader& r) {
  if (r.peek() != '"') return std::nullopt;
  const std::size_t body = r.pos + 1;
  const std::size_t end = plainRunEnd(r.text, body);
  if (end >= r.text.size() || r.text[end] != '"') return std::nullopt;
  r.pos = end + 1;
  return r.text.substr(body, end - body);
}

// The member whose text starts at `at` when both its texts are written exactly as they stand in
// the document, the common case, found in one pass over its bytes; otherwise nothing.
std::optional<MemberView> readPlainMemberAt(const StringTable& table, std::size_t at) {
  if (at >= table.source.size()) return std::nullopt;
  Reader r{table.source, at, nullptr, nullptr, std::nullopt};
  const auto name = readPlainString(r);
  if (!name) return std::nullopt;
  skipWhitespace(r);
  ++r.pos;  // the colon, there since the document was read once already
  skipWhitespace(r);
  const auto value = readPlainString(r);
  if (!value) return std::nullopt;
  return MemberView{*name, *value};
}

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
    return depth == 0 ? readNameAt(table, e.at, scratch) : longNames[e.at].name;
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
      std::string_view name = readNameAt(table, e.at, scratch);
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

// Builds the name index: every name once, with the value of its last member in the document.
void indexByName(StringTable& table) {
  sortByName(table);
  std::erase_if(table.byName, [](const NameEntry& e) { return e.at == kDuplicate; });
}

// The first entry whose name is not less than `name`.
std::vector<NameEntry>::const_iterator lowerBound(const StringTable& table, std::string_view name) {
  std::string scratch;
  return std::lower_bound(table.byName.begin(), table.byName.end(), name,
                          [&](const NameEntry& e, std::string_view key) {
                            return readNameAt(table, e.at, scratch) < key;
                          });
}

// Whether `entry`, as lowerBound found it, is the entry of `name`.
bool isEntryOf(const StringTable& table, std::vector<NameEntry>::const_iterator entry,
               std::string_view name) {
  std::string scratch;
  return entry != table.byName.end() && readNameAt(table, entry->at, scratch) == name;
}

// Keeps a member set after reading, and returns where it starts.
std::size_t storeAssigned(StringTable& table, std::string_view name, std::string_view value) {
  const std::size_t at = table.source.size() + table.assigned.size();
  for (const std::string_view text : {name, value}) {
    const std::size_t size = text.size();
    table.assigned.append(reinterpret_cast<const char*>(&size), sizeof size);
    table.assigned.append(text);
  }
  return at;
}

void appendEscapedByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

// A member line none of whose bytes needs escaping, the common case, in one step.
void appendPlainMemberLine(std::string& out, std::string_view name, std::string_view value,
                           bool last) {
  const std::string_view end = last ? "\"\n" : "\",\n";
  const std::size_t start = out.size();
  const std::size_t size = start + 1 + name.size() + 4 + value.size() + end.size();
  // The line is written straight into its place, with no zero-filling first.
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    char* p = data + start;
    *p++ = '"';
    p = std::copy(name.begin(), name.end(), p);
    p = std::copy_n("\": \"", 4, p);
    p = std::copy(value.begin(), value.end(), p);
    std::copy(end.begin(), end.end(), p);
    return size;
  });
}

// The writer loads the text of the next kBatch members in name order while it writes these.
constexpr std::size_t kBatch = 64;

// Loads the first two lines of text of the members at positions [first, last) in name order,
// so they are in the cache when they are written. Plain loads, not prefetch hints: measured on
// a virtual machine, hints for addresses all over a large document were mostly dropped, while
// loads that do not depend on each other overlap.
void warmMembers(const StringTable& table, std::size_t first, std::size_t last) {
  const std::string_view source = table.source;
  for (std::size_t i = first; i < last; ++i) {
    const std::size_t at = table.byName[i].at;
    if (at < source.size()) {
      volatile char start = source[at];
      volatile char next = source[std::min(at + 64, source.size() - 1)];
      static_cast<void>(start);
      static_cast<void>(next);
    }
  }
}

// The least a piece of a long value holds, so that every piece makes progress.
constexpr std::size_t kMinimumPiece = 4096;

// Where a piece of `text` that starts at `from` may end, at or before `end`: never just before
// a continuation byte, so no UTF-8 sequence is judged in two halves.
std::size_t pieceEnd(std::string_view text, std::size_t from, std::size_t end) {
  const auto continuation = [&](std::size_t at) {
    return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  std::size_t cut = end;
  for (int back = 0; back < 3 && cut < text.size() && cut > from + 1 && continuation(cut); ++back) {
    --cut;
  }
  return cut;
}

}  // namespace

std::expected<StringTable, ParseError> parseStringTable(std::string document) {
  StringTable table;
  table.source = std::move(document);
  // Room for the members of a typical document up front, so the index is seldom copied as it
  // grows.
  table.byName.reserve(table.source.size() / 32);
  preferHugePages(table.byName.data(), table.byName.capacity() * sizeof(NameEntry));
  MemberScratch scratch;
  Reader reader{table.source, 0, &table.byName, &scratch, std::nullopt};
  if (!readDocument(reader, table.present)) {
    return std::unexpected(reader.error.value_or(ParseError{}));
  }
  indexByName(table);
  return table;
}

void preferHugePages(void* data, std::size_t bytes) {
  constexpr std::size_t kPage = 4096;
  if (bytes < (std::size_t{4} << 20)) return;
  char* const begin = static_cast<char*>(data);
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(begin) % kPage;
  const std::size_t skip = misalignment == 0 ? 0 : kPage - misalignment;
  // Only a hint: where huge pages are not to be had, nothing changes.
  madvise(begin + skip, (bytes - skip) / kPage * kPage, MADV_HUGEPAGE);
}

std::size_t memberCount(const StringTable& table) {
  return table.byName.size();
}

MemberText memberAt(const StringTable& table, std::size_t position) {
  MemberScratch scratch;
  const MemberView member = readMemberAt(table, table.byName[position].at, scratch);
  return MemberText{std::string(member.name), std::string(member.value)};
}

std::string lookupMember(const StringTable& table, std::string_view name) {
  const auto found = lowerBound(table, name);
  if (!isEntryOf(table, found, name)) return {};
  MemberScratch scratch;
  return std::string(readMemberAt(table, found->at, scratch).value);
}

void setMember(StringTable& table, std::string_view name, std::string_view value) {
  table.present = true;
  const auto found = lowerBound(table, name);
  if (isEntryOf(table, found, name)) {
    const auto index = found - table.byName.begin();
    table.byName[static_cast<std::size_t>(index)].at = storeAssigned(table, name, value);
    return;
  }
  table.byName.insert(found, NameEntry{NameKey{}, storeAssigned(table, name, value)});
}

void appendJSONString(std::string& out, std::string_view text) {
  out += '"';
  appendEscapedText(out, text);
  out += '"';
}

void appendEscapedText(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t run = plainRunEnd(text, i);
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '<' || c == '>' || c == '&') {
        out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      } else {
        appendEscapedByte(out, c);
      }
      ++i;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text, i);
    const std::string_view sequence = text.substr(i, length);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
    } else if (sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9") {
      // Line and paragraph separators end lines in JavaScript, so they stay escaped.
      out += sequence.back() == '\xA8' ? "\\u2028" : "\\u2029";
      i += length;
    } else {
      out.append(sequence);
      i += length;
    }
  }
}

bool appendLayout(const StringTable& table, LayoutCursor& cursor, std::string& out,
                  std::size_t budget) {
  if (cursor.finished) return false;
  const std::size_t count = memberCount(table);
  if (!cursor.started) {
    out += "{\n";
    cursor.started = true;
    warmMembers(table, 0, std::min(kBatch, count));
  }
  while (cursor.next < count && out.size() < budget) {
    // In name order the members lie all over the document. Asking for a whole batch ahead lets
    // the waits overlap.
    if (cursor.next % kBatch == 0) {
      warmMembers(table, cursor.next + kBatch, std::min(cursor.next + 2 * kBatch, count));
    }
    const bool last = cursor.next + 1 == count;
    if (!cursor.inValue) {
      const std::size_t at = table.byName[cursor.next].at;
      const auto plain = readPlainMemberAt(table, at);
      if (plain && plain->value.size() <= kMinimumPiece) {
        appendPlainMemberLine(out, plain->name, plain->value, last);
        ++cursor.next;
        continue;
      }
      const MemberView member = plain ? *plain : readMemberAt(table, at, cursor.scratch);
      appendJSONString(out, member.name);
      out += ": \"";
      cursor.current = member;
      cursor.currentIsPlain = plain.has_value();
      cursor.inValue = true;
      cursor.valueWritten = 0;
    }
    // A long value goes out in pieces, so it is never held twice in memory.
    const std::string_view value = cursor.current.value;
    while (cursor.valueWritten < value.size() && out.size() < budget) {
      const std::size_t room = std::max(budget - out.size(), kMinimumPiece);
      const std::size_t end = pieceEnd(
          value, cursor.valueWritten,
          value.size() - cursor.valueWritten <= room ? value.size() : cursor.valueWritten + room);
      const std::string_view piece = value.substr(cursor.valueWritten, end - cursor.valueWritten);
      if (cursor.currentIsPlain) {
        out.append(piece);
      } else {
        appendEscapedText(out, piece);
      }
      cursor.valueWritten = end;
    }
    if (cursor.valueWritten < value.size()) break;
    out += last ? "\"\n" : "\",\n";
    cursor.inValue = false;
    ++cursor.next;
  }
  if (cursor.next == count) {
    out += "}";
    cursor.finished = true;
  }
  return true;
}

std::string serializeStringTable(const StringTable& table) {
  std::string out;
  LayoutCursor cursor;
  while (appendLayout(table, cursor, out, SIZE_MAX)) {
  }
  return out;
}
