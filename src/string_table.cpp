#include "string_table.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "byte_scan.hpp"

namespace {

// The first block is small, as the agent's files need few texts kept, if any; each later block
// doubles, up to a mebibyte, so a million decoded texts cost a few dozen allocations.
constexpr std::size_t kFirstBlock = 1024;
constexpr std::size_t kLargestBlock = std::size_t{1} << 20;

// The first member whose name is not less than `name`.
std::vector<Member>::const_iterator lowerBound(const StringTable& table, std::string_view name) {
  return std::lower_bound(table.members.begin(), table.members.end(), name,
                          [](const Member& m, std::string_view key) { return m.name() < key; });
}

// Whether `member`, as lowerBound found it, is the member of `name`.
bool isMemberOf(const StringTable& table, std::vector<Member>::const_iterator member,
                std::string_view name) {
  return member != table.members.end() && member->name() == name;
}

// Lists `text` among the table's texts that need escaping if some byte of it does.
void noteEscapes(StringTable& table, std::string_view text) {
  if (!isWrittenAsIs(text)) table.toEscape.add(text);
}

}  // namespace

std::string_view TextArena::keep(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > room_) {
    const std::size_t usual = blocks_.size() < 10 ? kFirstBlock << blocks_.size() : kLargestBlock;
    const std::size_t size = std::max(usual, text.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    free_ = blocks_.back().get();
    room_ = size;
  }
  std::memcpy(free_, text.data(), text.size());
  const std::string_view kept(free_, text.size());
  free_ += text.size();
  room_ -= text.size();
  return kept;
}

std::string_view TextArena::take(std::string&& text) {
  if (text.size() < kLargestBlock) return keep(text);
  taken_.reserve(taken_.size() + 1);
  taken_.push_back(std::make_unique<const std::string>(std::move(text)));
  return *taken_.back();
}

void Member::tooLong() {
  throw std::length_error("a text too long for a member");
}

std::size_t memberCount(const StringTable& table) {
  return table.members.size();
}

Member memberAt(const StringTable& table, std::size_t position) {
  return table.members[position];
}

std::string_view lookupMember(const StringTable& table, std::string_view name) {
  const auto found = lowerBound(table, name);
  if (!isMemberOf(table, found, name)) return {};
  return found->value();
}

bool setMember(StringTable& table, std::string_view name, std::string_view value) {
  // Keeping the texts or growing the members can run out of memory. Either fails before any
  // member points at what was kept, so the members stay as they were.
  try {
    const auto found = lowerBound(table, name);
    const auto place = static_cast<std::size_t>(found - table.members.begin());
    const std::string_view keptValue = table.arena.keep(value);
    if (isMemberOf(table, found, name)) {
      table.members[place] = Member(table.members[place].name(), keptValue);
    } else {
      const std::string_view keptName = table.arena.keep(name);
      table.members.insert(found, Member(keptName, keptValue));
      noteEscapes(table, keptName);
    }
    noteEscapes(table, keptValue);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  table.present = true;
  return true;
}

std::string_view documentOf(const StringTable& table) {
  return table.document ? std::string_view(*table.document) : std::string_view();
}
