#include "layout_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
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

// The layout written out member by member with the escaping tested above: what a table of these
// decoded members must come to, whatever the writer knows of them beforehand.
std::string expectedLayout(const std::map<std::string, std::string>& members) {
  std::string out = "{\n";
  std::size_t left = members.size();
  for (const auto& [name, value] : members) {
    appendJSONString(out, name);
    out += ": ";
    appendJSONString(out, value);
    out += --left == 0 ? "\n" : ",\n";
  }
  return out + "}";
}

// Short texts are copied by fixed-size moves that may overlap. Each length from none to past the
// longest copied that way, from an allocation of exactly the text (so that the sanitized build
// sees a read past it) into room of exactly its size between guard bytes: the copy is whole,
// every byte in its place, and nothing around it is touched.
TEST(WriteStringTable, CopiesATextOfAnyLengthIntoExactlyItsRoom) {
  constexpr std::size_t kGuard = 8;
  constexpr char kUntouched = '\x7F';
  for (std::size_t n = 0; n <= 72; ++n) {
    const auto text = std::make_unique<char[]>(n);
    for (std::size_t k = 0; k < n; ++k) text[k] = static_cast<char>('0' + k);  // each its own
    std::string room(kGuard + n + kGuard, kUntouched);
    char* const end = copyText(room.data() + kGuard, std::string_view(text.get(), n));
    EXPECT_EQ(end, room.data() + kGuard + n) << n;
    EXPECT_EQ(room.substr(kGuard, n), std::string_view(text.get(), n)) << n;
    EXPECT_EQ(room.substr(0, kGuard) + room.substr(kGuard + n), std::string(2 * kGuard, kUntouched))
        << n;
  }
}

// And in their lines: every short length as a name and as a value, each turn pairing the values'
// lengths with other names' lengths, each byte of a text telling its place in it.
TEST(WriteStringTable, CopiesTextsOfEveryShortLengthIntoTheirPlace) {
  static constexpr std::string_view kAlphabet =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const auto text = [](std::size_t length, std::size_t seed) {
    std::string out;
    for (std::size_t k = 0; k < length; ++k) out += kAlphabet[(k + seed) % kAlphabet.size()];
    return out;
  };
  for (std::size_t turn = 0; turn <= 40; ++turn) {
    std::map<std::string, std::string> members;
    std::string document = "{";
    for (std::size_t length = 0; length <= 40; ++length) {
      // The name's length tells the members apart.
      const std::size_t nameLength = (length + turn + 1) % 41;
      const std::string name = text(nameLength, length);
      const std::string value = text(length, nameLength);
      members[name] = value;
      document += (length == 0 ? "\"" : ",\"") + name + "\": \"" + value + "\"";
    }
    auto table = parseStringTable(document + "}");
    ASSERT_TRUE(table);
    EXPECT_EQ(serializeStringTable(*table), expectedLayout(members)) << "turn " << turn;
  }
}

// The reader tells the writer which texts it found plain, so that those are written without a
// second look. One text that needs escaping, among plain ones, in each place it can stand: in a
// name or a value of a line short enough to be checked a byte at a time, in a long name of a line
// written whole, in a value long enough to be written in pieces (written whole and in pieces),
// and among more such texts than the reader lists one by one.
TEST(WriteStringTable, EscapesEveryTextTheReaderFoundNeedingIt) {
  // Each as it stands in the document, and decoded.
  const std::vector<std::pair<std::string, std::string>> escaped = {
      {"<", "<"},
      {">", ">"},
      {"&", "&"},
      {"\xE2\x80\xA8", "\xE2\x80\xA8"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\\u0001", "\x01"},
      {"\\u003c", "<"},
      {"\\/", "/"}};
  const std::string longText(5000, 'v');
  for (const auto& [raw, decoded] : escaped) {
    for (int place = 0; place < 5; ++place) {
      std::map<std::string, std::string> members = {
          {"HostName", "build-17.lab.example"}, {"IsImagedComputer", "false"}, {"z", "last"}};
      std::string document =
          "{\"HostName\": \"build-17.lab.example\", \"IsImagedComputer\": "
          "\"false\", \"z\": \"last\"";
      const auto add = [&](const std::string& nameRaw, const std::string& name,
                           const std::string& valueRaw, const std::string& value) {
        document.append(", \"").append(nameRaw).append("\": \"").append(valueRaw).append("\"");
        members[name] = value;
      };
      if (place == 0) add("a"s + raw, "a"s + decoded, "b", "b");
      if (place == 1) add("a", "a", raw, decoded);
      if (place == 2)
        add("a long name of a member "s + raw, "a long name of a member "s + decoded, "b", "b");
      if (place == 3) add("a", "a", longText + raw + longText, longText + decoded + longText);
      for (int more = 0; place == 4 && more < 12; ++more) {
        const std::string name = "m"s + std::to_string(more);
        add(name, name, raw, decoded);
      }
      document += "}";
      auto table = parseStringTable(document);
      ASSERT_TRUE(table) << document;
      const std::string expected = expectedLayout(members);
      EXPECT_EQ(serializeStringTable(*table), expected) << "text " << raw << " in place " << place;
      int pieces = 0;
      EXPECT_EQ(layoutInPieces(*table, 1000, pieces), expected)
          << "text " << raw << " in place " << place << ", in pieces";
    }
  }
}

TEST(WriteStringTable, EscapesATextSetAfterReading) {
  auto table = parseStringTable(R"({"HostName": "build-17", "Notes": "plain"})");
  ASSERT_TRUE(table);
  ASSERT_TRUE(setMember(*table, "Notes", "<lab & staging>"));
  ASSERT_TRUE(setMember(*table, "a name <long enough for a block>", "x"));
  EXPECT_EQ(serializeStringTable(*table),
            expectedLayout({{"HostName", "build-17"},
                            {"Notes", "<lab & staging>"},
                            {"a name <long enough for a block>", "x"}}));
}

// Where the cursor allows it, a value goes as a reference only when its bytes in the document
// are exactly what the layout holds, and it is long enough: the layout with each reference's
// bytes put back is the layout written out whole.
TEST(WriteStringTable, RefersOnlyToLongValuesWrittenAsTheyStandInTheDocument) {
  const std::string plain(kReferredValueMinimum, 'p');
  const std::string document = "{\"escaped\": \"" + plain + "\\n\", \"needs escaping\": \"" +
                               plain + "<\", \"plain\": \"" + plain + "\", \"set\": \"x\", " +
                               "\"shorter\": \"" + plain.substr(1) + "\"}";
  auto table = parseStringTable(document);
  ASSERT_TRUE(table);
  ASSERT_TRUE(setMember(*table, "set", plain + "s"));
  std::string answer;
  std::string chunk;
  LayoutCursor cursor(LongValues::referred);
  while (appendLayout(*table, cursor, chunk, 1000)) {
    answer += chunk;
    chunk.clear();
  }
  const std::size_t mark = answer.find(kReferenceMark);
  ASSERT_NE(mark, std::string::npos);
  std::uint64_t fields[2];
  ASSERT_GE(answer.size(), mark + 1 + sizeof fields);
  std::memcpy(fields, answer.data() + mark + 1, sizeof fields);
  const std::string_view before = "\"plain\": \"";
  EXPECT_EQ(fields[0], document.find(before) + before.size());
  EXPECT_EQ(fields[1], plain.size());
  answer.replace(mark, 1 + sizeof fields, document.substr(fields[0], fields[1]));
  EXPECT_EQ(answer.find(kReferenceMark), std::string::npos);
  EXPECT_TRUE(answer == serializeStringTable(*table));
}

}  // namespace
