#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/time.h"

namespace ostrel::test {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked

  // The first value of a header, any letter case; empty if absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// A client connection to 127.0.0.1 that sends bytes as given and reads answers as they come, for
// tests that must see the protocol itself.
class RawConnection {
 public:
  static Result<RawConnection> Open(std::uint16_t port);

  Result<void> Send(std::string_view bytes);
  // One whole answer: by its length, in chunks, or up to the end of the connection.
  Result<RawResponse> ReadResponse(Duration patience = 30s);
  // The status line and header of an answer whose body streams; then ReadUntil reads on.
  Result<RawResponse> ReadHead(Duration patience = 30s);
  // Reads until `piece` has arrived and returns everything read so far, including what earlier
  // calls read past their end. Fails when the connection ends first.
  Result<std::string> ReadUntil(std::string_view piece, Duration patience = 30s);
  // Whether the server has closed the connection, waiting up to `patience`.
  bool Closed(Duration patience = 30s);
  void Close() { fd_.Close(); }

 private:
  explicit RawConnection(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<void> Fill(Duration patience);  // reads more into pending_

  UniqueFd fd_;
  std::string pending_;
  bool ended_ = false;
};

// One request on a connection of its own.
Result<RawResponse> Exchange(std::uint16_t port, std::string_view request);

}  // namespace ostrel::test
