// The parser's layout taken in whole pieces, its references to the bytes read checked and filled
// in.
#include "layout_answer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

std::span<char> LayoutAnswer::room() {
  if (!inReference_) return {piece_ + held_, kLayoutPiece - held_};
  if (aside_.empty()) aside_.resize(kLayoutPiece);
  return {aside_.data(), aside_.size()};
}

// Bytes received into the piece are looked at once, for a reference's mark; without one, the
// usual case, they stay where they are.
std::expected<void, AnswerFault> LayoutAnswer::received(std::size_t count) {
  if (!mayRefer_) return keepInPlace(count);
  if (inReference_) return take(std::string_view(aside_.data(), count));
  char* const fresh = piece_ + held_;
  const auto* mark = static_cast<const char*>(std::memchr(fresh, kReferenceMark, count));
  if (mark == nullptr) return keepInPlace(count);
  const std::size_t before = static_cast<std::size_t>(mark - fresh);
  const std::size_t after = count - before - 1;
  if (aside_.empty()) aside_.resize(kLayoutPiece);
  std::memcpy(aside_.data(), mark + 1, after);
  if (auto kept = keepInPlace(before); !kept) return kept;
  inReference_ = true;
  referenceHeld_ = 0;
  return take(std::string_view(aside_.data(), after));
}

std::expected<void, AnswerFault> LayoutAnswer::end() {
  if (inReference_) return std::unexpected(AnswerFault::unsound);
  if (held_ == 0) return {};
  return passOnPiece(std::string_view(piece_, std::exchange(held_, 0)));
}

// Bytes already in their place in the piece.
std::expected<void, AnswerFault> LayoutAnswer::keepInPlace(std::size_t count) {
  made_ += count;
  if (made_ > limit_) return std::unexpected(AnswerFault::unsound);
  held_ += count;
  if (held_ < kLayoutPiece) return {};
  held_ = 0;
  return passOnPiece(std::string_view(piece_, kLayoutPiece));
}

// Bytes of the answer held aside: layout, marks and the references' fields, in any mix.
std::expected<void, AnswerFault> LayoutAnswer::take(std::string_view bytes) {
  while (!bytes.empty()) {
    if (inReference_) {
      const std::size_t n = std::min(sizeof reference_ - referenceHeld_, bytes.size());
      std::memcpy(reference_ + referenceHeld_, bytes.data(), n);
      referenceHeld_ += n;
      bytes.remove_prefix(n);
      if (referenceHeld_ < sizeof reference_) break;
      inReference_ = false;
      if (auto referred = appendReferred(); !referred) return referred;
      continue;
    }
    const std::size_t mark = bytes.find(kReferenceMark);
    if (auto appended = append(bytes.substr(0, mark)); !appended) return appended;
    if (mark == std::string_view::npos) break;
    bytes.remove_prefix(mark + 1);
    inReference_ = true;
    referenceHeld_ = 0;
  }
  return {};
}

// The bytes of the reference just read, once they are known to be as long as the writer makes
// them and to lie within the bytes read.
std::expected<void, AnswerFault> LayoutAnswer::appendReferred() {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::memcpy(&offset, reference_, sizeof offset);
  std::memcpy(&size, reference_ + sizeof offset, sizeof size);
  // A shorter one the writer never makes; refused, it cannot stand for nothing, so the answer's
  // own length stays bounded by what its references make.
  if (size < kReferredValueMinimum) return std::unexpected(AnswerFault::unsound);
  if (offset > bytesRead_.size() || size > bytesRead_.size() - offset) {
    return std::unexpected(AnswerFault::unsound);
  }
  return append(bytesRead_.substr(offset, size));
}

// Copies bytes into the piece, passing on each piece it fills. Whole pieces of a long text are
// passed on from where the text lies, without a copy.
std::expected<void, AnswerFault> LayoutAnswer::append(std::string_view bytes) {
  made_ += bytes.size();
  if (made_ > limit_) return std::unexpected(AnswerFault::unsound);
  while (!bytes.empty()) {
    if (held_ == 0 && bytes.size() >= kLayoutPiece) {
      if (auto passed = passOnPiece(bytes.substr(0, kLayoutPiece)); !passed) return passed;
      bytes.remove_prefix(kLayoutPiece);
      continue;
    }
    const std::size_t n = std::min(kLayoutPiece - held_, bytes.size());
    std::memcpy(piece_ + held_, bytes.data(), n);
    held_ += n;
    bytes.remove_prefix(n);
    if (held_ == kLayoutPiece) {
      held_ = 0;
      if (auto passed = passOnPiece(std::string_view(piece_, kLayoutPiece)); !passed) {
        return passed;
      }
    }
  }
  return {};
}

std::expected<void, AnswerFault> LayoutAnswer::passOnPiece(std::string_view piece) {
  if (!passOn_(context_, piece)) return std::unexpected(AnswerFault::unwritten);
  return {};
}
