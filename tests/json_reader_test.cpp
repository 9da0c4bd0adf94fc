#include "json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layout_writer.hpp"
#include "string_table.hpp"

namespace {

using namespace std::string_literals;

// The table a document yields, as its layout, or "error" when the document is refused.
std::string readAndWrite(const std::string& document) {
  auto table = parseStringTable(document);
  if (!table) return "error";
  if (!table->present) return "absent";
  return serializeStringTable(*table);
}

// The value of member "v" after reading {"v": <literal>}.
std::string valueOf(const std::string& literal) {
  auto table = parseStringTable("{\"v\": " + literal + "}");
  if (!table) return "error";
  return std::string(lookupMember(*table, "v"));
}

struct Case {
  std::string input;
  std::string expected;
};

TEST(ReadStringTable, AcceptsObjectsOfStringAndNullMembers) {
  const std::vector<Case> cases = {
      {"{}", "{\n}"},
      {" \t\r\n{ } \t\r\n", "{\n}"},
      {"{\"a\":\"1\"}", "{\n\"a\": \"1\"\n}"},
      {"{\"a\": null}", "{\n\"a\": \"\"\n}"},
      {"{\n  \"b\" : \"2\" ,\n  \"a\" : \"1\"\n}\n", "{\n\"a\": \"1\",\n\"b\": \"2\"\n}"},
      {"{\"\": \"\"}", "{\n\"\": \"\"\n}"},
      // The last of several members with one name wins, wherever the others stand.
      {"{\"a\": \"1\", \"b\": \"x\", \"a\": \"2\"}", "{\n\"a\": \"2\",\n\"b\": \"x\"\n}"},
      {"{\"a\": \"1\", \"a\": null}", "{\n\"a\": \"\"\n}"},
      {"{\"a\": \"\\u0041\", \"\\u0061\": \"2\"}", "{\n\"a\": \"2\"\n}"},
      // Names are compared byte for byte: case matters.
      {"{\"A\": \"1\", \"a\": \"2\"}", "{\n\"A\": \"1\",\n\"a\": \"2\"\n}"},
      {"null", "absent"},
      {" null\n", "absent"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(readAndWrite(input), expected) << "input: " << input;
  }
}

TEST(ReadStringTable, RefusesEverythingElse) {
  const std::vector<std::string> refused = {
      "",
      " ",
      "\xEF\xBB\xBF{}",  // a byte-order mark
      "{} x",
      "{}{}",
      "{}\0"s,
      "\0{}"s,
      "[]",
      "\"a\"",
      "true",
      "1",
      "nul",
      "nullx",
      "{\"a\": 1}",
      "{\"a\": -1.5e3}",
      "{\"a\": true}",
      "{\"a\": false}",
      "{\"a\": {}}",
      "{\"a\": []}",
      "{\"a\": [\"x\"]}",
      "{\"z\": \"ok\", \"other\": 0}",  // whatever the member's name and place
      "{\"a\": \"1\",}",
      "{,}",
      "{\"a\" \"1\"}",
      "{\"a\": \"1\" \"b\": \"2\"}",
      "{a: \"1\"}",
      "{'a': '1'}",
      "{\"a\": \"1\"",
      "{\"a\": \"1",
      "{\"a\": \"\\",
      "{\"a\": \"\\x\"}",
      "{\"a\": \"\\u12\"}",
      "{\"a\": \"\\u12G4\"}",
      "{\"a\": \"\\U0041\"}",
      "{\"a\": \"tab\there\"}",
      "{\"a\": \"line\nbreak\"}",
      "{\"a\": \"nul\0byte\"}"s,
      "{\"a\": \"\x1f\"}",
      "{\"a\":\f\"1\"}",  // form feed is not JSON whitespace
      "{\"a\": nulL}",
  };
  for (const auto& input : refused) {
    EXPECT_EQ(readAndWrite(input), "error") << "input: " << input;
  }
}

TEST(ReadStringTable, UnescapesStrings) {
  const std::vector<Case> cases = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", "\0"s},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      // Unpaired surrogates become U+FFFD; the escape after a lone high half is read on its own.
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {R"("\ude00")", "\xEF\xBF\xBD"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud83d\n")", "\xEF\xBF\xBD\n"},
      {"\"\x7F/<>&\"", "\x7F/<>&"},
      {"\"\xE2\x80\xA8\"", "\xE2\x80\xA8"},
  };
  for (const auto& [literal, expected] : cases) {
    EXPECT_EQ(valueOf(literal), expected) << "literal: " << literal;
  }
}

TEST(ReadStringTable, ReplacesEachByteOutsideWellFormedUtf8) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},  // well formed stays
      {"\"\xEF\xBF\xBD\"", r},                                       // U+FFFD itself stays
      {"\"\x80\"", r},                                               // lone continuation
      {"\"\xE2\x82\"", r + r},                                       // truncated, byte by byte
      {"\"\xE2\x82x\"", r + r + "x"},
      {"\"\xC0\xAF\"", r + r},  // overlong two-byte form
      {"\"\xC1\xBF\"", r + r},
      {"\"\xE0\x80\xAF\"", r + r + r},  // overlong three-byte form
      {"\"\xF0\x80\x80\xAF\"", r + r + r + r},
      {"\"\xED\xA0\x80\"", r + r + r},          // an encoded surrogate
      {"\"\xF4\x90\x80\x80\"", r + r + r + r},  // above U+10FFFF
      {"\"\xF5\x80\"", r + r},
      {"\"\xFF\xFE\"", r + r},
      {"\"a\xC3\"", "a" + r},             // cut off by the closing quote
      {"\"\xE2\x82\\n\"", r + r + "\n"},  // repaired and unescaped alike
  };
  for (const auto& [literal, expected] : cases) {
    EXPECT_EQ(valueOf(literal), expected) << "literal: " << literal;
  }
  // Names are repaired the same way.
  auto table = parseStringTable("{\"\xFF\": \"1\"}");
  ASSERT_TRUE(table);
  EXPECT_EQ(lookupMember(*table, r), "1");
}

TEST(ReadStringTable, HostileInputIsRefusedWithoutRecursion) {
  // A million brackets: refused at the first one, whatever follows.
  EXPECT_EQ(readAndWrite("{\"a\": " + std::string(1'000'000, '[')), "error");
  EXPECT_EQ(readAndWrite(std::string(1'000'000, '{')), "error");
  EXPECT_EQ(readAndWrite(std::string(1'000'000, '[') + std::string(1'000'000, ']')), "error");
}

TEST(ReadStringTable, ReadsLargeValuesAndManyMembers) {
  const std::string big(64 << 20, 'x');
  auto table = parseStringTable("{\"v\": \"" + big + "\"}");
  ASSERT_TRUE(table);
  EXPECT_EQ(lookupMember(*table, "v").size(), big.size());

  std::string document = "{";
  for (int i = 0; i < 200000; ++i) {
    if (i > 0) document += ",";
    document += "\"m" + std::to_string(199999 - i) + "\":\"v\"";
  }
  document += "}";
  auto many = parseStringTable(document);
  ASSERT_TRUE(many);
  EXPECT_EQ(memberCount(*many), 200000u);
  EXPECT_EQ(lookupMember(*many, "m123456"), "v");
}

}  // namespace
