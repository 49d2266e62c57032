#pragma once

// The little of the Protocol Buffers encoding that the wire messages use: varints and byte
// strings, with unknown fields skipped on reading.

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"

namespace ostrel::signal::protobuf {

void PutVarint(Bytes& out, std::uint32_t field, std::uint64_t value);
void PutBytes(Bytes& out, std::uint32_t field, ByteView value);

// One field of a record. `bytes` borrows from the record and is set only for length-delimited
// fields, `varint` only for varints.
struct Field {
  std::uint32_t number = 0;
  std::optional<std::uint64_t> varint;
  std::optional<ByteView> bytes;
};

// Reads the fields of a record one by one. Fails on a truncated or malformed record. Fields of
// fixed width are returned without a value, for the caller to skip; groups fail.
class Reader {
 public:
  explicit Reader(ByteView record) : rest_(record) {}

  // The next field, or nothing at the end of the record.
  Result<std::optional<Field>> Next();

 private:
  Result<std::uint64_t> ReadVarint();
  Result<ByteView> Take(std::uint64_t size);

  ByteView rest_;
};

// The last field of each number up to kMaxNumber of a record, which is all that the protocol's
// small records have; others are skipped.
class Fields {
 public:
  static constexpr std::uint32_t kMaxNumber = 8;

  static Result<Fields> Read(ByteView record);

  // Nothing when absent; fails when the field is of another wire type or too large.
  Result<std::optional<std::uint32_t>> Uint32(std::uint32_t number) const;
  Result<std::optional<ByteView>> Bytes(std::uint32_t number) const;

 private:
  std::optional<Field> fields_[kMaxNumber + 1];
};

// A varint field's value as a 32-bit number. Fails for a field of another wire type or a value
// that does not fit.
Result<std::uint32_t> AsUint32(const Field& field);
// A length-delimited field's bytes. Fails for a field of another wire type.
Result<ByteView> AsBytes(const Field& field);

}  // namespace ostrel::signal::protobuf
