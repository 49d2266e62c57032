#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"

namespace ostrel::tamsel {

// Cuts a byte stream into frames of a 3-byte big-endian length and a payload, however the stream
// was split: several frames in one piece, a frame over several, even a split length prefix.
class FrameReassembler {
 public:
  // Feeds one piece; `deliver(Bytes)` is called for each completed frame, in order. Stops at and
  // returns the first error of `deliver`.
  template <typename Deliver>
  Result<void> Feed(ByteView piece, Deliver&& deliver) {
    while (!piece.empty()) {
      if (!partial_header_.empty()) {
        joined_ = Concat({partial_header_, piece});
        partial_header_.clear();
        piece = joined_;
      }
      if (frame_open_) {
        const std::size_t missing = incoming_length_ - incoming_.size();
        if (piece.size() < missing) {
          Append(incoming_, piece);
          return {};
        }
        Append(incoming_, piece.first(missing));
        piece = piece.subspan(missing);
        frame_open_ = false;
        Bytes frame = std::move(incoming_);
        incoming_ = Bytes();
        TRY(deliver(std::move(frame)));
        continue;
      }
      if (piece.size() < 3) {
        partial_header_ = ToBytes(piece);
        return {};
      }
      const std::size_t length = ReadBigEndian(piece.first(3));
      piece = piece.subspan(3);
      if (piece.size() >= length) {
        Bytes frame = ToBytes(piece.first(length));
        piece = piece.subspan(length);
        TRY(deliver(std::move(frame)));
      } else {
        frame_open_ = true;
        incoming_length_ = length;
        incoming_.clear();
        incoming_.reserve(length);
        Append(incoming_, piece);
        return {};
      }
    }
    return {};
  }

  // Whether the last piece ended inside a length prefix.
  bool HasPartialHeader() const { return !partial_header_.empty(); }

 private:
  Bytes incoming_;
  std::size_t incoming_length_ = 0;
  bool frame_open_ = false;
  Bytes partial_header_;
  Bytes joined_;
};

// A frame as it goes on the wire: the length prefix and the payload.
Bytes EncodeFrame(ByteView payload);

}  // namespace ostrel::tamsel
