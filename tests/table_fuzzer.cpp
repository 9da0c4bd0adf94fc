// libFuzzer target for reading and writing a table. Any bytes: no crash, leak or undefined
// behaviour. Whatever is accepted is written as well-formed UTF-8 in the fixed layout, reads
// back to the same table, and is written again as the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json_reader.hpp"
#include "layout_writer.hpp"
#include "string_table.hpp"

namespace {

// Aborts instead of using assert, so the checks still run when NDEBUG is defined; libFuzzer
// reports the abort as a crash and keeps the input.
void check(bool condition) {
  if (!condition) std::abort();
}

// Steps over one whole sequence at a time, choosing its length from the lead byte; empty text
// passes.
bool isWellFormedUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Past the end this gives 0, which is no continuation byte, so a sequence cut short falls
    // through to the final refusal.
    const auto byte = [&](std::size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
    };
    const auto continuation = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
    const unsigned lead = byte(0);
    std::size_t length = 0;
    if (lead < 0x80)
      length = 1;
    else if (lead >= 0xC2 && lead <= 0xDF && continuation(byte(1)))
      length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF && continuation(byte(1)) && continuation(byte(2))) {
      // E0 80 80 would be an overlong form of U+0000; three bytes start at U+0800, E0 A0 80.
      if (lead == 0xE0 && byte(1) < 0xA0) return false;
      // ED A0 80 would be U+D800, the first surrogate.
      if (lead == 0xED && byte(1) > 0x9F) return false;
      length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4 && continuation(byte(1)) && continuation(byte(2)) &&
               continuation(byte(3))) {
      if (lead == 0xF0 && byte(1) < 0x90) return false;
      // F4 90 80 80 would be U+110000, one past the last code point.
      if (lead == 0xF4 && byte(1) > 0x8F) return false;
      length = 4;
    } else {
      return false;
    }
    i += length;
  }
  return true;
}

// The layout: "{\n", member lines each ending ",\n" but the last ending "\n", and "}".
void checkLayout(std::string_view out, std::size_t members) {
  check(out.starts_with("{\n") && out.ends_with("}"));
  std::size_t lines = 0;
  for (char c : out) lines += c == '\n';
  // Two members make three newlines, none makes one. A raw newline inside a name or value would
  // break the count.
  check(lines == members + 1);
  check(out.find('\t') == std::string_view::npos && out.find('\r') == std::string_view::npos);
  check(out.find('<') == std::string_view::npos && out.find('>') == std::string_view::npos &&
        out.find('&') == std::string_view::npos);
  check(out.find("\xE2\x80\xA8") == std::string_view::npos &&
        out.find("\xE2\x80\xA9") == std::string_view::npos);
  if (members > 0) check(out.ends_with("\"\n}") && !out.ends_with(",\n}"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto table = parseStringTable(std::string(reinterpret_cast<const char*>(data), size));
  if (!table) return 0;
  if (!table->present) {
    setMember(*table, "IsImagedComputer", "true");
    check(serializeStringTable(*table) == "{\n\"IsImagedComputer\": \"true\"\n}");
    return 0;
  }
  // Strictly ascending names also rule out duplicates. Starting at 1 keeps i - 1 from wrapping,
  // and skips tables of fewer than two members.
  for (std::size_t i = 1; i < memberCount(*table); ++i) {
    check(memberAt(*table, i - 1).name() < memberAt(*table, i).name());
  }
  const std::string once = serializeStringTable(*table);
  check(isWellFormedUtf8(once));
  checkLayout(once, memberCount(*table));

  auto again = parseStringTable(once);
  check(again.has_value() && again->present);
  // Comes before the loop, which uses one index for both tables.
  check(memberCount(*again) == memberCount(*table));
  for (std::size_t i = 0; i < memberCount(*table); ++i) {
    check(memberAt(*table, i).name() == memberAt(*again, i).name());
    check(memberAt(*table, i).value() == memberAt(*again, i).value());
  }
  check(serializeStringTable(*again) == once);

  // Left until last because it changes the table that the round trip compares.
  setMember(*again, "IsImagedComputer", "false");
  check(lookupMember(*again, "IsImagedComputer") == "false");
  return 0;
}
