#pragma once

// A route as one table row and one function: the metadata names the route and its document
// entry, and the function turns the decoded request into the success body.
//
//   JsonController<SendTextRequest, SendTextOutput>(
//       {.context = "messaging", .path = "/messages/text", .method = "POST",
//        .operation_id = "SendText", .description = "Send a text message",
//        .tags = {"Messaging"}, .status = 201, .errors = {"INTEGRATION_NOT_FOUND"}},
//       [&](const Context& ctx, const SendTextRequest& request) { return send.Execute(ctx, ...);
//       });
//
// The request is decoded and validated before the function runs, and any failure is answered
// through the error body. The function is given the record to keep or take apart: by then the
// request's body has been let go, so that what it carried is held once, in the record. An output
// of void answers without a body.

#include <functional>
#include <string>
#include <type_traits>

#include "gateway/http/decode.h"
#include "gateway/http/respond.h"
#include "gateway/http/router.h"

namespace ostrel::gateway {

template <json::HasFields Input, typename Output>
ControllerPtr JsonController(ControllerMetadata metadata,
                             std::function<Result<Output>(const Context& ctx, Input&& input)> run) {
  metadata.request = &json::Describe<Input>;
  if constexpr (!std::is_void_v<Output>) metadata.response = &json::Codec<Output>::kType;
  const int status = metadata.ResolvedStatus();
  return MakeController(std::move(metadata),
                        [run = std::move(run), status](Request& request, ResponseWriter& writer) {
                          Result<Input> input = DecodeRequest<Input>(request);
                          std::string().swap(request.body);
                          if (!input) return RespondError(writer, input.error());
                          const Result<Output> output = run(request.context, *std::move(input));
                          if (!output) return RespondError(writer, output.error());
                          if constexpr (std::is_void_v<Output>) {
                            RespondJSON(writer, status);
                          } else {
                            RespondJSON(writer, status, *output);
                          }
                        });
}

}  // namespace ostrel::gateway
