#include "gateway/http/core_seam.h"

#include <fmt/core.h>

#include <map>

#include "base/text.h"

namespace ostrel::gateway::seam {

Error NewAppError(std::string code, std::string message, std::optional<std::string> details_json) {
  std::string text = fmt::format("{}: {}", code, message);
  return Error::WithDetail(std::move(text),
                           AppError{std::move(code), std::move(message), std::move(details_json)});
}

const AppError* FindAppError(const Error& error) { return error.As<AppError>(); }

int StatusForCode(std::string_view code) {
  static const std::map<std::string, int, std::less<>> kStatuses = {
      {"INVALID_ID", 422},
      {"BUSINESS_RULE_VIOLATION", 422},
      {"INVALID_ENTITY", 422},
      {"NOT_FOUND", 404},
      {"ENTITY_CONFLICT", 409},
      {"VALIDATION_FAILED", 400},
      {"UNAUTHORIZED", 401},
      {"FORBIDDEN", 403},
      {"BAD_REQUEST", 400},
      {"METHOD_NOT_ALLOWED", 405},
      {"DATABASE_ERROR", 500},
      {"EXTERNAL_SERVICE_ERROR", 502},
      {"MISSING_ENVIRONMENT_VARIABLE", 500},
      {"OPTIMISTIC_LOCK_CONFLICT", 409}};
  const auto found = kStatuses.find(code);
  return found == kStatuses.end() ? 500 : found->second;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  const std::string repaired = RepairUtf8(text);
  for (std::size_t i = 0; i < repaired.size(); ++i) {
    const unsigned char c = repaired[i];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else if (c == 0xE2 && i + 2 < repaired.size() &&
                   static_cast<unsigned char>(repaired[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(repaired[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(repaired[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(repaired[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace ostrel::gateway::seam
