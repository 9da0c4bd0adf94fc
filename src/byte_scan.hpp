// Byte-level helpers that the reader and the writer share: which ASCII bytes a JSON string holds
// or is written with as they stand, eight bytes at a time, and the length of a UTF-8 sequence.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Byte classes, looked up once per byte in the two hot loops: scanning a string body, and
// copying the bytes a JSON string can hold as they are.
constexpr std::array<bool, 256> byteClass(std::string_view excluded) {
  std::array<bool, 256> table{};
  for (unsigned c = 0x20; c < 0x80; ++c)
    table[c] = excluded.find(static_cast<char>(c)) == std::string_view::npos;
  return table;
}
inline constexpr auto kPlainInString = byteClass("\"\\");   // ASCII a string body holds unescaped
inline constexpr auto kWrittenAsIs = byteClass("\"\\<>&");  // ASCII written unescaped

// The length of the well-formed UTF-8 sequence at `at`, or 0 when the byte there does not start
// one. Overlong forms, encoded surrogates and code points above U+10FFFF are ill-formed.
inline std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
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

// Eight bytes at a time: long runs of plain text are checked a word at a time, each mask having
// the high bit set in the bytes it finds (and never when there are none).
inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ull;

inline std::uint64_t loadWord(const char* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return word;
}

inline std::uint64_t bytesEqualTo(std::uint64_t word, char c) {
  const std::uint64_t x = word ^ (kOnes * static_cast<unsigned char>(c));
  return (x - kOnes) & ~x & kHigh;
}

// Control characters, and bytes above 0x7F.
inline std::uint64_t controlOrHighBytes(std::uint64_t word) {
  return ((word - kOnes * 0x20) & ~word & kHigh) | (word & kHigh);
}

// Whether any of the eight bytes at `p` is a quote, a backslash, a control character or above
// 0x7F.
inline bool needsCloserLook(const char* p) {
  const std::uint64_t w = loadWord(p);
  return (bytesEqualTo(w, '"') | bytesEqualTo(w, '\\') | controlOrHighBytes(w)) != 0;
}

// Whether any of the eight bytes at `p` is not written as it stands.
inline bool needsEscaping(const char* p) {
  const std::uint64_t w = loadWord(p);
  return (bytesEqualTo(w, '"') | bytesEqualTo(w, '\\') | bytesEqualTo(w, '<') |
          bytesEqualTo(w, '>') | bytesEqualTo(w, '&') | controlOrHighBytes(w)) != 0;
}

// Where the run of bytes written as they stand that starts at `from` in `text` ends.
inline std::size_t plainRunEnd(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end + 8 <= text.size() && !needsEscaping(text.data() + end)) end += 8;
  while (end < text.size() && kWrittenAsIs[static_cast<unsigned char>(text[end])]) ++end;
  return end;
}
