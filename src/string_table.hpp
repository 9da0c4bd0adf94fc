// The table of a JSON object whose member values are all strings: the document it was read from,
// its members in name order, each decoded once, looking one up and setting one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Where the texts that are not in the document live: names and values that needed unescaping
// when they were read, and those set after reading. Texts are kept in blocks that never move,
// so a view of a kept text stays valid as long as the arena, wherever the arena is moved to.
class TextArena {
 public:
  // A copy of `text` in the arena.
  std::string_view keep(std::string_view text);

  // `text` itself when it is large, so that a long decoded value is never held twice; a copy
  // otherwise.
  std::string_view take(std::string&& text);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;                                   // the unused end of the newest block
  std::size_t room_ = 0;                                   // how many bytes are left there
  std::vector<std::unique_ptr<const std::string>> taken_;  // large texts, kept as they came
};

// A member's name and value, decoded. Each text is in the document, where it stood there as it
// is, or in the table's arena. Twenty-four bytes, as a million members are held at once, twice
// while they are put in order; so a text is shorter than 4 GiB.
class Member {
 public:
  Member() = default;
  // Throws std::length_error for a text of 4 GiB or more. Inline, as the reader makes one for
  // every member it reads.
  Member(std::string_view name, std::string_view value)
      : name_(name.data()),
        value_(value.data()),
        nameSize_(static_cast<std::uint32_t>(name.size())),
        valueSize_(static_cast<std::uint32_t>(value.size())) {
    // One test for both sizes: either has a bit above the lowest 32 exactly when both together do.
    if ((name.size() | value.size()) > std::numeric_limits<std::uint32_t>::max()) tooLong();
  }

  std::string_view name() const { return {name_, nameSize_}; }
  std::string_view value() const { return {value_, valueSize_}; }

 private:
  [[noreturn]] static void tooLong();

  const char* name_ = nullptr;
  const char* value_ = nullptr;
  std::uint32_t nameSize_ = 0;
  std::uint32_t valueSize_ = 0;
};

// The texts of a table that have some byte written escaped, known by where each starts, while
// there are few. It answers "maybe" for every text until the reader has looked at them all, and
// once more are added than it holds; a text it answers "no" for is written as it stands.
class TextsToEscape {
 public:
  // The reader is about to look at every text of the table: none is known to need escaping yet.
  void startListing() {
    count_ = 0;
    everyText_ = false;
  }
  void add(std::string_view text) {
    if (count_ == listed_.size()) {
      everyText_ = true;
      return;
    }
    listed_[count_++] = text.data();
  }
  bool mayNeedEscaping(std::string_view text) const { return eitherMayNeedEscaping(text, text); }
  // Whether either of a member's two texts may: both looked for in one pass over the list.
  bool eitherMayNeedEscaping(std::string_view name, std::string_view value) const {
    if (everyText_) return true;
    for (std::size_t i = 0; i < count_; ++i) {
      if (listed_[i] == name.data() || listed_[i] == value.data()) return true;
    }
    return false;
  }

 private:
  std::array<const char*, 8> listed_{};
  std::size_t count_ = 0;
  bool everyText_ = true;
};

// A JSON object whose member values are all strings. A table that is not `present` is what a
// document holding only null yields.
struct StringTable {
  bool present = false;
  // The document as read, byte for byte. It is held on the heap, so the views into it stay valid
  // when the table moves (a short string would otherwise move with its object).
  std::unique_ptr<const std::string> document;
  TextArena arena;
  // One per name, in ascending order of names (bytes as unsigned values, a prefix first).
  std::vector<Member> members;
  // Which texts have a byte that is written escaped. The reader sees every byte once already,
  // so the writer need not look again at the texts it found plain.
  TextsToEscape toEscape;
};

// How many members the table has.
std::size_t memberCount(const StringTable& table);

// The member at `position` in name order.
Member memberAt(const StringTable& table, std::size_t position);

// The value of `name`, or the empty text when the member is missing or the table absent. The
// view lies in the table, and lasts as long as the table holds that value.
std::string_view lookupMember(const StringTable& table, std::string_view name);

// Gives `name` the value `value`, adding the member if missing; an absent table becomes empty
// first. False when memory ran out on the way, or a text is too long for a member; the table's
// members are then as they were.
bool setMember(StringTable& table, std::string_view name, std::string_view value);

// The document the table was read from, byte for byte; empty for a table made in memory.
std::string_view documentOf(const StringTable& table);
