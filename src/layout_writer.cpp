#include "layout_writer.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "byte_scan.hpp"

namespace {

// Where the whitespace that starts at `at` ends.
std::size_t skipWhitespace(std::string_view text, std::size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    ++at;
  }
  return at;
}

// The string at `at` when its body is written exactly as it stands in the document; `at` moves
// past it.
std::optional<std::string_view> readPlainString(std::string_view text, std::size_t& at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  const std::size_t body = at + 1;
  const std::size_t end = plainRunEnd(text, body);
  if (end >= text.size() || text[end] != '"') return std::nullopt;
  at = end + 1;
  return text.substr(body, end - body);
}

// The member whose text starts at `at` when both its texts are written exactly as they stand in
// the document, the common case, found in one pass over its bytes; otherwise nothing.
std::optional<MemberView> readPlainMemberAt(const StringTable& table, std::size_t at) {
  const std::string_view text = table.source;
  if (at >= text.size()) return std::nullopt;
  const auto name = readPlainString(text, at);
  if (!name) return std::nullopt;
  // The colon is there, since the document was read once already.
  at = skipWhitespace(text, skipWhitespace(text, at) + 1);
  const auto value = readPlainString(text, at);
  if (!value) return std::nullopt;
  return MemberView{*name, *value};
}

void appendEscapedByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

// A member line none of whose bytes needs escaping, the common case, in one step.
void appendPlainMemberLine(std::string& out, std::string_view name, std::string_view value,
                           bool last) {
  const std::string_view end = last ? "\"\n" : "\",\n";
  const std::size_t start = out.size();
  const std::size_t size = start + 1 + name.size() + 4 + value.size() + end.size();
  // The line is written straight into its place, with no zero-filling first.
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    char* p = data + start;
    *p++ = '"';
    p = std::copy(name.begin(), name.end(), p);
    p = std::copy_n("\": \"", 4, p);
    p = std::copy(value.begin(), value.end(), p);
    std::copy(end.begin(), end.end(), p);
    return size;
  });
}

// The writer loads the text of the next kBatch members in name order while it writes these.
constexpr std::size_t kBatch = 64;

// Loads the first two lines of text of the members at positions [first, last) in name order,
// so they are in the cache when they are written. Plain loads, not prefetch hints: measured on
// a virtual machine, hints for addresses all over a large document were mostly dropped, while
// loads that do not depend on each other overlap.
void warmMembers(const StringTable& table, std::size_t first, std::size_t last) {
  const std::string_view source = table.source;
  for (std::size_t i = first; i < last; ++i) {
    const std::size_t at = table.byName[i].at;
    if (at < source.size()) {
      volatile char start = source[at];
      volatile char next = source[std::min(at + 64, source.size() - 1)];
      static_cast<void>(start);
      static_cast<void>(next);
    }
  }
}

// The least a piece of a long value holds, so that every piece makes progress.
constexpr std::size_t kMinimumPiece = 4096;

// Where a piece of `text` that starts at `from` may end, at or before `end`: never just before
// a continuation byte, so no UTF-8 sequence is judged in two halves.
std::size_t pieceEnd(std::string_view text, std::size_t from, std::size_t end) {
  const auto continuation = [&](std::size_t at) {
    return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  std::size_t cut = end;
  for (int back = 0; back < 3 && cut < text.size() && cut > from + 1 && continuation(cut); ++back) {
    --cut;
  }
  return cut;
}

}  // namespace

// The member being written, which may point into `scratch`, and how far it is written.
struct LayoutCursor::State {
  std::size_t next = 0;          // the member being written, in name order
  std::size_t valueWritten = 0;  // how much of its value is written, once its name is
  bool inValue = false;
  bool started = false;
  bool finished = false;
  MemberView current;           // the member being written, while inValue
  bool currentIsPlain = false;  // whether its value is written as it stands
  MemberScratch scratch;
};

LayoutCursor::LayoutCursor() : state_(std::make_unique<State>()) {}
LayoutCursor::~LayoutCursor() = default;

void appendJSONString(std::string& out, std::string_view text) {
  out += '"';
  appendEscapedText(out, text);
  out += '"';
}

void appendEscapedText(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t run = plainRunEnd(text, i);
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '<' || c == '>' || c == '&') {
        out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      } else {
        appendEscapedByte(out, c);
      }
      ++i;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text, i);
    const std::string_view sequence = text.substr(i, length);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
    } else if (sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9") {
      // Line and paragraph separators end lines in JavaScript, so they stay escaped.
      out += sequence.back() == '\xA8' ? "\\u2028" : "\\u2029";
      i += length;
    } else {
      out.append(sequence);
      i += length;
    }
  }
}

bool appendLayout(const StringTable& table, LayoutCursor& cursor, std::string& out,
                  std::size_t budget) {
  LayoutCursor::State& state = *cursor.state_;
  if (state.finished) return false;
  const std::size_t count = memberCount(table);
  if (!state.started) {
    out += "{\n";
    state.started = true;
    warmMembers(table, 0, std::min(kBatch, count));
  }
  while (state.next < count && out.size() < budget) {
    // In name order the members lie all over the document. Asking for a whole batch ahead lets
    // the waits overlap.
    if (state.next % kBatch == 0) {
      warmMembers(table, state.next + kBatch, std::min(state.next + 2 * kBatch, count));
    }
    const bool last = state.next + 1 == count;
    if (!state.inValue) {
      const std::size_t at = table.byName[state.next].at;
      const auto plain = readPlainMemberAt(table, at);
      if (plain && plain->value.size() <= kMinimumPiece) {
        appendPlainMemberLine(out, plain->name, plain->value, last);
        ++state.next;
        continue;
      }
      const MemberView member = plain ? *plain : memberTextAt(table, at, state.scratch);
      appendJSONString(out, member.name);
      out += ": \"";
      state.current = member;
      state.currentIsPlain = plain.has_value();
      state.inValue = true;
      state.valueWritten = 0;
    }
    // A long value goes out in pieces, so it is never held twice in memory.
    const std::string_view value = state.current.value;
    while (state.valueWritten < value.size() && out.size() < budget) {
      const std::size_t room = std::max(budget - out.size(), kMinimumPiece);
      const std::size_t end = pieceEnd(
          value, state.valueWritten,
          value.size() - state.valueWritten <= room ? value.size() : state.valueWritten + room);
      const std::string_view piece = value.substr(state.valueWritten, end - state.valueWritten);
      if (state.currentIsPlain) {
        out.append(piece);
      } else {
        appendEscapedText(out, piece);
      }
      state.valueWritten = end;
    }
    if (state.valueWritten < value.size()) break;
    out += last ? "\"\n" : "\",\n";
    state.inValue = false;
    ++state.next;
  }
  if (state.next == count) {
    out += "}";
    state.finished = true;
  }
  return true;
}

std::string serializeStringTable(const StringTable& table) {
  std::string out;
  LayoutCursor cursor;
  while (appendLayout(table, cursor, out, SIZE_MAX)) {
  }
  return out;
}
