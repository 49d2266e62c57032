#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"

namespace ostrel::test {

// Is the default logger while it lives, and keeps what is logged as "message key=value" lines.
class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  // For code that is given its logger. It may outlive the capture.
  const Logger& logger() const { return logger_; }

  std::string Text() const;
  bool Contains(std::string_view piece) const { return Text().contains(piece); }
  // How often `piece` was logged.
  int Count(std::string_view piece) const {
    const std::string text = Text();
    int found = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos;
         at = text.find(piece, at + piece.size())) {
      ++found;
    }
    return found;
  }

 private:
  struct Lines;

  std::shared_ptr<Lines> lines_;
  Logger logger_;
  Logger previous_;
};

}  // namespace ostrel::test
