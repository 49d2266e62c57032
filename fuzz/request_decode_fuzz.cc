// Requests from any client: path, query, cookie header and body, cut from the input at its first
// three line feeds. Whatever arrives must decode into the record or fail with a client error, and
// a decoded record must validate without a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/errors.h"
#include "gateway/http/decode.h"

namespace {

using namespace ostrel;

struct Item {
  std::string name;
  std::string email;
  static constexpr auto JsonFields() {
    return json::Fields("Item", json::Field("name", &Item::name).Name("Name").Rules("required"),
                        json::Field("email", &Item::email).Name("Email").Rules("omitempty,email"));
  }
};

struct Record {
  std::string id;
  std::int64_t limit = 0;
  std::string owner_id;
  std::string session;
  std::string channel_id;
  std::string url;
  std::int64_t count = 0;
  double latitude = 0;
  bool flag = false;
  std::optional<std::vector<Item>> items;
  std::optional<std::vector<std::string>> texts;
  static constexpr auto JsonFields() {
    return json::Fields(
        "Record", json::Field("id", &Record::id).Name("ID").Rules("required").From("param:id"),
        json::Field("limit", &Record::limit).Rules("omitempty,min=1,max=100").From("query:limit"),
        json::Field("X-Owner-Id", &Record::owner_id)
            .Rules("omitempty,uuid")
            .From("header:X-Owner-Id"),
        json::Field("session", &Record::session).From("cookie:session"),
        json::Field("channelId", &Record::channel_id).Name("ChannelID").Rules("required,uuid"),
        json::Field("url", &Record::url).Name("URL").Rules("omitempty,url,max=50"),
        json::Field("count", &Record::count).Name("Count").Rules("omitempty,min=0,max=9"),
        json::Field("latitude", &Record::latitude).Name("Latitude"),
        json::Field("flag", &Record::flag).Name("Flag"),
        json::Field("items", &Record::items).Name("Items").Rules("omitempty,min=1,dive"),
        json::Field("texts", &Record::texts).Name("Texts").Rules("omitempty,max=3"));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const auto next = [&] {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    return std::string(piece);
  };
  gateway::Request request{.method = "POST", .path = "/x/" + next(), .raw_query = next()};
  request.headers.Add("Cookie", next());
  request.headers.Add("X-Owner-Id", request.raw_query);
  request.body = std::string(rest);
  request.path_values = {{"id", request.DecodedPath()}};
  const auto decoded = gateway::DecodeRequest<Record>(request);
  if (decoded) return 0;
  const gateway::AppError* error = gateway::FindAppError(decoded.error());
  if (error == nullptr || (error->code != "BAD_REQUEST" && error->code != "VALIDATION_FAILED")) {
    std::abort();
  }
  return 0;
}
