// The block scans of the reader and the writer: the stop they find, and the end of a whitespace
// run, against a byte-at-a-time reference, at every position of every length around a block, and
// no load past a text's end.
#include "byte_scan.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "json_reader.hpp"
#include "layout_writer.hpp"

namespace {

// The byte-at-a-time answer: the first byte from `from` on that the class does not hold as it
// stands (every byte above 0x7F is a stop, as it starts a sequence to check).
std::size_t referenceStop(std::string_view text, std::size_t from, Stops stops) {
  const auto& plain = stops == Stops::inString ? kPlainInString : kWrittenAsIs;
  while (from < text.size() && plain[static_cast<unsigned char>(text[from])]) ++from;
  return from;
}

// One byte of each kind the scans tell apart, plain ones next to the stops included ('!' and
// '#' beside the quote, '=' and '?' beside '<' and '>', '%' and '\'' beside '&', space and DEL
// at the control range's edges).
const std::string kProbes = std::string("\"\\<>&\x00\x1f\x20\x7f\x80\xff!#=?%'a", 17);

// Each length up to three blocks, each start, each probe at each place, over a background of
// plain bytes: the block scan agrees with the reference. Controls and high bytes before the
// start are there too, as the overlapping last load of a text sees them.
TEST(ByteScan, FindsTheFirstStopAsOneByteAtATimeWould) {
  for (const Stops stops : {Stops::inString, Stops::forWriting}) {
    for (std::size_t length = 0; length <= 3 * kBlock + 1; ++length) {
      for (std::size_t from = 0; from <= length && from <= kBlock + 1; ++from) {
        for (std::size_t at = 0; at < length; ++at) {
          for (const char probe : kProbes) {
            std::string text(length, 'x');
            for (std::size_t i = 0; i < from; ++i) text[i] = i % 2 ? '\x01' : '\xC3';
            text[at] = probe;
            ASSERT_EQ(stops == Stops::inString ? stopOrEnd<Stops::inString>(text, from)
                                               : stopOrEnd<Stops::forWriting>(text, from),
                      referenceStop(text, from, stops))
                << "length " << length << " from " << from << " at " << at << " probe "
                << static_cast<int>(static_cast<unsigned char>(probe));
          }
        }
      }
    }
  }
}

// Runs of JSON whitespace mixing all four bytes (a CRLF line end among them), from each start,
// ending at each place of every length up to three blocks, on a byte that is not JSON whitespace
// (the form feed and vertical tab that C's isspace takes among them): the block scan ends each run
// where a byte-at-a-time look would.
TEST(ByteScan, FindsTheEndOfAWhitespaceRunAsOneByteAtATimeWould) {
  const std::string_view whitespace = " \n\t\r";
  const std::string others = std::string("x\v\f\0\"\x85", 6);
  for (std::size_t length = 0; length <= 3 * kBlock + 1; ++length) {
    for (std::size_t from = 0; from <= length && from <= kBlock + 1; ++from) {
      for (std::size_t end = from; end <= length; ++end) {
        for (std::size_t turn = 0; turn < whitespace.size(); ++turn) {
          for (const char other : others) {
            std::string text(length, other);
            for (std::size_t i = from; i < end; ++i) {
              text[i] = whitespace[(i + turn) % whitespace.size()];
            }
            std::size_t expected = from;
            while (expected < length && whitespace.find(text[expected]) != std::string::npos) {
              ++expected;
            }
            ASSERT_EQ(whitespaceEnd(text, from), expected)
                << "length " << length << " from " << from << " end " << end << " turn " << turn
                << " other " << static_cast<int>(static_cast<unsigned char>(other));
          }
        }
      }
    }
  }
}

// A range inside a larger buffer: the answer is whether the range alone holds a stop, whatever
// lies around it, for ranges shorter than a block at both ends of the buffer and between.
TEST(ByteScan, JudgesARangeByItsOwnBytesOnly) {
  const std::string around = "\"<&\x01\xC3\"<&\x01\xC3\"<&\x01\xC3\"";
  ASSERT_EQ(around.size(), kBlock);
  for (std::size_t length = 0; length <= 2 * kBlock + 1; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      std::string range(length, 'y');
      if (at < length) range[at] = '>';
      const struct {
        std::string buffer;
        std::size_t start;
      } placements[] = {{range + around, 0},
                        {around + range, around.size()},
                        {around + range + around, around.size()}};
      for (const auto& [buffer, start] : placements) {
        EXPECT_EQ(
            noStopWithin<Stops::forWriting>(buffer.data(), buffer.size(), start, start + length),
            at == length)
            << "length " << length << " stop at " << at << " from " << start;
      }
    }
  }
}

// Texts that end where an unreadable page begins: a load past their end would fault. Reading
// a document and writing a table from it both scan every text right up to that page.
TEST(ByteScan, NeverLoadsPastTheEndOfAText) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* const mapping =
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  char* const guard = static_cast<char*>(mapping) + page;
  ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
  for (std::size_t length = 0; length <= 3 * kBlock + 1; ++length) {
    for (const char last : {'z', '"', '<', '\x01', '\xC3'}) {
      char* const text = guard - length;
      std::memset(text, 'w', length);
      if (length > 0) text[length - 1] = last;
      const std::string_view view(text, length);
      EXPECT_EQ(stopOrEnd<Stops::forWriting>(view, 0), referenceStop(view, 0, Stops::forWriting));
      EXPECT_EQ(stopOrEnd<Stops::inString>(view, 0), referenceStop(view, 0, Stops::inString));
      std::string inPlace;
      std::string fromCopy;
      appendEscapedText(inPlace, view);
      appendEscapedText(fromCopy, std::string(view));
      EXPECT_EQ(inPlace, fromCopy);
    }
  }
  munmap(mapping, 2 * page);
}

// Members whose texts straddle blocks in every way, each with one byte to escape at each place:
// the layout equals the one written a byte at a time.
TEST(ByteScan, LayoutOfEveryStopPlaceMatchesTheEscapedTexts) {
  for (std::size_t nameLength = 1; nameLength <= kBlock + 2; ++nameLength) {
    for (std::size_t valueLength = 0; valueLength <= 2 * kBlock + 1; ++valueLength) {
      for (std::size_t at = 0; at <= valueLength; ++at) {
        std::string value(valueLength, 'v');
        if (at < valueLength) value[at] = '&';
        const std::string name(nameLength, 'n');
        std::string document = "{\"" + name + "\": ";
        appendJSONString(document, value);
        document += "}";
        auto table = parseStringTable(document);
        ASSERT_TRUE(table) << document;
        std::string expected = "{\n";
        appendJSONString(expected, name);
        expected += ": ";
        appendJSONString(expected, value);
        expected += "\n}";
        ASSERT_EQ(serializeStringTable(*table), expected);
      }
    }
  }
}

}  // namespace
