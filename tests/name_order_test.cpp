#include "name_order.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "json_reader.hpp"
#include "layout_writer.hpp"
#include "string_table.hpp"

namespace {

using namespace std::string_literals;

TEST(WriteStringTable, SortsByUnsignedBytesWithPrefixesFirst) {
  auto table = parseStringTable(
      "{\"b\": \"\", \"\xC3\xA9\": \"\", \"ab\": \"\", \"a\": \"\", \"B\": \"\", \"_\": \"\", "
      "\"a\\u0000\": \"\", \"Z\": \"\"}");
  ASSERT_TRUE(table);
  EXPECT_EQ(serializeStringTable(*table),
            "{\n\"B\": \"\",\n\"Z\": \"\",\n\"_\": \"\",\n\"a\": \"\",\n\"a\\u0000\": \"\",\n"
            "\"ab\": \"\",\n\"b\": \"\",\n\"\xC3\xA9\": \"\"\n}");
}

// Names drawn from a tiny alphabet, with zero bytes and long shared prefixes, so that the sort's
// eight-byte steps meet prefixes, padding and duplicates at every depth.
TEST(ReadStringTable, OrdersAndDeduplicatesLikeAnOrderedMap) {
  const std::string pieces[] = {"\0"s, "a", "\xC3\xBF", "\xF4\x8F\xBF\xBF"};
  std::mt19937 rng(2026);
  for (int round = 0; round < 200; ++round) {
    std::map<std::string, std::string> expected;
    std::string document = "{";
    // Small tables are sorted by comparison, larger ones by radix passes, and the largest are
    // first split in place.
    const int count =
        round % 50 == 0 ? 20000 : 1 + static_cast<int>(rng() % (round % 2 ? 600 : 60));
    const std::string shared(rng() % 3 == 0 ? 0 : rng() % 40, 'p');
    for (int i = 0; i < count; ++i) {
      std::string name = shared;
      for (int length = static_cast<int>(rng() % 20); length > 0; --length)
        name += pieces[rng() % 4];
      const std::string value = std::to_string(i);
      expected[name] = value;
      std::string escaped;
      appendJSONString(escaped, name);
      document += (i ? ", " : "") + escaped + ": \"" + value + "\"";
    }
    auto table = parseStringTable(document + "}");
    ASSERT_TRUE(table);
    ASSERT_EQ(memberCount(*table), expected.size());
    std::size_t i = 0;
    for (const auto& [name, value] : expected) {
      EXPECT_EQ(memberAt(*table, i).name(), name) << "round " << round;
      EXPECT_EQ(memberAt(*table, i).value(), value) << "round " << round;
      ++i;
    }
  }
}

// Names of a mebibyte that agree on all but their last bytes, some spelled with escapes. Their
// sort keys are all equal, so the sort compares the names whole, as they were decoded once; were
// each name decoded again for every comparison, this would take minutes instead of milliseconds.
TEST(ReadStringTable, OrdersNamesThatShareLongPrefixes) {
  const std::string prefix((1 << 20) - 8, 'p');
  const auto tail = [](int i) {
    return std::string(i < 10 ? "0000000" : "000000") + std::to_string(i);
  };
  std::string document = "{";
  for (int i = 15; i >= 0; --i) {
    // Some names come twice, once with their first byte escaped: the later one is kept.
    const std::string escaped = "\"\\u0070" + prefix.substr(1) + tail(i) + "\": ";
    if (i % 4 == 1) document += escaped + "\"early\", ";
    document += "\"" + prefix + tail(i) + "\": \"plain\", ";
    if (i % 4 == 0) document += escaped + "\"late\", ";
  }
  auto table = parseStringTable(document + "\"a\": \"first\"}");
  ASSERT_TRUE(table);
  ASSERT_EQ(memberCount(*table), 17u);
  EXPECT_EQ(memberAt(*table, 0).name(), "a");
  for (int i = 0; i < 16; ++i) {
    const Member member = memberAt(*table, static_cast<std::size_t>(i) + 1);
    EXPECT_EQ(member.name(), prefix + tail(i));
    EXPECT_EQ(member.value(), i % 4 == 0 ? "late" : "plain") << "member " << i;
  }
}

// The same, with each member's value spelled so that a later member of a name can be told by
// where its texts lie (a plain value, or null, whose place counts though its text is empty) or
// only by its index (a value with an escape beside a name with one, both decoded elsewhere).
// Large tables are split in place first, by bytes past a long shared prefix.
TEST(ReadStringTable, KeepsTheLastOfEachNameWhereverItsTextsLie) {
  const std::string pieces[] = {"\0"s, "a", "\xC3\xBF", "<"};
  std::mt19937 rng(31);
  for (int round = 0; round < 12; ++round) {
    std::map<std::string, std::string> expected;
    std::string document = "{";
    const int count = round % 3 == 0 ? 40000 : 129 + static_cast<int>(rng() % 3000);
    const std::string shared(round % 4 < 2 ? 37 : 0, 'q');
    for (int i = 0; i < count; ++i) {
      std::string name = shared;
      for (int length = static_cast<int>(rng() % 6); length > 0; --length)
        name += pieces[rng() % 4];
      std::string escapedName;
      appendJSONString(escapedName, name);
      // Escaped values in the odd rounds only: one beside an escaped name leaves the whole table
      // to be ordered by index, so the even rounds order by where the texts lie.
      const int spelling = static_cast<int>(rng() % (round % 2 ? 3 : 2));
      const std::string value = spelling == 1 ? "" : std::to_string(i);
      const std::string spelled = spelling == 0   ? "\"" + value + "\""
                                  : spelling == 1 ? "null"
                                                  : "\"\\u0023" + value.substr(1) + "\"";
      expected[name] = spelling == 2 ? std::string("#").append(value, 1) : value;
      document += (i ? ", " : "") + escapedName + ": " + spelled;
    }
    auto table = parseStringTable(document + "}");
    ASSERT_TRUE(table);
    ASSERT_EQ(memberCount(*table), expected.size()) << "round " << round;
    std::size_t i = 0;
    for (const auto& [name, value] : expected) {
      ASSERT_EQ(memberAt(*table, i).name(), name) << "round " << round;
      ASSERT_EQ(memberAt(*table, i).value(), value) << "round " << round << " name " << name;
      ++i;
    }
  }
}

// A table large enough to be split in place is split first by the byte after the prefix all its
// names share; a name that ends right there, the shared prefix itself, is a bucket of its own, and
// however few times it came, only its last member stays.
TEST(ReadStringTable, KeepsTheLastOfANameThatEndsWhereALargeTableIsSplit) {
  for (const int times : {2, 3}) {
    std::string document = "{";
    for (int i = 0; i < 40000; ++i) {
      if (i % (40000 / (times - 1)) == 0) document += "\"k\": \"" + std::to_string(i) + "\", ";
      document += "\"k" + std::to_string(i) + "\": \"v\", ";
    }
    auto table = parseStringTable(document + "\"k\": \"last\"}");
    ASSERT_TRUE(table);
    ASSERT_EQ(memberCount(*table), 40001u) << times << " times";
    EXPECT_EQ(memberAt(*table, 0).name(), "k");
    EXPECT_EQ(memberAt(*table, 0).value(), "last");
    EXPECT_EQ(memberAt(*table, 1).name(), "k0");
  }
}

}  // namespace
