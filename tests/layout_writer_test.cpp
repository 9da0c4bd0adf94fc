#include "layout_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_reader.hpp"
#include "string_table.hpp"

namespace {

using namespace std::string_literals;

struct Case {
  std::string input;
  std::string expected;
};

TEST(WriteJSONString, EscapesAsTheAgentWritesThem) {
  const std::vector<Case> cases = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f\x01\x1f"s + "\0"s, R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      // Each inside a run of plain bytes long enough to be scanned a word at a time.
      {"lab & staging <eu-west> \"quoted\" back\\slash",
       R"("lab \u0026 staging \u003ceu-west\u003e \"quoted\" back\\slash")"},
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
  // Its start written out by hand, so that the comparisons below are with the right layout.
  EXPECT_TRUE(
      whole.starts_with("{\n\"k0\": \"\\u003c0\\u003e\",\n\"k1\": \"\\u003c179\\u003e\",\n"
                        "\"k10\": \"\\u003c290\\u003e\",\n"))
      << whole.substr(0, 80);
  for (const std::size_t budget : {1, 64, 5000, 65536}) {
    int pieces = 0;
    EXPECT_EQ(layoutInPieces(*table, budget, pieces), whole) << "budget " << budget;
    EXPECT_GT(pieces, budget < 65536 ? 20 : 2) << "budget " << budget;
  }
}

TEST(WriteStringTable, RereadingTheLayoutGivesTheSameTableAndBytes) {
  const std::string document =
      "{\"x\\/y\": \"\\u003c\\ud800\\\"\\t\", \"\xE2\x80\xA8\": \"\xFF\\u0001\", \"e\": null}";
  auto first = parseStringTable(document);
  ASSERT_TRUE(first);
  const std::string once = serializeStringTable(*first);
  // Written out by hand: names in byte order, null as "", escapes as the agent writes them.
  EXPECT_EQ(once,
            "{\n\"e\": \"\",\n\"x/y\": \"\\u003c\xEF\xBF\xBD\\\"\\t\",\n\"\\u2028\": "
            "\"\xEF\xBF\xBD\\u0001\"\n}");
  auto second = parseStringTable(once);
  ASSERT_TRUE(second);
  EXPECT_EQ(serializeStringTable(*second), once);
  EXPECT_EQ(lookupMember(*second, "x/y"), "<\xEF\xBF\xBD\"\t");
}

}  // namespace
