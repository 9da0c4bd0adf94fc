#include "json_reader.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "byte_scan.hpp"
#include "huge_pages.hpp"
#include "name_order.hpp"

namespace {

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A cursor over the document with one function per grammar rule. The grammar accepted here
// never nests (member values are strings or null), so nothing recurses and no input can
// exhaust the stack. The first fault wins.
struct Reader {
  std::string_view text;
  std::size_t pos = 0;
  StringTable* table = nullptr;  // where the members go, and the texts that needed decoding
  std::string decoded;           // the text being decoded
  bool needsEscaping = false;    // some byte of the string being read is written escaped
  std::optional<ParseError> error;

  bool fail(const char* reason) {
    if (!error) error = ParseError{pos, reason};
    return false;
  }
  bool atEnd() const { return pos >= text.size(); }
  char peek() const { return atEnd() ? '\0' : text[pos]; }
};

// Most places hold no whitespace, or the one space after a colon: those are settled by a byte or
// two before the indentation between members is skipped a block at a time.
[[gnu::always_inline]] inline void skipWhitespace(Reader& r) {
  if (r.atEnd() || !isJsonWhitespace(r.text[r.pos])) return;
  ++r.pos;
  if (r.atEnd() || !isJsonWhitespace(r.text[r.pos])) return;
  r.pos = whitespaceEnd(r.text, r.pos);
}

bool expectLiteral(Reader& r, std::string_view literal) {
  if (r.text.substr(r.pos, literal.size()) != literal) return r.fail("invalid literal");
  r.pos += literal.size();
  return true;
}

std::optional<std::uint32_t> hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Four hex digits at `at`, if they are there.
std::optional<std::uint32_t> hexQuad(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto digit = hexDigit(text[at + i]);
    if (!digit) return std::nullopt;
    value = value * 16 + *digit;
  }
  return value;
}

bool isHighSurrogate(std::uint32_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(std::uint32_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// A \u escape, with r.pos on the 'u'. A surrogate that is not the first half of a pair
// followed by its second half becomes U+FFFD; the escape after it is read on its own.
bool readUnicodeEscape(Reader& r, std::string& out) {
  const auto unit = hexQuad(r.text, r.pos + 1);
  if (!unit) return r.fail("invalid \\u escape");
  r.pos += 5;
  if (!isHighSurrogate(*unit) && !isLowSurrogate(*unit)) {
    appendUtf8(out, *unit);
    return true;
  }
  if (isHighSurrogate(*unit) && r.text.substr(r.pos, 2) == "\\u") {
    const auto low = hexQuad(r.text, r.pos + 2);
    if (low && isLowSurrogate(*low)) {
      appendUtf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
      r.pos += 6;
      return true;
    }
  }
  out += kReplacementCharacter;
  return true;
}

// An escape, with r.pos on the backslash.
bool readEscape(Reader& r, std::string& out) {
  ++r.pos;
  if (r.atEnd()) return r.fail("unterminated string");
  const char c = r.text[r.pos];
  if (c == 'u') return readUnicodeEscape(r, out);
  static constexpr std::string_view kFrom = "\"\\/bfnrt";
  static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
  const auto which = kFrom.find(c);
  if (which == std::string_view::npos) return r.fail("invalid escape");
  out += kTo[which];
  ++r.pos;
  return true;
}

// Moves r.pos over a string body that can be used as it stands (no escapes, only well-formed
// UTF-8) and returns true on its closing quote; returns false at the first byte that needs
// decoding, or at the end of the text, leaving r.pos there. It stops at the bytes the writer
// escapes too, so that the table knows whether any text needs escaping without a second look.
[[gnu::always_inline]] inline bool scanPlainString(Reader& r) {
  while (true) {
    r.pos = stopOrEnd<Stops::forWriting>(r.text, r.pos);
    if (r.pos == r.text.size()) return false;
    const auto c = static_cast<unsigned char>(r.text[r.pos]);
    if (c == '"') return true;
    if (c == '<' || c == '>' || c == '&') {
      r.needsEscaping = true;  // written as \u003c, \u003e and \u0026
      ++r.pos;
      continue;
    }
    if (c < 0x80) return false;  // a backslash or a control character
    r.needsEscaping = true;      // U+2028, U+2029 and ill-formed bytes are written escaped
    const std::size_t length = utf8SequenceLength(r.text, r.pos);
    if (length == 0) return false;
    r.pos += length;
  }
}

// The body of a string that needs unescaping or repair, from r.pos to the closing quote.
bool decodeString(Reader& r, std::string& out) {
  while (!r.atEnd()) {
    const auto c = static_cast<unsigned char>(r.text[r.pos]);
    if (c == '"') return true;
    if (c < 0x20) return r.fail("control character in string");
    if (c == '\\') {
      if (!readEscape(r, out)) return false;
      continue;
    }
    const std::size_t length = utf8SequenceLength(r.text, r.pos);
    if (length == 0) {
      // Each byte that is not part of a well-formed sequence is replaced on its own.
      out += kReplacementCharacter;
      ++r.pos;
    } else {
      out.append(r.text.substr(r.pos, length));
      r.pos += length;
    }
  }
  return r.fail("unterminated string");
}

// A string, with r.pos on the opening quote. A plain string is used where it stands; the others
// are decoded into the table's arena.
[[gnu::always_inline]] inline bool readString(Reader& r, std::string_view& text) {
  if (r.peek() != '"') return r.fail("expected a string");
  const std::size_t body = ++r.pos;
  r.needsEscaping = false;
  if (scanPlainString(r)) {
    text = std::string_view(r.text.data() + body, r.pos - body);  // body <= pos <= size
  } else {
    r.needsEscaping = true;  // whatever it decodes to
    r.decoded.assign(r.text.substr(body, r.pos - body));
    if (!decodeString(r, r.decoded)) return false;
    text = r.table->arena.take(std::move(r.decoded));
  }
  if (r.needsEscaping) r.table->toEscape.add(text);
  ++r.pos;  // the closing quote
  return true;
}

// A member value: a string, or null for the empty text. Anything else is refused.
bool readMemberValue(Reader& r, std::string_view& value) {
  if (r.peek() == '"') return readString(r, value);
  if (r.peek() == 'n') {
    // The empty text, but where the null stands, so that the member has a place in the document
    // even when its name was decoded.
    value = r.text.substr(r.pos, 0);
    return expectLiteral(r, "null");
  }
  return r.fail("member value is not a string or null");
}

// A member, with r.pos on the opening quote of its name: its name and value, decoded, join the
// table's members in document order.
bool readMember(Reader& r) {
  std::string_view name;
  std::string_view value;
  if (!readString(r, name)) return false;
  skipWhitespace(r);
  if (r.peek() != ':') return r.fail("expected ':'");
  ++r.pos;
  skipWhitespace(r);
  if (!readMemberValue(r, value)) return false;
  r.table->members.emplace_back(name, value);
  return true;
}

// An object, with r.pos on the opening brace.
bool readObject(Reader& r) {
  ++r.pos;
  skipWhitespace(r);
  if (r.peek() == '}') {
    ++r.pos;
    return true;
  }
  while (true) {
    skipWhitespace(r);
    if (!readMember(r)) return false;
    skipWhitespace(r);
    if (r.peek() == ',') {
      ++r.pos;
      continue;
    }
    if (r.peek() == '}') {
      ++r.pos;
      return true;
    }
    return r.fail("expected ',' or '}'");
  }
}

bool readDocument(Reader& r, bool& present) {
  skipWhitespace(r);
  if (r.peek() == '{') {
    present = true;
    if (!readObject(r)) return false;
  } else if (r.peek() == 'n') {
    if (!expectLiteral(r, "null")) return false;
  } else {
    return r.fail("the document is not an object or null");
  }
  skipWhitespace(r);
  if (!r.atEnd()) return r.fail("text after the document");
  return true;
}

}  // namespace

std::expected<StringTable, ParseError> parseStringTable(std::string document) {
  StringTable table;
  table.document = std::make_unique<const std::string>(std::move(document));
  // Room for the members of a typical document up front, so they are seldom copied as they grow.
  table.members.reserve(table.document->size() / 32);
  preferHugePages(table.members.data(), table.members.capacity() * sizeof(Member));
  table.toEscape.startListing();
  Reader reader{*table.document, 0, &table, {}, false, std::nullopt};
  if (!readDocument(reader, table.present)) {
    return std::unexpected(reader.error.value_or(ParseError{}));
  }
  orderByName(table.members, *table.document);
  return table;
}
