#include "tamsel/proto/codec.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>

#include <climits>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "tamsel/proto/schema_files.h"

namespace ostrel::tamsel {
namespace {

using google::protobuf::EnumDescriptor;
using google::protobuf::Message;

// The run time reports through its own handler, which writes to standard error; ours goes to the
// process's logger instead. Installed with this file, which every user of the schemas links.
void LogFromProtobuf(google::protobuf::LogLevel level, const char* file, int line,
                     const std::string& message) {
  LogLevel ours = LogLevel::kError;
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      ours = LogLevel::kInfo;
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      ours = LogLevel::kWarn;
      break;
    default:
      break;
  }
  Log().Sub("protobuf").Write(ours, message, {{"file", file}, {"line", line}});
}

// Also refers to the list of schema files, which links them all.
[[maybe_unused]] const bool kLogHandlerInstalled = [] {
  google::protobuf::SetLogHandler(&LogFromProtobuf);
  return !SchemaFiles().empty();
}();

}  // namespace

Result<std::string> Encode(const Message& message) {
  const std::string& type = message.GetDescriptor()->full_name();
  if (!message.IsInitialized()) {
    return Fail(kErrSchemaEncode, "failed to encode {}: missing required fields {}", type,
                message.InitializationErrorString());
  }
  std::string bytes;
  if (!message.SerializePartialToString(&bytes)) {
    return Fail(kErrSchemaEncode, "failed to encode {}: it exceeds 2 GiB", type);
  }
  return bytes;
}

Result<void> DecodeInto(ByteView bytes, Message& message) {
  const std::string& type = message.GetDescriptor()->full_name();
  message.Clear();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return Fail(kErrSchemaDecode, "failed to decode {}: {} bytes exceed 2 GiB", type, bytes.size());
  }
  google::protobuf::io::CodedInputStream input(bytes.data(), static_cast<int>(bytes.size()));
  input.SetRecursionLimit(kMaxSchemaDepth);
  if (!message.MergePartialFromCodedStream(&input) || !input.ConsumedEntireMessage()) {
    message.Clear();
    return Fail(kErrSchemaDecode,
                "failed to decode {}: malformed or truncated bytes, or nested deeper than {}", type,
                kMaxSchemaDepth);
  }
  if (!message.IsInitialized()) {
    const std::string missing = message.InitializationErrorString();
    message.Clear();
    return Fail(kErrSchemaDecode, "failed to decode {}: missing required fields {}", type, missing);
  }
  return {};
}

std::string EnumName(const EnumDescriptor& enumeration, int number) {
  if (const auto* value = enumeration.FindValueByNumber(number)) return value->name();
  return std::to_string(number);
}

Result<std::int32_t> EnumFromJson(const EnumDescriptor& enumeration, std::string_view json) {
  const std::string_view token = Trim(json);
  if (token.size() >= 2 && token.front() == '"' && token.back() == '"') {
    // Value names are plain ASCII, so a name written with escapes is no name.
    const std::string_view name = token.substr(1, token.size() - 2);
    if (const auto* value = enumeration.FindValueByName(std::string(name))) {
      return value->number();
    }
    return Fail(kErrSchemaEnum, "invalid value for enum {}: {}", enumeration.full_name(), token);
  }
  if (!token.starts_with('+')) {
    if (const std::optional<std::int32_t> number = ParseInt<std::int32_t>(token)) return *number;
  }
  return Fail(kErrSchemaEnum, "invalid value for enum {}: {}", enumeration.full_name(), token);
}

}  // namespace ostrel::tamsel
