/*
 * Builds the settings in two stages joined by the process environment. Load first has LoadDotEnv
 * parse up to three files, with Unquote decoding each value, and export the pairs with setenv;
 * only then does Setting pick values, so the files must come before the first read. Validate
 * gathers the broken rules, and Load returns either a config that passed or one error. Since
 * setenv changes state that the whole process shares, Load belongs before other threads start
 * reading the environment.
 */
#include "gateway/core/config.h"

#include <cstdlib>

#include "base/environment.h"
#include "base/file.h"
#include "base/text.h"
#include "gateway/core/errors.h"

namespace ostrel::gateway {
namespace {

// The value of the first variable that is set and not empty, else `fallback`.
std::string Setting(std::initializer_list<const char*> names, std::string fallback) {
  for (const char* name : names) {
    if (std::string value = GetEnv(name); !value.empty()) return value;
  }
  return fallback;
}

// Takes a value that the caller has trimmed. The size checks keep a lone quote character from
// counting as its own closing quote; it goes on as unquoted text.
std::string Unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string text;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
      if (value[i] == '\\' && i + 2 < value.size()) {
        const char next = value[++i];
        text += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
      } else {
        text += value[i];
      }
    }
    return text;
  }
  // The space is part of the match, so a#b stays whole while 4444 # trailing becomes 4444.
  if (const std::size_t comment = value.find(" #"); comment != std::string_view::npos) {
    value = value.substr(0, comment);
  }
  return std::string(Trim(value));
}

// One line per failed rule, in the validator's words.
std::string RuleFailure(std::string_view field, std::string_view tag) {
  return fmt::format("Key: 'Config.{}' Error:Field validation for '{}' failed on the '{}' tag",
                     field, field, tag);
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (value == word) return true;
  }
  return false;
}

std::vector<std::string> Validate(const Config& config) {
  std::vector<std::string> failures;
  if (config.port.empty()) failures.push_back(RuleFailure("Port", "required"));
  if (config.channel_event_group_id.empty()) {
    failures.push_back(RuleFailure("ChannelEventGroupID", "required"));
  }
  if (config.environment.empty()) {
    failures.push_back(RuleFailure("Environment", "required"));
  } else if (!OneOf(config.environment, {"DEVELOPMENT", "STAGING", "PRODUCTION"})) {
    failures.push_back(RuleFailure("Environment", "oneof"));
  }
  if (!config.tamsel_log_level.empty() &&
      !OneOf(config.tamsel_log_level, {"DEBUG", "INFO", "WARN", "ERROR"})) {
    failures.push_back(RuleFailure("TamselLogLevel", "oneof"));
  }
  return failures;
}

}  // namespace

std::vector<std::string> ParseOrigins(std::string_view raw) {
  std::vector<std::string> origins;
  if (raw.empty()) return origins;
  for (std::string_view piece : Split(raw, ',')) {
    if (const std::string_view origin = Trim(piece); !origin.empty()) origins.emplace_back(origin);
  }
  return origins;
}

void LoadDotEnv(const std::string& path, bool override) {
  auto content = ReadFile(path);
  if (!content) return;
  for (std::string_view line : Split(*content, '\n')) {
    line = Trim(line);
    if (line.empty() || line.starts_with('#')) continue;
    line = TrimPrefix(line, "export ");
    const auto pair = Cut(line, "=");
    if (!pair) continue;
    const std::string name(Trim(pair->first));
    if (name.empty()) continue;
    const std::string value = Unquote(Trim(pair->second));
    // Set but empty counts as set here, whereas Setting passes over it: an empty CHANNEL_PORT
    // blocks the one in an outer file and then yields to PORT.
    if (!override && std::getenv(name.c_str()) != nullptr) continue;
    setenv(name.c_str(), value.c_str(), 1);
  }
}

Result<Config> Load(const std::string& working_dir) {
  // Without override the first file to set a name wins, so the outermost beats the middle one; the
  // local file comes last because it must replace both.
  LoadDotEnv(working_dir + "/../../../.env", false);
  LoadDotEnv(working_dir + "/../../.env", false);
  LoadDotEnv(working_dir + "/.env", true);

  Config config;
  config.port = Setting({"CHANNEL_PORT", "PORT"}, "3032");
  config.channel_event_group_id = Setting({"CHANNEL_EVENT_GROUP_ID"}, "ostrel-gateway");
  config.environment = Setting({"CHANNEL_ENVIRONMENT", "ENVIRONMENT"}, "DEVELOPMENT");
  config.data_dir = Setting({"OSTREL_DATA_DIR"}, "");
  config.test_ingress = GetEnv("OSTREL_E2E") == "true";
  config.global_api_key = Setting({"CHANNEL_GLOBAL_API_KEY", "GLOBAL_API_KEY"}, "");
  config.tamsel_log_level = Setting({"TAMSEL_LOG_LEVEL"}, "WARN");
  config.allowed_origins =
      ParseOrigins(Setting({"CHANNEL_ALLOWED_ORIGINS", "ALLOWED_ORIGINS"}, ""));

  // Compares the exact word. Another spelling, such as production, gets past this test but is
  // refused by Validate below.
  if (config.test_ingress && config.environment == "PRODUCTION") {
    return Fail(
        NewBaseError(kMissingEnvironmentVariable,
                     "OSTREL_E2E is a test-only ingress seam and is refused under PRODUCTION"));
  }
  if (const std::vector<std::string> failures = Validate(config); !failures.empty()) {
    return Fail(
        NewBaseError(kMissingEnvironmentVariable, "invalid config: " + Join(failures, "\n")));
  }
  return config;
}

}  // namespace ostrel::gateway
