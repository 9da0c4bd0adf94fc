// Taking the parser's layout as it comes off the pipe and passing it on in whole pieces. The
// answer is the layout's bytes, except that a long value may come as a reference to the bytes
// this process read itself; each reference is checked to lie within them before a byte of it is
// taken, so the answer can still hold nothing the file's owner could not have written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "layout_writer.hpp"

// What went wrong with an answer: the answer itself (longer than the file could make, or a
// reference outside the bytes read, or cut short inside one), or passing a piece on.
enum class AnswerFault : std::uint8_t { unsound, unwritten };

// The size of the pieces the layout is passed on in: every one but the last is exactly this
// long, however the pipe splits the answer, so that a run makes the same writes every time.
inline constexpr std::size_t kLayoutPiece = 1 << 16;

class LayoutAnswer {
 public:
  // Takes a whole piece, with the context it was given; false when it could not.
  using PassOn = bool (*)(void* context, std::string_view piece);

  // `bytesRead`: what references may point into; `limit`: the most bytes the layout may make.
  // A file too short to hold a value long enough to be referred to has no reference in its
  // layout, which is then taken as it stands, unsearched.
  LayoutAnswer(std::string_view bytesRead, std::size_t limit, PassOn passOn, void* context)
      : bytesRead_(bytesRead),
        limit_(limit),
        passOn_(passOn),
        context_(context),
        mayRefer_(bytesRead.size() >= kReferredValueMinimum) {}
  LayoutAnswer(const LayoutAnswer&) = delete;
  LayoutAnswer& operator=(const LayoutAnswer&) = delete;

  // Where the next bytes of the answer are to be received: never empty.
  std::span<char> room();

  // `count` bytes of the answer were received into room().
  std::expected<void, AnswerFault> received(std::size_t count);

  // The answer ended: the last piece, if any, is passed on.
  std::expected<void, AnswerFault> end();

 private:
  std::expected<void, AnswerFault> keepInPlace(std::size_t count);
  std::expected<void, AnswerFault> take(std::string_view bytes);
  std::expected<void, AnswerFault> append(std::string_view bytes);
  std::expected<void, AnswerFault> appendReferred();
  std::expected<void, AnswerFault> passOnPiece(std::string_view piece);

  std::string_view bytesRead_;
  std::size_t limit_;
  PassOn passOn_;
  void* context_;
  bool mayRefer_;
  std::size_t made_ = 0;  // bytes of layout so far, references counted as what they refer to
  char piece_[kLayoutPiece];
  std::size_t held_ = 0;  // bytes of the piece filled, always fewer than a whole piece
  // Bytes received while a reference is being read, and those that came after its mark in the
  // same receipt, since what it refers to takes their place in the piece. Only a layout that
  // holds a reference needs it.
  std::string aside_;
  char reference_[kReferenceFieldsSize];
  std::size_t referenceHeld_ = 0;
  bool inReference_ = false;
};
