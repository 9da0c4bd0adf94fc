// Byte-level helpers that the reader and the writer share: which ASCII bytes a JSON string holds
// or is written with as they stand, sixteen bytes at a time, and the length of a UTF-8 sequence.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// Sixteen bytes at a time with each architecture's baseline vector instructions: SSE2 on x86-64,
// NEON (Advanced SIMD) on arm64. Both are part of every machine of those architectures, so the
// one binary needs no dispatch. QUILLFEN_SCALAR_SCAN builds the portable path instead, eight
// bytes to a word; the unit tests are built both ways, so the two stay alike.
#if !defined(QUILLFEN_SCALAR_SCAN) && defined(__SSE2__)
#include <emmintrin.h>
#define QUILLFEN_SCAN_SSE2 1
#elif !defined(QUILLFEN_SCALAR_SCAN) && defined(__ARM_NEON)
#include <arm_neon.h>
#define QUILLFEN_SCAN_NEON 1
#endif

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Byte classes, looked up once per byte where fewer than sixteen bytes are left.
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

inline bool isJsonWhitespace(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// Which bytes a block scan stops at: those a string body cannot hold as they stand (a quote, a
// backslash, a control character) together with every byte above 0x7F, which starts a sequence
// to check; and for writing, also the three that are written escaped (<, > and &).
enum class Stops : std::uint8_t { inString, forWriting };

inline constexpr std::size_t kBlock = 16;

#if defined(QUILLFEN_SCAN_SSE2)

// One bit per byte of the sixteen at `p`, set where the byte is a stop.
template <Stops kStops>
inline unsigned stopMask(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed, the bytes above 0x7F are negative: one comparison finds them and the controls.
  __m128i stop = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  if constexpr (kStops == Stops::inString) {
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  } else {
    // '"' (0x22) and '&' (0x26) differ in bit 2 alone, '<' (0x3C) and '>' (0x3E) in bit 1.
    stop =
        _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(4)), _mm_set1_epi8('&')));
    stop =
        _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8('>')));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(stop));
}

// The first stop at or after byte `from` of the sixteen at `p`, or kBlock when there is none.
template <Stops kStops>
inline std::size_t firstStop(const char* p, unsigned from = 0) {
  const unsigned mask = stopMask<kStops>(p) >> from << from;
  return mask == 0 ? kBlock : static_cast<std::size_t>(std::countr_zero(mask));
}

// The first byte of the sixteen at `p` that is not JSON whitespace, or kBlock.
inline std::size_t firstNonWhitespace(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i space = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
  space = _mm_or_si128(space, _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
  space = _mm_or_si128(space, _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
  space = _mm_or_si128(space, _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
  const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(space)) & 0xFFFF;
  return other == 0 ? kBlock : static_cast<std::size_t>(std::countr_zero(other));
}

#elif defined(QUILLFEN_SCAN_NEON)

// Four bits per byte of the sixteen at `p`, set where the byte is a stop (NEON has no movemask;
// narrowing each 16-bit lane by four bits keeps a nibble of each byte's result).
template <Stops kStops>
inline std::uint64_t stopMask(const char* p) {
  const int8x16_t v = vld1q_s8(reinterpret_cast<const std::int8_t*>(p));
  uint8x16_t stop = vcltq_s8(v, vdupq_n_s8(0x20));
  stop = vorrq_u8(stop, vceqq_s8(v, vdupq_n_s8('\\')));
  if constexpr (kStops == Stops::inString) {
    stop = vorrq_u8(stop, vceqq_s8(v, vdupq_n_s8('"')));
  } else {
    stop = vorrq_u8(stop, vceqq_s8(vorrq_s8(v, vdupq_n_s8(4)), vdupq_n_s8('&')));
    stop = vorrq_u8(stop, vceqq_s8(vorrq_s8(v, vdupq_n_s8(2)), vdupq_n_s8('>')));
  }
  const uint8x8_t nibbles = vshrn_n_u16(vreinterpretq_u16_u8(stop), 4);
  return vget_lane_u64(vreinterpret_u64_u8(nibbles), 0);
}

template <Stops kStops>
inline std::size_t firstStop(const char* p, unsigned from = 0) {
  const std::uint64_t mask = stopMask<kStops>(p) >> (4 * from) << (4 * from);
  return mask == 0 ? kBlock : static_cast<std::size_t>(std::countr_zero(mask)) / 4;
}

inline std::size_t firstNonWhitespace(const char* p) {
  const uint8x16_t v = vld1q_u8(reinterpret_cast<const std::uint8_t*>(p));
  uint8x16_t space = vceqq_u8(v, vdupq_n_u8(' '));
  space = vorrq_u8(space, vceqq_u8(v, vdupq_n_u8('\n')));
  space = vorrq_u8(space, vceqq_u8(v, vdupq_n_u8('\t')));
  space = vorrq_u8(space, vceqq_u8(v, vdupq_n_u8('\r')));
  const uint8x8_t nibbles = vshrn_n_u16(vreinterpretq_u16_u8(space), 4);
  const std::uint64_t other = ~vget_lane_u64(vreinterpret_u64_u8(nibbles), 0);
  return other == 0 ? kBlock : static_cast<std::size_t>(std::countr_zero(other)) / 4;
}

#else

// Eight bytes to a word. Each test is exact per byte (no borrow crosses from one byte into the
// next), so a stop found after bytes that were not looked at is a real one.
inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ull;
inline constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;

inline std::uint64_t loadWord(const char* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return std::endian::native == std::endian::little ? word : std::byteswap(word);
}

// The high bit of each byte of `word` that equals `c`.
inline std::uint64_t bytesEqualTo(std::uint64_t word, unsigned char c) {
  const std::uint64_t x = word ^ (kOnes * c);
  return ~(((x & kLow7) + kLow7) | x) & kHigh;
}

// The high bit of each control character and each byte above 0x7F.
inline std::uint64_t controlOrHighBytes(std::uint64_t word) {
  return (~((word & kLow7) + kOnes * 0x60) | word) & kHigh;
}

template <Stops kStops>
inline std::uint64_t wordStops(std::uint64_t w) {
  std::uint64_t stop = controlOrHighBytes(w) | bytesEqualTo(w, '\\') | bytesEqualTo(w, '"');
  if constexpr (kStops == Stops::forWriting) {
    stop |= bytesEqualTo(w, '<') | bytesEqualTo(w, '>') | bytesEqualTo(w, '&');
  }
  return stop;
}

template <Stops kStops>
inline std::size_t firstStop(const char* p, unsigned from = 0) {
  for (std::size_t half = from / 8; half < 2; ++half) {
    std::uint64_t stop = wordStops<kStops>(loadWord(p + 8 * half));
    if (half == from / 8) stop = stop >> (8 * (from % 8)) << (8 * (from % 8));
    if (stop != 0) return 8 * half + static_cast<std::size_t>(std::countr_zero(stop)) / 8;
  }
  return kBlock;
}

inline std::size_t firstNonWhitespace(const char* p) {
  std::size_t i = 0;
  while (i < kBlock && isJsonWhitespace(p[i])) ++i;
  return i;
}

#endif

// Where the run of JSON whitespace that starts at `from` in `text` ends: a block at a time
// while sixteen bytes are left, then a byte at a time.
inline std::size_t whitespaceEnd(std::string_view text, std::size_t from) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  while (from + kBlock <= size) {
    const std::size_t other = firstNonWhitespace(data + from);
    from += other;
    if (other < kBlock) return from;
  }
  while (from < size && isJsonWhitespace(data[from])) ++from;
  return from;
}

// Where the run of bytes that are not `kStops` and that starts at `from` in `text` ends. Every
// load lies within `text`: whole blocks while sixteen bytes are left, then, when the text holds
// sixteen bytes at all, its last sixteen in one load (those already seen are skipped), and only
// a text shorter than a block is looked at a byte at a time.
template <Stops kStops>
inline std::size_t stopOrEnd(std::string_view text, std::size_t from) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t end = from;
  while (end + kBlock <= size) {
    const std::size_t stop = firstStop<kStops>(data + end);
    end += stop;
    if (stop < kBlock) return end;
  }
  if (end == size) return end;
  if (size >= kBlock) {
    const std::size_t last = size - kBlock;
    return last + firstStop<kStops>(data + last, static_cast<unsigned>(end - last));
  }
  const auto& plain = kStops == Stops::inString ? kPlainInString : kWrittenAsIs;
  while (end < size && plain[static_cast<unsigned char>(data[end])]) ++end;
  return end;
}

// Whether bytes [from, to) of the `size` bytes at `base` hold no stop, where `size` is at least a
// block: whole blocks, then the rest in one load that ends at `to`, or at the end of the buffer
// when `to` is too near its start. Every load lies within the buffer.
template <Stops kStops>
inline bool noStopWithin(const char* base, std::size_t size, std::size_t from, std::size_t to) {
  std::size_t at = from;
  for (; at + kBlock <= to; at += kBlock) {
    if (firstStop<kStops>(base + at) < kBlock) return false;
  }
  if (at == to) return true;
  const std::size_t load = std::min(at, size - kBlock);
  return firstStop<kStops>(base + load, static_cast<unsigned>(at - load)) >= to - load;
}

// Where the run of bytes written as they stand that starts at `from` in `text` ends.
inline std::size_t plainRunEnd(std::string_view text, std::size_t from) {
  return stopOrEnd<Stops::forWriting>(text, from);
}

// Whether `text` is written exactly as it stands.
inline bool isWrittenAsIs(std::string_view text) {
  return plainRunEnd(text, 0) == text.size();
}
