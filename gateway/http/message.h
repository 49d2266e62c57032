#pragma once

// What a handler sees of an HTTP exchange. The server that fills these lives in server.cc; nothing
// else knows how requests arrive or answers leave.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::gateway {

// Header fields in the order they were added. Names match without regard to letter case; a value
// loses any line break, so no caller can split a header in two.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of `name`, or empty text.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;

  // Replaces every value of `name`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// What ReadBody fails with when the body is larger than the server accepts: the body is not read,
// and the connection closes after the answer, which should be a client error.
inline constexpr ErrorKind kErrBodyTooLarge{"request body too large"};

struct Request {
  std::string method;     // as sent, "GET"
  std::string path;       // still percent-encoded, "/api/channel/channels/abc"
  std::string raw_query;  // after "?", still encoded
  Headers headers;
  // Empty until ReadBody has read it; a request built in memory may carry it from the start.
  std::string body;
  std::string remote_address;
  // Ends when the client goes away, a write to it fails, or the server shuts down.
  Context context;
  // Filled by the router: the values of the matched pattern's "{name}" segments, percent-decoded.
  std::vector<std::pair<std::string, std::string>> path_values;

  // Set by the server: reads the body from the client. Empty for a request built in memory.
  std::function<Result<std::string>()> body_reader;

  // Reads the body into `body`, once: nothing of it is read, and no memory is taken for it, until
  // a handler asks, so that a request refused on its head costs nothing of its body. Fails with
  // kErrBodyTooLarge, or with another error when the body could not be had (its client left, it
  // came too slowly, there was no room for it in time): then the server has answered the request
  // itself, or dropped it, and what the handler writes is not sent.
  Result<void> ReadBody();

  // The decoded value of a "{name}" segment, or empty text.
  std::string_view PathValue(std::string_view name) const;
  // The path, percent-decoded, for logs.
  std::string DecodedPath() const;
};

// The answer being written. The first status written wins; a body write without one means 200.
// Writes are buffered until Flush or the handler's return, so a handler that fails before either
// can still answer with an error. Used by the request's own thread only.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header of the answer; changes after the status has reached the client are lost.
  virtual Headers& headers() = 0;
  virtual void WriteHeader(int status) = 0;
  // Fails once the client has gone away.
  virtual Result<void> Write(std::string_view data) = 0;
  // Sends the status, the header and what is buffered now; what follows streams. Fails once the
  // client has gone away, and then the request's context ends too.
  virtual Result<void> Flush() = 0;

  // The status chosen so far, 0 before any.
  virtual int status() const = 0;
  // Whether anything has reached the client; then the answer can no longer be replaced.
  virtual bool committed() const = 0;
  // Forgets the status and the buffered body, keeping the header; false once committed.
  virtual bool Reset() = 0;
  // Closes the connection after the handler, without finishing the answer: for an answer that
  // went wrong halfway, so that the client cannot take what it got for all of it.
  virtual void Abort() = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// A writer that keeps the answer in memory, for tests and for answers built before sending.
class RecordingResponseWriter final : public ResponseWriter {
 public:
  Headers& headers() override { return headers_; }
  void WriteHeader(int status) override;
  Result<void> Write(std::string_view data) override;
  Result<void> Flush() override;
  int status() const override { return status_; }
  bool committed() const override { return flushes_ > 0; }
  bool Reset() override;
  void Abort() override { aborted_ = true; }

  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }
  bool aborted() const { return aborted_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
  bool aborted_ = false;
};

// The cookies of the request's Cookie headers, in order, with surrounding double quotes removed.
// `valid` is false for a pair whose name or value holds characters that cookies may not carry.
struct Cookie {
  std::string name;
  std::string value;
  bool valid;
};
std::vector<Cookie> ParseCookies(const Headers& headers);

// Percent-decoding; with `plus_is_space`, "+" reads as a blank as in a query. Nothing when an
// escape is malformed.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space = false);

// The first value of the query parameter `name`, decoded; pairs that do not decode are skipped.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view name);

}  // namespace ostrel::gateway
