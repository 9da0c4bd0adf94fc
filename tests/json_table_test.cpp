#include "json_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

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

TEST(WriteJSONString, EscapesAsTheAgentWritesThem) {
  const std::vector<Case> cases = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f\x01\x1f"s + "\0"s, R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"/\x7F", "\"/\x7F\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // neighbours of U+2028/9
      {"\xFF"
       "a\xE2\x82",
       R"("\ufffda\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& [text, expected] : cases) {
    std::string out;
    appendJSONString(out, text);
    EXPECT_EQ(out, expected) << "text: " << text;
  }
}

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
      EXPECT_EQ(memberAt(*table, i).name, name) << "round " << round;
      EXPECT_EQ(memberAt(*table, i).value, value) << "round " << round;
      ++i;
    }
  }
}

// Names of a mebibyte that agree on all but their last bytes, some spelled with escapes. The sort
// steps through them sixteen bytes at a time; were each name read again from the document at
// every step, this would take hours instead of milliseconds.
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
  EXPECT_EQ(memberAt(*table, 0).name, "a");
  for (int i = 0; i < 16; ++i) {
    const MemberText member = memberAt(*table, static_cast<std::size_t>(i) + 1);
    EXPECT_EQ(member.name, prefix + tail(i));
    EXPECT_EQ(member.value, i % 4 == 0 ? "late" : "plain") << "member " << i;
  }
}

// The layout as the tool writes it: in pieces of about `budget` bytes.
std::string layoutInPieces(const StringTable& table, std::size_t budget, int& pieces) {
  std::string all;
  std::string chunk;
  LayoutCursor cursor;
  pieces = 0;
  while (appendLayout(table, cursor, chunk, budget)) {
    all += chunk;
    chunk.clear();
    ++pieces;
  }
  return all;
}

TEST(WriteStringTable, LayoutInPiecesEqualsLayoutAtOnce) {
  std::string document = "{";
  for (int i = 0; i < 500; ++i) {
    if (i > 0) document += ',';
    document += "\"k" + std::to_string(i * 7919 % 500) + "\": \"<" + std::to_string(i) + ">\"";
  }
  // Long values are cut inside: no cut may split a UTF-8 sequence, valid or not, or an escape.
  std::string mixed;
  const std::string parts[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x80\xA8",
                               "<", "\\n",      "\\u0001",      "\xE2\x82",         "\xFF"};
  for (int i = 0; i < 40000; ++i) mixed += parts[(i * 7 + i / 13) % 10];
  document += ", \"long\": \"" + mixed + "\", \"longer\": \"" + mixed + mixed + "\"}";
  auto table = parseStringTable(document);
  ASSERT_TRUE(table);
  const std::string whole = serializeStringTable(*table);
  for (const std::size_t budget : {1, 64, 5000, 65536}) {
    int pieces = 0;
    EXPECT_EQ(layoutInPieces(*table, budget, pieces), whole) << "budget " << budget;
    EXPECT_GT(pieces, budget < 65536 ? 20 : 2) << "budget " << budget;
  }
}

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

TEST(WriteStringTable, RereadingTheLayoutGivesTheSameTableAndBytes) {
  const std::string document =
      "{\"x\\/y\": \"\\u003c\\ud800\\\"\\t\", \"\xE2\x80\xA8\": \"\xFF\\u0001\", \"e\": null}";
  auto first = parseStringTable(document);
  ASSERT_TRUE(first);
  const std::string once = serializeStringTable(*first);
  auto second = parseStringTable(once);
  ASSERT_TRUE(second);
  EXPECT_EQ(serializeStringTable(*second), once);
  EXPECT_EQ(lookupMember(*second, "x/y"), "<\xEF\xBF\xBD\"\t");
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
