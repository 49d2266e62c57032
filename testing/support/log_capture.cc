/*
 * Sends what the default logger gets into a string that the logger's sink co-owns, so a logger
 * that outlives the capture still has somewhere to write. The destructor reinstates the logger
 * found at construction, so nested captures must end in reverse order.
 */
#include "testing/support/log_capture.h"

#include <mutex>

namespace ostrel::test {

struct LogCapture::Lines {
  void Add(const LogRecord& record) {
    const std::lock_guard lock(mutex);
    text += record.message;
    for (const LogAttribute& attribute : record.attributes) {
      text += fmt::format(" {}={}", attribute.key, attribute.text);
    }
    text += '\n';
  }

  std::mutex mutex;
  std::string text;  // guarded by mutex
};

LogCapture::LogCapture()
    : lines_(std::make_shared<Lines>()),
      logger_([lines = lines_](const LogRecord& record) { lines->Add(record); }, LogLevel::kDebug),
      previous_(SetDefaultLogger(logger_)) {}

LogCapture::~LogCapture() { SetDefaultLogger(previous_); }

std::string LogCapture::Text() const {
  const std::lock_guard lock(lines_->mutex);
  return lines_->text;
}

}  // namespace ostrel::test
