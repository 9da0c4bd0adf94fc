#include "string_table.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "json_reader.hpp"

namespace {

// A member set after reading, at `offset` in the table's assigned members.
MemberView assignedMemberAt(const StringTable& table, std::size_t offset) {
  const auto text = [&](std::size_t& at) {
    std::size_t size = 0;
    std::memcpy(&size, table.assigned.data() + at, sizeof size);
    const std::string_view piece = std::string_view(table.assigned).substr(at + sizeof size, size);
    at += sizeof size + size;
    return piece;
  };
  MemberView member;
  member.name = text(offset);
  member.value = text(offset);
  return member;
}

// The first entry whose name is not less than `name`.
std::vector<NameEntry>::const_iterator lowerBound(const StringTable& table, std::string_view name) {
  std::string scratch;
  return std::lower_bound(table.byName.begin(), table.byName.end(), name,
                          [&](const NameEntry& e, std::string_view key) {
                            return nameTextAt(table, e.at, scratch) < key;
                          });
}

// Whether `entry`, as lowerBound found it, is the entry of `name`.
bool isEntryOf(const StringTable& table, std::vector<NameEntry>::const_iterator entry,
               std::string_view name) {
  std::string scratch;
  return entry != table.byName.end() && nameTextAt(table, entry->at, scratch) == name;
}

// Keeps a member set after reading, and returns where it starts.
std::size_t storeAssigned(StringTable& table, std::string_view name, std::string_view value) {
  const std::size_t at = table.source.size() + table.assigned.size();
  for (const std::string_view text : {name, value}) {
    const std::size_t size = text.size();
    table.assigned.append(reinterpret_cast<const char*>(&size), sizeof size);
    table.assigned.append(text);
  }
  return at;
}

}  // namespace

MemberView memberTextAt(const StringTable& table, std::size_t at, MemberScratch& scratch) {
  if (at >= table.source.size()) return assignedMemberAt(table, at - table.source.size());
  return readMemberBack(table.source, at, scratch);
}

std::string_view nameTextAt(const StringTable& table, std::size_t at, std::string& scratch) {
  if (at >= table.source.size()) return assignedMemberAt(table, at - table.source.size()).name;
  return readNameBack(table.source, at, scratch);
}

std::size_t memberCount(const StringTable& table) {
  return table.byName.size();
}

MemberText memberAt(const StringTable& table, std::size_t position) {
  MemberScratch scratch;
  const MemberView member = memberTextAt(table, table.byName[position].at, scratch);
  return MemberText{std::string(member.name), std::string(member.value)};
}

std::string lookupMember(const StringTable& table, std::string_view name) {
  const auto found = lowerBound(table, name);
  if (!isEntryOf(table, found, name)) return {};
  MemberScratch scratch;
  return std::string(memberTextAt(table, found->at, scratch).value);
}

bool setMember(StringTable& table, std::string_view name, std::string_view value) {
  // Growing the assigned members or the index can run out of memory. Either fails before any
  // entry points at what was stored, so the members stay as they were.
  try {
    const auto found = lowerBound(table, name);
    if (isEntryOf(table, found, name)) {
      const auto index = found - table.byName.begin();
      table.byName[static_cast<std::size_t>(index)].at = storeAssigned(table, name, value);
    } else {
      const std::size_t at = storeAssigned(table, name, value);
      table.byName.insert(found, NameEntry{NameKey{}, at});
    }
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  table.present = true;
  return true;
}

std::string_view documentOf(const StringTable& table) {
  return table.source;
}
