#include "string_table.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "json_reader.hpp"
#include "layout_writer.hpp"

namespace {

using namespace std::string_literals;

TEST(SetMember, ReplacesOrInsertsInOrderAndTouchesNothingElse) {
  auto table = parseStringTable("{\"b\": \"2\", \"IsImagedComputer\": \"false\", \"a\": null}");
  ASSERT_TRUE(table);
  setMember(*table, "IsImagedComputer", "true");
  EXPECT_EQ(serializeStringTable(*table),
            "{\n\"IsImagedComputer\": \"true\",\n\"a\": \"\",\n\"b\": \"2\"\n}");
  setMember(*table, "Isimagedcomputer", "x");  // another name: case matters
  setMember(*table, "0", "first");
  EXPECT_EQ(serializeStringTable(*table),
            "{\n\"0\": \"first\",\n\"IsImagedComputer\": \"true\",\n\"Isimagedcomputer\": "
            "\"x\",\n\"a\": \"\",\n\"b\": \"2\"\n}");
  EXPECT_EQ(lookupMember(*table, "missing"), "");
}

TEST(SetMember, GivesAnAbsentTableItsFirstMember) {
  auto table = parseStringTable("null");
  ASSERT_TRUE(table);
  EXPECT_EQ(lookupMember(*table, "IsImagedComputer"), "");
  setMember(*table, "IsImagedComputer", "false");
  EXPECT_EQ(serializeStringTable(*table), "{\n\"IsImagedComputer\": \"false\"\n}");
}

// A short document fits inside a string object itself; the table's texts must not move with it.
TEST(StringTable, KeepsItsTextsWhenItMoves) {
  auto read = parseStringTable("{\"a\":\"b\"}");
  ASSERT_TRUE(read);
  StringTable moved = std::move(*read);
  // Reuses the storage the first table, and a short document held in it, lived in.
  read = parseStringTable("{\"x\":\"yz\"}");
  ASSERT_TRUE(read);
  EXPECT_EQ(lookupMember(moved, "a"), "b");
  EXPECT_EQ(serializeStringTable(moved), "{\n\"a\": \"b\"\n}");
}

// Texts that needed decoding, and those set after reading, outgrow the arena's first blocks.
TEST(StringTable, KeepsEveryTextAsItsArenaGrows) {
  const auto numbered = [](const char* prefix, int i) {
    std::string name = prefix;
    name += std::to_string(i);
    return name;
  };
  const auto value = [](int i) {
    return "v\t" + std::string(static_cast<std::size_t>(i % 700), 'x');
  };
  std::string document = "{";
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) document += ',';
    document += "\"\\u006e";  // an escaped first letter, so the name is decoded
    document += std::to_string(i);
    document += "\": \"v\\t";
    document += value(i).substr(2);
    document += '"';
  }
  // And one value of two MiB that needs decoding, which the arena keeps as it was decoded.
  const std::string large = "\t" + std::string(2 << 20, 'z');
  document += ", \"large\": \"\\t" + large.substr(1) + "\"";
  auto read = parseStringTable(document + "}");
  ASSERT_TRUE(read);
  auto table = std::make_unique<StringTable>(std::move(*read));
  read = parseStringTable("{}");
  EXPECT_EQ(lookupMember(*table, "large"), large);
  for (int i = 0; i < 2000; i += 3) {
    ASSERT_TRUE(setMember(*table, numbered("set", i), std::string(3000, 'y')));
  }
  for (int i = 0; i < 2000; ++i) {
    EXPECT_EQ(lookupMember(*table, numbered("n", i)), value(i)) << i;
    if (i % 3 == 0) {
      EXPECT_EQ(lookupMember(*table, numbered("set", i)), std::string(3000, 'y')) << i;
    }
  }
}

}  // namespace
