#pragma once

#include <fmt/core.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/time.h"

namespace ostrel {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

// "DEBUG", "INFO", "WARN" or "ERROR", in any letter case.
std::optional<LogLevel> ParseLogLevel(std::string_view name);

// A named value of a record: anything that fmt prints, or a duration.
struct LogAttribute {
  template <typename Value>
  LogAttribute(std::string_view key, const Value& value) : key(key) {
    if constexpr (std::is_convertible_v<Value, Duration>) {
      text = FormatDuration(value);
    } else {
      text = fmt::format("{}", value);
    }
  }

  std::string_view key;
  std::string text;
};

// Valid only during the call of a sink.
struct LogRecord {
  Time time;
  LogLevel level;
  std::string_view module;
  std::string_view message;
  std::span<const LogAttribute> attributes;
};

// Called on the thread that logs, possibly on several at once.
using LogSink = std::function<void(const LogRecord&)>;

// A cheap value, safe to use from any thread. The default one discards everything.
//
//   log.Info("channel connected", {{"channelId", id}});
//   log.Warnf("Failed to send receipt for {}: {}", id, error);
class Logger {
 public:
  using Attributes = std::initializer_list<LogAttribute>;

  Logger() = default;
  Logger(LogSink sink, LogLevel minimum, std::string module = "");

  // The logger of "<this module>/<name>".
  Logger Sub(std::string_view name) const;

  bool Enabled(LogLevel level) const { return sink_ && level >= minimum_; }
  void Write(LogLevel level, std::string_view message, Attributes attributes = {}) const;

  void Debug(std::string_view message, Attributes attributes = {}) const {
    Write(LogLevel::kDebug, message, attributes);
  }
  void Info(std::string_view message, Attributes attributes = {}) const {
    Write(LogLevel::kInfo, message, attributes);
  }
  void Warn(std::string_view message, Attributes attributes = {}) const {
    Write(LogLevel::kWarn, message, attributes);
  }
  void Error(std::string_view message, Attributes attributes = {}) const {
    Write(LogLevel::kError, message, attributes);
  }

  template <typename... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) const {
    WriteFormatted(LogLevel::kDebug, format, fmt::make_format_args(args...));
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) const {
    WriteFormatted(LogLevel::kInfo, format, fmt::make_format_args(args...));
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> format, Args&&... args) const {
    WriteFormatted(LogLevel::kWarn, format, fmt::make_format_args(args...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) const {
    WriteFormatted(LogLevel::kError, format, fmt::make_format_args(args...));
  }

 private:
  void WriteFormatted(LogLevel level, fmt::string_view format, fmt::format_args args) const;

  std::shared_ptr<const LogSink> sink_;
  LogLevel minimum_ = LogLevel::kDebug;
  std::string module_;
};

// The logger of the process. It discards everything until one is set.
Logger Log();
// Returns the one it replaces.
Logger SetDefaultLogger(Logger logger);

// "3:15PM INF message key=value" in colour, with a line break.
std::string FormatConsoleLine(const LogRecord& record);
// "15:04:05.000 [Module/Sub INFO] message key=value" in colour, with a line break.
std::string FormatModuleLine(const LogRecord& record);

// Console lines on standard error, at every level.
Logger StderrLogger();
// Module lines on standard output.
Logger StdoutLogger(std::string module, LogLevel minimum);

}  // namespace ostrel
