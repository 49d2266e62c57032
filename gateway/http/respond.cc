#include "gateway/http/respond.h"

#include "base/log.h"
#include "gateway/core/errors.h"

namespace ostrel::gateway {

void MapErrorToHTTP(ResponseWriter& writer, const Error& error) {
  const ErrorReply reply = MapErrorToHttp(error);
  writer.headers().Set("Content-Type", "application/json");
  writer.WriteHeader(reply.status);
  (void)writer.Write(reply.body);  // A client that has gone away is nobody's concern here.
}

void RespondJsonText(ResponseWriter& writer, int status, std::optional<std::string_view> json) {
  writer.headers().Set("Content-Type", "application/json");
  writer.WriteHeader(status);
  if (!json) return;
  std::string body(*json);
  body += '\n';
  (void)writer.Write(body);  // A client that has gone away is nobody's concern here.
}

void RespondEncodingFailure(ResponseWriter& writer) {
  RespondPlainText(writer, 500, "failed to encode response\n");
}

void RespondPlainText(ResponseWriter& writer, int status, std::string_view text) {
  writer.headers().Set("Content-Type", "text/plain; charset=utf-8");
  writer.headers().Set("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(status);
  (void)writer.Write(text);
}

}  // namespace ostrel::gateway
