#include "string_table.hpp"

#include <gtest/gtest.h>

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

}  // namespace
