/*
 * Turns log calls into records, and records into coloured lines on standard error or standard
 * output. A Logger drops what is below its minimum level and hands the rest to its sink, which
 * formats the line and writes it under a lock. Copies and sub-loggers share one sink. The
 * process-wide logger is kept behind its own mutex and handed out by value, so that mutex is not
 * held while a line is written.
 */
#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "base/file.h"
#include "base/text.h"

namespace ostrel {
namespace {

constexpr std::string_view kFaint = "\033[2m";
constexpr std::string_view kReset = "\033[0m";

struct LevelStyle {
  std::string_view name;
  std::string_view console_tag;
  std::string_view module_colour;
};

// In the order of LogLevel.
constexpr LevelStyle kLevels[] = {
    {"DEBUG", "DBG", ""},
    {"INFO", "\033[92mINF\033[0m", "\033[36m"},
    {"WARN", "\033[93mWRN\033[0m", "\033[33m"},
    {"ERROR", "\033[91mERR\033[0m", "\033[31m"},
};

// Indexes the table by the level's number, so a new level needs its row at the same position.
const LevelStyle& StyleOf(LogLevel level) { return kLevels[std::to_underlying(level)]; }

std::tm LocalTime(Time time) {
  const std::time_t seconds = time.Unix();
  std::tm local{};
  // The reentrant form fills our own struct; localtime would share one static buffer between
  // threads.
  localtime_r(&seconds, &local);
  return local;
}

std::string QuoteIfNeeded(const std::string& text) {
  std::string quoted = Quote(text);
  // Quote adds two quotation marks, so any further growth means something was escaped: abc becomes
  // five characters and can stay bare, unless it holds a space or "=".
  const bool has_escapes = quoted.size() != text.size() + 2;
  if (text.empty() || has_escapes || text.find_first_of(" =") != std::string::npos) return quoted;
  return text;
}

// A reader that has gone away is no reason to stop, so a failed write is ignored.
LogSink LineSink(int fd, std::string (*format)(const LogRecord&)) {
  // The mutex is held by shared pointer because a std::function must be copyable, and so that all
  // copies of the sink take the same lock. Formatting happens before the lock, which covers only
  // the write.
  return [fd, format, mutex = std::make_shared<std::mutex>()](const LogRecord& record) {
    const std::string line = format(record);
    const std::lock_guard lock(*mutex);
    (void)WriteAll(fd, line);
  };
}

struct DefaultLogger {
  std::mutex mutex;
  Logger logger;  // guarded by mutex
};

// Never destroyed, so that logging is safe while the process exits.
DefaultLogger& TheDefault() {
  static auto* const instance = new DefaultLogger;
  return *instance;
}

}  // namespace

std::optional<LogLevel> ParseLogLevel(std::string_view name) {
  const auto* const found = std::ranges::find(kLevels, ToUpper(name), &LevelStyle::name);
  if (found == std::end(kLevels)) return std::nullopt;
  // The distance from the table's start is the level's number, which again relies on the order of
  // the rows.
  return static_cast<LogLevel>(found - kLevels);
}

Logger::Logger(LogSink sink, LogLevel minimum, std::string module)
    : sink_(std::make_shared<const LogSink>(std::move(sink))),
      minimum_(minimum),
      module_(std::move(module)) {}

Logger Logger::Sub(std::string_view name) const {
  Logger sub = *this;
  // The slash is added only after an existing name: "A" with "B" gives "A/B", but an empty module
  // gives just "B".
  sub.module_.append(module_.empty() ? "" : "/").append(name);
  return sub;
}

void Logger::Write(LogLevel level, std::string_view message, Attributes attributes) const {
  if (Enabled(level)) (*sink_)({SystemClock().Now(), level, module_, message, attributes});
}

void Logger::WriteFormatted(LogLevel level, fmt::string_view format, fmt::format_args args) const {
  // Checked here as well as in Write, so that a disabled level does not pay for formatting.
  if (Enabled(level)) Write(level, fmt::vformat(format, args));
}

Logger Log() {
  const std::lock_guard lock(TheDefault().mutex);
  // The copy shares ownership of the sink, so it stays usable after another thread replaces the
  // default.
  return TheDefault().logger;
}

Logger SetDefaultLogger(Logger logger) {
  const std::lock_guard lock(TheDefault().mutex);
  return std::exchange(TheDefault().logger, std::move(logger));
}

std::string FormatConsoleLine(const LogRecord& record) {
  const std::tm local = LocalTime(record.time);
  // Maps hours to a twelve-hour clock: 0 gives 11 % 12 + 1 = 12, and 13 gives 24 % 12 + 1 = 1.
  std::string line = fmt::format("{}{}:{:02}{}{} {} {}", kFaint, (local.tm_hour + 11) % 12 + 1,
                                 local.tm_min, local.tm_hour < 12 ? "AM" : "PM", kReset,
                                 StyleOf(record.level).console_tag, record.message);
  for (const LogAttribute& attribute : record.attributes) {
    line += fmt::format(" {}{}={}{}", kFaint, attribute.key, kReset, QuoteIfNeeded(attribute.text));
  }
  return line + '\n';
}

std::string FormatModuleLine(const LogRecord& record) {
  const std::tm local = LocalTime(record.time);
  const LevelStyle& style = StyleOf(record.level);
  // The colour opens after the time and runs to the end of the line, attributes included.
  // Milliseconds are cut, not rounded.
  std::string line = fmt::format("{:02}:{:02}:{:02}.{:03}{} [{} {}] {}", local.tm_hour,
                                 local.tm_min, local.tm_sec, record.time.Nanosecond() / 1'000'000,
                                 style.module_colour, record.module, style.name, record.message);
  for (const LogAttribute& attribute : record.attributes) {
    line += fmt::format(" {}={}", attribute.key, QuoteIfNeeded(attribute.text));
  }
  return line.append(kReset) + '\n';
}

Logger StderrLogger() {
  // Static, so that loggers from separate calls share one mutex and their lines do not mix.
  static const LogSink sink = LineSink(STDERR_FILENO, FormatConsoleLine);
  return {sink, LogLevel::kDebug};
}

Logger StdoutLogger(std::string module, LogLevel minimum) {
  static const LogSink sink = LineSink(STDOUT_FILENO, FormatModuleLine);
  return {sink, minimum, std::move(module)};
}

}  // namespace ostrel
