/*
 * Writes and reads tagged records in a byte buffer. PutVarint and PutBytes append a key and then
 * its value to the caller's buffer. Reader consumes a view from the front, and Fields runs one
 * Reader to the end and files the results by number. Byte values stay views into the record, whose
 * memory must outlive the fields that point into it.
 */
#include "tamsel/signal/protobuf.h"

#include <limits>

#include "tamsel/signal/errors.h"

namespace ostrel::signal::protobuf {
namespace {

enum WireType : std::uint8_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// Seven bits go into each byte, lowest first, with the top bit set on all but the last: 300
// becomes AC 02. Zero still takes one byte.
void PutRawVarint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void PutKey(Bytes& out, std::uint32_t field, WireType type) {
  // Widened before the shift so that the top three bits of a 32-bit number are not lost. Field 1
  // as a byte string gives 0x0A.
  PutRawVarint(out, (std::uint64_t{field} << 3) | type);
}

}  // namespace

void PutVarint(Bytes& out, std::uint32_t field, std::uint64_t value) {
  PutKey(out, field, kVarint);
  PutRawVarint(out, value);
}

void PutBytes(Bytes& out, std::uint32_t field, ByteView value) {
  PutKey(out, field, kLengthDelimited);
  PutRawVarint(out, value.size());
  Append(out, value);
}

Result<std::uint64_t> Reader::ReadVarint() {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (rest_.empty()) return Fail(kErrInvalidMessage, "record ends inside a varint");
    const std::uint8_t byte = rest_[0];
    rest_ = rest_.subspan(1);
    value |= std::uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return Fail(kErrInvalidMessage, "varint longer than ten bytes");
}

Result<ByteView> Reader::Take(std::uint64_t size) {
  if (size > rest_.size()) {
    return Fail(kErrInvalidMessage, "field of {} bytes in a record with {} left", size,
                rest_.size());
  }
  const ByteView taken = rest_.first(size);
  rest_ = rest_.subspan(size);
  return taken;
}

Result<std::optional<Field>> Reader::Next() {
  if (rest_.empty()) return std::nullopt;
  TRY_ASSIGN(const std::uint64_t key, ReadVarint());
  const std::uint64_t number = key >> 3;
  // Allows 1 to 536870911, the 29 bits that a 32-bit key leaves beside the wire type.
  if (number == 0 || number > std::numeric_limits<std::uint32_t>::max() >> 3) {
    return Fail(kErrInvalidMessage, "field number {} out of range", number);
  }
  Field field{.number = static_cast<std::uint32_t>(number)};
  switch (key & 7) {
    case kVarint: {
      TRY_ASSIGN(field.varint, ReadVarint());
      break;
    }
    // Only the advance of rest_ matters here; the field goes back with neither value set, so
    // AsUint32 and AsBytes both refuse it.
    case kFixed64:
      TRY(Take(8));
      break;
    case kLengthDelimited: {
      TRY_ASSIGN(const std::uint64_t size, ReadVarint());
      TRY_ASSIGN(field.bytes, Take(size));
      break;
    }
    case kFixed32:
      TRY(Take(4));
      break;
    default:
      return Fail(kErrInvalidMessage, "field {} of unsupported wire type {}", number, key & 7);
  }
  return field;
}

Result<std::uint32_t> AsUint32(const Field& field) {
  if (!field.varint) return Fail(kErrInvalidMessage, "field {} is not a varint", field.number);
  if (*field.varint > std::numeric_limits<std::uint32_t>::max()) {
    return Fail(kErrInvalidMessage, "field {} holds {}, beyond 32 bits", field.number,
                *field.varint);
  }
  return static_cast<std::uint32_t>(*field.varint);
}

Result<ByteView> AsBytes(const Field& field) {
  if (!field.bytes) return Fail(kErrInvalidMessage, "field {} is not a byte string", field.number);
  return *field.bytes;
}

Result<Fields> Fields::Read(ByteView record) {
  Fields fields;
  Reader reader(record);
  while (true) {
    TRY_ASSIGN(std::optional<Field> field, reader.Next());
    if (!field) return fields;
    // A later duplicate replaces the whole field, wire type included. Next refuses number 0, so
    // slot 0 stays empty.
    if (field->number <= kMaxNumber) fields.fields_[field->number] = field;
  }
}

Result<std::optional<std::uint32_t>> Fields::Uint32(std::uint32_t number) const {
  // The number indexes the array directly, so callers must keep it within kMaxNumber.
  if (!fields_[number]) return std::nullopt;
  return AsUint32(*fields_[number]);
}

Result<std::optional<ByteView>> Fields::Bytes(std::uint32_t number) const {
  if (!fields_[number]) return std::nullopt;
  return AsBytes(*fields_[number]);
}

}  // namespace ostrel::signal::protobuf
