// The parser's layout taken off the pipe: whole pieces however it is split, its references to the
// bytes read filled in, and every reference or length a parser could not truthfully send refused.
#include "layout_answer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_reader.hpp"
#include "layout_writer.hpp"
#include "string_table.hpp"

namespace {

std::string reference(std::uint64_t offset, std::uint64_t size) {
  std::string out(1, kReferenceMark);
  out.append(reinterpret_cast<const char*>(&offset), sizeof offset);
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  return out;
}

// How many references `answer` holds: each mark is followed by its fields, which may hold NUL
// bytes of their own.
std::size_t countReferences(std::string_view answer) {
  std::size_t count = 0;
  for (std::size_t at = answer.find(kReferenceMark); at != std::string_view::npos;
       at = answer.find(kReferenceMark, at + 1 + kReferenceFieldsSize)) {
    ++count;
  }
  return count;
}

struct Taken {
  std::vector<std::string> pieces;
  std::expected<void, AnswerFault> outcome;
  std::string joined() const {
    std::string all;
    for (const std::string& piece : pieces) all += piece;
    return all;
  }
};

// `answer` received in parts of at most `part` bytes, as a pipe may split it.
Taken take(std::string_view bytesRead, std::string_view answer, std::size_t part,
           std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  Taken taken;
  const auto keep = [](void* context, std::string_view piece) {
    static_cast<Taken*>(context)->pieces.emplace_back(piece);
    return true;
  };
  LayoutAnswer layout(bytesRead, limit, keep, &taken);
  while (!answer.empty()) {
    const std::span<char> room = layout.room();
    EXPECT_FALSE(room.empty());
    const std::size_t n = std::min({room.size(), part, answer.size()});
    std::memcpy(room.data(), answer.data(), n);
    answer.remove_prefix(n);
    taken.outcome = layout.received(n);
    if (!taken.outcome) return taken;
  }
  taken.outcome = layout.end();
  return taken;
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i * 7 % 26);
  return bytes;
}

TEST(LayoutAnswer, FillsInReferencesAndPassesOnWholePiecesHoweverTheAnswerIsSplit) {
  const std::string read = pattern(300000);
  const std::string tail = pattern(70000);
  // References back to back, at the start and the end of what was read, each as short as the
  // writer makes them or longer, and one long enough to be passed on from where it lies.
  constexpr std::size_t kLeast = kReferredValueMinimum;
  const std::string answer = reference(0, kLeast) + "{\n\"a\": \"" + reference(1000, 200000) +
                             "\",\n\"b\": \"" + reference(300000 - kLeast, kLeast) +
                             reference(7, kLeast + 1) + "\"\n" + tail + "}";
  const std::string expected = read.substr(0, kLeast) + "{\n\"a\": \"" + read.substr(1000, 200000) +
                               "\",\n\"b\": \"" + read.substr(300000 - kLeast, kLeast) +
                               read.substr(7, kLeast + 1) + "\"\n" + tail + "}";
  for (const std::size_t part : {1, 2, 16, 17, 18, 4095, 65535, 65536, 1 << 20}) {
    const Taken taken = take(read, answer, part);
    ASSERT_TRUE(taken.outcome) << "parts of " << part;
    EXPECT_TRUE(taken.joined() == expected) << "parts of " << part;
    for (std::size_t i = 0; i + 1 < taken.pieces.size(); ++i) {
      EXPECT_EQ(taken.pieces[i].size(), kLayoutPiece) << "parts of " << part << ", piece " << i;
    }
  }
}

TEST(LayoutAnswer, RefusesWhatNoParserCouldTruthfullySend) {
  constexpr std::uint64_t kLeast = kReferredValueMinimum;
  const std::string read = pattern(2 * kLeast);
  const std::uint64_t size = read.size();
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    std::string answer;
    std::size_t limit;
  };
  // Built by appending: g++ 12 warns wrongly of an overlap in "{" + std::string here.
  const auto braced = [](const std::string& inner, const char* end = "}") {
    std::string out = "{";
    out += inner;
    out += end;
    return out;
  };
  const std::size_t room = 4 * size;
  const std::vector<Case> cases = {
      {"a reference starting past the end", braced(reference(size + 1, kLeast)), room},
      {"a reference running past the end", braced(reference(size - kLeast + 1, kLeast)), room},
      {"a reference whose end wraps around", braced(reference(kMost, kLeast)), room},
      {"a reference whose size wraps around", braced(reference(2, kMost)), room},
      {"a reference shorter than the writer makes", braced(reference(0, kLeast - 1)), room},
      // Were it taken, a stream of them would make nothing, and never reach the limit.
      {"a reference to nothing", braced(reference(size, 0)), room},
      {"a reference cut short", braced(reference(0, kLeast).substr(0, 9), ""), room},
      {"only a mark", braced(reference(0, kLeast).substr(0, 1), ""), room},
      {"more bytes than the limit", std::string(101, 'x'), 100},
      {"references making more than the limit", reference(0, kLeast) + reference(0, kLeast),
       2 * kLeast - 1},
      // Taken in the same piece as the reference before them.
      {"bytes after a reference making more than the limit",
       reference(0, kLeast) + std::string(101, 'x'), kLeast + 100},
  };
  for (const Case& c : cases) {
    for (const std::size_t part : {1, 4096}) {
      const Taken taken = take(read, c.answer, part, c.limit);
      ASSERT_FALSE(taken.outcome) << c.what << ", parts of " << part;
      EXPECT_EQ(taken.outcome.error(), AnswerFault::unsound) << c.what;
    }
  }
  // The same, within bounds, is taken: up to the limit itself, by references or plain bytes.
  const Taken whole =
      take(read, reference(0, size) + reference(size - kLeast, kLeast), 4096, size + kLeast);
  ASSERT_TRUE(whole.outcome);
  EXPECT_TRUE(whole.joined() == read + read.substr(size - kLeast));
  for (const std::size_t part : {1, 4096}) {
    const Taken plain = take(read, std::string(100, 'x'), part, 100);
    ASSERT_TRUE(plain.outcome) << "parts of " << part;
    EXPECT_EQ(plain.joined(), std::string(100, 'x'));
  }
}

TEST(LayoutAnswer, APieceNotPassedOnIsReportedAsSuch) {
  const std::string read = pattern(200000);
  // The last: whole pieces passed on straight from the bytes read, and nothing held at the end.
  for (const std::string& answer :
       {std::string("{}"), reference(0, 200000), reference(0, 2 * kLayoutPiece)}) {
    LayoutAnswer layout(
        read, 1 << 20, [](void*, std::string_view) { return false; }, nullptr);
    const std::span<char> room = layout.room();
    std::memcpy(room.data(), answer.data(), answer.size());
    auto outcome = layout.received(answer.size());
    if (outcome) outcome = layout.end();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), AnswerFault::unwritten);
  }
}

// A file too short to hold a value long enough to be referred to has no reference in its layout:
// a NUL byte there is taken as a byte like any other, as it always was, and no other file's
// answer is searched for one.
TEST(LayoutAnswer, TakesTheLayoutOfAShortFileAsItStands) {
  const std::string read = pattern(kReferredValueMinimum - 1);
  std::string answer = "{";
  answer += reference(0, 10);
  answer += "}";
  for (const std::size_t part : {1, 4096}) {
    const Taken taken = take(read, answer, part);
    ASSERT_TRUE(taken.outcome) << "parts of " << part;
    EXPECT_TRUE(taken.joined() == answer) << "parts of " << part;
  }
}

// The writer and the taker together: a layout whose long values came as references is, once
// taken, the layout written out whole, byte for byte.
TEST(LayoutAnswer, TheWritersReferencesTakenGiveTheLayoutItself) {
  const std::string plain = pattern(kReferredValueMinimum + 3);
  const std::string document = "{\"IsImagedComputer\": \"false\", \"plain\": \"" + plain +
                               "\", \"another\": \"" + plain + "x\", \"short\": \"abc\"}";
  auto table = parseStringTable(document);
  ASSERT_TRUE(table);
  ASSERT_TRUE(setMember(*table, "IsImagedComputer", "true"));
  LayoutCursor cursor(LongValues::referred);
  std::string answer;
  std::string chunk;
  while (appendLayout(*table, cursor, chunk, kLayoutPiece)) {
    answer += chunk;
    chunk.clear();
  }
  EXPECT_EQ(countReferences(answer), 2u);
  EXPECT_LT(answer.size(), 200u);
  const Taken taken = take(document, answer, 4096);
  ASSERT_TRUE(taken.outcome);
  EXPECT_TRUE(taken.joined() == serializeStringTable(*table));
}

}  // namespace
