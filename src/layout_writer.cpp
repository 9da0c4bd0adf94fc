#include "layout_writer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "byte_scan.hpp"

namespace {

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

// A member line none of whose bytes needs escaping, the common case, in one step: the line is
// written straight into its place, with no zero-filling first. Unless both texts are already
// known to be written as they stand (`known`), its name and value are then checked where they
// now lie, inside the line. Loads within the line may reach past a short name (into
// the line's own bytes, which stay within it), where the text alone, read where it lies, would
// allow only a byte at a time. Returns false, with `out` as it was, when some byte needs
// escaping.
bool appendMemberLineAsIs(std::string& out, std::string_view name, std::string_view value,
                          bool last, bool known) {
  static constexpr std::string_view kLastEnd = "\"\n";
  static constexpr std::string_view kEnd = "\",\n";
  const std::string_view end = last ? kLastEnd : kEnd;
  const std::size_t start = out.size();
  const std::size_t length = 1 + name.size() + 4 + value.size() + end.size();
  if (!known && length < kBlock) {
    if (!isWrittenAsIs(name) || !isWrittenAsIs(value)) return false;
  }
  out.resize_and_overwrite(start + length, [&](char* data, std::size_t) {
    char* p = data + start;
    *p++ = '"';
    p = copyText(p, name);
    p = std::copy_n("\": \"", 4, p);
    p = copyText(p, value);
    // Each end is copied at its own fixed size, so neither is a call.
    if (last) {
      std::memcpy(p, kLastEnd.data(), kLastEnd.size());
    } else {
      std::memcpy(p, kEnd.data(), kEnd.size());
    }
    return start + length;
  });
  if (known || length < kBlock) return true;
  const char* const line = out.data() + start;
  const std::size_t valueFrom = 1 + name.size() + 4;
  if (noStopWithin<Stops::forWriting>(line, length, 1, 1 + name.size()) &&
      noStopWithin<Stops::forWriting>(line, length, valueFrom, valueFrom + value.size())) {
    return true;
  }
  out.resize(start);
  return false;
}

// In name order the members' texts lie all over the document. While it writes a batch of kBatch
// members, the writer loads both ends of each member's text in the next batch (the first byte of
// its name, the last of its value), so that they are in the cache when their turn comes. Plain
// loads, not prefetch hints: measured on a virtual machine, hints for addresses all over a large
// document were mostly dropped, while loads that do not depend on each other overlap.
constexpr std::size_t kBatch = 64;

void warmTexts(const std::vector<Member>& members, std::size_t first, std::size_t last) {
  for (std::size_t i = first; i < last; ++i) {
    const std::string_view name = members[i].name();
    const std::string_view value = members[i].value();
    if (!name.empty()) {
      volatile char start = name.front();
      static_cast<void>(start);
    }
    if (!value.empty()) {
      volatile char end = value.back();
      static_cast<void>(end);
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

// A long value that stands in the document as it is written goes out as a reference to it, when
// the cursor allows: the layout's taker holds the same document, so the bytes need not travel.
// Returns how much of the value that wrote: all of it, or nothing.
std::size_t appendReference(const StringTable& table, std::string_view value, std::string& out) {
  if (value.size() < kReferredValueMinimum || table.toEscape.mayNeedEscaping(value)) return 0;
  const std::string_view document = documentOf(table);
  const auto begin = reinterpret_cast<std::uintptr_t>(document.data());
  const auto at = reinterpret_cast<std::uintptr_t>(value.data());
  // A value decoded into the arena, or set after reading, is not the document's to refer to.
  if (at < begin || at - begin > document.size() || value.size() > document.size() - (at - begin)) {
    return 0;
  }
  const std::uint64_t fields[2] = {at - begin, value.size()};
  static_assert(sizeof fields == kReferenceFieldsSize);
  out += kReferenceMark;
  out.append(reinterpret_cast<const char*>(fields), sizeof fields);
  return value.size();
}

}  // namespace

// A member's name and value are mostly a few dozen bytes, where a call to memcpy, and saving the
// line's registers around it, costs more than the copy: up to 32 bytes are moved by two loads and
// two stores of a fixed size that may overlap, each within the text and within its place.
char* copyText(char* to, std::string_view text) {
  const char* const from = text.data();
  const std::size_t n = text.size();
  const auto pair = [&]<std::size_t kSize>() {
    std::memcpy(to, from, kSize);
    std::memcpy(to + n - kSize, from + n - kSize, kSize);
  };
  if (n > 32) {
    std::memcpy(to, from, n);
  } else if (n >= 16) {
    pair.operator()<16>();
  } else if (n >= 8) {
    pair.operator()<8>();
  } else if (n >= 4) {
    pair.operator()<4>();
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
  return to + n;
}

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
  LayoutCursor::State& state = cursor.state_;
  if (state.finished) return false;
  const std::vector<Member>& members = table.members;
  const std::size_t count = members.size();
  if (!state.started) {
    // The first batch is written at once, so loading it ahead would gain nothing: a table of
    // one batch or fewer, as the agent's files are, is not warmed at all.
    out += "{\n";
    state.started = true;
  }
  while (state.next < count && out.size() < budget) {
    if (state.next % kBatch == 0) {
      warmTexts(members, state.next + kBatch, std::min(count, state.next + 2 * kBatch));
    }
    const Member& member = members[state.next];
    const bool last = state.next + 1 == count;
    if (!state.inValue) {
      if (member.value().size() <= kMinimumPiece &&
          appendMemberLineAsIs(
              out, member.name(), member.value(), last,
              !table.toEscape.eitherMayNeedEscaping(member.name(), member.value()))) {
        ++state.next;
        continue;
      }
      appendJSONString(out, member.name());
      out += ": \"";
      state.inValue = true;
      state.valueWritten = 0;
    }
    // A long value goes out in pieces, so it is never held twice in memory.
    const std::string_view value = member.value();
    if (state.valueWritten == 0 && cursor.longValues_ == LongValues::referred) {
      state.valueWritten = appendReference(table, value, out);
    }
    while (state.valueWritten < value.size() && out.size() < budget) {
      const std::size_t room = std::max(budget - out.size(), kMinimumPiece);
      const std::size_t end = pieceEnd(
          value, state.valueWritten,
          value.size() - state.valueWritten <= room ? value.size() : state.valueWritten + room);
      const std::string_view piece = value.substr(state.valueWritten, end - state.valueWritten);
      if (!table.toEscape.mayNeedEscaping(value)) {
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
